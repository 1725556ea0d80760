// Rewriting the configuration file: the edited copy is written to a
// temporary file beside it, which then takes the file's place in one rename.
#pragma once

#include <string>

#include "editor/edit.h"
#include "editor/statement.h"

namespace ombrix {

// Edits the file at path with the statements of the collection. On failure
// the file is unchanged and no temporary file is left behind.
EditResult rekonfEditFile(const std::string& path, StatementCollection& statements);

// Reports a failed edit on the message log ("Error - " prefix, source
// rekonf) and ends the process with status 1.
[[noreturn]] void rekonfReportFailure(const EditResult& result);

}  // namespace ombrix
