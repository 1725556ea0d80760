// morvek-query as an administrator meets it, against a fake agent that
// answers what the test chooses: tables within 80 columns however wide the
// data, names from the network escaped, clock times, one key style in the
// JSON, CSV, an exit status for every answer the client cannot take
// (out of step, an rc it does not know, no answer in time), and usage
// mistakes found before any connection.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/unit/client/scripted_agent.h"
#include "tests/unit/client/wide_records.h"

namespace ombrix::test {
namespace {

using nlohmann::json;

// An empty status compares unequal to every number, so a check such as EXPECT_EQ(r.status, 0)
// fails on a hung run too.
struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs morvek-query against a port; a run that has not ended after 45 s
// has no status (a guard against a hang, not a measure of time).
Ran query(const std::string& port, const std::vector<std::string>& args,
          std::map<std::string, std::string> env = {}) {
  // emplace does not overwrite, so an OMBRIX_PASSWORD given by the caller wins over this default.
  env.emplace("OMBRIX_PASSWORD", "pw");
  std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1", "--port", port};
  argv.insert(argv.end(), args.begin(), args.end());
  // Declared before the process so that it is destroyed after it; the directory is still there
  // while the output is read for the return value.
  const TempRoot dir;
  Process p(argv, childEnvironment(env), dir.path());
  const auto status = p.wait(std::chrono::seconds(45));
  return {status, p.stdoutText(), p.stderrText()};
}

// Characters of a line, a UTF-8 sequence counting once.
std::size_t columns(const std::string& line) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and they are
  // skipped. The two bytes C3 A9 thus count as one character: C3 masks to C0, A9 to 80.
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An empty line in the middle is kept, which the CSV test needs to tell two tables apart, while
// the newline at the very end adds no empty last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The order is part of the tests: the JSON test finds results by position, with hpmc at index 4,
// dpurr at 5 and buz at 6. A command inserted earlier in the list shifts those indexes.
const std::vector<std::string> kRecordCommands = {"info",   "sysinfo",  "hvmem",       "virtprocinfo", "hpmc",
                                                  "dpurr",  "buz",      "ecapp",       "partmetrics",  "lparlist",
                                                  "lparstat", "tcount", "entstat",     "iostat",       "vmstat"};

// The user goes in front, so that the commands stay last on the command line.
std::vector<std::string> withLogin(std::vector<std::string> args) {
  args.insert(args.begin(), {"--user", "u"});
  return args;
}

// All the record commands run in one call, so one output holds every table, first in the plain
// layout and then in that of --watch, where a count of 1 ends the run after a single round.
TEST(QueryTables, EveryTableFitsEightyColumnsWithTheWidestData) {
  const FakeAgent agent(wideRecords());
  ASSERT_FALSE(agent.port().empty());
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--watch", "1", "--count", "1"}}) {
    SCOPED_TRACE(mode.empty() ? "once" : "watch");
    std::vector<std::string> args = mode;
    args.insert(args.end(), kRecordCommands.begin(), kRecordCommands.end());
    const Ran r = query(agent.port(), withLogin(args));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : linesOf(r.out)) EXPECT_LE(columns(line), 80u) << line;
    // Counters too wide for their column are scaled, names cut.
    EXPECT_NE(r.out.find("18.4E"), std::string::npos) << r.out;
    // The plus sign marks where a name was cut. The figure above is what the largest unsigned
    // 64-bit number, 18446744073709551615, comes to in units of 10^18.
    EXPECT_NE(r.out.find("hxxxxxxxxxxxxxxxxxxxxxx+"), std::string::npos) << r.out;
  }
  // The help text is held to the same width, and asking for it takes no login.
  const Ran help = query(agent.port(), {"--help"});
  for (const std::string& line : linesOf(help.out)) EXPECT_LE(columns(line), 80u) << line;
}

