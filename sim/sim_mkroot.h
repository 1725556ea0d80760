// ombrix-sim's two commands.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix::sim {

// The copy of the machine file inside a root, found by `run` when
// OMBRIX_ROOT is set and --machine is not given.
inline constexpr const char* kRootMachineFile = "sim-machine.json";
inline constexpr std::uint16_t kDefaultPort = 5229;

// Lays out an OMBRIX_ROOT in dir for one partition of the machine; 0 or 1.
int mkroot(const std::string& dir, const std::string& machinePath, std::uint16_t partition, std::uint16_t port);

}  // namespace ombrix::sim
