// The partition configuration file through its reader: the polling object
// keeps what it finds (a key absent leaves its field and fails the
// reading), takes the flags from the lowest bits, and its record saturates
// the values; each attribute type converts within its destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "agent/partition/lparstat.h"
#include "agent/pd/pd_lparstat.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

namespace {

constexpr std::int64_t kUnset = 0x0DDBA11;
constexpr std::uint32_t kUnsetFlag = 2;
constexpr const char* kSomeKeys[] = {"partition_id=", "serial_number=", "pool_capacity="};

std::uint32_t saturated(std::int64_t value) {
  if (value < 0) return 0;
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(value);
}

void checkObject(const char* text) {
  PD_LPARSTAT* object = nullptr;
  if (pdCreate(&object) != 0) std::abort();
  object->partitionId = kUnset;
  object->capped = kUnsetFlag;
  const std::uint64_t rc = _pdLparstatParse(object, text);
  if (rc != 0 && rc != kLparstatParseFailed) std::abort();
  const bool hasId = std::strstr(text, "partition_id=") != nullptr;
  const bool hasCapped = std::strstr(text, "capped=") != nullptr;
  if ((!hasId && (object->partitionId != kUnset || rc == 0)) ||
      (!hasCapped && (object->capped != kUnsetFlag || rc == 0))) {
    std::abort();
  }
  if (object->shared > 1 || object->sharedCopy != object->shared || object->donating != 0 ||
      object->poolActiveProcessors != 0) {
    std::abort();
  }
  P_LPARSTAT record{};
  lparstatRecord(*object, record);
  if ((record.flags.load() & ~(kLparShared | kLparCapped)) != 0 ||
      record.part_num.load() != saturated(object->partitionId) ||
      record.ent_cap.load() != saturated(object->entitledCapacity) || record.pool_act_cpus.load() != 0 ||
      std::memchr(record.part_name, '\0', sizeof record.part_name) == nullptr) {
    std::abort();
  }
  if (pdLparstatDelete(object) != 0) std::abort();
}

// Every type letter, each into a destination of exactly its size.
void checkAttributes(const char* text) {
  for (const char* key : kSomeKeys) {
    std::int64_t wide = 0;
    std::int32_t word = 0;
    char word32[33];
    float real = 0.0F;
    std::uint64_t hex = 0;
    _pdLparstatReadAttribute(text, key, 'd', &wide);
    _pdLparstatReadAttribute(text, key, 'w', &word);
    _pdLparstatReadAttribute(text, key, 'f', &real);
    _pdLparstatReadAttribute(text, key, 'x', &hex);
    if (_pdLparstatReadAttribute(text, key, 's', word32) == 0 &&
        (std::memchr(word32, '\0', sizeof word32) == nullptr || word32[0] == '\0')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceLparstat);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  const std::string_view bytes = fuzz::textOf(data, size);
  // As the object reads the file: its first bytes, NUL-terminated.
  char text[kLparcfgReadSize + 1] = {};
  std::memcpy(text, bytes.data(), bytes.size() < kLparcfgReadSize ? bytes.size() : kLparcfgReadSize);
  checkObject(text);
  checkAttributes(text);
  return 0;
}
