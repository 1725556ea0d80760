/* Preloaded in an agent started by the tests: stands in for the C
 * library's system log, appending each message to the file named by
 * OMBRIX_TEST_SYSLOG as "<priority> ident: text", so that a test reads what
 * the journal would have received, and the machine's own log stays clean. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char ident[64] = "";

void openlog(const char* name, int option, int facility) {
  (void)option;
  (void)facility;
  snprintf(ident, sizeof ident, "%s", name != NULL ? name : "");
}

void closelog(void) {}

static void record(int priority, const char* format, va_list args) {
  const char* path = getenv("OMBRIX_TEST_SYSLOG");
  if (path == NULL) return;
  char line[4096];
  int n = snprintf(line, sizeof line, "<%d> %s: ", priority, ident);
  if (n < 0 || (size_t)n >= sizeof line) return;
  const int m = vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  if (m < 0) return;
  size_t length = strlen(line);
  line[length++] = '\n';
  /* One write per message: the agent's threads log at once. */
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, length) < 0) { /* a lost line fails the test that reads it */ }
  close(fd);
}

void vsyslog(int priority, const char* format, va_list args) { record(priority, format, args); }

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  record(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  record(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  (void)flag;
  va_list args;
  va_start(args, format);
  record(priority, format, args);
  va_end(args);
}
