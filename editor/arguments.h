// The editor's command line: [-conf file] keyword=value,value,...
#pragma once

#include <string>

#include "editor/edit.h"
#include "editor/statement.h"

namespace ombrix {

// Adds one keyword=value,value,... argument to the collection. The values
// are split at commas; a value that begins with a double quote runs to the
// next double quote (commas inside belong to it, the quotes are dropped, and
// anything after the closing quote up to the next comma is ignored); an
// unclosed quote runs to the end. An argument without "=" gives a keyword
// without values, which removes it from the file. A keyword given again
// collects the further values.
void rekonfParseArgument(StatementCollection& statements, const char* argument);

// Refuses a command line whose keyword or value arguments hold a line end,
// a NUL or another control character: written into the file, such a byte
// would start a statement of its own.
EditResult rekonfCheckArguments(int argc, char** argv);

// Refuses a value that its statement cannot take, with the checks the
// agent reads the file with (common/config_grammar.h): each value becomes
// one "keyword value" line, so "SystemLevelAgent=host,9080" would write a
// statement for a host named 9080. A keyword without values (a removal) is
// not checked.
EditResult rekonfCheckStatements(const StatementCollection& statements);

// Reads the whole command line into the collection and returns the path of
// the file to edit: the one after a leading "-conf" that has a further
// argument, else the resolved default configuration path.
std::string rekonfParseArguments(int argc, char** argv, StatementCollection& statements);

}  // namespace ombrix
