// Replacing the configuration file: attributes kept, the file never lost or
// half written, no temporary file left behind, and the failure reports.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>

#include "editor/arguments.h"
#include "editor/rewrite.h"
#include "tests/unit/editor/editor_test_util.h"

namespace {
std::atomic<bool> gFailRename{false};
}

// Stands in for the C library's rename in this test program, so that a
// rename failure can be produced on demand (the tests may run as root, where
// permissions cannot make it fail).
extern "C" int rename(const char* from, const char* to) noexcept {
  if (gFailRename) {
    errno = EXDEV;
    return -1;
  }
  using RenameFn = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace ombrix {
namespace {

using test::kRekonf;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// The text of a single report line after checking its timestamp and its
// "[rekonf:line]" suffix; empty when the line is not of that shape.
std::string reportText(const std::string& err) {
  static const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*) \[rekonf:[0-9]+\]\n$)");
  std::smatch m;
  return std::regex_match(err, m, shape) ? m[1].str() : std::string();
}

EditResult editFile(const std::string& path, const std::vector<const char*>& arguments) {
  StatementCollection statements;
  for (const char* a : arguments) rekonfParseArgument(statements, a);
  return rekonfEditFile(path, statements);
}

TEST(EditorRewrite, KeepsModeOwnerAndGroup) {
  ScratchDir dir;
  const std::string conf = dir / "ombrix.conf";
  writeFile(conf, "SampleInterval 3\n");
  ASSERT_EQ(chmod(conf.c_str(), 0604), 0);
  const bool canChown = geteuid() == 0;
  if (canChown) {
    ASSERT_EQ(chown(conf.c_str(), 4321, 4322), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(conf.c_str(), &before), 0);

  ASSERT_FALSE(editFile(conf, {"SampleInterval=5"}).failed());

  struct stat after {};
  ASSERT_EQ(stat(conf.c_str(), &after), 0);
  EXPECT_EQ(readFile(conf), "SampleInterval 5\n");
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  if (canChown) {
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
  }
  EXPECT_EQ(dir.entries(), std::set<std::string>{"ombrix.conf"});
}

TEST(EditorRewrite, FailedRenameLeavesOriginalAndNoTemporaryFile) {
  ScratchDir dir;
  const std::string conf = dir / "ombrix.conf";
  writeFile(conf, "SampleInterval 3\n");
  gFailRename = true;
  const EditResult result = editFile(conf, {"SampleInterval=5"});
  gFailRename = false;

  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.message->number, msg::kEdRenameFailed.number);
  ASSERT_TRUE(result.subject.has_value());
  EXPECT_TRUE(std::regex_match(*result.subject, std::regex(conf + "......")));
  EXPECT_EQ(readFile(conf), "SampleInterval 3\n");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"ombrix.conf"});

  EXPECT_EXIT(
      {
        logToStdErr();
        rekonfReportFailure(result);
      },
      testing::ExitedWithCode(1),
      "Error - Cannot rename temporary configuration file \"" + conf +
          "......\": Invalid cross-device link\\. \\[rekonf:[0-9]+\\]");
}

TEST(EditorProgram, EditsDefaultPathUnderRoot) {
  ScratchDir root;
  const std::string confDir = root / "etc/opt/tavix/ombrix";
  std::filesystem::create_directories(confDir);
  writeFile(confDir + "/ombrix.conf", "# agent settings\nSampleInterval 3\n");
  const test::ProgramRun run = test::runProgram({kRekonf, "SampleInterval=7", "Listen=* 7000"}, root, root.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(confDir + "/ombrix.conf"), "# agent settings\nSampleInterval 7\nListen * 7000\n");
}

