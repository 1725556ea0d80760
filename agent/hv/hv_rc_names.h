// Names of the combined hypervisor return codes, as trace lines and the
// messages of failed requests show them.
#pragma once

#include <cstdint>

namespace ombrix {

// The name of a combined code, or "Unknown HvRc" for any value without one.
// The comparison is on all 64 bits. Never fails and never allocates; the
// text is static.
const char* decodeHvRc(std::uint64_t code) noexcept;

}  // namespace ombrix