TEST(QueryTables, NamesFromTheNetworkAreShownEscaped) {
  // The first name holds the terminal sequence that sets a window title. The second holds the one
  // that clears the screen, then a backslash and the bytes C2 9B, which are U+009B in UTF-8, a
  // single control character equivalent to ESC and an opening bracket.
  const std::string retitle = "\x1b]0;owned\x07host";
  const std::string clear = "\x1b[2Jhost\\\xc2\x9b";
  const FakeAgent agent({{kCmdSysLparList, {0, lparListRecord({{retitle, "192.0.2.1"}, {clear, "192.0.2.2"}})}},
                         {kCmdPartIostat, {0, iostatRecord("\x1b[2Jsda")}}});
  ASSERT_FALSE(agent.port().empty());
  const Ran r = query(agent.port(), withLogin({"lparlist", "iostat"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Both halves are needed: the raw control bytes must be gone, and the checks after these show
  // that the names were escaped rather than dropped.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(r.out.find("\\x1b]0;owned\\x07host"), std::string::npos) << r.out;
  // The name's own backslash comes out doubled, so a name that literally contains the text of an
  // escape cannot be mistaken for an escaped byte. U+009B is escaped byte by byte, as \xc2\x9b.
  EXPECT_NE(r.out.find("\\x1b[2Jhost\\\\\\xc2\\x9b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\x1b[2Jsda"), std::string::npos) << r.out;
  // The JSON keeps the names as they are; its own escapes are harmless.
  const Ran j = query(agent.port(), withLogin({"--json", "lparlist"}));
  // Parsing undoes the JSON escapes, so the name must equal the original byte for byte.
  EXPECT_EQ(json::parse(j.out)["results"][0]["lparlist"]["partitions"][0]["hostName"], retitle);
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmm+00:00".
std::optional<long long> utcSeconds(const std::string& iso) {
  std::tm t{};
  int millis = 0;
  char zone[8] = {};
  // All eight conversions must succeed. The zone takes at most six characters, which fit the array
  // with their terminator, and the milliseconds are read only to check the form and then dropped.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%6s", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &millis, zone) != 8 ||
      std::string(zone) != "+00:00") {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC whatever time zone the test itself runs in; mktime would apply
  // the local one.
  return timegm(&t);
}

TEST(QueryTimes, SamplesShowTheClockTimeOfTheirStamp) {
  const FakeAgent agent({{kCmdSysHpmc0, {0, hpmcRecord(2, kHourAgo, 1000)}}});
  ASSERT_FALSE(agent.port().empty());
  // The zone is fixed for the child process, because utcSeconds accepts only an offset of +00:00.
  const std::map<std::string, std::string> utc = {{"TZ", "UTC"}};
  const Ran j = query(agent.port(), withLogin({"--json", "hpmc"}), utc);
  ASSERT_EQ(j.status, 0) << j.err;
  const json hpmc = json::parse(j.out)["results"][0]["hpmc"];
  // JSON carries the raw stamp next to the clock time, whereas the table further down must show
  // the clock time alone.
  EXPECT_EQ(hpmc["timestamp"], kHourAgo);
  const std::string iso = hpmc["time"];
  const std::optional<long long> seconds = utcSeconds(iso);
  ASSERT_TRUE(seconds.has_value()) << iso;
  // The stamp is an hour of timebase before the agent's now; the bound
  // only allows for a slow machine.
  EXPECT_NEAR(static_cast<double>(*seconds), static_cast<double>(std::time(nullptr) - 3600), 120.0) << iso;

  const std::regex dateTime(R"(Core counters: 2 cores at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");
  const Ran table = query(agent.port(), withLogin({"hpmc"}), utc);
  EXPECT_TRUE(std::regex_search(table.out, dateTime)) << table.out;
  EXPECT_EQ(table.out.find(std::to_string(kHourAgo)), std::string::npos) << table.out;
  // With --watch every row starts with the time.
  const Ran watch = query(agent.port(), withLogin({"--watch", "1", "--count", "1", "hpmc"}), utc);
  // Two spaces of indent, the time, then core id 0: the time column stands before the one that
  // otherwise comes first.
  const std::regex timedRow(R"(\n  \d\d:\d\d:\d\d +0 )");
  EXPECT_TRUE(std::regex_search(watch.out, timedRow)) << watch.out;
  EXPECT_NE(watch.out.find("\n  time     "), std::string::npos) << watch.out;
}

// Walks the document depth first. The path serves the failure message, for example
// /results[]/hpmc/cores[]/coreId, and numbers, strings and the like end the recursion.
void expectCamelCase(const json& j, const std::string& path) {
  static const std::regex kCamel("[a-z][A-Za-z0-9]*");
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      // regex_match has to cover the whole key, so an underscore, a hyphen or a capital first
      // letter anywhere in the document fails.
      EXPECT_TRUE(std::regex_match(key, kCamel)) << path << "/" << key;
      expectCamelCase(value, path + "/" + key);
    }
  } else if (j.is_array()) {
    for (const json& e : j) expectCamelCase(e, path + "[]");
  }
}

TEST(QueryJson, EveryKeyIsCamelCase) {
  const FakeAgent agent(wideRecords());
  ASSERT_FALSE(agent.port().empty());
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), kRecordCommands.begin(), kRecordCommands.end());
  const Ran r = query(agent.port(), withLogin(args));
  ASSERT_EQ(r.status, 0) << r.err;
  const json document = json::parse(r.out);
  expectCamelCase(document, "");
  // Results stand in the order the commands were given, which is that of kRecordCommands.
  const json& results = document["results"];
  EXPECT_EQ(results[0]["info"]["timebaseMhz"], 512);
  EXPECT_EQ(results[4]["hpmc"]["coreCount"], 3);
  // The widest 32-bit id must come out as a positive number, not wrapped to -1.
  EXPECT_EQ(results[4]["hpmc"]["cores"][0]["coreId"], kMost32);
  EXPECT_EQ(results[5]["dpurr"]["tbDelta"], 512'000'000);
  EXPECT_EQ(results[6]["buz"]["chips"][0]["links"]["a"], 255);
}

