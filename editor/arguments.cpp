/*
 * Turns the command line into a StatementCollection and checks it in two stages. The raw arguments
 * are screened for control characters, then parsed, and finally each collected value is tried as
 * the configuration line it would become. Both checks stop at the first problem and return it as
 * an EditResult.
 */
#include "editor/arguments.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/config_grammar.h"
#include "common/paths.h"
#include "common/printable.h"

namespace ombrix {

void rekonfParseArgument(StatementCollection& statements, const char* argument) {
  const std::string_view text(argument);
  const std::size_t equals = text.find('=');
  const std::string_view keyword = text.substr(0, equals);
  // The view has no NUL at its end, so the length goes along.
  Statement* statement = statements.findStatement(keyword.data(), static_cast<int>(keyword.size()));
  if (statement == nullptr) statement = statements.addStatement(keyword);
  if (equals == std::string_view::npos) return;

  std::string_view rest = text.substr(equals + 1);
  // A=x,,y gives x, an empty value and y, but A=x, gives only x, because nothing is left after the
  // last comma. A= adds no value at all and so acts like A alone.
  while (!rest.empty()) {
    if (rest.front() == '"') {
      rest.remove_prefix(1);
      const std::size_t close = rest.find('"');
      if (close == std::string_view::npos) {
        statement->addValue(rest);
        return;
      }
      statement->addValue(rest.substr(0, close));
      const std::size_t comma = rest.find(',', close + 1);
      if (comma == std::string_view::npos) return;
      rest.remove_prefix(comma + 1);
    } else {
      const std::size_t comma = rest.find(',');
      statement->addValue(rest.substr(0, comma));
      if (comma == std::string_view::npos) return;
      rest.remove_prefix(comma + 1);
    }
  }
}

namespace {

// The first argument that names statements.
int firstStatementArgument(int argc, char** argv) { return argc > 2 && std::strcmp(argv[1], "-conf") == 0 ? 3 : 1; }

}  // namespace

EditResult rekonfCheckArguments(int argc, char** argv) {
  for (int i = firstStatementArgument(argc, argv); i < argc; ++i) {
    if (hasControlBytes(argv[i])) return editFailure(msg::kEdArgumentRefused, printableText(argv[i]), EINVAL);
  }
  return EditResult{};
}

EditResult rekonfCheckStatements(const StatementCollection& statements) {
  for (const Statement* s = statements.first(); s != nullptr; s = s->next) {
    // Fresh for each statement, so only values of the same keyword are counted together.
    ConfigTally tally;
    for (std::uint32_t i = 0; i < s->count; ++i) {
      const std::string line = s->name + " " + s->values[i];
      const ConfigTokens t = configTokens(line);
      // A keyword that starts a comment writes a comment.
      if (t.empty() || t[0][0] == '#') continue;
      const ConfigProblem problem = configCheck(t, line, tally);
      if (problem.failed()) {
        EditResult refused = editFailure(msg::kEdStatementRefused, printableText(line), 0);
        refused.reason = problem.shown();
        return refused;
      }
      // Counted after the check, so each value is judged against the earlier ones only.
      configCount(t, line, tally);
    }
  }
  return EditResult{};
}

std::string rekonfParseArguments(int argc, char** argv, StatementCollection& statements) {
  const int first = firstStatementArgument(argc, argv);
  // A lone -conf without a further argument is parsed as a keyword.
  const std::string path = first == 3 ? std::string(argv[2]) : resolvePath(kConfigPath);
  for (int i = first; i < argc; ++i) rekonfParseArgument(statements, argv[i]);
  return path;
}

}  // namespace ombrix
