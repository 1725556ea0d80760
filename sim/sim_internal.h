// What the engine's parts share: the hypervisor calls answered from one
// loaded machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/kexcmd.h"
#include "sim/sim_machine.h"

namespace ombrix::sim {

// Adds the built-in 24x7 groups (loader).
void addBuiltinGroups(Machine& m);

// Sets the counter rates and activities of every element (loader).
void buildRates(Machine& m);

// The swing a partition's load may take around `level` without crossing
// its limit or, for a partition that may run beyond its entitlement, the
// entitlement (`limit` for the others).
double lineAmplitude(double level, double limit, double entitlement);

// Counts a call of `target` against every fault aimed at it and returns the
// first fault that applies to this call, or null.
const SimFault* takeFault(const Machine& m, std::uint32_t target);

// A counter as a fault may present it.
inline std::uint64_t faulted(std::uint64_t v, bool backwards) noexcept { return backwards ? v / 2 : v; }

// Performance-counter-information call on a buffer of `length` bytes, made
// by partition `caller` (0: unknown). Returns the call's return code (the rc
// word); the detailed code is in the parameter block.
std::int64_t gpciCall(const Machine& m, std::uint8_t* buffer, std::size_t length, std::uint64_t now,
                      std::uint16_t caller);

// Reads one catalog page; returns the combined code for the rc word.
std::uint64_t catalogPage(const Machine& m, std::uint8_t* page, std::size_t length, std::uint64_t index,
                          std::uint64_t version);

// 24x7 data call; returns the call's return code (the rc word), the detailed
// code is in the result buffer.
std::int64_t h24x7Data(const Machine& m, const std::uint8_t* request, std::size_t requestLength,
                       std::uint8_t* result, std::size_t resultLength, std::uint64_t now);

}  // namespace ombrix::sim