// The cells of a CSV line (no quoted commas in these).
std::size_t cellCount(const std::string& line) { return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1; }

TEST(QueryCsv, OneHeaderRowForEveryRecordWithRows) {
  const FakeAgent agent(wideRecords());
  ASSERT_FALSE(agent.port().empty());
  // Rounds of --watch add rows under the one header.
  const Ran watch = query(agent.port(), withLogin({"--csv", "--watch", "1", "--count", "2", "hpmc"}));
  ASSERT_EQ(watch.status, 0) << watch.err;
  const std::vector<std::string> lines = linesOf(watch.out);
  // One header, then two rounds of three cores each: seven lines. A header repeated in the second
  // round would make eight.
  ASSERT_EQ(lines.size(), 1u + 2 * 3) << watch.out;
  EXPECT_EQ(lines[0].rfind("time,timestamp,coreCount,coreId,busyPercent,ipc,freq,hpmc1,", 0), 0u) << lines[0];
  // The nested find gives the position of the second comma, so the match has to start right after
  // the time and timestamp cells: coreCount is 3 and coreId 4294967295.
  EXPECT_EQ(lines[1].find(",3,4294967295,"), lines[1].find(',', lines[1].find(',') + 1)) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(cellCount(line), cellCount(lines[0])) << line;

  for (const std::string& command : kRecordCommands) {
    SCOPED_TRACE(command);
    const Ran r = query(agent.port(), withLogin({"--csv", command}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = linesOf(r.out);
    // A header and at least one row of data.
    ASSERT_GE(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0].find(' '), std::string::npos) << rows[0];
    // A record of two lists has two tables, an empty line apart.
    std::size_t header = 0;
    // Each row is compared with the header of its own table. After an empty line the next line
    // becomes the header, and since the loop ends there if none follows, rows[header] is never
    // read past the end.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].empty()) {
        header = i + 1;
        continue;
      }
      EXPECT_EQ(cellCount(rows[i]), cellCount(rows[header])) << rows[i];
    }
  }
  // The name sd,"a" holds both characters that need care in CSV: the comma puts the whole cell in
  // quotes, and each quote inside it is doubled.
  const FakeAgent commas({{kCmdPartIostat, {0, iostatRecord("sd,\"a\"")}}});
  const Ran quoted = query(commas.port(), withLogin({"--csv", "iostat"}));
  EXPECT_NE(quoted.out.find(",\"sd,\"\"a\"\"\","), std::string::npos) << quoted.out;
}

