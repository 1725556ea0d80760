// rekonf's command line, cut into arguments at NUL bytes: a refused argument
// is shown without control bytes and its escapes read back to it; the
// statements read have one entry per keyword, and written back as arguments
// (quoting where a value needs it) they read back the same.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/printable.h"
#include "editor/arguments.h"
#include "editor/statement.h"
#include "fuzz/settings_fuzz.h"

namespace {

using namespace ombrix;
using ombrix::fuzz::check;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text that printableText shows as shown; aborts on an escape it does
// not write.
std::string unescaped(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    check(i + 1 < shown.size());
    const char kind = shown[++i];
    if (kind == 'n') {
      out += '\n';
    } else if (kind == 'r') {
      out += '\r';
    } else if (kind == 't') {
      out += '\t';
    } else if (kind == '\\') {
      out += '\\';
    } else {
      check(kind == 'x' && i + 2 < shown.size());
      const int high = hexDigit(shown[i + 1]);
      const int low = hexDigit(shown[i + 2]);
      check(high >= 0 && low >= 0);
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

void checkRefusal(int argc, char** argv) {
  const EditResult checked = rekonfCheckArguments(argc, argv);
  const int first = argc > 2 && std::strcmp(argv[1], "-conf") == 0 ? 3 : 1;
  int refused = first;
  while (refused < argc && !hasControlBytes(argv[refused])) ++refused;
  if (!checked.failed()) {
    check(refused == argc);
    return;
  }
  check(refused < argc && checked.subject && !hasControlBytes(*checked.subject));
  check(unescaped(*checked.subject) == argv[refused]);
}

// One argument that gives the statement's keyword and values: a value is
// quoted when it holds a comma or is empty (a last empty value would be
// lost unquoted); no value read from an argument holds both a comma and a
// double quote.
std::string argumentOf(const Statement& statement) {
  std::string out = statement.name;
  if (statement.count == 0) return out;
  out += '=';
  for (std::uint32_t i = 0; i < statement.count; ++i) {
    const std::string& value = statement.values[i];
    if (i > 0) out += ',';
    if (value.empty() || value.find(',') != std::string::npos) {
      check(value.find('"') == std::string::npos);
      out += '"' + value + '"';
    } else {
      check(value.front() != '"');
      out += value;
    }
  }
  return out;
}

std::vector<const Statement*> inOrder(const StatementCollection& statements) {
  std::vector<const Statement*> out;
  for (const Statement* s = statements.first(); s != nullptr; s = s->next) out.push_back(s);
  return out;
}

void checkStatements(int argc, char** argv) {
  StatementCollection statements;
  const std::string path = rekonfParseArguments(argc, argv, statements);
  const bool conf = argc > 2 && std::strcmp(argv[1], "-conf") == 0;
  check(path == (conf ? std::string(argv[2]) : resolvePath(kConfigPath)));

  const std::vector<const Statement*> read = inOrder(statements);
  std::set<std::string> names;
  for (const Statement* s : read) {
    check(names.insert(s->name).second);
    check(s->count <= s->capacity);
  }
  check(read.size() <= static_cast<std::size_t>(argc - (conf ? 3 : 1)));

  // The collection runs from the newest keyword: write from the oldest.
  StatementCollection again;
  for (auto s = read.rbegin(); s != read.rend(); ++s) rekonfParseArgument(again, argumentOf(**s).c_str());
  const std::vector<const Statement*> reread = inOrder(again);
  check(reread.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    check(reread[i]->name == read[i]->name && reread[i]->count == read[i]->count);
    for (std::uint32_t v = 0; v < read[i]->count; ++v) check(reread[i]->values[v] == read[i]->values[v]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  ombrix::fuzz::Arguments args({"rekonf"}, std::string_view(reinterpret_cast<const char*>(data), size));
  checkRefusal(args.argc(), args.argv());
  checkStatements(args.argc(), args.argv());
  return 0;
}