// An argument with a line end (or another control byte) would write a
// statement of its own: the editor refuses it and leaves the file as it was.
TEST(EditorProgram, RefusesControlCharactersInArguments) {
  ScratchDir root;
  const std::string conf = root / "ombrix.conf";
  writeFile(conf, "SampleInterval 3\n");
  for (const std::string& argument : std::vector<std::string>{"SampleInterval=6\nSystemLevelAgent evil",
                                                             "Sample\rInterval=6", "SampleInterval=6\x7F",
                                                             "Listen=*\t7000"}) {
    const test::ProgramRun run = test::runProgram({kRekonf, "-conf", conf, "Listen=* 7000", argument}, root);
    EXPECT_EQ(run.status, 1) << argument;
    EXPECT_NE(run.err.find("holds a line end or another control character: Invalid argument."), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one report line: " << run.err;
    EXPECT_EQ(readFile(conf), "SampleInterval 3\n");
  }
  const test::ProgramRun escaped = test::runProgram({kRekonf, "-conf", conf, "SampleInterval=6\nListen x"}, root);
  EXPECT_NE(escaped.err.find("Argument \"SampleInterval=6\\nListen x\" holds"), std::string::npos) << escaped.err;
}

// A value its statement cannot take is refused with the agent's reason, and
// the file left as it was: two values would write a statement for a host
// named 9080.
TEST(EditorProgram, RefusesAValueTheAgentWouldRefuse) {
  ScratchDir root;
  const std::string conf = root / "ombrix.conf";
  writeFile(conf, "Listen 127.0.0.1 5229\n");
  const test::ProgramRun run = test::runProgram({kRekonf, "-conf", conf, "SystemLevelAgent=127.0.0.5,9080"}, root);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(reportText(run.err),
            "Error - Statement \"SystemLevelAgent 9080\" is refused: SystemLevelAgent host not valid: 9080.")
      << run.err;
  EXPECT_EQ(readFile(conf), "Listen 127.0.0.1 5229\n");
  EXPECT_EQ(test::runProgram({kRekonf, "-conf", conf, "SystemLevelAgent=127.0.0.5 9080"}, root).status, 0);
  EXPECT_EQ(readFile(conf), "Listen 127.0.0.1 5229\nSystemLevelAgent 127.0.0.5 9080\n");
}

// Each failure: status 1, exactly the one report line on standard error,
// the configuration unchanged and nothing new beside it.
struct FailureCase {
  const char* name;
  std::string confName;      // the file written into the scratch directory ("" for none)
  std::string confArgument;  // -conf value, relative to the scratch directory ("" for the default path)
  bool makeDirectory;        // confArgument names a directory
  bool limitFileSize;        // writes beyond 1 KB fail
  std::string expected;      // report text as a regular expression, DIR standing for the directory
};

const std::string kLongName(250, 'n');

const std::vector<FailureCase> kFailures = {
    {"MissingFile", "", "none.conf", false, false,
     R"(Error - Configuration file "DIR/none\.conf" cannot be read: No such file or directory\.)"},
    {"MissingDefaultFile", "", "", false, false,
     R"(Error - Configuration file "DIR/etc/opt/tavix/ombrix/ombrix\.conf" cannot be read: No such file or directory\.)"},
    {"PathIsDirectory", "", "sub", true, false,
     R"(Error - Configuration file "DIR/sub" cannot be read: Is a directory\.)"},
    {"TemporaryFileCannotBeCreated", kLongName, kLongName, false, false,
     R"(Error - Output configuration file cannot be created: File name too long\.)"},
    {"WriteFails", "big.conf", "big.conf", false, true,
     R"(Error - Error writing configuration file "DIR/big\.conf......": File too large\.)"},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EditorFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(EditorFailures, ReportAndKeepConfiguration) {
  const FailureCase& c = GetParam();
  ScratchDir dir;
  ScratchDir errDir;
  const std::string original = "# settings\n" + std::string(8192, 'x') + "\nSampleInterval 3\n";
  if (!c.confName.empty()) writeFile(dir / c.confName, original);
  if (c.makeDirectory) std::filesystem::create_directory(dir / c.confArgument);
  const std::set<std::string> before = dir.entries();

  std::vector<std::string> args;
  if (c.limitFileSize) {
    // The shell sets the limit and ignores SIGXFSZ, so that the write fails
    // with EFBIG instead of ending the program.
    args = {"/bin/sh", "-c", "ulimit -f 2 && trap '' XFSZ && exec \"$0\" \"$@\""};
  }
  args.push_back(kRekonf);
  if (!c.confArgument.empty()) {
    args.push_back("-conf");
    args.push_back(dir / c.confArgument);
  }
  args.push_back("SampleInterval=5");
  const test::ProgramRun run = test::runProgram(args, errDir, c.confArgument.empty() ? dir.path() : std::string());

  EXPECT_EQ(run.status, 1);
  const std::string pattern = std::regex_replace(c.expected, std::regex("DIR"), dir.path());
  EXPECT_TRUE(std::regex_match(reportText(run.err), std::regex(pattern))) << run.err;
  if (!c.confName.empty()) {
    EXPECT_EQ(readFile(dir / c.confName), original);
  }
  EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Editor, EditorFailures, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
