// PD_TOPO: the machine's processor chips with their links and its cores
// with their place, owner, frequency and affinity, read from four
// performance-counter-information requests. A polling object on the shared
// machinery of agent/pd; created afresh for every use and deleted after it.
#pragma once

#include <cstdint>

#include "agent/core/trace.h"
#include "agent/hv/gpci_tools.h"
#include "agent/pd/pd_object.h"

namespace ombrix {

// Codes of the family beyond the shared reasons.
inline constexpr std::uint64_t kPdTopoBadMode = 0x1A;
inline constexpr std::uint64_t kPdTopoNoInterfaces = 0x1C;

// Link flags of a chip record.
inline constexpr std::uint32_t kTopoGx0 = 0x80000000;
inline constexpr std::uint32_t kTopoGx1 = 0x40000000;
inline constexpr std::uint32_t kTopoMc0 = 0x08000000;
inline constexpr std::uint32_t kTopoMc1 = 0x04000000;
inline constexpr std::uint32_t kTopoMc2 = 0x02000000;
inline constexpr std::uint32_t kTopoMc3 = 0x01000000;
inline constexpr std::uint32_t kTopoPhb0 = 0x00800000;
inline constexpr std::uint32_t kTopoPhb1 = 0x00400000;
inline constexpr std::uint32_t kTopoPhb2 = 0x00200000;
inline constexpr std::uint32_t kTopoA = 0x00008000;
inline constexpr std::uint32_t kTopoB = 0x00004000;
inline constexpr std::uint32_t kTopoC = 0x00002000;
inline constexpr std::uint32_t kTopoW = 0x00000800;
inline constexpr std::uint32_t kTopoX = 0x00000400;
inline constexpr std::uint32_t kTopoY = 0x00000200;
inline constexpr std::uint32_t kTopoZ = 0x00000100;

// The mode of a topology: which meaning the processor gives some link bits.
inline constexpr char kTopoModeQuenby = 'P';
inline constexpr char kTopoModeMarlo = 'F';

struct PD_TOPO_CHIP {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_TOPO_CHIP"
  std::uint32_t version;
  std::uint32_t hwChipId;
  std::uint32_t fabricChipId;
  std::uint32_t hwNodeId;
  std::uint32_t linkFlags;
  std::uint8_t gxBusWidth;
  std::uint8_t mcBusWidth;
  std::uint8_t phbBusWidth;
  std::uint8_t abcBusWidth;   // bytes
  std::uint8_t wxyzBusWidth;  // bytes
  std::uint8_t aNodeCnxnId;
  std::uint8_t bNodeCnxnId;
  std::uint8_t cNodeCnxnId;
  std::uint8_t wFabricCnxnId;
  std::uint8_t xFabricCnxnId;
  std::uint8_t yFabricCnxnId;
  std::uint8_t zFabricCnxnId;
  std::uint8_t reserved[16];
};
static_assert(sizeof(PD_TOPO_CHIP) == 64);

struct PD_TOPO_CORE {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_TOPO_CORE"
  std::uint32_t version;
  std::uint32_t pir;
  std::uint32_t hwNodeId;
  std::uint32_t physicalModuleId;
  std::uint32_t physicalChipIndex;
  std::uint32_t hwProcId;
  std::uint32_t logicalProcIndex;
  std::uint32_t state;
  std::uint32_t owningPartition;
  std::uint32_t nominalMhz;
  std::uint32_t currentMhz;
  std::uint32_t primaryAffinityDomain;
  std::uint32_t secondaryAffinityDomain;
  std::uint8_t reserved[28];
};
static_assert(sizeof(PD_TOPO_CORE) == 96);

struct PD_TOPO_GUTS {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_TOPO_GUTS"
  Gpci gpci;                           // reused for every request
  std::uint32_t source;                // 1: the hypervisor
};

struct PD_TOPO {
  static constexpr PdTypeInfo kInfo{"PD_TOPO", "PD_TOPO_GUTS", "Topo", 0xC1, kTraceBase, false};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::uint32_t maxChipIndex;
  std::uint32_t threadsPerCore;
  std::uint32_t chipCount;
  std::uint32_t coreCount;
  std::uint32_t nodeCount;
  char mode;
  PD_TOPO_CHIP* chips;
  PD_TOPO_CORE* cores;
  PD_TOPO_GUTS* guts;

  // Hooks of the shared machinery.
  static std::uint64_t init(PD_TOPO* topo, PD_TOPO_GUTS* guts);
  static std::uint64_t read(PD_TOPO* topo, PD_TOPO_GUTS* guts);
  static void release(PD_TOPO_GUTS* guts);
  static void dump(PrintBuffer& pb, const char* title, const PD_TOPO* topo);
};

// mode 0 (read from the hypervisor) is the only one.
std::uint64_t pdTopoNew(PD_TOPO** reference, int mode);
std::uint64_t pdTopoReread(PD_TOPO* topo);
// Also frees the arrays (and the request object's buffers).
std::uint64_t pdTopoDelete(PD_TOPO* topo);
std::uint64_t _pdTopoValidate(PD_TOPO* topo);
void _pdTopoDump(const char* title, PD_TOPO* topo);

// The reading itself: the interface check and the four requests.
std::uint64_t _pdTopoRereadGpci(PD_TOPO* topo, PD_TOPO_GUTS* guts);

// The pieces of a reading, each from the answer (or the failure) of its
// request in a request object; 0, or the code with the message set.
// Frequencies and timebase data go to the cores already taken; the chips
// read the mode the cores set.
std::uint64_t _pdTopoTakeCores(PD_TOPO* topo, const Gpci& processorConfig);
std::uint64_t _pdTopoTakeFrequencies(PD_TOPO* topo, const Gpci& processorFrequency);
std::uint64_t _pdTopoTakeTimebaseData(PD_TOPO* topo, const Gpci& timebaseByProcessor);
std::uint64_t _pdTopoTakeChips(PD_TOPO* topo, const Gpci& busTopology);

// A chip record's link flags from the bus-topology element's flags.
std::uint32_t pdTopoLinkFlags(std::uint32_t busTopologyFlags, char mode);

}  // namespace ombrix
