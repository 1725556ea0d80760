/*
 * Filters messages by severity and writes those that pass to standard error. A word is parsed into
 * a level, which can become the process-wide atomic threshold that each message is tested against
 * before any formatting.
 */
#include "client/exporter_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace ombrix::exporter {
namespace {

struct LevelName {
  std::string_view word;
  LogLevel level;
};
constexpr std::array<LevelName, 4> kLevels{{
    {"debug", LogLevel::kDebug},
    {"info", LogLevel::kInfo},
    {"warn", LogLevel::kWarn},
    {"error", LogLevel::kError},
}};

std::atomic<LogLevel> least{LogLevel::kInfo};

}  // namespace

bool logLevelParse(std::string_view word, LogLevel& level) {
  for (const LevelName& l : kLevels) {
    if (l.word == word) {
      level = l.level;
      return true;
    }
  }
  return false;
}

void logSetLevel(LogLevel level) { least = level; }

// Relies on LogLevel's enumerators running from least to most severe.
bool logEnabled(LogLevel level) { return level >= least.load(); }

void exporterLog(LogLevel level, const char* format, ...) {
  if (!logEnabled(level)) return;
  // One write per message: lines from several threads do not mix.
  std::array<char, 1024> line{};
  constexpr std::string_view kPrefix = "morvek-exporter: ";
  kPrefix.copy(line.data(), kPrefix.size());
  va_list args;
  va_start(args, format);
  // The prefix takes 17 of the 1024 bytes, and one is kept for the newline. For a 2000-byte
  // message n is 2000, so the min below cuts it to the 1005 bytes really stored.
  const int n = std::vsnprintf(line.data() + kPrefix.size(), line.size() - kPrefix.size() - 1, format, args);
  va_end(args);
  if (n < 0) return;
  std::size_t size = kPrefix.size() + std::min<std::size_t>(static_cast<std::size_t>(n), line.size() - kPrefix.size() - 2);
  line[size++] = '\n';
  std::fwrite(line.data(), 1, size, stderr);
}

}  // namespace ombrix::exporter
