/*
 * Runs parseArgs on made-up command lines and checks the debug mask, the sampler mask and the
 * verbose flag, or the message logged before a fatal exit. Each run first writes a valid
 * configuration file, because parseArgs reads one as well. Accepted options are parsed in the test
 * process, after a reset where masks would otherwise build up; fatal ones run in a forked child
 * whose log is read afterwards.
 */
#include <string>
#include <vector>

#include "agent/core/command_line.h"
#include "agent/core/keyword_lists.h"
#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

using ::testing::ExitedWithCode;

class KeywordListTest : public CoreTest {
 protected:
  // Runs parseArgs with a valid configuration and the given options.
  void parse(std::vector<std::string> options) {
    root.writeConfig("Listen 127.0.0.1 5229\n");
    // parseArgs expects the program name in front, as main would receive it.
    options.insert(options.begin(), "morvek");
    std::vector<char*> argv;
    // The pointers lead into the strings of options, which is a copy owned by this call and lives
    // until parseArgs returns. No null pointer ends the array, so the count is its only bound.
    for (auto& o : options) argv.push_back(o.data());
    parseArgs(static_cast<int>(argv.size()), argv.data());
  }
  // With no line or several, it returns a text such as "<2 lines>", so the comparison fails with a
  // readable count instead of indexing an empty list.
  std::string onlyLogLine() {
    const auto lines = root.logLines();
    return lines.size() == 1 ? withoutLine(lines[0]) : "<" + std::to_string(lines.size()) + " lines>";
  }
};

// A -debug list adds bits, while -d sets the mask: kernel (0x1) before -d is lost and gives
// 0x53FFC, kernel after it gives 0x53FFD. A trailing comma is harmless.
TEST_F(KeywordListTest, DebugListsAddToTheMask) {
  const struct {
    std::vector<std::string> options;
    std::uint32_t mask;
  } cases[] = {
      {{"-debug", "gpci,client"}, 0xC},
      {{"-debug", "none"}, 0},
      {{"-debug", "gpci,"}, 0x4},
      {{"-debug", ""}, 0},
      {{"-debug", "kernel", "-debug", ""}, 0x1},
      {{"-debug", "topology", "-debug", "24X7"}, 0x6C000},
      {{"-debug", "server"}, 0x1},
      {{"-d"}, 0x53FFC},
      {{"-debug", "kernel", "-d"}, 0x53FFC},
      {{"-d", "-debug", "kernel"}, 0x53FFD},
      {{"-dd"}, 0x1},
      {{"-D3"}, 0x1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    resetSettings();
    parse(c.options);
    EXPECT_EQ(argDebug, c.mask);
  }
}

// -dothreads starts from no sampler and adds those named. -nothreads flips bits of the full mask,
// so naming buz (0x8) twice brings it back.
TEST_F(KeywordListTest, ThreadListsSelectSamplers) {
  const struct {
    std::vector<std::string> options;
    std::uint32_t mask;
  } cases[] = {
      {{}, 0xFFFFFFFF},
      {{"-nothreads", "buz"}, 0xFFFFFFF7},
      {{"-nothreads", "buz", "-nothreads", "buz"}, 0xFFFFFFFF},
      {{"-dothreads", "vmstat"}, 0x40},
      {{"-dothreads", "none"}, 0},
      {{"-dothreads", "ecapp,hpmc,tcount"}, 0x203},
      // An empty list has no piece: it selects nothing, or removes nothing.
      {{"-dothreads", ""}, 0},
      {{"-nothreads", ""}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    // The first case has no options at all, so the label prints the whole vector instead of its
    // first element.
    SCOPED_TRACE(::testing::PrintToString(c.options));
    resetSettings();
    parse(c.options);
    EXPECT_EQ(argThreadListMask, c.mask);
  }
}

// An unknown option would end the test program, so returning from parse is what shows that
// -traceserver is accepted. Of -v and -q the later one wins.
TEST_F(KeywordListTest, VerboseAndAcceptedOptions) {
  parse({"-v", "-traceserver"});
  EXPECT_EQ(argVerbose, 1);
  parse({"-v", "-q"});
  EXPECT_EQ(argVerbose, 0);
}

// An empty piece before or between commas is refused and shown as []. Names are matched by case,
// and only the piece that failed is reported: bus, not buz.
TEST_F(KeywordListTest, BadOptionsAreFatal) {
  const struct {
    std::vector<std::string> options;
    std::string log;
  } cases[] = {
      {{"-debug", ",gpci"}, "Error - morvek- Unrecognized -debug value []. [morvek]"},
      {{"-debug", "gpci,,client"}, "Error - morvek- Unrecognized -debug value []. [morvek]"},
      {{"-debug", "GPCI"}, "Error - morvek- Unrecognized -debug value [GPCI]. [morvek]"},
      {{"-debug"}, "Error - morvek- Debug list string missing for the -debug parameter. [morvek]"},
      {{"-dothreads"}, "Error - morvek- Thread list missing for the -dothreads parameter. [morvek]"},
      {{"-nothreads", "buz,bus"}, "Error - morvek- Unrecognized -nothreads value [bus] [morvek]"},
      {{"-x"}, "Error - morvek- Unrecognized command line option [-x]. [morvek]"},
      {{"-conf"}, "Error - Configuration file name required for -conf option. [morvek]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::filesystem::remove(root.at("/var/log/ombrix.log"));
    EXPECT_EXIT(parse(c.options), ExitedWithCode(1), "");
    EXPECT_EQ(onlyLogLine(), c.log);
  }
}

TEST_F(KeywordListTest, HelpComesAfterTheConfigurationFile) {
  // The catalog's usage line, then a line per option.
  EXPECT_EXIT(parse({"-h"}), ExitedWithCode(1),
              "^Ombrix 1.1.2 SP3\nUsage: morvek \\[-conf file\\]\n  -conf file +read this configuration file");
  // Both a missing file and -h exit with 1, so only the log tells which came first.
  std::vector<std::string> args = {"morvek", "-conf", (root.path() / "none.conf").string(), "-h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_EXIT(parseArgs(4, argv.data()), ExitedWithCode(1), "");
  // The log was not deleted after the first run, so finding a single line also shows that plain
  // help logs nothing.
  EXPECT_NE(onlyLogLine().find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::test
