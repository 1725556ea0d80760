// The kernel extension channel: one command block written to the device per
// command, the general hypervisor call made through it, and the reading of
// the whole 24x7 counter catalog.
#pragma once

#include <cstdint>

#include "device/kexcmd.h"

namespace ombrix {

// Runs one filled command block: opens the device, writes the block, closes
// the device. Returns a nonzero write result (a failed write gives all
// ones), otherwise the block's rc word; kKexOpenFailed when the device
// cannot be opened.
std::uint64_t kex_linux_cmd(KEXCMD& cmd);

// Makes hypervisor call `token` on one buffer, which the call updates in
// place. Returns the rc word as the device left it (or kex_linux_cmd's own
// code).
std::uint64_t khcall(std::uint64_t token, void* buffer, std::uint64_t length);

// Reads every page of the 24x7 catalog into one malloc'ed buffer of
// (page count x kCatalogPageSize) bytes, stores its address in *catalog and
// returns 0. The caller frees it with free(). On failure returns a nonzero
// code and stores nothing. Page 0 must announce from 1 to kCatalogMaxPages
// pages.
std::uint64_t kget_24x7_catalog(std::uint8_t** catalog);

}  // namespace ombrix