TEST(QueryTables, TopRanksPartitionsByUseAndAbsentFiguresShowAsADash) {
  const FakeAgent agent({{kCmdSysEcapp, {0, ecappRecord(5, kHourAgo, 50)}},
                         {kCmdSysPartMetrics, {0, partMetricsRecord(1, kHourAgo, 4, 7)}}});
  ASSERT_FALSE(agent.port().empty());
  // The expected rows show use falling from 50.00 to 49.00, with partition 1 first although its
  // entitlement is 10.00, so the ranking cannot have come from the entitled column.
  const Ran top = query(agent.port(), withLogin({"--top", "2", "ecapp"}));
  ASSERT_EQ(top.status, 0) << top.err;
  // Partition 1 uses the most and is entitled to the least.
  EXPECT_TRUE(std::regex_search(top.out, std::regex(R"(used +entitled.*\n +1 +50\.00 +10\.00 .*\n +2 +49\.00 )")))
      << top.out;
  // Four figures show as dashes rather than as 0, which would read as a measurement, while the two
  // sevens beside them still appear.
  const Ran metrics = query(agent.port(), withLogin({"partmetrics"}));
  EXPECT_TRUE(std::regex_search(metrics.out, std::regex(R"(\n +1 +- +- +- +- +7 +7\n)"))) << metrics.out;
  const Ran raw = query(agent.port(), withLogin({"--json", "partmetrics"}));
  EXPECT_EQ(json::parse(raw.out)["results"][0]["partmetrics"]["partitions"][0]["numEntitles"], 7);
}

