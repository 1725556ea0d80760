#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/trace.h"
#include "agent/registry/lpar_list.h"
#include "common/paths.h"
#include "common/printable.h"
#include "common/scoped_lock.h"
#include "tests/support/capture_file.h"
#include "tests/unit/core/core_fixture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace ombrix::test {
namespace {

class LparList : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    resetReportBursts();
    beSystemWide();
    lpar_init_list();
  }
  void TearDown() override {
    lpar_free_list();
    traceFile = stderr;
    CoreTest::TearDown();
  }

  static std::uint32_t count() {
    ScopedLock lock(lparlist_lock);
    return lpar_list->head.nlpars.load();
  }
  static std::string hostOf(std::uint32_t id) {
    ScopedLock lock(lparlist_lock);
    const S_LPARREG& slot = lpar_list->entry[id];
    return slot.partitionId.load() == id ? slot.hostName : "";
  }
  static std::uint32_t add(std::uint32_t id, const char* host) {
    const S_LPARREG r = lparRecord(id, host);
    return lpar_add(r.hostName, id, r.version.load(), r.os, r.type, r.proc, r.authentication, r.key, r.address);
  }
  void forgetReports() const {
    closeMessageLog();
    std::filesystem::remove(root.at(kMessageLogPath));
    resetReportBursts();
  }
  // A copy of the slot of `id`.
  static S_LPARREG slotOf(std::uint32_t id) {
    ScopedLock lock(lparlist_lock);
    return lpar_list->entry[id];
  }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& line : root.logLines()) out.push_back(withoutLine(line));
    return out;
  }

  // The record of command 29 as a client reads it.
  static std::vector<unsigned char> list(Connected& c) {
    sys_lparlist(c.agent, 29);
    MorvekHeader answer{};
    readAll(c.client, &answer, sizeof answer);
    EXPECT_EQ(answer.command.load(), kCmdSysLparList);
    EXPECT_EQ(answer.rc.load(), 0);
    S_LPARLIST_HEAD head{};
    readAll(c.client, &head, sizeof head);
    std::vector<unsigned char> record(head.length.load());
    std::memcpy(record.data(), &head, sizeof head);
    readAll(c.client, record.data() + sizeof head, record.size() - sizeof head);
    return record;
  }
};

TEST_F(LparList, StartsWithEveryIdFree) {
  EXPECT_EQ(count(), 0u);
  ScopedLock lock(lparlist_lock);
  for (const S_LPARREG& slot : lpar_list->entry) ASSERT_EQ(slot.partitionId.load(), kLparFreeSlot);
}

