// The client reads answers through an inbox: however the agent's bytes are
// cut into pieces, every answer comes out whole, in order, and bytes read
// ahead are kept for the next answer. A request has one deadline for the
// whole of its answer; an answer to another command or tag is out of step.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "client/ombrix_client.h"
#include "tests/unit/client/scripted_agent.h"

namespace ombrix::test {
namespace {

struct Case {
  const char* what;
  std::vector<std::uint32_t> lengths;  // records of the answers, sent as one stream
  std::vector<std::size_t> pieces;     // how the stream is cut (the rest in one piece)
};

TEST(ClientInbox, AnswersComeOutWholeHoweverTheyAreCut) {
  const Case cases[] = {
      {"two answers in one piece", {40, 60}, {}},
      {"a byte at a time", {12, 9}, std::vector<std::size_t>(80, 1)},
      {"a long record begun in the inbox", {10000, 30}, {24 + 3000, 4000}},
      {"a header cut inside its words", {5000}, {3, 10, 20}},
      {"a long record, then a short one read ahead", {70000, 16}, {24 + 70000 + 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const Bytes answer = answerOf(26, c.lengths[i], static_cast<unsigned char>(i + 1));
      expected.emplace_back(answer.begin() + sizeof(MorvekHeader), answer.end());
      stream.insert(stream.end(), answer.begin(), answer.end());
    }
    const ScriptedAgent agent(stream, c.pieces);
    ASSERT_FALSE(agent.port().empty());
    client::Connection connection;
    ASSERT_EQ(connection.open("127.0.0.1", agent.port(), {}, 5000), 0) << connection.error();
    for (const Bytes& want : expected) {
      std::int32_t rc = -1;
      Bytes record;
      ASSERT_EQ(connection.requestRecord(26, rc, record), 0) << connection.error();
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(record, want);
    }
    connection.close();
  }
}

TEST(ClientDeadline, ARequestEndsAtItsDeadlineHoweverSlowlyTheAgentAnswers) {
  for (const FakeAgent::Pace pace : {FakeAgent::Pace::kSilent, FakeAgent::Pace::kByteByByte}) {
    SCOPED_TRACE(pace == FakeAgent::Pace::kSilent ? "silent" : "byte by byte");
    const Bytes answer = answerOf(26, 400, 1);
    const FakeAgent agent({{26, {0, Bytes(answer.begin() + sizeof(MorvekHeader), answer.end())}}}, pace);
    ASSERT_FALSE(agent.port().empty());
    client::Connection connection;
    // No bound on a single wait: the trickle alone would go on for 40 s.
    ASSERT_EQ(connection.open("127.0.0.1", agent.port(), {}, 0), 0) << connection.error();
    connection.setRequestTimeout(1000);
    std::int32_t rc = -1;
    Bytes record;
    EXPECT_EQ(connection.requestRecord(26, rc, record), ETIMEDOUT);
    EXPECT_EQ(connection.error(), "no whole answer within 1 s");
  }
}

TEST(ClientDeadline, TheBoundOfEachWaitStillHolds) {
  const FakeAgent agent({}, FakeAgent::Pace::kSilent);
  ASSERT_FALSE(agent.port().empty());
  client::Connection connection;
  ASSERT_EQ(connection.open("127.0.0.1", agent.port(), {}, 5000), 0) << connection.error();
  connection.setTimeout(300);
  EXPECT_EQ(connection.keepalive(), ETIMEDOUT);
  EXPECT_EQ(connection.error(), "the agent was silent for 300 ms");
}

TEST(ClientSteps, AnAnswerToAnotherCommandOrTagIsOutOfStep) {
  for (const auto& [command, tag] : {std::pair{24u, 26u}, std::pair{26u, 27u}}) {
    SCOPED_TRACE(std::to_string(command) + " " + std::to_string(tag));
    const FakeAgent agent({}, FakeAgent::Pace::kWhole, 7,
                          [&](std::uint32_t, std::uint32_t) { return headerOf(command, tag, 0); });
    client::Connection connection;
    ASSERT_EQ(connection.open("127.0.0.1", agent.port(), {}, 5000), 0) << connection.error();
    std::int32_t rc = -1;
    Bytes record;
    EXPECT_EQ(connection.requestRecord(26, rc, record), -1);
    EXPECT_EQ(connection.error().rfind("out of step: an answer for command " + std::to_string(command), 0), 0u)
        << connection.error();
  }
}

}  // namespace
}  // namespace ombrix::test
