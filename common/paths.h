// The fixed platform paths of the system and the one function that resolves
// them. Setting OMBRIX_ROOT moves every one of them under that directory, so
// that tests and the demo run without touching the real /etc, /var or /tmp.
// Paths a user gives (the -conf option, an absolute KeyringFile) are taken as
// given and never pass through here.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

inline constexpr std::string_view kConfigPath = "/etc/opt/tavix/ombrix/ombrix.conf";
inline constexpr std::string_view kCertsDir = "/etc/opt/tavix/ombrix/certs/";
inline constexpr std::string_view kMessageLogPath = "/var/log/ombrix.log";
inline constexpr std::string_view kTraceFilePath = "/tmp/ombrix.log";
inline constexpr std::string_view kPidFilePath = "/var/run/ombrix.pid";
inline constexpr std::string_view kDevicePath = "/dev/ombrix";
inline constexpr std::string_view kUrandomPath = "/dev/urandom";
inline constexpr std::string_view kLparcfgPath = "/proc/ppc64/lparcfg";
inline constexpr std::string_view kCpuinfoPath = "/proc/cpuinfo";
inline constexpr std::string_view kNetDevPath = "/proc/net/dev";
inline constexpr std::string_view kDiskstatsPath = "/proc/diskstats";
inline constexpr std::string_view kSysBlockDir = "/sys/block";
inline constexpr std::string_view kSysClassNetDir = "/sys/class/net";
inline constexpr std::string_view kSystemIdPath = "/proc/device-tree/system-id";
inline constexpr std::string_view kCounterGroupDir = "/opt/tavix/ombrix/";

// Returns fixedPath, placed under $OMBRIX_ROOT when that variable is set and
// not empty. fixedPath must be one of the constants above (absolute).
std::string resolvePath(std::string_view fixedPath);

}  // namespace ombrix