TEST_F(LparList, AddsReplacesAndRemoves) {
  // Each case's steps end with the call whose result is checked.
  const struct {
    const char* name;
    std::function<long()> steps;
    long rc;
    std::uint32_t count;
    std::string host5;
    std::vector<std::string> reports;
  } cases[] = {
      {"add", [] { return long{add(5, "LPAR5")}; }, 0, 1, "LPAR5", {}},
      {"same host again", [] { add(5, "LPAR5"); return long{add(5, "LPAR5")}; }, 0, 1, "LPAR5", {}},
      {"another host replaces",
       [] {
         add(5, "LPAR5");
         return long{add(5, "OTHER5")};
       },
       0,
       1,
       "OTHER5",
       {"Warning - morvek- Adding partition id 5, name OTHER5; partition LPAR5 was registered with that id. [morvek]"}},
      {"remove by id and host", [] { add(5, "LPAR5"); return long{lpar_remove("LPAR5", 5)}; }, 0, 0, "", {}},
      {"remove twice",
       [] {
         add(5, "LPAR5");
         lpar_remove("LPAR5", 5);
         return long{lpar_remove("LPAR5", 5)};
       },
       -1, 0, "", {}},
      {"remove with another host", [] { add(5, "LPAR5"); return long{lpar_remove("OTHER5", 5)}; }, -1, 1, "LPAR5", {}},
      {"remove another id", [] { add(5, "LPAR5"); return long{lpar_remove("LPAR5", 6)}; }, -1, 1, "LPAR5", {}},
      {"remove beyond the ids", [] { return long{lpar_remove("", kLparFreeSlot)}; }, -1, 0, "", {}},
      {"last id", [] { return long{add(1023, "LPAR1023")}; }, 0, 1, "", {}},
      {"id 1024",
       [] { return long{add(1024, "LPAR1024")}; },
       long{kLparFreeSlot},
       0,
       "",
       {"Warning - morvek- Error adding partition 1024, the maximum of 1024 was exceeded. [morvek]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lpar_free_list();
    forgetReports();
    lpar_init_list();
    EXPECT_EQ(c.steps(), c.rc);
    EXPECT_EQ(count(), c.count);
    EXPECT_EQ(hostOf(5), c.host5);
    EXPECT_EQ(reports(), c.reports);
  }
}

TEST_F(LparList, RegistrationsOpenDeregistrationsOnlyFromTheRegisteringAddress) {
  const Listener listener;
  Connected partition(listener, "127.0.0.2");
  const S_LPARREG record = lparRecord(5, "LPAR5.EXAMPLE.TEST");
  MorvekHeader answer = exchange(partition, record, sys_register);
  EXPECT_EQ(answer.command.load(), kCmdSysRegister);
  EXPECT_EQ(answer.tag.load(), 7u);
  EXPECT_EQ(answer.rc.load(), 0);
  EXPECT_EQ(hostOf(5), "LPAR5.EXAMPLE.TEST");

  // A third party knows the id and host name from the list, but not where
  // the partition registered from: its deregistration fails.
  Connected stranger(listener, "127.0.0.4");
  answer = exchange(stranger, record, sys_unregister);
  EXPECT_EQ(answer.command.load(), kCmdSysUnregister);
  EXPECT_EQ(answer.rc.load(), -1);
  EXPECT_EQ(hostOf(5), "LPAR5.EXAMPLE.TEST");
  // Nor can anyone deregister this agent's own entry.
  lparAddSelf();
  EXPECT_EQ(exchange(stranger, gLparSelf, sys_unregister).rc.load(), -1);
  EXPECT_EQ(hostOf(1), "SYS.EXAMPLE.TEST");

  // The registering connection may, and so may a later one from there.
  EXPECT_EQ(exchange(partition, record, sys_unregister).rc.load(), 0);
  EXPECT_EQ(hostOf(5), "");
  EXPECT_EQ(exchange(partition, record, sys_register).rc.load(), 0);
  Connected again(listener, "127.0.0.2");
  EXPECT_EQ(exchange(again, record, sys_unregister).rc.load(), 0);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(LparList, RefusesWhatItMustNotTake) {
  const struct {
    const char* name;
    std::function<void(S_LPARREG&)> change;
    std::uint8_t ownType;
    std::vector<std::string> reports;
  } cases[] = {
      {"another interface version", [](S_LPARREG& r) { r.version.store(3); }, 0, {}},
      {"another processor generation", [](S_LPARREG& r) { r.proc = 7; }, 0, {}},
      {"a system-wide sender", [](S_LPARREG& r) { r.type = 0; }, 0, {}},
      {"at a partition agent", [](S_LPARREG&) {}, 1, {}},
      {"a record longer than its size", [](S_LPARREG& r) { r.length.store(365); }, 0, {}},
      {"partition id 1024",
       [](S_LPARREG& r) { r.partitionId.store(1024); },
       0,
       {"Warning - morvek- Error adding partition 1024, the maximum of 1024 was exceeded. [morvek]"}},
  };
  const Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgetReports();
    gLparSelf.type = c.ownType;
    S_LPARREG record = lparRecord(5, "LPAR5");
    c.change(record);
    Connected partition(listener, "127.0.0.2");
    EXPECT_EQ(exchange(partition, record, sys_register).rc.load(), -1);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(reports(), c.reports);
  }
}

TEST_F(LparList, ServesTheListInIdOrderWithoutTracingKeys) {
  CaptureFile trace;
  traceFile = trace.file();
  argDebug = 0xFFFFFFFF;
  const Listener listener;
  Connected partition(listener, "127.0.0.2");
  Connected partition3(listener, "127.0.0.3");
  // The longest address: the list carries its first 40 bytes.
  const std::string longAddress = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  ASSERT_EQ(exchange(partition, lparRecord(7, "LPAR7", longAddress.c_str()), sys_register).rc.load(), 0);
  ASSERT_EQ(exchange(partition3, lparRecord(3, "LPAR3"), sys_register).rc.load(), 0);
  lparAddSelf();

  const std::vector<unsigned char> record = list(partition);
  ASSERT_EQ(record.size(), 16u + 3 * 364);
  const auto& l = *reinterpret_cast<const S_LPARLIST*>(record.data());
  EXPECT_EQ(l.head.nlpars.load(), 3u);
  const std::uint32_t ids[] = {1, 3, 7};
  for (int i = 0; i < 3; ++i) {
    const S_LPARREG& e = l.entry[i];
    EXPECT_EQ(e.length.load(), 364u);
    EXPECT_EQ(e.partitionId.load(), ids[i]);
    EXPECT_EQ(e.key[15], kTestKey);
  }
  EXPECT_STREQ(l.entry[1].hostName, "LPAR3");
  EXPECT_EQ(std::string(l.entry[2].address), longAddress.substr(0, 40));
  EXPECT_EQ(std::string(l.entry[2].reserved1, l.entry[2].reserved1 + 192), std::string(192, '\0'));

  const std::string text = trace.text();
  EXPECT_NE(text.find("dump_lparlist- nlpars=[3]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dump_lparlist-    Partition[3]: LPAR3\n"), std::string::npos);
  EXPECT_NE(text.find("debug- syslparlist- socket_write- [1108] bytes written\n\nsyslparlist\n"), std::string::npos);
  for (const char* key : {"A5A5", "a5a5", "A5 A5", "a5 a5"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// A partition agent that starts again under its name may send other bytes
// after the name's NUL (or the address's): the list takes the text alone,
// compares it alone and hands out nothing but the text and zeros.
TEST_F(LparList, ANameIsItsTextWhateverFollowsItsNul) {
  const auto littered = [](unsigned char fill) {
    S_LPARREG r = lparRecord(5, "LPAR5.EXAMPLE.TEST", "127.0.0.2");
    std::memset(r.hostName + 19, fill, sizeof r.hostName - 19);
    std::memset(r.address + 10, fill, sizeof r.address - 10);
    return r;
  };
  const Listener listener;
  Connected partition(listener, "127.0.0.2");
  ASSERT_EQ(exchange(partition, littered(0xA5), sys_register).rc.load(), 0);
  ASSERT_EQ(exchange(partition, littered(0x5A), sys_register).rc.load(), 0);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(reports().empty());

  const std::vector<unsigned char> record = list(partition);
  ASSERT_EQ(record.size(), 16u + 364);
  const S_LPARREG& e = reinterpret_cast<const S_LPARLIST*>(record.data())->entry[0];
  EXPECT_EQ(std::string(e.hostName, sizeof e.hostName), "LPAR5.EXAMPLE.TEST" + std::string(64 - 18, '\0'));
  EXPECT_EQ(std::string(e.address, sizeof e.address), "127.0.0.2" + std::string(46 - 9, '\0'));

  EXPECT_EQ(exchange(partition, littered(0x33), sys_unregister).rc.load(), 0);
  EXPECT_EQ(count(), 0u);
}

// A name is shown, never obeyed: a line end or an escape sequence in it
// cannot forge a log line or reach a terminal raw.
TEST_F(LparList, NamesFromTheNetworkAreEscapedInTheLogAndTheTrace) {
  CaptureFile trace;
  traceFile = trace.file();
  argDebug = 0xFFFFFFFF;
  const char* forged = "B\n2026-12-16 00:00:00.000 Fake line\x1b[31m";
  const Listener listener;
  Connected partition(listener, "127.0.0.2");
  ASSERT_EQ(exchange(partition, lparRecord(5, "LPAR5"), sys_register).rc.load(), 0);
  ASSERT_EQ(exchange(partition, lparRecord(5, forged), sys_register).rc.load(), 0);
  list(partition);
  ASSERT_EQ(exchange(partition, lparRecord(5, forged), sys_unregister).rc.load(), 0);

  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "Warning - morvek- Adding partition id 5, name B\\n2026-12-16 00:00:00.000 Fake "
                           "line\\x1B[31m; partition LPAR5 was registered with that id. [morvek]"}));
  std::istringstream lines(readFile(root.at(kMessageLogPath)) + trace.text());
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(hasControlBytes(line)) << line;
  EXPECT_EQ(trace.text().find("\n2026-12-16"), std::string::npos);
  EXPECT_NE(trace.text().find("lpar hostname=[B\\n2026-12-16 00:00:00.000 Fake line\\x1B[31m]"), std::string::npos);
}

TEST_F(LparList, CountMismatchIsReportedAndTheUsedSlotsSent) {
  add(5, "LPAR5");
  {
    ScopedLock lock(lparlist_lock);
    lpar_list->head.nlpars.store(4);
  }
  const Listener listener;
  Connected client(listener, "127.0.0.2");
  const std::vector<unsigned char> record = list(client);
  EXPECT_EQ(reinterpret_cast<const S_LPARLIST_HEAD*>(record.data())->nlpars.load(), 1u);
  EXPECT_EQ(reports(), std::vector<std::string>{"Warning - morvek- lpar count mismatch. copied=1, number=4. [morvek]"});
}

// Clients connect to a listed address as it stands: a registration carries
// an address in text form, which may differ from where it comes from.
TEST_F(LparList, TakesOnlyAnAddressInTextForm) {
  const struct {
    const char* address;
    std::int32_t rc;
  } cases[] = {
      {"198.18.0.7", 0},
      {"2001:2::7", 0},
      {"::ffff:198.18.0.7", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 0},
      {"$(reboot);", -1},
      {"1.2.3.4 5.6.7.8", -1},
      {"", -1},
      {"lpar5.example.test", -1},
      {"fe80::1%eth0", -1},
      {"1.2.3", -1},
      {"1.2.3.4\n", -1},
      {" 1.2.3.4", -1},
  };
  const Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    lpar_free_list();
    lpar_init_list();
    Connected partition(listener, "127.0.0.2");
    EXPECT_EQ(exchange(partition, lparRecord(5, "LPAR5", c.address), sys_register).rc.load(), c.rc);
    EXPECT_EQ(count(), c.rc == 0 ? 1u : 0u);
    EXPECT_EQ(std::string(slotOf(5).address), c.rc == 0 ? c.address : "");
  }
  EXPECT_TRUE(reports().empty());
}

// One connection registers one partition id: the same id as often as it
// likes, another never, also once its own is deregistered.
TEST_F(LparList, AConnectionRegistersOnePartition) {
  const Listener listener;
  Connected partition(listener, "127.0.0.2");
  for (std::uint32_t id = 0; id < kLparListSlots; ++id) exchange(partition, lparRecord(id, "LPAR"), sys_register);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(hostOf(0), "LPAR");

  const struct {
    std::uint32_t id;
    std::int32_t (*command)(const MorvekSocket&, std::uint32_t);
    std::int32_t rc;
  } steps[] = {
      {0, sys_register, 0}, {6, sys_register, -1}, {0, sys_unregister, 0},
      {6, sys_register, -1}, {0, sys_register, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(exchange(partition, lparRecord(step.id, "LPAR"), step.command).rc.load(), step.rc) << step.id;
  }
  EXPECT_EQ(hostOf(6), "");
  Connected other(listener, "127.0.0.2");
  EXPECT_EQ(exchange(other, lparRecord(6, "LPAR6"), sys_register).rc.load(), 0);
  EXPECT_EQ(count(), 2u);
}

// While the connection that registered an entry lasts, the entry is
// replaced or deregistered only from its address; once it is gone, a
// registration from anywhere replaces it (a partition that moved), and a
// deregistration still comes only from where it was registered.
TEST_F(LparList, ALiveRegistrationIsChangedOnlyFromItsOrigin) {
  const struct {
    const char* name;
    bool live;
    const char* from;
    std::int32_t (*command)(const MorvekSocket&, std::uint32_t);
    std::int32_t rc;
    const char* address;  // listed for id 5 afterwards; empty when none
  } cases[] = {
      {"live, another address registers", true, "127.0.0.4", sys_register, -1, "127.0.0.3"},
      {"live, another address deregisters", true, "127.0.0.4", sys_unregister, -1, "127.0.0.3"},
      {"live, the origin registers again", true, "127.0.0.3", sys_register, 0, "198.18.0.4"},
      {"live, the origin deregisters", true, "127.0.0.3", sys_unregister, 0, ""},
      {"gone, another address registers", false, "127.0.0.4", sys_register, 0, "198.18.0.4"},
      {"gone, another address deregisters", false, "127.0.0.4", sys_unregister, -1, "127.0.0.3"},
      {"gone, the origin deregisters", false, "127.0.0.3", sys_unregister, 0, ""},
  };
  const Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lpar_free_list();
    lpar_init_list();
    auto partition = std::make_unique<Connected>(listener, "127.0.0.3");
    ASSERT_EQ(exchange(*partition, lparRecord(5, "LPAR5", "127.0.0.3"), sys_register).rc.load(), 0);
    if (!c.live) partition.reset();
    Connected peer(listener, c.from);
    // Another key and address under the same id and name: what a hijack
    // would list.
    S_LPARREG record = lparRecord(5, "LPAR5", "198.18.0.4");
    std::memset(record.key, 0x3C, sizeof record.key);
    EXPECT_EQ(exchange(peer, record, c.command).rc.load(), c.rc);
    const S_LPARREG slot = slotOf(5);
    EXPECT_EQ(std::string(slot.address), c.address);
    if (c.address[0] != '\0') {
      EXPECT_EQ(slot.key[0], std::string(c.address) == "127.0.0.3" ? kTestKey : 0x3C);
    }
  }
}

// The system-level agent's own entry is never a peer's to take over.
TEST_F(LparList, ThisAgentsOwnEntryIsNotReplacedByARegistration) {
  const unsigned char key[kLparKeySize] = {0x11};
  ASSERT_EQ(lpar_add("SYS", 7, gLparSelf.version.load(), kOsLinux, 0, gLparSelf.proc, 0, key, "127.0.0.1"), 0u);
  const Listener listener;
  Connected peer(listener, "127.0.0.4");
  EXPECT_EQ(exchange(peer, lparRecord(7, "SYS", "127.0.0.4"), sys_register).rc.load(), -1);
  const S_LPARREG slot = slotOf(7);
  EXPECT_EQ(std::string(slot.address), "127.0.0.1");
  EXPECT_EQ(slot.key[0], 0x11);
}

// A newer registration of the id from the origin takes the entry over and
// ends the older connection; so does a deregistration over another
// connection from there. The connection that asks is never ended itself.
TEST_F(LparList, TheEntrysOlderConnectionIsEndedWhenItIsTakenOver) {
  const Listener listener;
  const S_LPARREG record = lparRecord(5, "LPAR5", "127.0.0.3");
  auto older = std::make_unique<Connected>(listener, "127.0.0.3");
  ASSERT_EQ(exchange(*older, record, sys_register).rc.load(), 0);
  ASSERT_EQ(exchange(*older, record, sys_register).rc.load(), 0);
  EXPECT_TRUE(older->open());

  Connected newer(listener, "127.0.0.3");
  ASSERT_EQ(exchange(newer, record, sys_register).rc.load(), 0);
  EXPECT_TRUE(older->endedByAgent());
  EXPECT_TRUE(newer.open());
  // The older one going does not free the entry the newer one holds.
  older.reset();
  Connected stranger(listener, "127.0.0.4");
  EXPECT_EQ(exchange(stranger, record, sys_register).rc.load(), -1);

  Connected leaving(listener, "127.0.0.3");
  ASSERT_EQ(exchange(leaving, record, sys_unregister).rc.load(), 0);
  EXPECT_TRUE(newer.endedByAgent());
  EXPECT_TRUE(leaving.open());
  EXPECT_EQ(hostOf(5), "");
}

// The kernel watches a registration connection for a peer gone silent;
// only a registration taken puts the watch on.
TEST_F(LparList, ATakenRegistrationPutsTheKeepaliveWatchOnItsConnection) {
  const Listener listener;
  Connected refused(listener, "127.0.0.2");
  ASSERT_EQ(exchange(refused, lparRecord(5, "LPAR5", "$(reboot);"), sys_register).rc.load(), -1);
  EXPECT_EQ(watchOf(refused.agent.socket), Watch{});
  Connected taken(listener, "127.0.0.3");
  ASSERT_EQ(exchange(taken, lparRecord(5, "LPAR5"), sys_register).rc.load(), 0);
  EXPECT_EQ(watchOf(taken.agent.socket), kRegWatch);
  // A silent peer fails the connection within one keepalive period.
  EXPECT_EQ(kRegWatch.userTimeoutMs,
            static_cast<unsigned>(kRegWatch.idleS + kRegWatch.probes * kRegWatch.intervalS) * 1000u);
  EXPECT_LT(kRegWatch.userTimeoutMs, static_cast<unsigned>(kRegKeepaliveMs));
}

// A peer that registers over and over makes one line of each warning, not
// one per registration.
TEST_F(LparList, WarningsAPeerCausesByRegisteringAreRateLimited) {
  const Listener listener;
  Connected peer(listener, "127.0.0.2");
  for (int i = 0; i < 50; ++i) {
    exchange(peer, lparRecord(1024 + static_cast<std::uint32_t>(i), "LPAR"), sys_register);
    exchange(peer, lparRecord(5, i % 2 == 0 ? "LPAR5" : "OTHER5"), sys_register);
  }
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "Warning - morvek- Error adding partition 1024, the maximum of 1024 was exceeded. [morvek]",
                           "Warning - morvek- Adding partition id 5, name OTHER5; partition LPAR5 was registered with "
                           "that id. [morvek]"}));
}

}  // namespace
}  // namespace ombrix::test
