// rekonf rewriting a file: the input's first line is the edit (arguments
// cut at tabs), the rest the file. The rewrite succeeds, leaves no temporary
// file and keeps the mode; when the keywords read back as a line's first
// word, every line the edit does not touch survives byte for byte and in
// order, each keyword's lines come once, whole, in value order, and the same
// edit again changes nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_ptr.h"
#include "editor/arguments.h"
#include "editor/edit.h"
#include "editor/rewrite.h"
#include "editor/statement.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/settings_fuzz.h"

// The rewrite's flush to the disk only checks its descriptor: this target
// looks at text and files, and a disk flush per input would hold it to some
// tens of runs a second.
extern "C" int fsync(int fd) { return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; }

namespace {

using namespace ombrix;
using ombrix::fuzz::check;

constexpr mode_t kMode = 0640;  // not what mkstemp gives, so that a lost mode shows

const ombrix::fuzz::ScratchDir& scratch() {
  static const ombrix::fuzz::ScratchDir dir;
  return dir;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines with their line ends; the last one may have none.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string_view keywordOf(std::string_view line) { return line.substr(0, line.find_first_of(" \t\n")); }

const Statement* named(const StatementCollection& statements, std::string_view word) {
  if (word.empty()) return nullptr;
  return statements.findStatement(word.data(), static_cast<int>(word.size()));
}

// Keywords that read back as themselves from the lines written for them:
// the line's first word, not a comment.
bool plainKeywords(const StatementCollection& statements) {
  for (const Statement* s = statements.first(); s != nullptr; s = s->next) {
    if (s->name.empty() || s->name.front() == '#' || s->name.find(' ') != std::string::npos) return false;
  }
  return true;
}

// The lines the edit leaves alone come out in order, byte for byte (a last
// one without a line end gets one when statements follow it); every other
// line out is one of a statement's blocks, "keyword value" per value in
// order, and each statement with values has its block exactly once.
void checkLayout(std::string_view before, std::string_view after, const StatementCollection& statements) {
  std::vector<std::string_view> kept;
  for (const std::string_view line : linesOf(before)) {
    if (line.front() == '#' || named(statements, keywordOf(line)) == nullptr) kept.push_back(line);
  }
  const std::vector<std::string_view> out = linesOf(after);
  std::set<const Statement*> blocks;
  std::size_t next = 0;
  for (std::size_t i = 0; i < out.size();) {
    if (next < kept.size() &&
        (out[i] == kept[next] || (kept[next].back() != '\n' && out[i] == std::string(kept[next]) + "\n"))) {
      ++next;
      ++i;
      continue;
    }
    const Statement* s = named(statements, keywordOf(out[i]));
    check(s != nullptr && s->count > 0 && blocks.insert(s).second && i + s->count <= out.size());
    for (std::uint32_t v = 0; v < s->count; ++v) check(out[i + v] == s->name + " " + s->values[v] + "\n");
    i += s->count;
  }
  check(next == kept.size());
  for (const Statement* s = statements.first(); s != nullptr; s = s->next) {
    check(s->count == 0 || blocks.count(s) == 1);
  }
}

// The same edit of the edited file, copied into memory: a second rename
// over the file would flush it to the disk again.
std::string editedAgain(const std::string& path, StatementCollection& statements) {
  FilePtr in(std::fopen(path.c_str(), "r"));
  char* buffer = nullptr;
  std::size_t length = 0;
  FilePtr out(::open_memstream(&buffer, &length));
  check(in && out && !rekonfCopyAndEdit(in.get(), out.get(), statements, path, "memory").failed());
  out.reset();
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t editEnd = input.find('\n');
  if (editEnd == std::string_view::npos) return -1;
  const std::string_view file = input.substr(editEnd + 1);

  const std::string path = scratch().put("ombrix.conf",
                                                     ombrix::fuzz::bytesOf(data + editEnd + 1, file.size()));
  check(::chmod(path.c_str(), kMode) == 0);
  ombrix::fuzz::Arguments args({"rekonf", "-conf", path}, input.substr(0, editEnd), '\t');
  // The program refuses such a command line before it opens the file.
  if (rekonfCheckArguments(args.argc(), args.argv()).failed()) return 0;

  StatementCollection statements;
  check(rekonfParseArguments(args.argc(), args.argv(), statements) == path);
  check(!rekonfEditFile(path, statements).failed());
  struct stat attributes {};
  check(::stat(path.c_str(), &attributes) == 0 && (attributes.st_mode & 07777) == kMode);
  const std::filesystem::directory_iterator entries(scratch().path());
  check(std::distance(begin(entries), end(entries)) == 1);
  if (!plainKeywords(statements)) return 0;

  const std::string edited = contents(path);
  checkLayout(file, edited, statements);
  StatementCollection again;
  rekonfParseArguments(args.argc(), args.argv(), again);
  check(editedAgain(path, again) == edited);
  return 0;
}
