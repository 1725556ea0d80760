#include "editor/edit.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace ombrix {

EditResult editFailure(const MessageDef& message, std::optional<std::string> subject, int error,
                       std::source_location at) {
  return EditResult{&message, std::move(subject), error, at.line()};
}

namespace {

constexpr std::string_view kWordEnd = " \t\n";

// Writes the output and remembers whether it stands at the start of a line,
// so that statements added after a last line without a line end do not run
// into it.
class Output {
 public:
  explicit Output(FILE* out) : out_(out) {}

  bool copy(std::string_view line) {
    if (line.empty()) return true;
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
    atLineStart_ = line.back() == '\n';
    return true;
  }

  // One "keyword value" line per value; a statement without values
  // writes nothing.
  bool write(Statement& statement) {
    statement.written = true;
    if (statement.count > 0 && !atLineStart_) {
      if (std::fputc('\n', out_) == EOF) return false;
      atLineStart_ = true;
    }
    for (std::uint32_t i = 0; i < statement.count; ++i) {
      if (std::fprintf(out_, "%s %s\n", statement.name.c_str(), statement.values[i].c_str()) < 0) return false;
    }
    return true;
  }

 private:
  FILE* out_;
  bool atLineStart_ = true;
};

// Reads whole lines, however long, NUL bytes included.
class LineReader {
 public:
  explicit LineReader(FILE* in) : in_(in) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { std::free(data_); }

  // The next line with its line end; false at the end of the file or on a
  // read error (then failed() is true and error() is the errno value).
  bool next(std::string_view& line) {
    const ssize_t length = getline(&data_, &size_, in_);
    if (length <= 0) {
      error_ = errno;
      failed_ = std::ferror(in_) != 0;
      return false;
    }
    line = std::string_view(data_, static_cast<std::size_t>(length));
    return true;
  }

  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  FILE* in_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
  bool failed_ = false;
};

// The first word of a comment: after the leading "#", blanks and tabs, up
// to the next blank, tab or line end.
std::string_view commentWord(std::string_view line) {
  const std::size_t start = line.find_first_not_of("# \t");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  return line.substr(0, line.find_first_of(kWordEnd));
}

// The keyword of a statement line: the text up to the first blank, tab or
// line end (empty when the line begins with one).
std::string_view statementKeyword(std::string_view line) { return line.substr(0, line.find_first_of(kWordEnd)); }

Statement* lookUp(const StatementCollection& statements, std::string_view word) {
  if (word.empty()) return nullptr;
  return statements.findStatement(word.data(), static_cast<int>(word.size()));
}

}  // namespace

EditResult rekonfCopyAndEdit(FILE* in, FILE* out, StatementCollection& statements,
                             const std::string& configPath, const std::string& tempPath) {
  Output output(out);
  Statement* pending = nullptr;
  // Whole lines, so that the tail of a long line is never taken for a
  // statement of its own.
  LineReader reader(in);
  std::string_view line;
  while (reader.next(line)) {
    if (line.front() == '#') {
      if (!output.copy(line)) return editFailure(msg::kEdWriteFailed, tempPath, errno);
      const std::string_view word = commentWord(line);
      if (!word.empty()) pending = lookUp(statements, word);
      continue;
    }
    Statement* statement = lookUp(statements, statementKeyword(line));
    if (statement != nullptr) {
      if (!statement->written && !output.write(*statement)) {
        return editFailure(msg::kEdWriteFailed, tempPath, errno);
      }
      continue;
    }
    if (pending != nullptr && !pending->written && !output.write(*pending)) {
      return editFailure(msg::kEdWriteFailed, tempPath, errno);
    }
    if (!output.copy(line)) return editFailure(msg::kEdWriteFailed, tempPath, errno);
  }
  if (reader.failed()) return editFailure(msg::kEdConfigReadError, configPath, reader.error());

  for (Statement* s = statements.first(); s != nullptr; s = s->next) {
    if (!s->written && !output.write(*s)) return editFailure(msg::kEdWriteFailed, tempPath, errno);
  }
  return {};
}

}  // namespace ombrix
