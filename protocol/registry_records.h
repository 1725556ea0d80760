// The partition registry's records: the registration record of commands 27
// and 28, which is also the partition list's slot and the entry of
// S_LPARLIST (command 29). Shared by the agent and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

namespace ombrix {

inline constexpr std::size_t kLparHostNameSize = 64;
inline constexpr std::size_t kLparAddressSize = 46;
inline constexpr std::size_t kLparKeySize = 16;
// Of an entry's address, command 29 carries this much.
inline constexpr std::size_t kLparListAddressCopy = 40;
// The list is indexed by partition id: ids 0 to 1023.
inline constexpr std::uint32_t kLparListSlots = 1024;
// A free slot's partition id.
inline constexpr std::uint32_t kLparFreeSlot = 0xFFFFFFFF;

// ClientAuthentication as the record carries it.
inline constexpr std::uint8_t kLparAuthSystem = 0;     // key logons
inline constexpr std::uint8_t kLparAuthPartition = 1;  // local password logons

struct S_LPARREG {
  Be32 length;
  Be32 partitionId;
  Be32 version;
  std::uint8_t os;
  std::uint8_t type;
  std::uint8_t proc;
  std::uint8_t authentication;
  std::uint8_t key[kLparKeySize];
  char hostName[kLparHostNameSize];
  std::uint8_t reserved1[192];
  char address[kLparAddressSize];
  std::uint8_t reserved2[30];
};
static_assert(sizeof(S_LPARREG) == 364);
static_assert(offsetof(S_LPARREG, os) == 12);
static_assert(offsetof(S_LPARREG, authentication) == 15);
static_assert(offsetof(S_LPARREG, key) == 16);
static_assert(offsetof(S_LPARREG, hostName) == 32);
static_assert(offsetof(S_LPARREG, reserved1) == 96);
static_assert(offsetof(S_LPARREG, address) == 288);
static_assert(offsetof(S_LPARREG, reserved2) == 334);

struct S_LPARLIST_HEAD {
  Be32 length;
  Be32 nlpars;
  std::uint8_t reserved[8];
};
static_assert(sizeof(S_LPARLIST_HEAD) == 16);

// The list as the agent keeps it (slot i for partition id i) and the
// largest record of command 29 (its entries packed in id order).
struct S_LPARLIST {
  S_LPARLIST_HEAD head;
  S_LPARREG entry[kLparListSlots];
};
static_assert(sizeof(S_LPARLIST) == 372752);

inline constexpr std::uint32_t lparListLength(std::uint32_t nlpars) {
  return static_cast<std::uint32_t>(sizeof(S_LPARLIST_HEAD) + sizeof(S_LPARREG) * nlpars);
}

}  // namespace ombrix
