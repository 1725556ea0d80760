// The 24x7 request object: group requests appended by catalog name, issued
// as one data call or several (a partial answer is continued from the
// element after the last one received), the elements of all calls
// accumulated in one result buffer.
#pragma once

#include <cstdint>

#include "agent/h24x7/h24x7.h"
#include "agent/h24x7/h24x7_catalog.h"
#include "device/kexcmd.h"

namespace ombrix {

// One client request; the array grows by one such entry per append.
struct P24x7Request {
  const char* name;  // the caller's group name, not copied
  const H24x7CatalogGroup* group;
  const void* event;
  std::uint64_t result;
  std::uint8_t isGroupName;
  std::uint8_t resultValid;
  std::uint8_t performanceDomain;
  std::uint16_t firstLpar;
  std::uint16_t lparCount;
  std::uint16_t firstChipOrCore;
  std::uint16_t chipOrCoreCount;
  std::uint16_t dataOffset;
  std::uint16_t dataSize;
};
static_assert(sizeof(P24x7Request) == 48);

inline constexpr char kP24x7EyeCatcher[10] = "P24x7Guts";

// The object's private part, created on first use.
struct P24x7Guts {
  char eyeCatcher[10];
  std::uint64_t catalogVersion;  // the version the requests' offsets come from
  std::int32_t resultEstimate;   // bytes expected for the current issue
  std::uint64_t lastRc;          // code of the latest data call
  std::int32_t continuing;       // 1 once a partial answer was accumulated
  std::int32_t hcallRequestBytes;
  std::uint8_t* hcallRequestBuffer;  // 4096 bytes each
  std::uint8_t* hcallResultBuffer;
};

// Caller-owned, zero-filled before first use (or a ScopedP24x7).
struct P24x7 {
  std::uint64_t rc;  // code and message of the last failure recorded here
  const char* msg;
  std::uint64_t callStartTb;
  std::uint64_t callTimeTb;
  std::uint64_t callEndTb;
  std::uint8_t callFlags;  // 0x04: bit 63 of the request length, else 0x08: bit 62
  std::int32_t requestCount;
  std::int32_t requestBytes;
  P24x7Request* requests;
  std::int32_t requestCapacity;
  std::int32_t resultBytes;
  std::uint8_t* resultBuffer;
  std::int32_t resultCapacity;
  P24x7Guts* guts;
};

// Codes of the request engine (the catalog's are in h24x7_catalog.h).
inline constexpr std::uint64_t k24x7AllocFailed = 0xCF10;
inline constexpr std::uint64_t k24x7Unusable = 0xCF14;  // null object, or an answer that cannot be used
inline constexpr std::uint64_t k24x7BadEyeCatcher = 0xCF17;
inline constexpr std::uint64_t k24x7TooManyRequests = 0xCF20;
inline constexpr std::uint64_t k24x7ReallocFailed = 0x11006;
inline constexpr std::uint64_t k24x7Runaway = 0x11008;

inline constexpr int kP24x7MaxRequests = 255;
inline constexpr std::int32_t kP24x7ArrayLimit = 0x100000;  // an array beyond this is not grown again
inline constexpr int kP24x7MaxDataCalls = 51;
// The detailed code of an answer that filled the call buffer, alone and
// combined with the device's return code -4.
inline constexpr std::uint64_t k24x7PartialRc = 0x1B;
inline constexpr std::uint64_t k24x7PartialHvRc = 0xFFFFFFFC0000001BULL;

// The result-buffer length handed to the data call: the whole call buffer.
inline constexpr std::uint64_t p24x7BufferSizeForTesting = k24x7ResultBufferSize;

std::uint64_t p24x7_AppendGroupRequest2(P24x7* self, const char* groupName, std::int32_t domain,
                                        std::int32_t firstChipOrCore, std::int32_t chipOrCoreCount,
                                        std::int32_t firstLpar, std::int32_t lparCount);
std::uint64_t p24x7_IssueRequests(P24x7* self);
const std::uint8_t* p24x7_getResultBuffer(const P24x7* self);

// The elements of the accumulated result.
H24x7ResultElements p24x7_resultElements(const P24x7& self);

// Readies the object for the next sample: no failure, no request, empty
// arrays; the private part and the arrays' storage stay.
void p24x7_Clear(P24x7& self);

// Frees the call buffers and the private part; guts becomes null.
void _p24x7_deletePrivateData(P24x7* self);

// Frees everything the object holds and zero-fills it.
void p24x7_Release(P24x7& self);

// A request object released when it goes out of scope.
class ScopedP24x7 {
 public:
  ScopedP24x7() = default;
  ~ScopedP24x7() { p24x7_Release(object_); }
  ScopedP24x7(const ScopedP24x7&) = delete;
  ScopedP24x7& operator=(const ScopedP24x7&) = delete;

  P24x7& get() { return object_; }
  const P24x7& get() const { return object_; }

 private:
  P24x7 object_{};
};

}  // namespace ombrix
