/* Preloaded in a process started by the tests, ahead of the libraries
 * meant for that process alone: once they are loaded, it takes itself and
 * them out of LD_PRELOAD, so that the commands the process runs load only
 * the libraries before it. (The dynamic loader's --preload would load
 * libraries into one program alone as well, but a program started through
 * the loader hides the loader from LeakSanitizer, which then takes the
 * loader's own allocations for leaks.) */
#include <stdlib.h>
#include <string.h>

static const char kName[] = "libombrix-own-preload.so";

__attribute__((constructor)) static void keepOwnPreloadsOwn(void) {
  const char* list = getenv("LD_PRELOAD");
  if (list == NULL) return;
  /* Entries are separated by colons or blanks. */
  for (const char* entry = list; *entry != '\0';) {
    const size_t length = strcspn(entry, ": ");
    const char* base = entry + length;
    while (base > entry && base[-1] != '/') --base;
    if ((size_t)(entry + length - base) == sizeof kName - 1 && memcmp(base, kName, sizeof kName - 1) == 0) {
      size_t keep = (size_t)(entry - list);
      while (keep > 0 && (list[keep - 1] == ':' || list[keep - 1] == ' ')) --keep;
      if (keep == 0) {
        unsetenv("LD_PRELOAD");
        return;
      }
      char* before = strndup(list, keep);
      if (before != NULL) setenv("LD_PRELOAD", before, 1);
      free(before);
      return;
    }
    entry += length;
    entry += strspn(entry, ": ");
  }
}
