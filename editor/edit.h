// The copy-and-edit pass: the configuration text is copied line by line,
// with the command line's keywords written in place of their old lines.
#pragma once

#include <cstdio>
#include <optional>
#include <source_location>
#include <string>

#include "common/pd_msg.h"
#include "editor/statement.h"

namespace ombrix {

// The outcome of an editing step: success, or the message to report with
// its file name or statement (absent for messages that name none), the
// errno value or, where no system error is the reason, the reason's text,
// and the place that found the failure.
struct EditResult {
  const MessageDef* message = nullptr;
  std::optional<std::string> subject;
  int error = 0;
  unsigned line = 0;
  std::optional<std::string> reason;

  bool failed() const { return message != nullptr; }
};

EditResult editFailure(const MessageDef& message, std::optional<std::string> subject, int error,
                       std::source_location at = std::source_location::current());

// Copies in to out, editing the statements of the collection, and writes at
// the end those not written yet, in collection order. Each input line is
// handled whole, however long, NUL bytes included. configPath names the
// input and tempPath the output in failure reports.
EditResult rekonfCopyAndEdit(FILE* in, FILE* out, StatementCollection& statements,
                             const std::string& configPath, const std::string& tempPath);

}  // namespace ombrix
