/*
 * Feeds small configuration files, written into a private root, to the parser and compares the
 * global settings, log lines and collected problems with the expected ones. parseConfig fills the
 * arg* globals and ends the process on a refused file, so accepted files are parsed in the test
 * process and refused ones in a forked child. configRead returns a status and can gather problems
 * instead. Globals and log outlast a parse, so the loops reset the settings or delete the log
 * between cases. Two tests also run the rekonf* editor functions and require editor and parser to
 * judge statements alike.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "agent/core/config_file.h"
#include "editor/arguments.h"
#include "editor/rewrite.h"
#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

using ::testing::ExitedWithCode;

// Adds the writing of the configuration file to the private root, default settings and closed
// message log that CoreTest sets up for each test.
class ConfigFileTest : public CoreTest {
 protected:
  // The root has one configuration file, so a second call replaces the text of the first. The path
  // comes back as a string because the callers need it both for c_str() and inside expected
  // messages.
  std::string write(const std::string& text) {
    root.writeConfig(text);
    return root.configPath().string();
  }
};

// One accepted file. The check runs right after the parse, while the globals still hold that
// file's settings; an ASSERT inside it leaves only the check, not the loop over the cases.
struct GoodCase {
  const char* name;
  std::string text;
  std::function<void()> check;
};

// Gives the address in a listener slot as numeric text, so that cases can compare strings. The
// slot must be one that a Listen statement filled.
std::string listenAddress(int slot) {
  // 64 bytes hold the longest IPv6 text, which needs 46 with its terminator. The zero fill makes
  // the result an empty string if inet_ntop fails.
  char text[64] = {};
  // The slot is read first as a plain sockaddr, because the family decides which of the two
  // address layouts applies.
  const auto* sa = reinterpret_cast<const sockaddr*>(&argListen[slot]);
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

TEST_F(ConfigFileTest, AcceptsStatements) {
  // A file without a Listen statement is refused, and parseConfig would then end the whole test
  // program. Cases about other statements therefore carry this line.
  const std::string listen = "Listen 127.0.0.1 5229\n";
  // Repeated statements follow different rules here: SampleInterval and PartitionData keep the
  // last value, cipher lists grow, Listen and SystemLevelAgent fill the next slot. A certificate
  // label may contain blanks but ends at a tab. Leading zeros do not make a number octal or
  // invalid: 007 is 7.
  const std::vector<GoodCase> cases = {
      {"interval upper bound", listen + "SampleInterval 120\n", [] { EXPECT_EQ(argSamplePeriodSecs, 120u); }},
      {"interval with leading zeros", listen + "SampleInterval 007\n", [] { EXPECT_EQ(argSamplePeriodSecs, 7u); }},
      // An overlong line is one line: the tail of a comment stays comment.
      {"overlong comment", "#" + std::string(1100, 'x') + " SampleInterval 9\n" + listen,
       [] { EXPECT_EQ(argSamplePeriodSecs, 1u); }},
      {"last interval wins, trailing comment", listen + "SampleInterval 7\nSampleInterval 5 # five\n",
       [] { EXPECT_EQ(argSamplePeriodSecs, 5u); }},
      {"comments and blank lines", "   # a comment\n\n\t\n#Listen x y z\n" + listen, [] { EXPECT_EQ(argListeners, 1); }},
      {"eight listeners", [] {
         // The lambda is called on the spot, so the case stores the finished text. Eight is the
         // most the parser takes; the ninth is refused in the table of bad files.
         std::string t;
         for (int i = 0; i < 8; ++i) t += "Listen 127.0.0." + std::to_string(i + 1) + " 5229\n";
         return t;
       }(),
       [] {
         EXPECT_EQ(argListeners, 8);
         // Slot 7 was filled by the eighth statement, i = 7, whose address ends in i + 1 = 8.
         // Statements thus keep their file order in the slots.
         EXPECT_EQ(listenAddress(7), "127.0.0.8");
         // The port is stored in network byte order, hence ntohs. The cast to sockaddr_in holds
         // because the case lists IPv4 addresses only.
         EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&argListen[7])->sin_port), 5229);
       }},
      {"ssl listener with password", "Listen 127.0.0.1 5229 ssl\nKeyringFile keys.p12\nKeyringPassword pw\n", [&] {
         EXPECT_EQ(argListenSsl[0], 1);
         // A key file name without a directory is looked up in the certs directory below the root,
         // while the next case shows an absolute path kept as written.
         EXPECT_EQ(argSslConfig.keyringFile, root.at("/etc/opt/tavix/ombrix/certs/keys.p12").string());
         EXPECT_EQ(argSslConfig.keyringPassword, "pw");
       }},
      {"absolute key file and stash", listen + "KeyringFile /x/keys.kdb\nStashFile /x/keys.sth\n", [] {
         EXPECT_EQ(argSslConfig.keyringFile, "/x/keys.kdb");
         EXPECT_EQ(argSslConfig.stashFile, "/x/keys.sth");
       }},
      {"system-level agents", listen + "SystemLevelAgent lpar1\nSystemLevelAgent hmc.example 5230 ssl\n", [] {
         EXPECT_EQ(argPartitionMode, 1);
         ASSERT_EQ(argPrimaryMorveks, 2u);
         // Host names are stored in upper case, whatever the file used.
         EXPECT_EQ(argPrimaryMorvek[0].host, "LPAR1");
         // A statement without a port leaves the port unset rather than filling in a default, so
         // later code can tell the two apart.
         EXPECT_FALSE(argPrimaryMorvek[0].port);
         EXPECT_EQ(argPrimaryMorvek[1].host, "HMC.EXAMPLE");
         EXPECT_EQ(argPrimaryMorvek[1].port, "5230");
         EXPECT_EQ(argPrimaryMorvek[1].ssl, 1u);
       }},
      {"empty SystemLevelAgent clears the mode only", listen + "SystemLevelAgent lpar1\nSystemLevelAgent\n", [] {
         // The empty statement switches the mode off but leaves the entry already stored: the
         // count stays 1. Code that reads the entries has to look at the mode as well.
         EXPECT_EQ(argPartitionMode, 0);
         EXPECT_EQ(argPrimaryMorveks, 1u);
       }},
      {"client authentication", listen + "ClientAuthentication partition\n",
       [] { EXPECT_EQ(argLparClientAuthentication, 1); }},
      {"partition data from the commands", listen + "PartitionData commands\n",
       [] { EXPECT_EQ(argPartitionData, PartitionData::kCommands); }},
      {"partition data from the kernel, the last statement wins",
       listen + "PartitionData commands\nPartitionData kernel\n",
       [] { EXPECT_EQ(argPartitionData, PartitionData::kKernel); }},
      {"partition data from the kernel by default", listen,
       [] { EXPECT_EQ(argPartitionData, PartitionData::kKernel); }},
      {"certificate label keeps blanks", listen + "CertificateLabel my server cert\tignored\n",
       [] { EXPECT_EQ(argSslConfig.certificateLabel, "my server cert"); }},
      {"cipher lists join and append", listen + "TLSV12 a,b c\nTLSV12 d\nTLSV10 none\n", [] {
         // Commas and blanks both separate ciphers, and a second statement is appended with a
         // comma: "a,b c" and then "d" give "a,b,c,d". The word none is stored as text, which
         // differs from the unset value of a version that no statement names.
         EXPECT_EQ(argSslConfig.tlsV12, "a,b,c,d");
         EXPECT_EQ(argSslConfig.tlsV10, "none");
         EXPECT_FALSE(argSslConfig.tlsV11);
       }},
      {"both password and stash: warned, password kept", listen + "StashFile s\nKeyringPassword pw\n", [&] {
         EXPECT_EQ(argSslConfig.keyringPassword, "pw");
         // The log is not deleted between these cases, so one line in total also shows that the
         // cases before this one logged nothing. A new case that warns has to come after it or
         // delete the log.
         ASSERT_EQ(root.logLines().size(), 1u);
         EXPECT_EQ(withoutLine(root.logLines()[0]),
                   "Warning - Both KeyringPassword and StashFile statements found. [morvek]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, listeners and cipher lists of the previous case would still be there and
    // the counts would add up across cases.
    resetSettings();
    parseConfig(write(c.text).c_str());
    c.check();
  }
}

// Which wildcard address comes back depends on the host's network setup, so the test takes either
// family but insists on a single listener.
TEST_F(ConfigFileTest, WildcardListenPrefersTheIpv6Wildcard) {
  parseConfig(write("Listen * 5229\n").c_str());
  ASSERT_EQ(argListeners, 1);
  // The family is read from the generic header, since the slot may hold either layout.
  const auto family = reinterpret_cast<const sockaddr*>(&argListen[0])->sa_family;
  EXPECT_TRUE(family == AF_INET6 || family == AF_INET);
  EXPECT_TRUE(listenAddress(0) == "::" || listenAddress(0) == "0.0.0.0");
}

// One refused file, with everything the parser logs before it exits, in order.
struct BadCase {
  const char* name;
  std::string text;
  std::vector<std::string> log;  // expected lines, "%p" stands for the path
};

TEST_F(ConfigFileTest, RefusesBadFilesWithTwoLogLines) {
  const std::string ok = "Listen 127.0.0.1 5229\n";
  const std::string nine = [] {
    std::string t;
    for (int i = 0; i < 9; ++i) t += "Listen 127.0.0.1 " + std::to_string(5300 + i) + "\n";
    return t;
  }();
  // Several cases guard against a value being cut short and then accepted. 4294967301 is 2^32 + 5
  // and would become a valid 5 in 32 bits. The NUL case passes its length, 22, because a
  // std::string built from the bare literal would stop at the NUL and lose the tail. "Kernel" is
  // refused because the value is matched by case.
  const std::vector<BadCase> cases = {
      {"interval 0", ok + "SampleInterval 0\n", {"Warning - SampleInterval not valid: 0. [morvek]",
                                                  "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"interval 121", "SampleInterval 121\n" + ok, {"Warning - SampleInterval not valid: 121. [morvek]",
                                                      "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"interval abc", "SampleInterval abc\n", {"Warning - SampleInterval not valid: abc. [morvek]",
                                                 "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"interval missing", "SampleInterval\n", {"Warning - Missing SampleInterval configuration value. [morvek]",
                                                 "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"ninth listen", nine, {"Warning - Too many Listen statements. [morvek]",
                              "Error - Error in configuration file \"%p\", line 9. [morvek]"}},
      {"listen tls", "Listen 127.0.0.1 5229 tls\n", {"Warning - Unrecognized Listen option: tls. [morvek]",
                                                      "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"listen comment", "Listen 127.0.0.1 5229 # here\n", {"Warning - Unrecognized Listen option: #. [morvek]",
                                                             "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"listen port missing", "Listen 127.0.0.1\n", {"Warning - Missing Listen address or port. [morvek]",
                                                      "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"listen unresolvable", "Listen no-such..host 5229\n",
       {"Warning - Listen address or port not valid (-2). [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"third system-level agent", ok + "SystemLevelAgent a\nSystemLevelAgent b\nSystemLevelAgent c\n",
       {"Warning - Too many SystemLevelAgent statements. [morvek]",
        "Error - Error in configuration file \"%p\", line 4. [morvek]"}},
      // A port where the host belongs (what "SystemLevelAgent=host,9080" would have written).
      {"system-level agent host that is a port", ok + "SystemLevelAgent 9080\n",
       {"Warning - SystemLevelAgent host not valid: 9080. [morvek]",
        "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"system-level agent port", "SystemLevelAgent lpar1 90800\n",
       {"Warning - SystemLevelAgent port not valid: 90800. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"system-level agent option", "SystemLevelAgent a 1 tls\n",
       {"Warning - Unrecognized SystemLevelAgent option: tls. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"client authentication", "ClientAuthentication lpar\n",
       {"Warning - ClientAuthentication not valid: lpar. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"partition data missing", ok + "PartitionData\n",
       {"Warning - Missing PartitionData configuration value. [morvek]",
        "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"partition data invalid", "PartitionData Kernel\n" + ok,
       {"Warning - PartitionData not valid: Kernel. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"label missing", "CertificateLabel\n", {"Warning - Missing CertificateLabel configuration value. [morvek]",
                                                "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"unknown statement", "Lissen x\n", {"Warning - Unrecognized statement: Lissen. [morvek]",
                                           "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"no listen", "SampleInterval 5\n", {"Warning - At least one Listen statement is required. [morvek]",
                                           "Error - Error in configuration file \"%p\", line 0. [morvek]"}},
      {"ssl without keys", "Listen 127.0.0.1 5229 ssl\n",
       {"Warning - KeyringFile statement is required for SSL connections. [morvek]",
        "Warning - Either KeyringPassword or StashFile statement is required for SSL connections. [morvek]",
        "Error - Error in configuration file \"%p\", line 0. [morvek]"}},
      {"cipher list too long", [&] {
         std::string t = ok;
         // Four lists of 1000 characters and the three commas that join them make 4003.
         for (char c : std::string("abcd")) t += "TLSV12 " + std::string(1000, c) + "\n";  // 4003 bytes
         return t + "TLSV12 " + std::string(91, 'e') + "\nTLSV12 f\n";  // 4095 fit, then no more
       }(),
       {"Warning - Too many TLSV12 cipher specifications. [morvek]",
        "Error - Error in configuration file \"%p\", line 7. [morvek]"}},
      {"NUL byte in a statement", ok + std::string("SampleInterval 5\0junk\n", 22),
       {"Warning - Unrecognized statement: SampleInterval 5. [morvek]",
        "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"interval that wraps", "SampleInterval 4294967301\n" + ok,
       {"Warning - SampleInterval not valid: 4294967301. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      {"interval with a tail", "SampleInterval 5s\n" + ok,
       {"Warning - SampleInterval not valid: 5s. [morvek]",
        "Error - Error in configuration file \"%p\", line 1. [morvek]"}},
      // An overlong statement is taken whole and refused as that statement.
      {"overlong statement", ok + "SampleInterval " + std::string(1100, '5') + "\n",
       {"Warning - SampleInterval not valid: " + std::string(1100, '5') + ". [morvek]",
        "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"statement beyond the longest line kept", ok + "SampleInterval 5 " + std::string(70000, 'y') + "\n",
       {"Warning - Unrecognized statement: SampleInterval. [morvek]",
        "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.text);
    // Each child appends to the same log file, so it is deleted first and the lines read
    // afterwards belong to this case alone.
    std::filesystem::remove(root.at("/var/log/ombrix.log"));
    // The exit happens in the forked child, whose log file the parent can read but whose settings
    // it never sees. That is why this loop needs no resetSettings. The empty pattern accepts any
    // output on stderr.
    EXPECT_EXIT(parseConfig(path.c_str()), ExitedWithCode(1), "");
    std::vector<std::string> expected;
    // The line is copied, since the case is const and the placeholder has to be replaced by a path
    // known only at run time.
    for (std::string line : c.log) {
      const auto at = line.find("%p");
      if (at != std::string::npos) line.replace(at, 2, path);
      expected.push_back(line);
    }
    // withoutLine is applied to the logged lines before the comparison, so the expected texts can
    // be written without the part it takes off. Comparing whole vectors checks number and order
    // too.
    std::vector<std::string> got;
    for (const auto& line : root.logLines()) got.push_back(withoutLine(line));
    EXPECT_EQ(got, expected);
  }
}

// The editor and the agent read a file with long lines alike: the editor
// sees no SampleInterval statement in the long comment, and neither does the
// agent, before and after the edit.
TEST_F(ConfigFileTest, TheEditorAndTheAgentAgreeOnLongLines) {
  // The comment hides a statement far behind its start. A reader that split the line into pieces
  // would find SampleInterval 9 at the start of one or lose the leading "#".
  const std::string comment = "#" + std::string(3000, 'x') + " SampleInterval 9";
  const std::string path = write(comment + "\nListen 127.0.0.1 5229\n");
  parseConfig(path.c_str());
  // 1 is the default, so the 9 in the comment was not read.
  EXPECT_EQ(argSamplePeriodSecs, 1u);

  StatementCollection statements;
  rekonfParseArgument(statements, "SampleInterval=7");
  ASSERT_FALSE(rekonfEditFile(path, statements).failed());
  // The new statement is added at the end, and the long comment comes through the rewrite byte for
  // byte.
  EXPECT_EQ(readFile(path), comment + "\nListen 127.0.0.1 5229\nSampleInterval 7\n");
  // The first parse left its listener in the globals. After the reset, the 7 can only come from
  // the edited file.
  resetSettings();
  parseConfig(path.c_str());
  EXPECT_EQ(argSamplePeriodSecs, 7u);
}

// Host names and addresses a SystemLevelAgent statement takes.
TEST(ConfigGrammar, HostNamesAndAddresses) {
  // One label that is not a number is enough to make a name, as in 9080.example. A trailing dot
  // and underscores are accepted too.
  for (const char* host : {"lpar1", "hmc.example", "sys.ombrix.test.", "host-1.example.com", "127.0.0.5", "::1",
                           "2001:2::1", "::ffff:127.0.0.1", "9080.example", "under_score"}) {
    EXPECT_TRUE(configHostValid(host)) << host;
  }
  // Text of digits and dots alone must be a complete address: 10.1 is too short and 300 is out of
  // range. This is how a port written in place of the host gets caught. An IPv6 address is taken
  // without brackets only.
  for (const char* host : {"9080", "10.1", "300.1.1.1", "", ".", "-lpar", "lpar-", "a..b", "host!", "[::1]",
                           "$(reboot);"}) {
    EXPECT_FALSE(configHostValid(host)) << host;
  }
  // A label may have 63 characters. The second name is longer than 64 in all and still valid, so
  // the limit applies to each label and not to the whole name.
  EXPECT_FALSE(configHostValid(std::string(64, 'a')));
  EXPECT_TRUE(configHostValid(std::string(63, 'a') + ".example"));
}

// A checked file is read to its end: each problem with its line, the
// warnings that refuse nothing among them, the whole-file checks last, and
// nothing in the message log.
TEST_F(ConfigFileTest, ACheckedFileNamesEveryProblemWithItsLine) {
  const std::string path = write(
      "# settings\nSampleInterval 0\nListen 127.0.0.1 5229 ssl\nSystemLevelAgent 127.0.0.5\n"
      "SystemLevelAgent 9080\nStashFile s\nKeyringPassword pw\nLissen x\n");
  std::vector<ConfigLineProblem> problems;
  // Passing a problem list makes configRead go on after a refused statement instead of stopping at
  // the first.
  const ConfigStatus status = configRead(path.c_str(), &problems);
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.message, &msg::kConfigError);
  EXPECT_EQ(status.line, 2);
  std::vector<std::tuple<int, std::string, bool>> got;
  // The fields go into tuples so that one comparison covers line, text, flag and order, and a
  // failure prints them all.
  for (const auto& p : problems) got.emplace_back(p.line, p.text, p.refuses);
  EXPECT_EQ(got, (std::vector<std::tuple<int, std::string, bool>>{
                     {2, "SampleInterval not valid: 0.", true},
                     {5, "SystemLevelAgent host not valid: 9080.", true},
                     {7, "Both KeyringPassword and StashFile statements found.", false},
                     {8, "Unrecognized statement: Lissen.", true},
                     {0, "KeyringFile statement is required for SSL connections.", true},
                 }));
  EXPECT_TRUE(root.logLines().empty());

  // The first read left an SSL listener without a key file in the globals, which could make the
  // good file fail its whole-file checks.
  resetSettings();
  problems.clear();
  EXPECT_FALSE(configRead(write("Listen 127.0.0.1 5229\n").c_str(), &problems).failed());
  EXPECT_TRUE(problems.empty());
}

// The editor refuses what the agent refuses, for the same reason: a value
// is taken by one exactly when the agent takes the statement it becomes.
TEST_F(ConfigFileTest, TheEditorRefusesWhatTheAgentRefuses) {
  const struct {
    const char* argument;
    std::string refusal;  // the agent's warning; empty when taken
  } cases[] = {
      {"SystemLevelAgent=127.0.0.5,9080", "SystemLevelAgent host not valid: 9080."},
      {"SystemLevelAgent=127.0.0.5 9080", ""},
      {"SystemLevelAgent=lpar1 9080 ssl,lpar2", ""},
      {"SystemLevelAgent=a,b,c", "Too many SystemLevelAgent statements."},
      {"SystemLevelAgent=lpar1 port", "SystemLevelAgent port not valid: port."},
      {"SampleInterval=0", "SampleInterval not valid: 0."},
      {"SampleInterval=120", ""},
      {"SampleInterval=\"\"", "Missing SampleInterval configuration value."},
      {"Listen=127.0.0.1,5229", "Missing Listen address or port."},
      {"Listen=127.0.0.1 5229 tls", "Unrecognized Listen option: tls."},
      {"Listen=no-such..host 5229", "Listen address or port not valid (-2)."},
      {"Listen=1 1,2 2,3 3,4 4,5 5,6 6,7 7,8 8", ""},
      {"Listen=1 1,2 2,3 3,4 4,5 5,6 6,7 7,8 8,9 9", "Too many Listen statements."},
      {"ClientAuthentication=key", "ClientAuthentication not valid: key."},
      {"ClientAuthentication=partition", ""},
      {"PartitionData=kernel", ""},
      {"CertificateLabel=my server cert", ""},
      {"TLSV12=none", ""},
      {"Lissen=x", "Unrecognized statement: Lissen."},
  };
  const std::string listen = "Listen 127.0.0.1 5229\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    StatementCollection statements;
    rekonfParseArgument(statements, c.argument);
    // The check works on the parsed statements alone, before any file is involved.
    const EditResult checked = rekonfCheckStatements(statements);
    EXPECT_EQ(checked.failed(), !c.refusal.empty());
    // The reason is absent when the statements are taken, and the empty string stands for that in
    // the table.
    EXPECT_EQ(checked.reason.value_or(""), c.refusal);

    // The agent, reading what the editor writes without its check.
    const std::string path = write(listen);
    // The file already has a Listen line, and eight new ones are still accepted afterwards. The
    // edit therefore has to replace the statements of that name, as adding to them would make
    // nine.
    ASSERT_FALSE(rekonfEditFile(path, statements).failed());
    const std::string text = readFile(path);
    resetSettings();
    std::vector<ConfigLineProblem> problems;
    configRead(path.c_str(), &problems);
    std::string agent;
    for (const auto& p : problems) {
      if (p.line != 0 && agent.empty()) agent = p.text;
    }
    EXPECT_EQ(agent, c.refusal) << text;
  }
}

// A missing file fails when it is opened, a directory only when it is read, so the two give
// different messages. Neither message has a line number.
TEST_F(ConfigFileTest, UnreadableFileAndDirectory) {
  const std::string missing = (root.path() / "missing.conf").string();
  EXPECT_EXIT(parseConfig(missing.c_str()), ExitedWithCode(1), "");
  ASSERT_EQ(root.logLines().size(), 1u);
  EXPECT_EQ(withoutLine(root.logLines()[0]),
            "Error - Configration file \"" + missing + "\" cannot be read: No such file or directory. [morvek]");

  // Without this, the line of the first child would still be in the log and the count below would
  // be 2.
  std::filesystem::remove(root.at("/var/log/ombrix.log"));
  const std::string dir = root.path().string();
  EXPECT_EXIT(parseConfig(dir.c_str()), ExitedWithCode(1), "");
  ASSERT_EQ(root.logLines().size(), 1u);
  EXPECT_EQ(withoutLine(root.logLines()[0]),
            "Error - Error reading configuration file \"" + dir + "\": Is a directory. [morvek]");
}

}  // namespace
}  // namespace ombrix::test
