// The copy-and-edit pass on small configuration texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/paths.h"
#include "editor/arguments.h"
#include "editor/edit.h"

namespace ombrix {
namespace {

// Runs the pass over text with the given command-line arguments.
std::string edit(const std::string& text, const std::vector<std::string>& arguments) {
  StatementCollection statements;
  // Arguments go in one by one in command-line order, so a later one can add values to a keyword
  // that an earlier one named, as KeywordGivenTwiceCollectsValues expects.
  for (const std::string& a : arguments) rekonfParseArgument(statements, a.c_str());
  std::string input = text;
  // fmemopen takes a writable buffer, hence the copy in input. It may refuse a size of zero, so an
  // empty text is read from /dev/null instead.
  FILE* in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
  char* data = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
  EXPECT_NE(in, nullptr);
  EXPECT_NE(out, nullptr);
  const EditResult result = rekonfCopyAndEdit(in, out, statements, "conf", "temp");
  EXPECT_FALSE(result.failed());
  std::fclose(in);
  // open_memstream brings data and size up to date on a flush or a close, so out has to be closed
  // before they are read.
  std::fclose(out);
  // The explicit size keeps text after a NUL byte. The buffer is the caller's to free, once it has
  // been copied.
  std::string written(data, size);
  std::free(data);
  return written;
}

struct EditCase {
  const char* name;
  // A string with its own length, so that a text can hold NUL bytes: NulBytesCopied passes 26,
  // which is 6 + 17 + 3 bytes for its three lines.
  std::string input;
  // Commas separate values unless they stand in double quotes, and text between a closing quote
  // and the next comma is dropped: "a,b",c,"d"junk gives a,b then c then d. An empty value between
  // two commas counts, one after a final comma does not. A keyword without a value removes its
  // lines.
  std::vector<std::string> arguments;
  // New values take the place of the keyword's first line and its later lines go. A keyword with
  // no line of its own goes after a comment that starts with it, past comments without a word. If
  // a comment naming another keyword or a line replaced from the command line comes next, or there
  // is no such comment, it goes to the end.
  std::string expected;
};

// 4 + 1019 is 1023 characters, one short of 1024 to leave room for a terminator. In
// LongLineTailIsNoStatement the text "SampleInterval 9" therefore starts just past that boundary,
// where it could be mistaken for a new line.
const std::string kLongTail(1019, 'a');  // "Foo " and this fill one 1024-byte read
const std::string kLongValue(3000, 'v');

const std::vector<EditCase> kCases = {
    {"NoArgumentsCopiesUnchanged", "# c\n\nSampleInterval 3\n  \t\nlast", {}, "# c\n\nSampleInterval 3\n  \t\nlast"},
    {"KeywordOnce", "# head\nSampleInterval 3\nListen * 7000\n", {"SampleInterval=5"},
     "# head\nSampleInterval 5\nListen * 7000\n"},
    {"OneLinePerValue", "SampleInterval 3\nListen * 7000\n", {"SampleInterval=5,6"},
     "SampleInterval 5\nSampleInterval 6\nListen * 7000\n"},
    {"SeveralLinesGatherAtFirst", "Listen a 1\n# note\nListen b 2\nSampleInterval 3\nListen c 3\n",
     {"Listen=x 1,y 2"}, "Listen x 1\nListen y 2\n# note\nSampleInterval 3\n"},
    {"PartitionDataAppended", "Listen * 7000\n#PartitionData kernel\n", {"PartitionData=commands"},
     "Listen * 7000\n#PartitionData kernel\nPartitionData commands\n"},
    {"TabEndsKeyword", "SampleInterval\t3\n", {"SampleInterval=4"}, "SampleInterval 4\n"},
    {"RemovalWithoutEquals", "Listen a 1\nSampleInterval 3\nListen b 2\n", {"Listen"}, "SampleInterval 3\n"},
    {"RemovalWithEmptyValue", "Listen a 1\nSampleInterval 3\n", {"Listen="}, "SampleInterval 3\n"},
    {"RemovalOfAbsentKeywordAddsNothing", "SampleInterval 3\n", {"Listen"}, "SampleInterval 3\n"},
    {"KeywordMatchesWholeWordWithCase", "SampleIntervalX 3\nsampleinterval 4\n", {"SampleInterval=5"},
     "SampleIntervalX 3\nsampleinterval 4\nSampleInterval 5\n"},
    {"LeadingBlankLineHasNoKeyword", " SampleInterval 3\n", {"SampleInterval=5"},
     " SampleInterval 3\nSampleInterval 5\n"},
    {"InsertedAfterCommentedExample", "# Example:\n#Listen * 7000\n\nSampleInterval 3\n", {"Listen=* 7001"},
     "# Example:\n#Listen * 7000\nListen * 7001\n\nSampleInterval 3\n"},
    {"CommentWithoutWordKeepsInsertionPoint", "#Listen * 7000\n#\n## \t\nSampleInterval 3\n", {"Listen=* 7001"},
     "#Listen * 7000\n#\n## \t\nListen * 7001\nSampleInterval 3\n"},
    {"InsertedBeforeOtherCommandLineKeyword", "# Listen * 7000\nSampleInterval 3\n",
     {"Listen=* 7001", "SampleInterval=9"}, "# Listen * 7000\nSampleInterval 9\nListen * 7001\n"},
    {"CommentNamingOtherKeywordSendsToEnd", "#Listen * 7000\n#KeyringFile k.kdb\nSampleInterval 3\n",
     {"Listen=* 7001"}, "#Listen * 7000\n#KeyringFile k.kdb\nSampleInterval 3\nListen * 7001\n"},
    {"NewKeywordsAppendedInReverseOrder", "SampleInterval 3\n", {"A=1", "B=2"}, "SampleInterval 3\nB 2\nA 1\n"},
    {"KeywordGivenTwiceCollectsValues", "Listen a 1\n", {"Listen=b 2", "SampleInterval=4", "Listen=c 3"},
     "Listen b 2\nListen c 3\nSampleInterval 4\n"},
    {"QuotedValuesKeepCommas", "", {"TLSV12=\"a,b\",c,\"d\"junk,e,\"f\""},
     "TLSV12 a,b\nTLSV12 c\nTLSV12 d\nTLSV12 e\nTLSV12 f\n"},
    {"UnclosedQuoteRunsToEnd", "", {"K=x,\"y,z"}, "K x\nK y,z\n"},
    {"EmptyValueBetweenCommas", "", {"K=a,,b,"}, "K a\nK \nK b\n"},
    {"ValuesWithBlanks", "Listen * 7000\n", {"Listen=127.0.0.1 7000 ssl", "CertificateLabel=my server cert"},
     "Listen 127.0.0.1 7000 ssl\nCertificateLabel my server cert\n"},
    {"ManyValues", "", {"V=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
     "V 0\nV 1\nV 2\nV 3\nV 4\nV 5\nV 6\nV 7\nV 8\nV 9\nV 10\nV 11\nV 12\nV 13\nV 14\nV 15\nV 16\n"},
    {"LongLineTailIsNoStatement", "Foo " + kLongTail + "SampleInterval 9\nEnd x\n", {"SampleInterval=5"},
     "Foo " + kLongTail + "SampleInterval 9\nEnd x\nSampleInterval 5\n"},
    {"LongStatementReplacedWhole", "KeyringPassword " + kLongValue + "\nEnd x\n", {"KeyringPassword=p"},
     "KeyringPassword p\nEnd x\n"},
    {"LongCommentCopied", "#" + kLongValue + "\nEnd x\n", {"End=y"}, "#" + kLongValue + "\nEnd y\n"},
    {"NulBytesCopied", std::string("A\0B x\nSampleInterval 3\nC\0\n", 26), {"SampleInterval=4"},
     std::string("A\0B x\nSampleInterval 4\nC\0\n", 26)},
    {"LastLineWithoutLineEndThenAppend", "SampleInterval 3", {"New=1"}, "SampleInterval 3\nNew 1\n"},
    {"LastLineWithoutLineEndReplaced", "Foo 1\nSampleInterval 3", {"SampleInterval=4"},
     "Foo 1\nSampleInterval 4\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditCases : public testing::TestWithParam<EditCase> {};

TEST_P(EditCases, ProducesExpectedText) {
  const EditCase& c = GetParam();
  EXPECT_EQ(edit(c.input, c.arguments), c.expected);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Editor, EditCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// A stream whose reads or writes fail with EIO.
FILE* failingStream(bool failReads) {
  cookie_io_functions_t io{};
  io.read = [](void*, char*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  io.write = [](void*, const char*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  return fopencookie(nullptr, failReads ? "r" : "w", io);
}

TEST(EditFailures, ReadErrorNamesConfiguration) {
  StatementCollection statements;
  FILE* in = failingStream(true);
  // The output accepts everything, which leaves the read as the one thing that can fail.
  FILE* out = std::fopen("/dev/null", "w");
  const EditResult result = rekonfCopyAndEdit(in, out, statements, "conf", "temp");
  std::fclose(in);
  std::fclose(out);
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.message->number, msg::kEdConfigReadError.number);
  EXPECT_EQ(result.subject, "conf");
  EXPECT_EQ(result.error, EIO);
}

TEST(EditFailures, WriteErrorNamesTemporaryFile) {
  StatementCollection statements;
  // The input is empty, so this statement is what gives the pass something to write. Without it
  // the failing stream would not be used.
  rekonfParseArgument(statements, "K=v");
  FILE* in = std::fopen("/dev/null", "r");
  FILE* out = failingStream(false);
  // Without a buffer the failure shows in the write itself instead of waiting for a later flush or
  // for fclose, which comes after the result is taken.
  setvbuf(out, nullptr, _IONBF, 0);
  const EditResult result = rekonfCopyAndEdit(in, out, statements, "conf", "temp");
  std::fclose(in);
  std::fclose(out);
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.message->number, msg::kEdWriteFailed.number);
  EXPECT_EQ(result.subject, "temp");
  EXPECT_EQ(result.error, EIO);
}

struct ArgumentCase {
  std::vector<const char*> argv;
  std::string path;  // empty: the default configuration path
  std::vector<std::string> keywords;  // in collection order
};

TEST(EditorArguments, ConfOnlyAsFirstArgumentWithAFileName) {
  const std::vector<ArgumentCase> cases = {
      {{"rekonf", "-conf", "my.conf", "A=1"}, "my.conf", {"A"}},
      {{"rekonf", "-conf", "my.conf"}, "my.conf", {}},
      {{"rekonf", "-conf"}, "", {"-conf"}},
      {{"rekonf", "A=1", "-conf", "f"}, "", {"f", "-conf", "A"}},
  };
  for (const ArgumentCase& c : cases) {
    StatementCollection statements;
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    // The vector has no closing null pointer as main's argv has, so the count is the only bound on
    // the arguments.
    const std::string path = rekonfParseArguments(static_cast<int>(argv.size()), argv.data(), statements);
    EXPECT_EQ(path, c.path.empty() ? resolvePath(kConfigPath) : c.path) << c.argv.size();
    std::vector<std::string> keywords;
    // The list runs from the newest keyword to the oldest: A=1, -conf, f on the command line comes
    // out as f, -conf, A.
    for (Statement* s = statements.first(); s != nullptr; s = s->next) keywords.push_back(s->name);
    EXPECT_EQ(keywords, c.keywords);
  }
}

TEST(EditorArguments, FindStatementComparesExactLength) {
  StatementCollection statements;
  statements.addStatement("Listen");
  Statement* second = statements.addStatement("ListenX");
  // A length limits how much of the name is compared: 7 characters of ListenXYZ are ListenX. With
  // -1 the whole string counts.
  EXPECT_EQ(statements.findStatement("ListenXYZ", 7), second);
  EXPECT_EQ(statements.findStatement("ListenX", -1), second);
  // ListenX begins with Listen and was added after it, so a comparison by prefix could return the
  // wrong statement here.
  EXPECT_EQ(statements.findStatement("Listen", -1)->name, "Listen");
  EXPECT_EQ(statements.findStatement("Liste", -1), nullptr);
  EXPECT_EQ(statements.findStatement("listen", -1), nullptr);
}

}  // namespace
}  // namespace ombrix
