#include "editor/arguments.h"

#include <cstring>
#include <string_view>

#include "common/paths.h"

namespace ombrix {

void rekonfParseArgument(StatementCollection& statements, const char* argument) {
  const std::string_view text(argument);
  const std::size_t equals = text.find('=');
  const std::string_view keyword = text.substr(0, equals);
  Statement* statement = statements.findStatement(keyword.data(), static_cast<int>(keyword.size()));
  if (statement == nullptr) statement = statements.addStatement(keyword);
  if (equals == std::string_view::npos) return;

  std::string_view rest = text.substr(equals + 1);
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

std::string rekonfParseArguments(int argc, char** argv, StatementCollection& statements) {
  int first = 1;
  std::string path;
  if (argc > 2 && std::strcmp(argv[1], "-conf") == 0) {
    path = argv[2];
    first = 3;
  } else {
    path = resolvePath(kConfigPath);
  }
  for (int i = first; i < argc; ++i) rekonfParseArgument(statements, argv[i]);
  return path;
}

}  // namespace ombrix
