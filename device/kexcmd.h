// The command block of the kernel extension device and the channel's own
// constants. The agent writes one KEXCMD per command to the device; the
// extension performs the command during the write, fills the buffers the
// block points at and stores the result in `rc`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

namespace ombrix {

// Nine big-endian 64-bit words. Addresses are in the writer's own address
// space; words a command does not use are zero.
struct KEXCMD {
  Be64 command;         // kKexCmdHcall, kKexCmd24x7CatalogPage or kKexCmd24x7Data
  Be64 rc;              // out: return code of the command
  Be64 token;           // hypervisor call token
  Be64 length;          // length of `buffer`
  Be64 buffer;          // call buffer, catalog page buffer or 24x7 response buffer
  Be64 requestLength;   // command 3: length of the request buffer (bits 62/63 are flags)
  Be64 request;         // command 3: address of the request buffer
  Be64 catalogPage;     // command 2: index of the catalog page, from 0
  Be64 catalogVersion;  // command 2: catalog version; 0 when page 0 is read
};
static_assert(sizeof(KEXCMD) == 72);
static_assert(offsetof(KEXCMD, command) == 0);
static_assert(offsetof(KEXCMD, rc) == 8);
static_assert(offsetof(KEXCMD, token) == 16);
static_assert(offsetof(KEXCMD, length) == 24);
static_assert(offsetof(KEXCMD, buffer) == 32);
static_assert(offsetof(KEXCMD, requestLength) == 40);
static_assert(offsetof(KEXCMD, request) == 48);
static_assert(offsetof(KEXCMD, catalogPage) == 56);
static_assert(offsetof(KEXCMD, catalogVersion) == 64);

// Command numbers.
inline constexpr std::uint64_t kKexCmdHcall = 1;
inline constexpr std::uint64_t kKexCmd24x7CatalogPage = 2;
inline constexpr std::uint64_t kKexCmd24x7Data = 3;

// Hypervisor call tokens.
inline constexpr std::uint64_t kTokenPerfCounterInfo = 0xF080;
inline constexpr std::uint64_t kToken24x7CatalogPage = 0xF078;
inline constexpr std::uint64_t kToken24x7Data = 0xF07C;

// Bits of a 24x7 data request's length that carry call flags, not length.
inline constexpr std::uint64_t kKexRequestFlagBit63 = 0x8000000000000000ULL;
inline constexpr std::uint64_t kKexRequestFlagBit62 = 0x4000000000000000ULL;
inline constexpr std::uint64_t kKexRequestLengthMask = 0x3FFFFFFFFFFFFFFFULL;

// Sizes the channel works with.
inline constexpr std::size_t kHcallBufferSize = 4096;     // performance-counter-information call buffer
inline constexpr std::size_t kHcallDataAreaSize = 4064;   // after the 32-byte parameter block
inline constexpr std::size_t kCatalogPageSize = 4096;     // one 24x7 catalog page
inline constexpr std::uint32_t kCatalogMaxPages = 256;    // larger catalogs are refused
inline constexpr std::size_t k24x7ResultBufferSize = 4096;

// Codes made by the channel itself (combined form).
inline constexpr std::uint64_t kKexOpenFailed = 0x0000000300000300ULL;
inline constexpr std::uint64_t kKexCatalogNullPointer = 0x000000000FF30010ULL;
inline constexpr std::uint64_t kKexCatalogPage0AllocFailed = 0x000000000FF30020ULL;
inline constexpr std::uint64_t kKexCatalogAllocFailed = 0x000000000FF30021ULL;
inline constexpr std::uint64_t kKexCatalogTooManyPages = 0x000000000FF30080ULL;  // also a count of 0

}  // namespace ombrix
