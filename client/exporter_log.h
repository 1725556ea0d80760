// morvek-exporter's messages on standard error, each "morvek-exporter: "
// and its text, kept or dropped by the level --log.level sets.
#pragma once

#include <string_view>

namespace ombrix::exporter {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// debug, info, warn or error; false for another word.
bool logLevelParse(std::string_view word, LogLevel& level);
// The least level written from now on (info at the start).
void logSetLevel(LogLevel level);
bool logEnabled(LogLevel level);
// Writes the message when its level is enabled, as printf formats it.
void exporterLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ombrix::exporter
