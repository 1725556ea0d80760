// The session's reading of a client's requests over a socket pair: 24-byte
// headers as the session reads them, and command 21's logon record up to the
// password check (read, checked, a password logon's fields decoded). Checks
// that every header and record read is the client's bytes at their place,
// that a record keeps its bounds, and that decoding leaves no encoded field
// behind and stays in its room.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agent/dispatch/login.h"
#include "agent/service/morvek_tools.h"
#include "fuzz/wire_fuzz.h"

using namespace ombrix;

namespace {

// A session serves any number of requests; a few show every transition.
constexpr int kMaxRequests = 64;

bool allZero(std::span<const unsigned char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

// Reads the logon record that follows a command 21 header, as the session
// does; rest is what the client sent from there on. Adds the record's length
// to `at`; false when the session would end (a malformed record).
bool logon(const MorvekSocket& s, std::span<const std::uint8_t> rest, std::uint32_t clientType, std::size_t& at) {
  ReadRecord record;
  if (readLogonRecord(s, record, clientType) != kRcOk) return false;
  const std::uint32_t length = loadBe<std::uint32_t>(record.data());
  if (length <= 20 || length > kMaxLogonRecord || record.size() != length || length > rest.size() ||
      std::memcmp(record.data(), rest.data(), length) != 0) {
    std::abort();
  }
  at += length;
  const auto& fixed = *reinterpret_cast<const S_LOGON*>(record.data());
  if (clientType != 0 && fixed.method == kLogonPrimary) {
    if (length != kKeyLogonLength) std::abort();
    return true;
  }
  const std::uint32_t userLength = fixed.userLength.load();
  const std::uint32_t passwordLength = fixed.passwordLength.load();
  if (std::uint64_t{sizeof(S_LOGON)} + userLength + passwordLength != length || userLength <= 3 ||
      passwordLength <= 3) {
    std::abort();
  }
  std::vector<unsigned char> user(userLength + 1);
  std::vector<unsigned char> password(passwordLength + 1);
  const std::int32_t rc = decodeCredentials(record.data(), user, password);
  if (!allZero({record.data() + sizeof(S_LOGON), length - sizeof(S_LOGON)})) std::abort();
  if (rc != kRcOk) {
    if (rc != kRcLoginRefused || !allZero(user) || !allZero(password)) std::abort();
    return true;
  }
  // Whole groups of four only, each decoding to at most three bytes.
  if (userLength % 4 != 0 || passwordLength % 4 != 0) std::abort();
  const auto ends = [](const std::vector<unsigned char>& value, std::uint32_t field) {
    const auto last = value.begin() + field / 4 * 3 + 1;
    return std::find(value.begin(), last, 0) != last;
  };
  if (!ends(user, userLength) || !ends(password, passwordLength)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxWireInput) return -1;
  const std::span<const std::uint8_t> input(data, size);
  const fuzz::WirePair pair(input);
  std::size_t at = 0;
  std::uint32_t clientType = 0;
  for (int n = 0; n < kMaxRequests; ++n) {
    MorvekHeader request;
    const int rc = socket_read(pair.agent, &request, sizeof request);
    if (size - at < kHeaderSize) {
      if (rc != kEndOfStream) std::abort();
      break;
    }
    // The words after the length are the client's in any case.
    if (std::memcmp(&request.command, data + at + 4, kHeaderSize - 4) != 0) std::abort();
    if (fuzz::wordAt(input, at) > kHeaderSize) {
      if (rc != kRequestTooLong || request.length.load() != kHeaderSize) std::abort();
      break;
    }
    if (rc != 0 || request.length.load() != fuzz::wordAt(input, at)) std::abort();
    at += kHeaderSize;
    const std::uint32_t command = request.command.load();
    if (command == kCmdKivraInfo) clientType = request.clientType.load();
    if (command == kCmdLogin && !logon(pair.agent, input.subspan(at), clientType, at)) break;
  }
  return 0;
}
