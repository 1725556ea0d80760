// What the settings and editor targets share: an argument vector cut from
// the fuzzer's bytes, a file rewritten quickly, the check of a property,
// and the agent's message log and trace kept quiet.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/trace.h"
#include "common/pd_msg.h"
#include "fuzz/fuzz_support.h"

namespace ombrix::fuzz {

// An argv: the leading arguments, then the pieces of bytes between
// separators (the text after the last one is a piece too, empty or not).
// argv()[argc()] is null; the pieces are writable, as a program's are.
class Arguments {
 public:
  Arguments(std::initializer_list<std::string> leading, std::string_view bytes, char separator = '\0')
      : pieces_(leading) {
    for (std::size_t start = 0;;) {
      const std::size_t end = bytes.find(separator, start);
      pieces_.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (auto& piece : pieces_) pointers_.push_back(piece.data());
    pointers_.push_back(nullptr);
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int argc() const { return static_cast<int>(pieces_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> pieces_;
  std::vector<char*> pointers_;
};

// A property of the code under test: its failure is a finding.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// The message log and the trace go to /dev/null: a warning or trace line
// per input would flood the terminal and slow the run.
inline void quietAgentReports() {
  static FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  logFile.store(sink);
  traceFile = sink;
}

}  // namespace ombrix::fuzz
