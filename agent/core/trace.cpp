/*
 * Collects trace text in per-block memory chunks and writes each block whole, so output from
 * several threads does not mix inside a block. A caller builds a PrintBuffer, appends through
 * printf, and the text reaches the stream on flush or destruction, under one lock shared by all
 * blocks. traceIf wraps this for a single piece, and the hex dump functions append to a block the
 * caller owns. openTraceFile replaces and configures the shared stream without taking that lock,
 * so it belongs before threads start tracing.
 */
#include "agent/core/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "agent/core/threads.h"
#include "common/paths.h"

namespace ombrix {

std::uint32_t argDebug = 0;
FILE* traceFile = stderr;

pthread_mutex_t PrintBuffer::lock = PTHREAD_MUTEX_INITIALIZER;

void openTraceFile() {
  // The trace lives in a world-writable directory and the agent runs as
  // root: never follow a planted link, never truncate a file that is not
  // a regular file of our own, and keep it private.
  const std::string path = resolvePath(kTraceFilePath);
  FILE* stream = nullptr;
  // O_TRUNC is left out on purpose, because the file may be emptied only after the checks below
  // have passed. O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    struct stat st{};
    // A link count of 1 rules out a hard link to some other file of the same owner. The fchmod is
    // needed because the mode given to open applies only to a file it creates.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
        fchmod(fd, 0600) == 0 && ftruncate(fd, 0) == 0) {
      stream = fdopen(fd, "w");
    }
    // A successful fdopen hands the descriptor over to the stream, so it is closed here only when
    // no stream took it.
    if (stream == nullptr) ::close(fd);
  }
  traceFile = stream != nullptr ? stream : stderr;
  setvbuf(traceFile, nullptr, _IONBF, 0);
}

void traceIf(std::uint32_t bits, const char* format, ...) {
  if (!traceOn(bits)) return;
  va_list args;
  va_start(args, format);
  char text[PrintBuffer::kTextSize];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PrintBuffer pb(traceFile);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format
  // again. The block is written when pb is destroyed on return.
  pb.printf("%s", text);
}

// pthread_t is opaque, so its bytes are copied rather than cast. Only the low 32 bits are kept:
// 0x00007F1234567890 gives 34567890, so the result labels a thread but is not guaranteed unique.
std::uint32_t THREAD_ID(pthread_t thread) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &thread, sizeof thread < sizeof bits ? sizeof thread : sizeof bits);
  return static_cast<std::uint32_t>(bits);
}

std::uint32_t THREAD_ID() { return THREAD_ID(pthread_self()); }

PrintBuffer::PrintBuffer(FILE* out_, unsigned long reserve_) : reserve(reserve_), out(out_) {
  // Without memory head stays null; printf then returns 0 and flush does nothing, so tracing is
  // lost but the caller carries on.
  head = new (std::nothrow) Buffer;
  current = head;
}

PrintBuffer::~PrintBuffer() { flush(); }

void PrintBuffer::extendBuffer() {
  Buffer* chunk = new (std::nothrow) Buffer;
  if (chunk == nullptr) return;  // keep writing into what is left
  current->next = chunk;
  current = chunk;
  used = 0;
}

char* PrintBuffer::charBuffer() {
  if (current == nullptr) return nullptr;
  // With the default reserve of 256, a chunk filled to 3832 bytes is still used, while at 3833
  // only 255 remain and a new one is started.
  if (kTextSize - used < reserve) extendBuffer();
  return current->text + used;
}

int PrintBuffer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}

int PrintBuffer::vprintf(const char* format, va_list args) {
  char* at = charBuffer();
  if (at == nullptr) return 0;
  const std::size_t room = kTextSize - used;
  const int n = std::vsnprintf(at, room, format, args);
  if (n < 0) return n;
  // vsnprintf returns the full length even when it cuts the text. With 288 bytes of room and n =
  // 300, 287 are stored and the terminator takes the last byte, so used never exceeds 4087 and
  // room is never 0.
  const std::size_t stored = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
  used += stored;
  return n;
}

void PrintBuffer::freeChunks() {
  while (head != nullptr) {
    Buffer* next = head->next;
    delete head;
    head = next;
  }
  current = nullptr;
  used = 0;
}

