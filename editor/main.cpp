// rekonf: sets or removes statements of the agent's configuration file.
#include <string>

#include "common/pd_msg.h"
#include "editor/arguments.h"
#include "editor/rewrite.h"

// The file is opened only after both checks have passed, so a refused argument or statement leaves
// it untouched. Parsing comes between them because the second check needs the filled collection.
int main(int argc, char** argv) {
  using namespace ombrix;
  logToStdErr();
  EditResult result = rekonfCheckArguments(argc, argv);
  if (!result.failed()) {
    StatementCollection statements;
    const std::string path = rekonfParseArguments(argc, argv, statements);
    result = rekonfCheckStatements(statements);
    if (!result.failed()) result = rekonfEditFile(path, statements);
  }
  if (result.failed()) rekonfReportFailure(result);
  return 0;
}
