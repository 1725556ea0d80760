// The partition list (command 29) as a client sees it: the partition
// agents registered with a system-level agent, with their addresses and
// login keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/ombrix_client.h"
#include "client/record_fields.h"
#include "protocol/registry_records.h"

namespace ombrix::client {

struct LparEntry {
  std::uint32_t partitionId = 0;
  std::uint32_t version = 0;
  std::uint8_t os = 0;
  std::uint8_t type = 0;
  std::uint8_t proc = 0;
  std::uint8_t authentication = 0;
  std::array<unsigned char, kLparKeySize> key{};
  std::string hostName;
  std::string address;
};
struct LparList {
  std::vector<LparEntry> partitions;
};

// "key" (ClientAuthentication system) or "password" (partition).
const char* loginMethodName(std::uint8_t authentication);
// 32 hexadecimal digits, as --key-file takes them.
std::string keyHex(std::span<const unsigned char, kLparKeySize> key);

// The key is left out: it is shown only on request.
inline constexpr std::tuple kLparEntryFields{
    Field{"partitionId", "id", 5, &LparEntry::partitionId, &S_LPARREG::partitionId},
    Field{"hostName", "host", -24, &LparEntry::hostName, &S_LPARREG::hostName},
    Field{"address", "address", -28, &LparEntry::address, &S_LPARREG::address},
    Field{"proc", "proc", 4, &LparEntry::proc, &S_LPARREG::proc},
    Computed{"loginMethod", "login", -8, [](const LparEntry& e) { return loginMethodName(e.authentication); }},
    Field{"authentication", nullptr, 0, &LparEntry::authentication, &S_LPARREG::authentication},
    Field{"version", nullptr, 0, &LparEntry::version, &S_LPARREG::version},
    Field{"os", nullptr, 0, &LparEntry::os, &S_LPARREG::os},
    Field{"type", nullptr, 0, &LparEntry::type, &S_LPARREG::type},
};

inline constexpr std::tuple kLparListFields{
    Computed{"partitionCount", nullptr, 0, [](const LparList& l) { return static_cast<unsigned>(l.partitions.size()); }},
    List{"partitions", &LparList::partitions, &kLparEntryFields},
};

int decodeLparList(std::span<const unsigned char> record, LparList& out, std::string& error);
int queryLparList(Connection& c, std::int32_t& rc, LparList& out, std::string& error);

// The entry of one partition; nullptr when the list has none.
const LparEntry* findLpar(const LparList& list, std::uint32_t partitionId);

}  // namespace ombrix::client
