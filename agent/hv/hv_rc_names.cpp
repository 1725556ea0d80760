/*
 * Turns a combined return code into its name by binary search in a table generated from the shared
 * code list.
 */
#include "agent/hv/hv_rc_names.h"

#include <algorithm>
#include <iterator>

#include "device/hv_codes.h"

namespace ombrix {
namespace {

struct HvRcName {
  std::uint64_t code;
  const char* name;
};

constexpr HvRcName kNames[] = {
#define OMBRIX_HV_RC_NAME(name, returnCode, detailedRc) {hv::name, #name},
    OMBRIX_HV_RC_LIST(OMBRIX_HV_RC_NAME)
#undef OMBRIX_HV_RC_NAME
};

// The search needs ascending order, checked here at compile time. Codes compare as unsigned, so
// negative return codes follow positive ones, and -10 (0xFFFFFFF6) comes before -4 (0xFFFFFFFC).
static_assert(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const HvRcName& a, const HvRcName& b) { return a.code < b.code; }));
static_assert(std::adjacent_find(std::begin(kNames), std::end(kNames), [](const HvRcName& a, const HvRcName& b) {
                return a.code == b.code;
              }) == std::end(kNames));

}  // namespace

const char* decodeHvRc(std::uint64_t code) noexcept {
  // Finds the first entry not below the code, so equality must still be tested.
  const auto it = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                                   [](const HvRcName& entry, std::uint64_t value) { return entry.code < value; });
  return it != std::end(kNames) && it->code == code ? it->name : "Unknown HvRc";
}

}  // namespace ombrix