void PrintBuffer::flush() {
  if (head == nullptr) return;
  // An empty block prints no thread line. Comparing head with current matters, since a freshly
  // added chunk also has used == 0 while earlier chunks hold text.
  if (head == current && used == 0) {
    freeChunks();
    return;
  }
  // The destructor flushes: no cancel may unwind from the writes below, nor
  // leave the lock held.
  const ScopedNoCancel noCancel;
  pthread_mutex_lock(&lock);
  std::fprintf(out, "[%08X]\n", THREAD_ID());
  while (head != nullptr) {
    Buffer* next = head->next;
    std::fputs(head->text, out);
    delete head;
    head = next;
  }
  pthread_mutex_unlock(&lock);
  // The block is spent after a flush: with current null, later printf calls add nothing.
  current = nullptr;
  used = 0;
  std::fflush(out);
}

namespace {

constexpr unsigned long kLine = 16;

// Formats the 35-character hex part of one line: four groups of four bytes.
void hexPart(const unsigned char* data, unsigned long lineStart, unsigned long first, unsigned long end,
             char* hex) {
  // data[pos] is the byte at position pos; only [first, end) is shown.
  char* p = hex;
  // Blanks stand in for bytes outside the range, which keeps the columns aligned. Digits, group
  // spaces and terminator take 37 bytes of the caller's 40.
  for (unsigned long i = 0; i < kLine; ++i) {
    const unsigned long pos = lineStart + i;
    if (pos >= first && pos < end) {
      std::snprintf(p, 3, "%02X", data[pos]);
    } else {
      p[0] = ' ';
      p[1] = ' ';
    }
    p += 2;
    if (i % 4 == 3) *p++ = ' ';
  }
  *p = '\0';
}

}  // namespace

void printBufferAsHex(const void* data, unsigned long address, unsigned long length, unsigned long offset,
                      int flags, PrintBuffer& pb) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool showAddress = (flags & kHexNoAddress) == 0;
  const bool showOffset = (flags & kHexNoOffset) == 0;
  const bool fold = (flags & kHexNoFolding) == 0;
  // Offset 20 and length 30 give start 16, end 50 and (50 - 16 + 15) / 16 = 3 lines, at 16, 32 and
  // 48.
  const unsigned long start = offset - offset % kLine;
  const unsigned long end = offset + length;
  const unsigned long lines = (end - start + kLine - 1) / kLine;

  char previous[40] = {};
  bool havePrevious = false;
  unsigned long held = 0;
  std::string heldLine;

  for (unsigned long n = 0; n < lines; ++n) {
    const unsigned long lineStart = start + n * kLine;
    char hex[40];
    hexPart(bytes, lineStart, offset, end, hex);
    const bool full = lineStart >= offset && lineStart + kLine <= end;

    std::string line;
    char col[40];
    if (showAddress) {
      std::snprintf(col, sizeof col, "%016lX  ", address + n * kLine);
      line += col;
    }
    if (showOffset) {
      std::snprintf(col, sizeof col, "%08lX  ", lineStart);
      line += col;
    }
    line += hex;
    line += " *";
    for (unsigned long i = 0; i < kLine; ++i) {
      const unsigned long pos = lineStart + i;
      if (pos >= offset && pos < end) {
        const unsigned char c = bytes[pos];
        line += std::isprint(c) ? static_cast<char>(c) : '.';
      } else {
        line += ' ';
      }
    }
    line += "*\n";

    const bool last = n + 1 == lines;
    if (fold && full && havePrevious && !last && std::strcmp(hex, previous) == 0) {
      ++held;
      heldLine = line;
      continue;
    }
    if (held == 1) {
      pb.printf("%s", heldLine.c_str());
    } else if (held > 1) {
      // The indent matches the columns shown: 16 digits and 2 spaces for the address, 8 and 2 for
      // the offset.
      pb.printf("%*s%3d lines same as above skipped\n", (showAddress ? 18 : 0) + (showOffset ? 10 : 0), "",
                static_cast<int>(held));
    }
    held = 0;
    pb.printf("%s", line.c_str());
    // A partly blank line never serves as the model for folding.
    havePrevious = full;
    std::memcpy(previous, hex, sizeof previous);
  }
  pb.printf("\n");
}

void traceDump(PrintBuffer& pb, const char* title, const void* data, unsigned long length) {
  pb.printf("\n%s\n", title);
  printBufferAsHex(data, 0, length, 0, kHexNoAddress, pb);
}

}  // namespace ombrix
