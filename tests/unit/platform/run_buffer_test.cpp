/*
 * Runs real shell commands through runCmdToBuffer and checks the collected output, the growth of
 * the buffer and the returned status. Commands append behind the data already there,
 * _extendRunBuffer makes the room, and _fgetsFromRunBuffer takes lines out again from a read
 * position of its own. The line tests fill a buffer by hand, so they need no command. Several
 * later tests use state of the whole process, such as the trace settings, the SIGCHLD action, open
 * descriptors and the command count, so they must not overlap with other tests in the same
 * process.
 */
#include "agent/platform/run_buffer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/core/trace.h"

namespace ombrix {
namespace {

// The length comes from bytesInBuffer, not from a NUL, so every byte is compared. The view ends
// with the buffer: growing or freeing it leaves the view dangling.
std::string_view output(PD_RUN_BUFFER* rb) {
  return {rb->buffer, static_cast<std::size_t>(rb->bytesInBuffer)};
}

// Ten-byte lines "abcdefghi\n", cut at n bytes.
std::string patternCommand(int n) { return "yes abcdefghi | head -c " + std::to_string(n); }
// Builds in memory what patternCommand prints, by adding whole lines and cutting the excess: 15
// gives "abcdefghi\n" and "abcde".
std::string pattern(int n) {
  std::string text;
  while (static_cast<int>(text.size()) < n) text += "abcdefghi\n";
  text.resize(static_cast<std::size_t>(n));
  return text;
}

TEST(RunCmdToBuffer, GrowsFrom16KiBIn4KiBSteps) {
  // The first allocation is 16384 bytes; reading fills whatever is free, and
  // a buffer with less than 1024 bytes free grows by 4096 before the next read.
  const struct {
    // With 16383 bytes the first read comes back short, which already shows the end, so nothing
    // grows. 16384 bytes fill the buffer exactly, and finding the end takes another read and
    // therefore 4096 more bytes; 20480 repeats this one step later.
    int bytes;
    std::int32_t allocated;
  } cases[] = {{0, 16384}, {16383, 16384}, {16384, 20480}, {20000, 20480}, {20480, 24576}};
  for (const auto& c : cases) {
    ScopedRunBuffer rb;
    EXPECT_EQ(runCmdToBuffer(patternCommand(c.bytes).c_str(), rb.get()), 0) << c.bytes;
    EXPECT_EQ(rb->bytesAllocatedInBuffer, c.allocated) << c.bytes;
    EXPECT_EQ(output(rb.get()), pattern(c.bytes)) << c.bytes;
  }
}

TEST(RunCmdToBuffer, SecondCommandAppends) {
  // The limit lies between 15360, which leaves exactly 1024 bytes free, and 15361, which leaves
  // 1023 and grows the buffer. 20000 bytes already sit in 20480, so 480 free bytes lead to 24576.
  const struct {
    int first;
    std::int32_t allocated;  // 1024 or more free after the first: no growth
  } cases[] = {{15000, 16384}, {15360, 16384}, {15361, 20480}, {20000, 24576}};
  for (const auto& c : cases) {
    ScopedRunBuffer rb;
    ASSERT_EQ(runCmdToBuffer(patternCommand(c.first).c_str(), rb.get()), 0);
    EXPECT_EQ(runCmdToBuffer("printf XYZ", rb.get()), 0);
    EXPECT_EQ(rb->bytesAllocatedInBuffer, c.allocated) << c.first;
    EXPECT_EQ(output(rb.get()), pattern(c.first) + "XYZ") << c.first;
  }
}

TEST(RunCmdToBuffer, StopsAtTheMaximumKeepingWhatWasRead) {
  ScopedRunBuffer rb;
  // The command has to print more than kRunBufferMaximum. The error does not discard the data: the
  // buffer is full to its last byte and holds the start of the output.
  EXPECT_EQ(runCmdToBuffer(patternCommand(1100000).c_str(), rb.get()), kRunBufferTooLarge);
  EXPECT_EQ(rb->bytesAllocatedInBuffer, kRunBufferMaximum);
  EXPECT_EQ(rb->bytesInBuffer, kRunBufferMaximum);
  EXPECT_EQ(output(rb.get()), pattern(kRunBufferMaximum));
}

// The result is a wait status, not the exit code: the code sits in the second byte, so "exit 2"
// gives 2 * 256 = 512. Output printed before a failing exit is kept.
TEST(RunCmdToBuffer, ResultIsThePcloseStatus) {
  const struct {
    const char* command;
    int rc;
    const char* out;
  } cases[] = {
      {"true", 0, ""},
      {"exit 1", 256, ""},
      {"printf partial; exit 2", 512, "partial"},
      {"printf 'two\\nlines\\n'", 0, "two\nlines\n"},
  };
  for (const auto& c : cases) {
    ScopedRunBuffer rb;
    EXPECT_EQ(runCmdToBuffer(c.command, rb.get()), c.rc) << c.command;
    EXPECT_EQ(output(rb.get()), c.out) << c.command;
  }
}

TEST(RunCmdToBuffer, NoOutputGivesAnEmptyBuffer) {
  ScopedRunBuffer rb;
  EXPECT_EQ(runCmdToBuffer(":", rb.get()), 0);
  EXPECT_EQ(rb->bytesInBuffer, 0);
  char line[32];
  EXPECT_EQ(_fgetsFromRunBuffer(line, sizeof line, rb.get()), nullptr);
}

TEST(RunCmdToBuffer, RejectsNullAndInconsistentArguments) {
  ScopedRunBuffer rb;
  EXPECT_EQ(runCmdToBuffer(nullptr, rb.get()), kRunBadArgument);
  EXPECT_EQ(runCmdToBuffer("true", nullptr), kRunBadArgument);
  EXPECT_EQ(_extendRunBuffer(nullptr, 4096), kRunBadArgument);

  char byte = 0;
  // The values are, in order, the data count, the allocated size, the maximum, the read position
  // and the buffer. All three functions must refuse such a state before using it.
  const PD_RUN_BUFFER bad[] = {
      {1, 0, kRunBufferMaximum, 0, nullptr},         // data without a buffer
      {0, 16, kRunBufferMaximum, 0, nullptr},        // size without a buffer
      {0, 0, kRunBufferMaximum, 0, &byte},           // buffer without a size
      {-1, 0, kRunBufferMaximum, 0, nullptr},        // negative count
      {2, 1, kRunBufferMaximum, 0, &byte},           // more data than room
      {0, 1, 0, 0, &byte},                           // larger than its maximum
      {0, 0, kRunBufferMaximum, 1, nullptr},         // reading past the data
  };
  for (const auto& b : bad) {
    // Some rows point to a local variable, which can be neither reallocated nor freed, so the
    // refusal has to come before any growth.
    PD_RUN_BUFFER copy = b;
    EXPECT_EQ(runCmdToBuffer("echo never", &copy), kRunBufferInconsistent);
    EXPECT_EQ(_extendRunBuffer(&copy, 4096), kRunBufferInconsistent);
    char line[8];
    EXPECT_EQ(_fgetsFromRunBuffer(line, sizeof line, &copy), nullptr);
  }
}

TEST(ExtendRunBuffer, FirstAllocationThenSteps) {
  // The first allocation is the larger of 16384 and the request, so 4096 still gives 16384 while
  // 20000 gives 20000. Later calls add exactly what is asked.
  const struct {
    std::uint32_t addition;
    std::int32_t first;
  } cases[] = {{4096, 16384}, {16384, 16384}, {20000, 20000}};
  for (const auto& c : cases) {
    ScopedRunBuffer rb;
    ASSERT_EQ(_extendRunBuffer(rb.get(), c.addition), 0);
    EXPECT_EQ(rb->bytesAllocatedInBuffer, c.first);
    // The new memory is expected to be zeroed over its whole length.
    EXPECT_EQ(std::string_view(rb->buffer, static_cast<std::size_t>(c.first)),
              std::string(static_cast<std::size_t>(c.first), '\0'));
    ASSERT_EQ(_extendRunBuffer(rb.get(), 4096), 0);
    EXPECT_EQ(rb->bytesAllocatedInBuffer, c.first + 4096);
  }

  ScopedRunBuffer small;
  small->maximumBufferSize = 8192;  // room for less than a first allocation
  // Even a request for 4096 needs the first 16384 bytes, which a maximum of 8192 rules out. The
  // buffer stays null.
  EXPECT_EQ(_extendRunBuffer(small.get(), 4096), kRunBufferTooLarge);
  EXPECT_EQ(small->buffer, nullptr);

  ScopedRunBuffer rb;
  rb->maximumBufferSize = 20480;
  ASSERT_EQ(_extendRunBuffer(rb.get(), 4096), 0);
  ASSERT_EQ(_extendRunBuffer(rb.get(), 4096), 0);
  // 16384 + 4096 reaches the maximum of 20480 exactly, which is allowed; a single byte more is
  // refused and leaves the size as it was.
  EXPECT_EQ(_extendRunBuffer(rb.get(), 1), kRunBufferTooLarge);
  EXPECT_EQ(rb->bytesAllocatedInBuffer, 20480);
}

// Puts data into a buffer without running a command and reads it back until null, passing size as
// the room for each line.
std::vector<std::string> readLines(std::string_view data, std::size_t size) {
  PD_RUN_BUFFER rb = kRunBufferInit;
  // Empty data asks for an extension of 0, which must succeed as well. EXPECT is used because
  // ASSERT cannot return from a function that has a result.
  EXPECT_EQ(_extendRunBuffer(&rb, static_cast<std::uint32_t>(data.size())), 0);
  std::memcpy(rb.buffer, data.data(), data.size());
  rb.bytesInBuffer = static_cast<std::int32_t>(data.size());
  std::vector<std::string> lines;
  // One byte more than the reader is told about, holding a mark that must survive each call.
  std::vector<char> line(size + 1, '#');
  while (_fgetsFromRunBuffer(line.data(), size, &rb) != nullptr) {
    EXPECT_EQ(line[size], '#') << "wrote past the line buffer";
    lines.emplace_back(line.data());
  }
  // This is a plain structure and not a ScopedRunBuffer, so it has to be freed by hand.
  freeRunBuffer(rb);
  return lines;
}

TEST(FgetsFromRunBuffer, LinesAndPieces) {
  using Lines = std::vector<std::string>;
  // The size includes the NUL, and a newline is consumed but not returned. With 8 bytes, "abcdefg"
  // leaves no room to take the newline, so the next call finds it alone and returns an empty line;
  // with 5 bytes the second piece "efg" has room and ends the line.
  const struct {
    const char* name;
    // A view can carry a NUL inside its length: the system id row has 13 characters and the NUL,
    // 14 in all, and must give one line without an empty one after it.
    std::string_view data;
    std::size_t size;
    Lines expected;
  } cases[] = {
      {"whole line", "abcdefg\n", 32, {"abcdefg"}},
      {"line in pieces", "abcdefg\n", 5, {"abcd", "efg"}},
      {"exact fit leaves the newline", "abcdefg\n", 8, {"abcdefg", ""}},
      {"no final newline", "one\ntwo", 32, {"one", "two"}},
      {"empty lines", "\n\nx\n", 32, {"", "", "x"}},
      {"system id ends in NUL", std::string_view("TVX,02123456A\0", 14), 64, {"TVX,02123456A"}},
      {"long lines", "0123456789\nxy\n", 4, {"012", "345", "678", "9", "xy"}},
      {"one byte a call", "ab\n", 2, {"a", "b", ""}},
      {"no room for a byte", "ab\n", 1, {}},
      {"nothing to read", "", 32, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readLines(c.data, c.size), c.expected) << c.name;
  }

  char line[8];
  ScopedRunBuffer rb;
  EXPECT_EQ(_fgetsFromRunBuffer(nullptr, sizeof line, rb.get()), nullptr);
  EXPECT_EQ(_fgetsFromRunBuffer(line, 0, rb.get()), nullptr);
  EXPECT_EQ(_fgetsFromRunBuffer(line, sizeof line, nullptr), nullptr);
}

TEST(RunCmdToBuffer, ConcurrentCommandsEachGetTheirOwnOutputAndStatus) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 8;
  // Each thread writes only to its own string and the vector keeps its size, so no lock is needed.
  // The strings are read after the join.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string expected = std::to_string(t) + "-" + std::to_string(i);
        // Thread 2 in run 5 prints "2-5" and exits with 3, status 768, so output or a status taken
        // from another thread's command would be noticed.
        const std::string command = "printf " + expected + "; exit " + std::to_string(t + 1);
        ScopedRunBuffer rb;
        const int rc = runCmdToBuffer(command.c_str(), rb.get());
        if (rc != (t + 1) << 8 || output(rb.get()) != expected) {
          failures[static_cast<std::size_t>(t)] += command + " gave rc " + std::to_string(rc) + "; ";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// Runs body with the base trace bit on and returns what it traced.
template <typename Body>
std::string tracedBy(Body body) {
  // Both trace settings belong to the whole process, so body must not leave a thread behind that
  // still traces.
  FILE* const savedFile = traceFile;
  const std::uint32_t savedMask = argDebug;
  traceFile = std::tmpfile();
  argDebug = kTraceBase;
  body();
  // Tracing stops before the file is rewound and closed, so nothing can be written to it from here
  // on.
  argDebug = savedMask;
  std::string text;
  std::rewind(traceFile);
  // c is an int because EOF must differ from each possible byte, including 0xFF.
  for (int c; (c = std::fgetc(traceFile)) != EOF;) text += static_cast<char>(c);
  std::fclose(traceFile);
  traceFile = savedFile;
  return text;
}

TEST(RunCmdToBuffer, TracesUnderTheBaseBit) {
  const std::string trace = tracedBy([] {
    ScopedRunBuffer rb;
    // Leaves room for one extension only, 16384 to 20480. The 30000 bytes of the second command
    // need another one, which produces the refusal traced last.
    rb->maximumBufferSize = 20480;
    EXPECT_EQ(runCmdToBuffer("printf 'ab\\n'; exit 1", rb.get()), 256);
    char line[8];
    EXPECT_NE(_fgetsFromRunBuffer(line, sizeof line, rb.get()), nullptr);
    EXPECT_EQ(runCmdToBuffer(patternCommand(30000).c_str(), rb.get()), kRunBufferTooLarge);
  });
  // The texts are compared byte for byte, so a change of wording in the runner has to be made here
  // too. 61620A is the dump of 'a', 'b' and the newline.
  for (const char* expected : {
           "debug- runCmdToBuffer- cmd=[printf 'ab\\n'; exit 1]\n",
           "debug- runCmdToBuffer- bytes read=[3] rc=[256]\n",
           "00000000  61620A",
           "debug- _fgetsFromRunBuffer- copied [3] bytes\n",
           "debug- _extendRunBuffer- buffer extension of [4096] butes would exceed maximum [20480]!\n",
       }) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nnot in\n" << trace.substr(0, 2000);
  }
}

TEST(RunCmdToBuffer, ChildReapedElsewhereCountsAsSuccess) {
  // With SIGCHLD ignored the kernel reaps the child and pclose fails ECHILD.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  ScopedRunBuffer rb;
  // The exit code 3 is lost together with the reaped child, so the 0 here does not mean that the
  // command succeeded. Only the trace tells the two apart.
  const std::string trace = tracedBy([&] { EXPECT_EQ(runCmdToBuffer("printf out; exit 3", rb.get()), 0); });
  // Must be undone before other tests run: while SIGCHLD is ignored, their failing commands would
  // return 0 too.
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(output(rb.get()), "out");
  EXPECT_NE(trace.find("debug- runCmdToBuffer- Ignorning failing pclose return code\n"), std::string::npos);
}

struct PipeCount {
  int open = 0;
  int inheritable = 0;  // a new child would inherit these
};

// Looks at the descriptors through /proc only, without touching them: the
// runner's thread may be opening or closing them meanwhile.
PipeCount pipesOfThisProcess() {
  PipeCount count;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor may be closed between the listing and this look at it. The error code turns
    // that into a skipped entry instead of an exception.
    if (ec || target.rfind("pipe:", 0) != 0) continue;
    ++count.open;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key && key != "flags:") info.ignore(256, '\n');
    // The kernel prints the flags in octal, and they include the close-on-exec bit. If the
    // descriptor has gone by now, the read fails and nothing is counted.
    if (info >> std::oct >> flags && (flags & O_CLOEXEC) == 0) ++count.inheritable;
  }
  return count;
}

