// Processor probes: nominal frequency, hardware threads per core and the
// I/O bus rate, from the hypervisor's answers. None is cached.
#pragma once

#include <cstdint>

namespace ombrix {

// The nominal frequency in Hz of the first processor that reports one.
// 0.0 when the request fails or no processor reports a frequency: there is
// no honest value to make up.
float getBaseCpuFrequency();

// Hardware threads per core: 4 on Marlo and Marlo+, 6 on Quenby; on any
// other processor a warning and 2.
std::int32_t getSmt();

// The I/O bus rate in bytes per second.
float getIoBusRate();

}  // namespace ombrix
