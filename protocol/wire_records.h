// The client protocol's framing and the records of the service's own
// commands, as raw big-endian images. Shared by the agent and the client
// library: one definition of each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

namespace ombrix {

// Command codes served by the session dispatch table.
enum Command : std::uint32_t {
  kCmdKivraInfo = 20,
  kCmdLogin = 21,
  kCmdSysInfo = 22,
  kCmdSysHpmc0 = 23,
  kCmdSysDpurr = 24,
  kCmdSysBuz = 25,
  kCmdSysEcapp = 26,
  kCmdSysRegister = 27,
  kCmdSysUnregister = 28,
  kCmdSysLparList = 29,
  kCmdSysHvMem = 30,
  kCmdSysVirtProcInfo = 31,
  kCmdSysPartMetrics = 33,
  kCmdPartPmList = 201,
  kCmdPartLparStat = 202,
  kCmdPartTcount = 203,
  kCmdPartEntstat = 204,
  kCmdPartIostat = 205,
  kCmdPartVmstat = 206,
  kCmdPartSetGroups = 207,
  kCmdKeepalive = 900,
};

// Response rc values of the session and the login.
enum WireRc : std::int32_t {
  kRcOk = 0,
  kRcUnknownOrMalformed = -1,
  kRcLoginRequired = -20,
  kRcLoginRefused = -21,
  kRcWrongMethod = -22,
  kRcUnknownUser = -23,
  kRcAuthFailed = -24,
  kRcExpired = -25,
  kRcNoDataYet = -30,
  kRcCountersInUse = -31,
};

// Request and response header: the same 24-byte shape both ways.
struct MorvekHeader {
  Be32 length;
  Be32 command;
  Be32 tag;
  BeI32 rc;
  Be32 clientType;
  Be32 reserved;
};
static_assert(sizeof(MorvekHeader) == 24);
static_assert(offsetof(MorvekHeader, command) == 4);
static_assert(offsetof(MorvekHeader, rc) == 12);
static_assert(offsetof(MorvekHeader, clientType) == 16);

inline constexpr std::uint32_t kHeaderSize = sizeof(MorvekHeader);

inline MorvekHeader makeHeader(std::uint32_t command, std::uint32_t tag, std::int32_t rc = 0,
                               std::uint32_t clientType = 0, std::uint32_t reserved = 0) {
  MorvekHeader h;
  h.length.store(kHeaderSize);
  h.command.store(command);
  h.tag.store(tag);
  h.rc.store(rc);
  h.clientType.store(clientType);
  h.reserved.store(reserved);
  return h;
}

// The agent-information record of command 20.
struct KIVRA_INFO {
  Be32 length;
  Be32 mhz;
  Be32 TB_freq;
  Be32 version;
  std::uint8_t os;
  std::uint8_t type;
  std::uint8_t proc;
  std::uint8_t pad0;
  Be32 sampleInterval;
  std::uint8_t reserved[40];
};
static_assert(sizeof(KIVRA_INFO) == 64);
static_assert(offsetof(KIVRA_INFO, TB_freq) == 8);
static_assert(offsetof(KIVRA_INFO, os) == 16);
static_assert(offsetof(KIVRA_INFO, proc) == 18);
static_assert(offsetof(KIVRA_INFO, sampleInterval) == 20);

inline constexpr std::uint32_t kInterfaceVersion = 2;
// Client types of command 20: any value but 0 is a client of partition data.
inline constexpr std::uint32_t kClientSystemWide = 0;
inline constexpr std::uint32_t kClientPartition = 1;
inline constexpr std::uint8_t kOsLinux = 1;

// The fixed part of the logon record of command 21; the user field (base64
// text, or the 16-byte key) and the password field (base64 text) follow.
struct S_LOGON {
  Be32 length;
  Be32 reserved;
  Be32 userLength;
  Be32 passwordLength;
  std::uint8_t method;
};
static_assert(sizeof(S_LOGON) == 17);
static_assert(offsetof(S_LOGON, method) == 16);

inline constexpr std::uint8_t kLogonPrimary = 0;  // key
inline constexpr std::uint8_t kLogonLocal = 1;    // user and password

// A logon method as administrators read it, in messages about a logon
// refused for its method (rc kRcWrongMethod).
constexpr const char* logonMethodName(std::uint8_t method) {
  return method == kLogonPrimary ? "key logons" : "user and password logons";
}
inline constexpr std::uint32_t kAuthKeySize = 16;
inline constexpr std::uint32_t kKeyLogonLength = sizeof(S_LOGON) + kAuthKeySize;

// A real logon (base64 user name and password) stays far below this; the
// agent reads no larger logon record.
inline constexpr std::uint32_t kMaxLogonRecord = 4096;

}  // namespace ombrix
