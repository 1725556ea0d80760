// Registrations as sessions serve them: a connection from a chosen loopback
// address, served by a session thread of its own, as the listener starts
// one. What a registration changes about the connection: the logon
// deadline, and whether another session can end it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent/dispatch/admission.h"
#include "agent/dispatch/session.h"
#include "common/pd_msg.h"
#include "tests/unit/core/core_fixture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace ombrix::test {
namespace {

using namespace std::chrono_literals;

// A peer at `from` and the session thread that serves it.
class Served {
 public:
  Served(const Listener& listener, const char* from) {
    client_ = connectFrom(listener, from);
    auto* record = new SessionRecord;
    socklen_t length = sizeof record->peerAddress;
    record->connection.socket = listener.accept();
    getpeername(record->connection.socket, reinterpret_cast<sockaddr*>(&record->peerAddress), &length);
    record->peerAddressLength = length;
    int figure = 0;
    if (admitSession(record->peerAddress, figure) != Refusal::kNone) ADD_FAILURE() << "no session admitted";
    thread_ = std::thread([record] { thread_server(record); });
  }
  ~Served() {
    ::close(client_);
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Command 27 or 28 with the record: the agent's rc, nothing when the
  // session ended instead.
  std::optional<std::int32_t> command(std::uint32_t code, const S_LPARREG& record) const {
    const MorvekHeader request = makeHeader(code, 3);
    if (!writeAll(client_, &request, sizeof request) || !writeAll(client_, &record, sizeof record)) return {};
    return answer();
  }
  // A keepalive's echo, or nothing when the session ended.
  std::optional<std::int32_t> keepalive() const {
    const MorvekHeader request = makeHeader(kCmdKeepalive, 4);
    if (!writeAll(client_, &request, sizeof request)) return {};
    return answer();
  }
  // True when the session ended the connection (within 20 s).
  bool ended() const {
    char byte;
    pollfd in{client_, POLLIN, 0};
    return ::poll(&in, 1, 20000) == 1 && ::recv(client_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  std::optional<std::int32_t> answer() const {
    MorvekHeader h{};
    if (!readAll(client_, &h, sizeof h)) return {};
    return h.rc.load();
  }

  int client_ = -1;
  std::thread thread_;
};

class RegistrationSession : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A write to a session that has ended fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    beSystemWide();
    lpar_init_list();
    gLogonDeadlineMs = kDeadlineMs;
  }
  void TearDown() override {
    gLogonDeadlineMs = savedDeadline_;
    lpar_free_list();
    gLparSelf = S_LPARREG{};
    CoreTest::TearDown();
  }

  static constexpr int kDeadlineMs = 500;
  const Listener listener_;

 private:
  int savedDeadline_ = gLogonDeadlineMs;
};

// Only a registration taken exempts a connection from the logon deadline,
// and only while it stands.
TEST_F(RegistrationSession, OnlyATakenRegistrationOutlivesTheLogonDeadline) {
  const auto reg = [](std::uint32_t id, const char* address = "127.0.0.3") {
    return [=](const Served& s) { return s.command(kCmdSysRegister, lparRecord(id, "LPAR", address)); };
  };
  const auto dereg = [](std::uint32_t id) {
    return [=](const Served& s) { return s.command(kCmdSysUnregister, lparRecord(id, "LPAR")); };
  };
  using Step = std::function<std::optional<std::int32_t>(const Served&)>;
  const struct {
    const char* name;
    bool heldElsewhere;  // a live registration of id 5 from 127.0.0.4 first
    std::vector<std::pair<Step, std::int32_t>> steps;
    bool exempt;
  } cases[] = {
      {"taken", false, {{reg(5), 0}}, true},
      {"taken, then another id refused", false, {{reg(5), 0}, {reg(6), -1}}, true},
      {"id 1024", false, {{reg(1024), -1}}, false},
      {"not an address", false, {{reg(5, "$(reboot);"), -1}}, false},
      {"held from another address", true, {{reg(5), -1}}, false},
      {"deregistration alone", false, {{dereg(5), -1}}, false},
      {"taken, then deregistered", false, {{reg(5), 0}, {dereg(5), 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lpar_free_list();
    lpar_init_list();
    std::unique_ptr<Served> holder;
    if (c.heldElsewhere) {
      holder = std::make_unique<Served>(listener_, "127.0.0.4");
      ASSERT_EQ(holder->command(kCmdSysRegister, lparRecord(5, "LPAR", "127.0.0.4")), 0);
    }
    const Served peer(listener_, "127.0.0.3");
    for (const auto& [step, rc] : c.steps) ASSERT_EQ(step(peer), rc);
    if (c.exempt) {
      // Well past the deadline, the session still answers.
      std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs + 300));
      EXPECT_EQ(peer.keepalive(), 0);
    } else {
      EXPECT_TRUE(peer.ended());
    }
  }
}

// Two sessions from one address register one id: the older session ends,
// closing its connection after the registry let go of it, and the newer
// one holds the entry.
TEST_F(RegistrationSession, ANewerRegistrationFromTheOriginEndsTheOlderSession) {
  const S_LPARREG record = lparRecord(5, "LPAR5", "127.0.0.3");
  const Served older(listener_, "127.0.0.3");
  ASSERT_EQ(older.command(kCmdSysRegister, record), 0);
  const Served newer(listener_, "127.0.0.3");
  ASSERT_EQ(newer.command(kCmdSysRegister, record), 0);
  EXPECT_TRUE(older.ended());
  EXPECT_EQ(newer.keepalive(), 0);
  const Served stranger(listener_, "127.0.0.4");
  EXPECT_EQ(stranger.command(kCmdSysRegister, record), -1);
  EXPECT_EQ(newer.keepalive(), 0);
}

}  // namespace
}  // namespace ombrix::test
