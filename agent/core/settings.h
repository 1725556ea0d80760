// The agent's settings: filled by the main thread from the command line and
// the configuration file before any other thread exists, and only read
// afterwards.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/config_grammar.h"

namespace ombrix {

// One SystemLevelAgent statement: a system-level agent to register with.
struct PrimaryMorvek {
  std::string host;                 // upper case
  std::optional<std::string> port;  // as given; none when the statement had none
  std::uint32_t ssl = 0;            // 1: register over TLS
  std::int32_t channel = -1;        // main thread's end of the registration socket pair
};

// The TLS settings handed to the TLS environment.
struct MorvekSslConfig {
  std::optional<std::string> keyringFile;
  std::optional<std::string> certificateLabel;
  std::optional<std::string> stashFile;
  std::optional<std::string> keyringPassword;
  std::optional<std::string> tlsV10;
  std::optional<std::string> tlsV11;
  std::optional<std::string> tlsV12;
};

// Sampling-thread mask bits (-dothreads, -nothreads).
enum ThreadBit : std::uint32_t {
  kThreadEcapp = 0x1,
  kThreadHpmc = 0x2,
  kThreadDpurr = 0x4,
  kThreadBuz = 0x8,
  kThreadPartmetrics = 0x10,
  kThreadVmstat = 0x40,
  kThreadEntstat = 0x80,
  kThreadIostat = 0x100,
  kThreadTcount = 0x200,
};

// Where the partition samplers take the partition's own figures from: the
// kernel's files, ioctls and counters, or the system commands (iostat,
// ifconfig, ethtool, perf) through the command runner.
enum class PartitionData : std::int32_t {
  kKernel = 0,
  kCommands = 1,
};

extern std::uint32_t argSamplePeriodSecs;
extern std::int32_t argListeners;
extern sockaddr_storage argListen[kMaxListeners];
extern std::uint32_t argListenLength[kMaxListeners];
extern std::int32_t argListenSsl[kMaxListeners];
extern std::int32_t argPartitionMode;
extern std::uint32_t argPrimaryMorveks;
extern PrimaryMorvek argPrimaryMorvek[kMaxPrimaryMorveks];
extern std::int32_t argLparClientAuthentication;
extern PartitionData argPartitionData;
extern MorvekSslConfig argSslConfig;
extern std::uint32_t argThreadListMask;
extern std::int32_t argVerbose;

// Puts every setting back to its default (start-up state).
void resetSettings();

// Drops the system-level agent entries.
void clearPrimaryMorveks();

}  // namespace ombrix
