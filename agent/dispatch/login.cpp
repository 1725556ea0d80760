#include "agent/dispatch/login.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/dispatch/admission.h"
#include "agent/service/morvek_tools.h"
#include "common/paths.h"
#include "common/pd_msg.h"
#include "common/printable.h"

namespace ombrix {

unsigned char gAuthenticationKey[kAuthKeySize] = {};

namespace {

constexpr const char* kSource = "morvek_tools";
constexpr const char* kPamService = "ombrix";

void traceClient(const char* text) { traceIf(kTraceClient, "debug- %s\n", text); }

// -1 for a character outside the alphabet; '=' is handled by the caller.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

// A zero-filled secret, overwritten before it is freed.
class Secret {
 public:
  explicit Secret(std::size_t size) : bytes_(new (std::nothrow) unsigned char[size]()), size_(size) {}
  ~Secret() {
    if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  explicit operator bool() const { return bytes_ != nullptr; }
  std::span<unsigned char> bytes() const { return {bytes_.get(), size_}; }
  char* text() const { return reinterpret_cast<char*>(bytes_.get()); }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_;
};

// Drops trailing NUL bytes, never below one byte.
void dropTrailingNuls(unsigned char* value, int& length) {
  while (length > 1 && value[length - 1] == '\0') --length;
}

// The result table for PAM results 0 to 27.
constexpr std::array<std::int32_t, 28> kPamRcTable = [] {
  std::array<std::int32_t, 28> t{};
  for (auto& v : t) v = kRcLoginRefused;
  t[PAM_SUCCESS] = kRcOk;
  t[PAM_USER_UNKNOWN] = kRcUnknownUser;
  t[PAM_AUTH_ERR] = kRcAuthFailed;
  t[PAM_MAXTRIES] = kRcExpired;
  t[PAM_ACCT_EXPIRED] = kRcExpired;
  t[PAM_CRED_EXPIRED] = kRcExpired;
  t[PAM_AUTHTOK_EXPIRED] = kRcExpired;
  return t;
}();
static_assert(PAM_AUTH_ERR == 7 && PAM_USER_UNKNOWN == 10 && PAM_MAXTRIES == 11 && PAM_ACCT_EXPIRED == 13 &&
              PAM_CRED_EXPIRED == 16 && PAM_AUTHTOK_EXPIRED == 27);

std::int32_t checkRecord(const S_LOGON& logon, std::uint32_t clientType) {
  const std::uint32_t length = logon.length.load();
  const std::uint32_t userLength = logon.userLength.load();
  const std::uint32_t passwordLength = logon.passwordLength.load();
  if (length <= 20) return kRcUnknownOrMalformed;
  if (clientType != 0 && logon.method == kLogonPrimary) {
    const bool ok = length == kKeyLogonLength && passwordLength == 0 && userLength == kAuthKeySize;
    return ok ? kRcOk : kRcUnknownOrMalformed;
  }
  if (clientType != 0 && logon.method != kLogonLocal) return kRcUnknownOrMalformed;
  const std::uint64_t expected = std::uint64_t{sizeof(S_LOGON)} + userLength + passwordLength;
  if (expected != length || userLength <= 3 || passwordLength <= 3) return kRcUnknownOrMalformed;
  return kRcOk;
}

// How a key logon's user is shown: it names none.
constexpr const char* kKeyUser = "(key)";

std::int32_t keyLogon(unsigned char* key) {
  const bool equal = CRYPTO_memcmp(key, gAuthenticationKey, kAuthKeySize) == 0;
  OPENSSL_cleanse(key, kAuthKeySize);
  if (!equal) return kRcLoginRefused;
  traceClient("Client logon successful at CEC");
  return kRcOk;
}

// The delay asked of PAM after a failed password check, so that guessing
// over one connection stays slow whatever the modules ask for. PAM waits
// the longest delay asked for, randomised to between half of it and one and
// a half times it.
constexpr unsigned kFailDelayMicroseconds = 1000000;

std::int32_t pamLogon(unsigned char* record, const char* peer, std::string& who) {
  const auto& logon = *reinterpret_cast<const S_LOGON*>(record);
  const std::uint32_t userLength = logon.userLength.load();
  const std::uint32_t passwordLength = logon.passwordLength.load();
  Secret user(std::size_t{userLength} + 1);
  Secret password(std::size_t{passwordLength} + 1);
  if (!user || !password) {
    OPENSSL_cleanse(record + sizeof(S_LOGON), std::size_t{userLength} + passwordLength);
    return kRcLoginRefused;
  }
  const std::int32_t decoded = decodeCredentials(record, user.bytes(), password.bytes());
  if (decoded != kRcOk) return decoded;
  const int result = authenticate(user.text(), password.text());
  // The name came from the network: shown, never obeyed.
  const std::string shown = printableText(user.text());
  if (result == PAM_SUCCESS) {
    if (traceOn(kTraceClient)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- Client logon successful for user %s\n", shown.c_str());
    }
    who = shown;
    return kRcOk;
  }
  if (traceOn(kTraceClient)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- Client logon failed for user %s\n", shown.c_str());
  }
  const std::int32_t rc = loginRcForPam(result);
  reportWarningLimitedNamed(Where{kSource}, peer, shown, msg::kLogonFailed, shown.c_str(), peer, rc);
  return rc;
}

// who: the user shown for a successful logon.
std::int32_t logIn(unsigned char* record, std::uint32_t clientType, const char* peer, std::string& who) {
  const auto& logon = *reinterpret_cast<const S_LOGON*>(record);
  const std::uint8_t expected = argLparClientAuthentication == 0 ? kLogonPrimary : kLogonLocal;
  if (clientType != 0 && logon.method == kLogonPrimary && expected == kLogonPrimary) {
    const std::int32_t rc = keyLogon(record + sizeof(S_LOGON));
    if (rc != kRcOk) reportWarningLimitedNamed(Where{kSource}, peer, kKeyUser, msg::kLogonFailed, kKeyUser, peer, rc);
    if (rc == kRcOk) who = kKeyUser;
    return rc;
  }
  if (clientType != 0 && logon.method != expected) {
    traceIf(kTraceClient, "debug- sys_login- client used logon method %s, server expected %s\n",
            logon.method == kLogonPrimary ? "primary" : "local", expected == kLogonPrimary ? "primary" : "local");
    if (logon.method == kLogonPrimary) OPENSSL_cleanse(record + sizeof(S_LOGON), kAuthKeySize);
    // The client learns only rc -22; the log says which method this agent
    // takes, so that its administrator can mend the client or the setting.
    reportWarningLimited(Where{kSource}, peer, msg::kLogonWrongMethod, peer, logonMethodName(expected),
                         expected == kLogonPrimary ? "system" : "partition");
    return kRcWrongMethod;
  }
  return pamLogon(record, peer, who);
}

// logIn after the source address's penalty: the check waits its turn, or
// is refused unchecked when the turn is too far off. Checked results count
// for the address; a logon in the wrong method is no guess.
std::int32_t logInFrom(unsigned char* record, std::uint32_t clientType, const char* peer,
                       const sockaddr_storage& source, std::string& who) {
  const LogonPenalties::Verdict verdict = admitLogon(source);
  if (verdict.refused) {
    traceIf(kTraceClient, "debug- sys_login- logon from %s refused unchecked: its address failed too often\n", peer);
    return kRcLoginRefused;
  }
  if (verdict.wait > LogonPenalties::Clock::duration::zero()) std::this_thread::sleep_for(verdict.wait);
  const std::int32_t rc = logIn(record, clientType, peer, who);
  if (rc != kRcWrongMethod) logonChecked(source, rc == kRcOk);
  return rc;
}

}  // namespace

void genAuthenticationKey() {
  const std::string path = resolvePath(kUrandomPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = -1;
  int error = errno;
  if (fd >= 0) {
    got = ::read(fd, gAuthenticationKey, kAuthKeySize);
    error = errno;
    ::close(fd);
  }
  if (got != static_cast<ssize_t>(kAuthKeySize)) {
    OPENSSL_cleanse(gAuthenticationKey, kAuthKeySize);
    reportWarning(Where{kSource}, msg::kAuthKeyFailed, error);
    argLparClientAuthentication = 1;
  }
}

int base64Decode(unsigned char* out, const char* in, int inLength) {
  traceIf(kTraceClient, "debug- base64Decode- input length %d\n", inLength);
  // A partial last group is refused: nothing past the field is ever read.
  if (inLength <= 0 || inLength % 4 != 0) {
    out[0] = '\0';
    return 0;
  }
  int produced = 0;
  for (int i = 0; i < inLength; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      v[k] = c == '=' ? -2 : kBase64Values[static_cast<unsigned char>(c)];
    }
    const bool invalid = v[0] < 0 || v[1] < 0 || v[2] == -1 || v[3] == -1 || (v[2] == -2 && v[3] != -2);
    if (invalid) {
      traceClient("base64Decode- invalid character in input");
      OPENSSL_cleanse(out, static_cast<std::size_t>(produced));
      out[0] = '\0';
      return 0;
    }
    out[produced++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    if (v[2] == -2) break;
    out[produced++] = static_cast<unsigned char>(((v[1] & 0xF) << 4) | (v[2] >> 2));
    if (v[3] == -2) break;
    out[produced++] = static_cast<unsigned char>(((v[2] & 0x3) << 6) | v[3]);
  }
  out[produced] = '\0';
  return produced;
}

int conversation(int count, const pam_message** messages, pam_response** responses, void* password) {
  if (count < 1 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    replies[i].resp = strdup(password != nullptr ? static_cast<const char*>(password) : "");
    replies[i].resp_retcode = 0;
    if (replies[i].resp == nullptr) {
      for (int k = 0; k < i; ++k) {
        OPENSSL_cleanse(replies[k].resp, std::strlen(replies[k].resp));
        std::free(replies[k].resp);
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

int authenticate(const char* user, const char* password) {
  pam_conv conv{conversation, const_cast<char*>(password)};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(kPamService, user, &conv, &handle);
  if (rc != PAM_SUCCESS) {
    traceIf(kTraceBase, "debug- pam_start return code = %d\n\n", rc);
  } else {
    pam_fail_delay(handle, kFailDelayMicroseconds);
    rc = pam_authenticate(handle, 0);
    if (rc != PAM_SUCCESS && traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- pam_authenticate return code = %d\n\n", rc);
    }
  }
  if (handle != nullptr) pam_end(handle, rc);
  return rc;
}

std::int32_t loginRcForPam(int pamResult) {
  if (pamResult < 0 || pamResult >= static_cast<int>(kPamRcTable.size())) return kRcLoginRefused;
  return kPamRcTable[static_cast<std::size_t>(pamResult)];
}

std::int32_t readLogonRecord(const MorvekSocket& s, ReadRecord& record, std::uint32_t clientType) {
  if (socket_readv(s, record, kMaxLogonRecord, sizeof(S_LOGON), Dump::kNo) != 0) return kRcUnknownOrMalformed;
  const auto& logon = *reinterpret_cast<const S_LOGON*>(record.data());
  traceIf(kTraceClient, "debug- sys_login- logon length %d\n", static_cast<int>(logon.length.load()));
  return checkRecord(logon, clientType);
}

std::int32_t decodeCredentials(unsigned char* record, std::span<unsigned char> user,
                               std::span<unsigned char> password) {
  const auto& logon = *reinterpret_cast<const S_LOGON*>(record);
  const std::uint32_t userLength = logon.userLength.load();
  const std::uint32_t passwordLength = logon.passwordLength.load();
  unsigned char* userField = record + sizeof(S_LOGON);
  unsigned char* passwordField = userField + userLength;
  int userBytes = 0;
  int passwordBytes = 0;
  if (user.size() > userLength && password.size() > passwordLength) {
    userBytes = base64Decode(user.data(), reinterpret_cast<const char*>(userField), static_cast<int>(userLength));
    passwordBytes =
        base64Decode(password.data(), reinterpret_cast<const char*>(passwordField), static_cast<int>(passwordLength));
  }
  OPENSSL_cleanse(userField, std::size_t{userLength} + passwordLength);
  if (userBytes == 0 || passwordBytes == 0) {
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(password.data(), password.size());
    traceClient("base64 decode error.");
    return kRcLoginRefused;
  }
  dropTrailingNuls(user.data(), userBytes);
  dropTrailingNuls(password.data(), passwordBytes);
  user[static_cast<std::size_t>(userBytes)] = '\0';
  password[static_cast<std::size_t>(passwordBytes)] = '\0';
  return kRcOk;
}

int sys_login(const MorvekSocket& s, std::uint32_t tag, std::uint32_t clientType, const char* peer,
              const sockaddr_storage* source, bool noRoom, std::string* user) {
  traceClient("sys_login");
  MorvekHeader response = makeHeader(kCmdLogin, tag);
  ReadRecord record;
  std::int32_t rc = readLogonRecord(s, record, clientType);
  // A record that could not be read, or whose fields disagree with its
  // length word, was not sent as that word says: the bytes after it would be
  // taken for a header.
  const bool outOfStep = rc != kRcOk;
  if (rc == kRcOk && noRoom) {
    traceIf(kTraceClient, "debug- sys_login- logon from %s refused unchecked: no room for another client\n", peer);
    rc = kRcLoginRefused;
  } else if (rc == kRcOk) {
    std::string who;
    rc = source != nullptr ? logInFrom(record.data(), clientType, peer, *source, who)
                           : logIn(record.data(), clientType, peer, who);
    if (user != nullptr) *user = who;
  }
  record.reset();
  response.rc.store(rc);
  socket_write(s, &response, sizeof response, "sys_login- results");
  if (outOfStep) return kLoginOutOfStep;
  return rc == kRcOk ? kLoggedIn : kLoginRefused;
}

}  // namespace ombrix
