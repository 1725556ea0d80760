/*
 * Tests the logon path from the inside out: base64 decoding, mapping PAM results to wire codes,
 * the PAM conversation callback, then whole logon records passed through sys_login, and last the
 * authentication key and the command table. The record tests write a request into one end of a
 * socket pair, run sys_login on the other end in the same thread, and read the answer header back.
 * The key and the settings are process-wide globals, so tests that change them reset or clear them
 * around their work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "agent/core/settings.h"
#include "agent/dispatch/command_table.h"
#include "agent/dispatch/login.h"
#include "client/ombrix_client.h"
#include "common/paths.h"
#include "common/pd_msg.h"
#include "tests/support/temp_root.h"
#include "tests/unit/service/service_fixture.h"

namespace ombrix::test {
namespace {

// Bad input gives 0 bytes rather than a partial result: a foreign character, a length that is not
// a multiple of four, or padding in the wrong place. Decoding stops after a padded group, so
// "YQ==YWJj" yields just "a".
TEST(Base64Decode, Cases) {
  const struct {
    std::string in;
    int bytes;
    std::string out;
  } cases[] = {
      {"ZGVtbw==", 4, "demo"},     {"c2VjcmV0", 6, "secret"}, {"YWI=", 2, "ab"},
      {"YQ==", 1, "a"},            {"YQ==YWJj", 1, "a"},      {"", 0, ""},
      {"ZGVt*w==", 0, ""},         {"ZGV", 0, ""},            {"ZGVtbw=", 0, ""},
      {"=GVt", 0, ""},             {"Z=Vt", 0, ""},           {"YQ=x", 0, ""},
      {"AAAA", 3, std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) {
    unsigned char out[64];
    // The 0xEE fill makes the NUL check meaningful: a zero at out[c.bytes] must have been written
    // by the decoder, also for rejected input, where it is out[0].
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(base64Decode(out, c.in.data(), static_cast<int>(c.in.size())), c.bytes) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(c.bytes)), c.out) << c.in;
    EXPECT_EQ(out[c.bytes], 0) << "NUL-terminated: " << c.in;
  }
  // Never reads past the given length.
  const char field[8] = {'Y', 'W', 'J', 'j', '*', '*', '*', '*'};
  // The four stars would make the input invalid if they were read, so a result of 3 shows that the
  // length argument is the limit.
  unsigned char out[8];
  EXPECT_EQ(base64Decode(out, field, 4), 3);
}

TEST(Base64, ClientEncodingRoundTrips) {
  for (const std::string& text : std::vector<std::string>{"a", "ab", "abc", "demo", "p@ss w0rd!", std::string(100, 'x')}) {
    const std::string encoded = client::base64Encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    // Decoded text is shorter than its encoding, so the encoded size plus one also holds the
    // terminating NUL.
    std::vector<unsigned char> out(encoded.size() + 1);
    const int n = base64Decode(out.data(), encoded.data(), static_cast<int>(encoded.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n)), text);
  }
}

TEST(LoginRc, PamResultsMapToWireCodes) {
  const struct {
    int pam;
    std::int32_t rc;
  } cases[] = {{PAM_AUTH_ERR, -24},        {PAM_USER_UNKNOWN, -23}, {PAM_MAXTRIES, -25},   {PAM_ACCT_EXPIRED, -25},
               {PAM_CRED_EXPIRED, -25},    {PAM_AUTHTOK_EXPIRED, -25}, {PAM_SERVICE_ERR, -21}, {PAM_CONV_ERR, -21},
               {28, -21},                  {-3, -21},               {1000, -21}};
  // Codes without a mapping of their own, negative or far out of range included, fall back to -21,
  // the code for a refused logon.
  for (const auto& c : cases) EXPECT_EQ(loginRcForPam(c.pam), c.rc) << c.pam;
}

TEST(Conversation, AnswersEveryMessageWithThePassword) {
  pam_message m1{PAM_PROMPT_ECHO_OFF, "Password: "};
  pam_message m2{PAM_TEXT_INFO, "hello"};
  const pam_message* messages[] = {&m1, &m2};
  pam_response* responses = nullptr;
  char password[] = "secret";
  ASSERT_EQ(conversation(2, messages, &responses, password), PAM_SUCCESS);
  // The informational message gets the password too. Each resp is a separate allocation that the
  // caller frees, and the response array is freed after them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(responses[i].resp, "secret");
    EXPECT_EQ(responses[i].resp_retcode, 0);
    std::free(responses[i].resp);
  }
  std::free(responses);
  // The pointer is stale after the free above, but these calls must fail on their arguments alone,
  // and the test does not touch the responses again.
  EXPECT_EQ(conversation(0, messages, &responses, password), PAM_CONV_ERR);
  EXPECT_EQ(conversation(1, nullptr, &responses, password), PAM_CONV_ERR);
  EXPECT_EQ(conversation(1, messages, nullptr, password), PAM_CONV_ERR);
}

class SysLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    // The same pattern as key() with its default start, so keyRecord(key()) carries the right key.
    // Starting at 0xB0 makes every byte differ.
    for (unsigned i = 0; i < kAuthKeySize; ++i) gAuthenticationKey[i] = static_cast<unsigned char>(0xA0 + i);
  }
  void TearDown() override {
    resetSettings();
    std::memset(gAuthenticationKey, 0, kAuthKeySize);
  }

  // Sends a record and returns {sys_login result, rc answered}.
  std::pair<int, std::int32_t> login(const std::vector<unsigned char>& record, std::uint32_t clientType) {
    SocketPair p;
    // The whole record is written before sys_login runs. With a single thread this works because
    // the socket buffer holds it; a record larger than the buffer would block here.
    p.send(record);
    const int result = sys_login(p.agent, 77, clientType);
    const MorvekHeader answer = p.receiveHeader();
    EXPECT_EQ(answer.command.load(), 21u);
    EXPECT_EQ(answer.tag.load(), 77u);
    return {result, answer.rc.load()};
  }

  static std::vector<unsigned char> key(unsigned char first = 0xA0) {
    std::vector<unsigned char> k(kAuthKeySize);
    for (unsigned i = 0; i < kAuthKeySize; ++i) k[i] = static_cast<unsigned char>(first + i);
    return k;
  }
  // The fixed-size span needs k to hold at least kAuthKeySize bytes.
  static std::vector<unsigned char> keyRecord(const std::vector<unsigned char>& k) {
    return client::keyLogonRecord(std::span<const unsigned char, kAuthKeySize>(k.data(), kAuthKeySize));
  }
  // Builds a record by hand, with nothing checked or corrected, so lengths can contradict the
  // fields. The fixed part is four 32-bit words and the method byte, 17 bytes; a key record of 16
  // bytes is thus 17 + 16 = 33.
  static std::vector<unsigned char> raw(std::uint32_t length, std::uint32_t user, std::uint32_t password,
                                        std::uint8_t method, const std::string& fields) {
    return be32(length) + be32(0) + be32(user) + be32(password) + std::vector<unsigned char>{method} + bytesOf(fields);
  }
};

TEST_F(SysLogin, KeyLogonAndRecordChecksWithoutPam) {
  // The rc separates malformed from refused. "user field of 3" has a consistent length, 17 + 3 + 4
  // = 24, and still gets -1, while bad characters inside well-formed lengths get -21. "length
  // disagrees" says 29 where 17 + 4 + 4 is 25.
  const struct {
    const char* what;
    std::vector<unsigned char> record;
    std::uint32_t clientType;
    std::int32_t rc;
  } cases[] = {
      {"right key", keyRecord(key()), 1, 0},
      {"wrong key", keyRecord(key(0xB0)), 1, -21},
      {"key with a password length", raw(33, 16, 1, 0, std::string(16, 'k')), 1, -1},
      {"key record too long", raw(34, 16, 0, 0, std::string(17, 'k')), 1, -1},
      {"local logon while the key is expected", client::passwordLogonRecord("demo", "secret", 1), 1, -22},
      {"unknown method", raw(25, 4, 4, 7, "ZGVtc2VjcmV0"), 1, -1},
      {"user field of 3", raw(24, 3, 4, 1, "YWJzZWNy"), 0, -1},
      {"length disagrees", raw(29, 4, 4, 1, "ZGVtc2VjcmV0"), 0, -1},
      {"length of 20", raw(20, 0, 0, 1, "xxx"), 0, -1},
      {"length below the fixed part", be32(12) + std::vector<unsigned char>(8, 0), 0, -1},
      {"invalid base64 user", raw(29, 4, 8, 1, "Z*VtYWJjZGVm"), 0, -21},
      {"base64 length not a multiple of four", raw(30, 5, 8, 1, "ZGVtbYWJjZGVm"), 0, -21},
  };
  for (const auto& c : cases) {
    // rc is what the client is told, result what the session acts on, so both are checked; -21 and
    // -22 lead to the same kLoginRefused.
    const auto [result, rc] = login(c.record, c.clientType);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A malformed record puts the session out of step with its client.
    const int expected = c.rc == 0 ? kLoggedIn : c.rc == -1 ? kLoginOutOfStep : kLoginRefused;
    EXPECT_EQ(result, expected) << c.what;
  }
}

// What precedes the password check: the fields decoded into the caller's
// room, the encoded fields overwritten, nothing kept after a failure.
TEST_F(SysLogin, CredentialsAreDecodedIntoTheirRoom) {
  // Room is measured against the encoded length plus one, not the decoded text, so one byte less
  // is refused even if the text would fit. In the second case "ZGVtbwAA" decodes to "demo" and two
  // zero bytes, and "AAAA" to three zero bytes, an empty password.
  const struct {
    const char* what;
    std::vector<unsigned char> record;
    std::size_t roomShort;  // bytes less than each field's length + 1
    std::int32_t rc;
    std::string user;
    std::string password;
  } cases[] = {
      {"user and password", client::passwordLogonRecord("demo", "secret", 1), 0, kRcOk, "demo", "secret"},
      {"trailing NULs dropped", raw(29, 8, 4, 1, "ZGVtbwAAAAAA"), 0, kRcOk, "demo", ""},
      {"password not base64", raw(29, 4, 8, 1, "ZGVtYWJj*GVm"), 0, kRcLoginRefused, "", ""},
      {"too little room", client::passwordLogonRecord("demo", "secret", 1), 1, kRcLoginRefused, "", ""},
  };
  const auto zero = [](unsigned char c) { return c == 0; };
  for (const auto& c : cases) {
    // Decoding overwrites the record in place, so each case works on a copy.
    std::vector<unsigned char> record = c.record;
    const auto& logon = *reinterpret_cast<const S_LOGON*>(record.data());
    // Filled with 0xEE so that the zeros expected after a failure must have been written by
    // decodeCredentials.
    std::vector<unsigned char> user(logon.userLength.load() + 1 - c.roomShort, 0xEE);
    std::vector<unsigned char> password(logon.passwordLength.load() + 1 - c.roomShort, 0xEE);
    EXPECT_EQ(decodeCredentials(record.data(), user, password), c.rc) << c.what;
    EXPECT_TRUE(std::all_of(record.begin() + sizeof(S_LOGON), record.end(), zero)) << c.what;
    if (c.rc == kRcOk) {
      EXPECT_STREQ(reinterpret_cast<const char*>(user.data()), c.user.c_str()) << c.what;
      EXPECT_STREQ(reinterpret_cast<const char*>(password.data()), c.password.c_str()) << c.what;
    } else {
      // Both buffers must be zero whichever field failed. With "password not base64" the user
      // "ZGVt" is valid by itself, yet its decoded text must not remain.
      EXPECT_TRUE(std::all_of(user.begin(), user.end(), zero) && std::all_of(password.begin(), password.end(), zero))
          << c.what;
    }
  }
}

TEST_F(SysLogin, PartitionAuthenticationRefusesKeys) {
  argLparClientAuthentication = 1;
  // The same record logs in with rc 0 under the default settings; here the setting alone turns it
  // into -22.
  EXPECT_EQ(login(keyRecord(key()), 1).second, -22);
}

TEST_F(SysLogin, OversizedAndTruncatedRecords) {
  // 4 GiB announced: nothing of that size is allocated, the client gets -1
  // and the session is out of step (the rest of the record is unread).
  SocketPair p;
  p.send(be32(0xFFFFFFFF) + std::vector<unsigned char>(kMaxLogonRecord - 4, 'A'));
  EXPECT_EQ(sys_login(p.agent, 1, 0), kLoginOutOfStep);
  EXPECT_EQ(p.receiveHeader().rc.load(), -1);

  SocketPair cut;
  // 14 of the announced 40 bytes arrive before the stream ends. Just the return value is checked,
  // since the peer that would read an answer is gone.
  cut.send(be32(40) + std::vector<unsigned char>(10, 'A'));
  cut.closePeer();
  EXPECT_EQ(sys_login(cut.agent, 1, 0), kLoginOutOfStep);
}

TEST(GenAuthenticationKey, UnreadableDeviceSwitchesToLocalLogins) {
  TempRoot root;
  ScopedEnv env("OMBRIX_ROOT", root.path().string());
  closeMessageLog();  // the next report opens the log in this root
  // Makes the device unreadable, and also clears the path for the symlink below, whose creation
  // fails if something is already there.
  std::filesystem::remove(root.at(kUrandomPath));
  resetSettings();
  genAuthenticationKey();
  EXPECT_EQ(argLparClientAuthentication, 1);
  const auto log = root.logLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(withoutLine(log[0]),
            "Warning - genAuthenticationKey- unable to generate LPAR authentication key (2). [morvek_tools]");

  // Clears the 1 left by the failed attempt, which could otherwise still stand when 0 is expected
  // below.
  resetSettings();
  std::filesystem::create_symlink("/dev/urandom", root.at(kUrandomPath));
  genAuthenticationKey();
  EXPECT_EQ(argLparClientAuthentication, 0);
  unsigned char zero[kAuthKeySize] = {};
  // A random key of all zeros is too unlikely to matter, so any nonzero byte shows that the key
  // was filled in.
  EXPECT_NE(std::memcmp(gAuthenticationKey, zero, kAuthKeySize), 0);
  std::memset(gAuthenticationKey, 0, kAuthKeySize);
}

TEST(CommandTable, TraceNamesAndLoginRule) {
  EXPECT_STREQ(morvekXlateCmd(22), "SYSINFO");
  EXPECT_STREQ(morvekXlateCmd(207), "PARTSETGROUPS");
  // Having no trace name says nothing about the login rule: 31 and 999 are unnamed and still need
  // a login, while 20, 21 and 900 are unnamed and do not. An unlisted code such as 999 is thus
  // refused before login by default.
  for (int code : {20, 21, 31, 900, 999, 0}) EXPECT_STREQ(morvekXlateCmd(code), "UNKNOWN") << code;
  for (std::uint32_t code : {20u, 21u, 27u, 28u, 900u}) EXPECT_FALSE(commandNeedsLogin(code)) << code;
  for (std::uint32_t code : {22u, 29u, 31u, 201u, 207u, 999u}) EXPECT_TRUE(commandNeedsLogin(code)) << code;
}

}  // namespace
}  // namespace ombrix::test