TEST(QueryAnswers, AnswersOutOfStepEndTheQueryWithStatus8) {
  struct Case {
    const char* what;
    FakeAgent::Answer answer;
  };
  const Bytes hpmc = hpmcRecord(1, kHourAgo, 5);
  // Puts the real hpmc record between a chosen header and a chosen tail, so that each case is
  // wrong in one respect only and the record itself gives no reason to fail.
  const auto with = [&](Bytes head, const Bytes& tail) {
    head.insert(head.end(), hpmc.begin(), hpmc.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"an answer for another command",
       [&](std::uint32_t command, std::uint32_t tag) {
         return command == kCmdSysHpmc0 ? with(headerOf(kCmdSysDpurr, tag, 0), {}) : Bytes{};
       }},
      {"an answer with another tag",
       [&](std::uint32_t command, std::uint32_t tag) {
         // The command is right and only the tag is one too high, so a client that compared
         // commands alone would accept the answer.
         return command == kCmdSysHpmc0 ? with(headerOf(command, tag + 1, 0), {}) : Bytes{};
       }},
      {"24 bytes beyond the answer",
       [&](std::uint32_t command, std::uint32_t tag) {
         return command == kCmdSysHpmc0 ? with(headerOf(command, tag, 0), Bytes(24, 0x41)) : Bytes{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FakeAgent agent({}, FakeAgent::Pace::kWhole, 7, c.answer);
    // The keepalive gives the client a second answer to read, which is where 24 surplus bytes, as
    // many as a header has, would be taken for the next header.
    const Ran r = query(agent.port(), withLogin({"hpmc", "keepalive"}));
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_NE(r.err.find("out of step"), std::string::npos) << r.err;
  }
}

// The status tells apart a refusal (7) and a sample that is merely not there yet (6), and the
// reason names the command, so a script and a reader can both act on it.
TEST(QueryAnswers, AnRcTheClientDoesNotKnowIsStatus7ForEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::uint32_t, Reply> replies;
    std::uint8_t processor;
    int status;
    const char* reason;
  };
  // Codes come back in decimal: 0xCF24 is 53028. The last two cases send the same rc for buz and
  // differ only in the processor the agent reports: with 8 the record is unavailable for good,
  // status 7, and with 7 it may still come, status 6.
  const Case cases[] = {
      {{"lparlist"}, {{kCmdSysLparList, {-5, {}}}}, 7, 7, "the agent refused lparlist (rc -5)"},
      {{"hpmc"}, {{kCmdSysHpmc0, {-5, {}}}}, 7, 7, "the agent refused hpmc (rc -5)"},
      {{"raw", "999"}, {}, 7, 7, "the agent refused raw (rc -1)"},
      {{"setgroups", "g1"}, {{kCmdPartSetGroups, {0xCF24, {}}}}, 7, 7, "the agent refused setgroups (rc 53028)"},
      {{"hpmc"}, {{kCmdSysHpmc0, {kRcLoginRequired, {}}}}, 7, 7, "hpmc: login required"},
      {{"buz"}, {{kCmdSysBuz, {kRcNoDataYet, {}}}}, 8, 7, "buz: not available on this processor"},
      {{"buz"}, {{kCmdSysBuz, {kRcNoDataYet, {}}}}, 7, 6, "no sample yet for buz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.reason);
    const FakeAgent agent(c.replies, FakeAgent::Pace::kWhole, c.processor);
    const Ran r = query(agent.port(), withLogin(c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

TEST(QueryDeadlines, ASilentOrTricklingAgentEndsTheQueryWithStatus8) {
  // The two paces need different bounds. Silence would end any single wait, but a steady trickle
  // renews each wait, so only a deadline over the whole answer stops it.
  for (const FakeAgent::Pace pace : {FakeAgent::Pace::kSilent, FakeAgent::Pace::kByteByByte}) {
    SCOPED_TRACE(pace == FakeAgent::Pace::kSilent ? "silent" : "byte by byte");
    const FakeAgent agent({{kCmdSysHpmc0, {0, hpmcRecord(1, kHourAgo, 5)}}}, pace);
    ASSERT_FALSE(agent.port().empty());
    const Ran r = query(agent.port(), withLogin({"--timeout", "2", "hpmc"}));
    // Must stop the test here, since the next line reads the value of the status.
    ASSERT_TRUE(r.status.has_value()) << "still running";
    EXPECT_EQ(*r.status, 8) << r.err;
    EXPECT_NE(r.err.find("no whole answer within 2 s"), std::string::npos) << r.err;
  }
}

TEST(QueryWait, WaitsForTheFirstSampleInsteadOfStatus6) {
  // Atomic because the agent calls the answer function while this test is blocked in query. It and
  // the record are captured by reference, so both are declared before the agent and outlive it.
  std::atomic<int> asked = 0;
  const Bytes hpmc = hpmcRecord(1, kHourAgo, 5);
  const FakeAgent agent({}, FakeAgent::Pace::kWhole, 7, [&](std::uint32_t command, std::uint32_t tag) {
    // Only hpmc is scripted and counted; for other commands, the login among them, the function
    // supplies no bytes of its own.
    if (command != kCmdSysHpmc0) return Bytes{};
    // No sample for the first three requests.
    if (++asked <= 3) return headerOf(command, tag, kRcNoDataYet);
    Bytes out = headerOf(command, tag, 0);
    out.insert(out.end(), hpmc.begin(), hpmc.end());
    return out;
  });
  // Takes the first refusal and gives up at once, as there is no --wait. The run after it meets
  // refusals two and three and gets its sample on the fourth request.
  const Ran none = query(agent.port(), withLogin({"hpmc"}));
  EXPECT_EQ(none.status, 6) << none.err;
  const Ran waited = query(agent.port(), withLogin({"--wait", "30", "hpmc"}));
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.out.find("Core counters: 1 cores"), std::string::npos) << waited.out;
}

TEST(QueryUsage, MistakesAreFoundBeforeAnyConnection) {
  // A live agent is listening, so a run that connected too early would succeed in doing so and be
  // counted by the check at the end.
  const FakeAgent agent({});
  ASSERT_FALSE(agent.port().empty());
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // In the second case a valid info comes before the misspelt name: every command has to be
  // checked before the first is sent. Most cases give no user, so the mistake is reported ahead of
  // any need to log in.
  const Case cases[] = {
      {{"bogus"}, "morvek-query: unknown command bogus"},
      {{"--user", "u", "info", "hpmcc"}, "morvek-query: unknown command hpmcc"},
      {{"raw"}, "morvek-query: raw needs a command code"},
      {{"--json", "--csv", "hpmc"}, "morvek-query: --json and --csv"},
      {{"--partition", "x"}, "morvek-query: --partition needs a number"},
      {{"--timeout", "0"}, "morvek-query: --timeout needs a positive number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Ran r = query(agent.port(), c.args);
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the start, so the reason must open the output; the
    // next check holds it to a single line, with no usage text after it.
    EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Above the range, not a number, below the range, and a value that looks like an option but
  // still belongs to --port. These runs are given no password, so the port has to be judged
  // without one.
  for (const char* port : {"99999", "http", "0", "-1"}) {
    SCOPED_TRACE(port);
    const TempRoot dir;
    Process p({program("morvek-query"), "--host", "127.0.0.1", "--port", port, "--user", "u", "info"},
              childEnvironment({}), dir.path());
    EXPECT_EQ(p.wait(std::chrono::seconds(45)), 2);
    EXPECT_EQ(p.stderrText().rfind("morvek-query: --port needs a port number (1 to 65535)", 0), 0u)
        << p.stderrText();
  }
  EXPECT_EQ(agent.connections(), 0);
}

TEST(QueryHelp, HelpAndVersionGoToStandardOutputAndTheManPageCoversThem) {
  // Nothing needs to listen on port 1, since help and version end the program before it connects.
  const Ran help = query("1", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty()) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: morvek-query", 0), 0u) << help.out;
  const Ran version = query("1", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvek-query (Ombrix) ", 0), 0u) << version.out;

  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/data/man/morvek-query.1");
  std::stringstream man;
  man << in.rdbuf();
  // A file that could not be opened also leaves the text empty, so this stops the test with one
  // clear failure instead of one for each name looked up.
  ASSERT_FALSE(man.str().empty());
  // Every command the help lists ("  name  ...") and every option it names.
  bool inCommands = false;
  // Headings start at the left edge and switch the section; the indented names count as commands
  // only between Commands and Options, so indented words elsewhere in the help are not looked up.
  for (const std::string& line : linesOf(help.out)) {
    if (line.rfind("Commands", 0) == 0) inCommands = true;
    if (line.rfind("Options", 0) == 0) inCommands = false;
    std::smatch m;
    if (inCommands && std::regex_search(line, m, std::regex(R"(^  ([a-z]+) )"))) {
      // In the manual a command must open a line in bold, as .B or .BI followed by its name; a
      // mention in running text does not count.
      EXPECT_TRUE(std::regex_search(man.str(), std::regex("\n\\.BI? " + m[1].str() + "\\b"))) << m[1];
    }
    static const std::regex kOption(R"(--[a-z][a-z-]*)");
    for (std::sregex_iterator o(line.begin(), line.end(), kOption), end; o != end; ++o) {
      // The manual source writes a hyphen as \-, so --top is searched for as \-\-top.
      std::string roff = std::regex_replace(o->str(), std::regex("-"), "\\-");
      EXPECT_NE(man.str().find(roff), std::string::npos) << o->str();
    }
  }
}

TEST(QueryLogin, ASuccessfulLoginPrintsNothingUnlessVerbose) {
  const FakeAgent agent({});
  ASSERT_FALSE(agent.port().empty());
  const Ran quiet = query(agent.port(), withLogin({"keepalive"}));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // Compares the whole output, so any extra line about the login would fail it.
  EXPECT_EQ(quiet.out, "Keepalive: answered\n");
  const Ran verbose = query(agent.port(), withLogin({"-v", "keepalive"}));
  EXPECT_EQ(verbose.out, "Login: logged in (rc 0)\nKeepalive: answered\n");
}

}  // namespace
}  // namespace ombrix::test
