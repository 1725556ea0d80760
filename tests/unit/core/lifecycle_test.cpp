/*
 * Exercises host name matching, the choice between partition and system-wide mode, the table of
 * running threads, and the filling of this host's registration record. Most tests work through the
 * agent's globals: they set the inputs, call an agent function, then check the globals, log lines
 * or trace text it leaves. That state outlives a test, so it is reset for each mode case, cleared
 * in TearDown for the identity tests, and saved and restored around the trace capture.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/core/threads.h"
#include "agent/partition/lparstat.h"
#include "agent/registry/lpar_list.h"
#include "agent/startup/startup.h"
#include "common/text_field.h"
#include "tests/support/process.h"
#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

// A name without a domain matches the same name in any domain, but two given domains must agree.
// LPAR70 and LPAR rule out a plain prefix comparison in either direction, and an empty host
// matches no entry.
TEST(SameHost, MatchesWithAndWithoutDomain) {
  const struct {
    const char* host;
    const char* entry;
    bool same;
  } cases[] = {
      {"LPAR7", "LPAR7", true},
      {"LPAR7", "LPAR7.EXAMPLE.COM", true},
      {"LPAR7.EXAMPLE.COM", "LPAR7", true},
      {"LPAR7", "LPAR70", false},
      {"LPAR7.A.COM", "LPAR7.B.COM", false},
      {"LPAR7", "LPAR", false},
      {"", "LPAR7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameHost(c.host, c.entry), c.same) << c.host << " / " << c.entry;
  }
}

class ModeTest : public CoreTest {};

TEST_F(ModeTest, ListedHostRunsSystemWide) {
  const struct {
    const char* entry;
    bool partitionMode;
  } cases[] = {{"LPAR7", false}, {"LPAR7.EXAMPLE.COM", false}, {"LPAR70", true}};
  for (const auto& c : cases) {
    resetSettings();
    std::snprintf(gHostName, sizeof gHostName, "%s", "LPAR7");
    // Partition mode is on before each case, so a listed host has to switch it off. The matching
    // entry comes second, which shows that the search goes past the first one.
    argPartitionMode = 1;
    argPrimaryMorvek[0].host = "OTHER";
    argPrimaryMorvek[1].host = c.entry;
    argPrimaryMorveks = 2;
    chooseMode();
    EXPECT_EQ(argPartitionMode != 0, c.partitionMode) << c.entry;
    // Going system-wide also empties the list of primaries, while partition mode keeps both
    // entries.
    EXPECT_EQ(argPrimaryMorveks, c.partitionMode ? 2u : 0u);
  }
}

TEST_F(ModeTest, TableHoldsAHundredThreadsAndWarnsForTheNext) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> registered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kMaxChildThreads + 1; ++i) {
    threads.emplace_back([&] {
      childThreadArray('A');
      // Counted only after the attempt to register, so the full count means that the thread
      // without a slot has made its attempt too. The wait below then keeps the slots taken.
      ++registered;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      childThreadArray('R');
    });
  }
  ASSERT_TRUE(waitUntil([&] { return registered == kMaxChildThreads + 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(childThreadCount, kMaxChildThreads);
  {
    // The flag changes under the mutex, so no thread can test it, miss the notify and then sleep
    // for good.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(childThreadCount, 0);
  std::vector<std::string> lines;
  for (const auto& l : root.logLines()) lines.push_back(withoutLine(l));
  // The unregistered thread is "not found" when it leaves.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Warning - morvek- Unable to find a free slot for new thread. [morvek]");
  // The thread's id differs from run to run, so only the 25 characters before it and the text
  // after it are compared.
  EXPECT_EQ(lines[1].substr(0, 25), "Warning - morvek- Thread ");
  EXPECT_NE(lines[1].find("was not found in the thread array. [morvek]"), std::string::npos);
}

// A thread's start line comes before it blocks signals and takes its slot,
// its end line before it gives the slot back.
TEST_F(ModeTest, ThreadLinesComeFirstAtTheStartAndAtTheEnd) {
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  FILE* const saved = traceFile;
  traceFile = trace;
  argDebug = kTraceBase;
  // The join returns after the scope's destructor has run, so both trace lines are written before
  // tracing goes off and the stream is read.
  std::thread([] { ThreadScope scope("test_order"); }).join();
  argDebug = 0;
  traceFile = saved;
  std::rewind(trace);
  std::string text;
  for (int c; (c = std::fgetc(trace)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(trace);
  // A text that is not found gives npos, the largest value, which as the right-hand side would
  // satisfy EXPECT_LT. The check in here makes it fail.
  const auto at = [&](const char* what) {
    const std::size_t p = text.find(what);
    EXPECT_NE(p, std::string::npos) << what;
    return p;
  };
  EXPECT_LT(at("test_order               - Starting"), at("action=[A]"));
  EXPECT_LT(at("test_order               - Ending"), at("action=[R]"));
}

// A field as a buffer never cleared holds it: no byte of it is a NUL.
template <std::size_t N>
void litter(char (&field)[N]) {
  std::memset(field, 0xA5, N);
}

template <std::size_t N>
::testing::AssertionResult zeroAfterText(const char (&field)[N]) {
  // strnlen stops at N, so a field without a NUL is reported and never read past its end.
  const std::size_t length = strnlen(field, N);
  if (length == N) return ::testing::AssertionFailure() << "no NUL";
  for (std::size_t i = length; i < N; ++i) {
    if (field[i] != '\0') return ::testing::AssertionFailure() << "byte " << i << " after \"" << field << "\"";
  }
  return ::testing::AssertionSuccess();
}

class IdentityTest : public CoreTest {
 protected:
  void TearDown() override {
    std::memset(gHostName, 0, sizeof gHostName);
    std::memset(gIpAddr, 0, sizeof gIpAddr);
    gLparStatData = P_LPARSTAT{};
    gLparSelf = S_LPARREG{};
    CoreTest::TearDown();
  }
};

// This host's name and address go out whole in the registration record:
// the text, then zeros, whatever the buffers held before.
TEST_F(IdentityTest, NameAndAddressCarryNothingAfterTheirText) {
  // A short name is completed by "hostname --fqdn"; this one answers a name
  // that every resolver knows.
  const std::filesystem::path bin = root.path() / "bin";
  writeFile(bin / "hostname", "#!/bin/sh\necho localhost\n");
  std::filesystem::permissions(bin / "hostname", std::filesystem::perms::owner_all);
  // The script's directory comes first, so it hides the system's hostname while other commands are
  // still found.
  const ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  litter(gHostName);
  litter(gIpAddr);
  findHostNameAndAddress();
  EXPECT_TRUE(zeroAfterText(gHostName));
  EXPECT_TRUE(zeroAfterText(gIpAddr));

  litter(gHostName);
  litter(gIpAddr);
  // The lengths include the NUL: 18 characters and 9 characters, plus one each. The bytes behind
  // stay 0xA5, so copying a whole buffer into the record would show up below.
  std::memcpy(gHostName, "LPAR5.EXAMPLE.TEST", 19);
  std::memcpy(gIpAddr, "127.0.0.5", 10);
  gLparStatData.part_num.store(6);
  fillLparSelf();
  EXPECT_EQ(gLparSelf.partitionId.load(), 6u);
  EXPECT_EQ(fieldText(gLparSelf.hostName), "LPAR5.EXAMPLE.TEST");
  EXPECT_TRUE(zeroAfterText(gLparSelf.hostName));
  EXPECT_EQ(fieldText(gLparSelf.address), "127.0.0.5");
  EXPECT_TRUE(zeroAfterText(gLparSelf.address));
}

}  // namespace
}  // namespace ombrix::test
