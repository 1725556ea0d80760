// The logon record's base64 fields: any text decodes within the room the
// caller sizes from its length, and what decodes encodes back to the same
// text when it is canonical.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dispatch/login.h"
#include "client/ombrix_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int length = static_cast<int>(size);
  std::vector<unsigned char> out(3 * size / 4 + 1);
  const int decoded = ombrix::base64Decode(out.data(), text.c_str(), length);
  if (decoded < 0 || static_cast<size_t>(decoded) >= out.size()) std::abort();
  if (out[static_cast<size_t>(decoded)] != 0) std::abort();
  if (decoded > 0) {
    const std::string again = ombrix::client::base64Encode({out.data(), static_cast<size_t>(decoded)});
    if (again == text) return 0;
    // A non-canonical text (spare bits set) may differ, but it must decode
    // to the same bytes.
    std::vector<unsigned char> twice(3 * again.size() / 4 + 1);
    const int n = ombrix::base64Decode(twice.data(), again.c_str(), static_cast<int>(again.size()));
    if (n != decoded || std::memcmp(twice.data(), out.data(), static_cast<size_t>(n)) != 0) std::abort();
  }
  return 0;
}
