// PD_ENTSTAT: the partition's Ethernet interfaces, learnt from the kernel's
// /sys/class/net and their drivers (or from `ifconfig` and `ethtool`), with
// the bytes sent and received since the previous reading from the kernel's
// /proc/net/dev. The table is rebuilt whenever the kernel's list no longer
// matches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/trace.h"
#include "agent/pd/pd_kernel_path.h"
#include "agent/pd/pd_object.h"
#include "agent/pd/pd_table.h"
#include "agent/pd/pd_text.h"
#include "agent/platform/run_buffer.h"

namespace ombrix {

// One interface, or the summary of them all.
struct PD_ENTSTAT_INT {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_ENTSTAT_INT"
  std::uint32_t inUse;
  char name[kPdDeviceNameSize];  // "SUMMARY" in the summary
  PdCounter sent;                // bytes
  PdCounter received;            // bytes
  PdCounter both;                // bytes sent and received
  std::uint64_t lineSpeed;       // bytes per second, 0 when unknown
  float utilisation;             // percent of the line speed
  std::uint32_t errors;          // receive and transmit errors
};

// Its private part: eye catcher "PD_ENTSTAT_GUTS".
using PD_ENTSTAT_GUTS = PdTableGuts;

struct PD_ENTSTAT {
  static constexpr PdTypeInfo kInfo{"PD_ENTSTAT", "PD_ENTSTAT_GUTS", "Entstat", 0xC4, kTraceEntstat, true};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;           // never set
  std::int64_t errorNumber;  // errno when /proc/net/dev cannot be opened
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  std::uint64_t readTimeTb;
  float readSeconds;
  std::uint32_t readingCount;  // since the table was built
  std::uint64_t interfaceCount;
  PD_ENTSTAT_INT* interfaces;
  PD_ENTSTAT_INT* summary;
  PD_ENTSTAT_GUTS* guts;

  static std::uint64_t init(PD_ENTSTAT*, PD_ENTSTAT_GUTS*) { return 0; }
  static std::uint64_t read(PD_ENTSTAT* object, PD_ENTSTAT_GUTS* guts);
  static void release(PD_ENTSTAT_GUTS*) {}
  static void dump(PrintBuffer& pb, const char* title, const PD_ENTSTAT* object);
};

// Codes of the family.
inline constexpr std::uint64_t kEntstatNoMemory = 0xC410;
inline constexpr std::uint64_t kEntstatParseFailed = 0xC420;
inline constexpr std::uint64_t kEntstatOpenFailed = 0xC424;
inline constexpr std::uint64_t kEntstatNoEthernet = 0xC428;

// The interfaces' source: /sys/class/net and the drivers while they answer,
// else the commands.
extern PdKernelPath gEntstatKernelPath;

std::uint64_t pdEntstatNew(PD_ENTSTAT** reference);
std::uint64_t pdEntstatReread(PD_ENTSTAT* object);
// Also frees the table and the summary.
std::uint64_t pdEntstatDelete(PD_ENTSTAT* object);

// Builds the interface table from the kernel, or from ifconfig and ethtool.
std::uint64_t _pdEntstatReallocate(PD_ENTSTAT* object, PD_ENTSTAT_GUTS* guts);
// Fills one entry's line speed; 0, or the command runner's failing result.
std::uint64_t _pdEntstatInterfaceSpeed(PD_ENTSTAT* object, PD_ENTSTAT_GUTS* guts, PD_ENTSTAT_INT* entry);

// The Ethernet interfaces of an ifconfig output, in output order, each
// once: the first word of a line that says ":Ethernet" (the traditional
// "eth0  Link encap:Ethernet"), and the block "eth0: flags=..." that holds
// a line with "(Ethernet)" (the current form). Aliases ("eth0:1") are left
// out: the kernel counts their traffic under the interface itself.
std::vector<std::string> _pdEntstatEthernetNames(PD_RUN_BUFFER& output);

// The line speed in bytes per second from an ethtool output's first
// "Speed: " line (megabits per second); false without such a line. A speed
// that is not a number ("Unknown!" of virtual interfaces) is 0; one
// beyond 64 bits of bits per second is the largest the field holds.
bool _pdEntstatLineSpeed(PD_RUN_BUFFER& output, std::uint64_t& bytesPerSecond);

// One line of /proc/net/dev: the interface name (the first word, cut at its
// ':') and, in the order the kernel prints them after the ':', received
// bytes and receive errors (columns 1 and 3), sent bytes and transmit
// errors (9 and 11). `converted` counts the four as they were read, up to
// the first column that is not a number.
struct NetDevLine {
  std::string_view name;
  int converted = 0;
  std::uint64_t received = 0;
  std::uint64_t receiveErrors = 0;
  std::uint64_t sent = 0;
  std::uint64_t sendErrors = 0;
};
// False for a line without a ':' (the column titles).
bool _pdEntstatNetDevLine(std::string_view line, NetDevLine& out);

// The interfaces ifconfig lists as Ethernet, from /sys/class/net: link type
// 1 (Ethernet; not the loopback, not InfiniBand) and up, in ifconfig's order
// (names compared with their numbers as numbers: eth2 before eth10). The
// kernel has no aliases there. False, with the path and the system's error
// in reason, when the directory cannot be read.
bool _pdEntstatKernelNames(std::vector<std::string>& names, std::string& reason);

// The line speed the driver of an interface reports (ETHTOOL_GLINKSETTINGS,
// else ETHTOOL_GSET), in bytes per second; 0 when it is unknown or the
// driver tells none. False, with the reason, when the request is refused
// (no socket, no permission).
bool _pdEntstatDriverSpeed(int socket, const char* name, std::uint64_t& bytesPerSecond, std::string& reason);

// Orders interface names as ifconfig lists them; negative, 0 or positive.
int _pdEntstatNameOrder(std::string_view a, std::string_view b);

}  // namespace ombrix
