// Diagnostic trace: the trace mask, the trace stream, PrintBuffer blocks and
// hexadecimal dumps.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace ombrix {

// Trace mask bits, one per traced area.
enum TraceBit : std::uint32_t {
  kTraceKernel = 0x1,
  kTraceLparstat = 0x2,
  kTraceGpci = 0x4,
  kTraceClient = 0x8,
  kTraceEcapp = 0x10,
  kTraceHpmc = 0x20,
  kTraceDpurr = 0x40,
  kTraceBuz = 0x80,
  kTraceVmstat = 0x100,
  kTraceEntstat = 0x200,
  kTraceIostat = 0x400,
  kTraceTcount = 0x800,
  kTraceLparreg = 0x1000,
  kTraceBase = 0x2000,
  kTraceHvmem = 0x4000,
  kTraceVirtprocinfo = 0x8000,
  kTracePartmetrics = 0x10000,
  kTraceTopo = 0x20000,
  kTrace24x7 = 0x40000,
};

// The mask selected by -d: every area but the kernel device, partition
// configuration and topology ones.
inline constexpr std::uint32_t kTraceAgentLevel = kTraceGpci | kTraceClient | kTraceEcapp | kTraceHpmc | kTraceDpurr |
                                                  kTraceBuz | kTraceVmstat | kTraceEntstat | kTraceIostat |
                                                  kTraceTcount | kTraceLparreg | kTraceBase | kTracePartmetrics |
                                                  kTrace24x7;

extern std::uint32_t argDebug;
extern FILE* traceFile;

// Opens the trace file for writing (standard error when that fails) and
// makes it unbuffered.
void openTraceFile();

inline bool traceOn(std::uint32_t bits) { return (argDebug & bits) != 0; }

// One trace block of one formatted piece, written only when a bit of `bits`
// is set (the arguments are formatted only then).
void traceIf(std::uint32_t bits, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::uint32_t THREAD_ID(pthread_t thread);
std::uint32_t THREAD_ID();

// One trace block. It is assembled in memory without any lock and written
// whole, headed by the writer's thread line, when it is flushed or destroyed.
class PrintBuffer {
 public:
  static constexpr std::size_t kTextSize = 4088;
  struct Buffer {
    Buffer* next = nullptr;
    char text[kTextSize] = {};
  };
  static_assert(sizeof(Buffer) == 4096);

  PrintBuffer(FILE* out, unsigned long reserve = 256);
  ~PrintBuffer();
  PrintBuffer(const PrintBuffer&) = delete;
  PrintBuffer& operator=(const PrintBuffer&) = delete;

  char* charBuffer();
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void flush();

 private:
  void extendBuffer();
  void freeChunks();

  static pthread_mutex_t lock;

  Buffer* head = nullptr;
  Buffer* current = nullptr;
  std::uint64_t used = 0;
  std::uint64_t reserve;
  FILE* out;
};

// Hex dump flags.
inline constexpr int kHexNoAddress = 0x4;
inline constexpr int kHexNoOffset = 0x8;
inline constexpr int kHexNoFolding = 0x10;

// Appends a dump of data[offset] .. data[offset + length - 1]; data points at
// the start of the buffer, and lines are aligned on multiples of 16 from it.
void printBufferAsHex(const void* data, unsigned long address, unsigned long length, unsigned long offset,
                      int flags, PrintBuffer& pb);

// A titled dump as the traces show records: "\n<title>\n" and the bytes.
void traceDump(PrintBuffer& pb, const char* title, const void* data, unsigned long length);

}  // namespace ombrix