TEST(RunCmdToBuffer, PipeIsClosedOnExec) {
  char tmpl[] = "/tmp/ombrix-runner-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string gate = std::string(tmpl) + "/gate";
  // The command waits (30 s at most) until the test has looked at the pipe.
  const std::string command =
      "i=0; while [ ! -e " + gate + " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; echo done";

  // Pipes that were open already, such as those of whoever started the test, are in both counts
  // and cancel out.
  const PipeCount before = pipesOfThisProcess();
  ScopedRunBuffer rb;
  int rc = -99;
  std::thread runner([&] { rc = runCmdToBuffer(command.c_str(), rb.get()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  PipeCount during = before;
  // The test cannot see when the runner opens its pipe, so it polls until one more shows up or the
  // time is over.
  while (during.open == before.open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during = pipesOfThisProcess();
  }
  EXPECT_GT(during.open, before.open);
  // The command is still waiting at the gate, so the pipe is seen while in use. A pipe end without
  // close-on-exec would raise this count and could leak into a command started by another thread.
  EXPECT_EQ(during.inheritable, before.inheritable);

  // The gate has to exist before the join, or the join would wait until the command gives up by
  // itself.
  std::FILE* opened = std::fopen(gate.c_str(), "w");
  if (opened != nullptr) std::fclose(opened);
  runner.join();
  // rc is written by the runner thread and read only after the join, so it needs no lock.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(output(rb.get()), "done\n");
  std::filesystem::remove_all(tmpl);
}

TEST(RunCmdToBuffer, CountsTheCommandsItRuns) {
  const std::uint64_t before = runCmdCount();
  ScopedRunBuffer output;
  EXPECT_EQ(runCmdToBuffer("true", output.get()), 0);
  EXPECT_EQ(runCmdToBuffer("exit 3", output.get()), 3 << 8);
  EXPECT_EQ(runCmdToBuffer(nullptr, output.get()), kRunBadArgument);
  // A command counts once it is run, whatever its exit code; the null command was refused and does
  // not. The difference is compared because earlier tests in the process have raised the count.
  EXPECT_EQ(runCmdCount(), before + 2);
}

}  // namespace
}  // namespace ombrix
