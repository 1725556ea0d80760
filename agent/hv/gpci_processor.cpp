/*
 * Answers which processor generation the machine has and which hypervisor interfaces may be used,
 * by running requests through short-lived request objects. Two answers are kept in globals, each
 * with its own flag: the PVR and the interface status bits. A flag is set only after a successful
 * read, so a failed read is tried again on the next call. The generation tests build on the cached
 * PVR, and the message function turns missing status bits into catalog text.
 */
#include "agent/hv/gpci_processor.h"

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_messages.h"
#include "agent/hv/gpci_tools.h"
#include "common/pd_msg.h"

namespace ombrix {

std::uint32_t gpciProcVersionReg = 0;
bool gpciPvrAlreadyRead = false;
GpciInterfaceStatus gpciInterfaceStatus = 0;
bool gpciInterfaceStatusAlreadyRead = false;

namespace {

// Fits in 32 bits because the engine cuts startIndex to its low 32 bits before sending it.
constexpr std::uint64_t kAllIndexes = 0xFFFFFFFF;

// Gives 0 when no PVR was found, which equals none of the generation constants, so the tests below
// then all answer false. A PVR of 0x004B0201 gives 0x004B0000, which is kPvrQuenby.
std::uint32_t pvrVersion() { return gpciReadPvr() & kPvrVersionMask; }

}  // namespace

std::uint32_t gpciReadPvr() {
  if (gpciPvrAlreadyRead) return gpciProcVersionReg;
  ScopedGpci request;
  request->startIndex = kAllIndexes;
  std::uint32_t pvr = 0;
  if (gpciTimebaseByProcessor(request.get()) == 0) {
    const GpciElements<TimebaseByProcessorTypeData> cores(request.get());
    // Stops at the first usable value; an element holding 0 is passed over too, since 0 means
    // "none found" here.
    for (std::uint32_t i = 0; i < cores.size() && pvr == 0; ++i) {
      const std::uint32_t value = cores[i].processorVersion.load();
      // A processor that is not installed reports all ones.
      if (value != kNotInstalled) pvr = value;
    }
    if (pvr != 0) {
      gpciProcVersionReg = pvr;
      gpciPvrAlreadyRead = true;
    } else if (traceOn(kTraceGpci)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- %s\n", "gpciReadPvr- Failure finding a valid PVR!");
    }
  }
  return pvr;
}

bool gpciIsQuenby() {
  const std::uint32_t v = pvrVersion();
  return v == kPvrQuenby || v == kPvrQuenbyAlt;
}
bool gpciIsMarloPlus() { return pvrVersion() == kPvrMarloPlus; }
bool gpciIsMarlo() { return pvrVersion() == kPvrMarlo; }
bool gpciIsMarloOrMarloPlus() {
  const std::uint32_t v = pvrVersion();
  return v == kPvrMarlo || v == kPvrMarloPlus;
}

std::int32_t gpciGetHcallInterfaceVersion() {
  ScopedGpci request;
  request->startIndex = kAllIndexes;
  if (gpciSystemPerfCapabilities(request.get()) != 0) {
    traceIf(kTraceGpci, "debug- gpciGetHcallInterfaceVersion- rc=[%016lX] [%s]\n",
            static_cast<unsigned long>(request->rc), request->msg != nullptr ? request->msg : "");
    return -1;
  }
  // Must be read while the request object is alive: the version lies in its call buffer, which the
  // destructor frees.
  return gpciReturnedDataVersion(request.get());
}

std::uint64_t gpciGetInterfaceStatus(GpciInterfaceStatus* status) {
  if (gpciInterfaceStatusAlreadyRead) {
    *status = gpciInterfaceStatus;
    return 0;
  }
  ScopedGpci request;
  request->startIndex = kAllIndexes;
  const std::uint64_t rc = gpciSystemPerfCapabilities(request.get());
  if (rc != 0) return rc;
  const GpciElements<SystemPerfCapabilitiesTypeData> caps(request.get());
  const int version = gpciReturnedDataVersion(request.get());
  // Guards the caps[0] accesses below, as a successful call may still bring no element.
  if (caps.empty() || version < 0) return kGpciNoInterfaceVersion;

  GpciInterfaceStatus bits = 0;
  if (allowedPerfData(caps[0]) != 0) bits |= kGpciInterfaceAuthorised;
  // The enabled bit is looked at only for a version above the minimum, so it never appears without
  // the supported bit. Version 2 with performance data allowed gives 0x10000000 alone.
  if (version > kGpciMinInterfaceVersion) {
    bits |= kGpciInterfaceSupported;
    if ((caps[0].flags.load() & kCapExpandedRequestsValid) != 0) bits |= kGpciInterfaceEnabled;
  }
  gpciInterfaceStatus = bits;
  gpciInterfaceStatusAlreadyRead = true;
  *status = bits;
  return 0;
}

const char* reportInterfaceStatus(GpciInterfaceStatus required) {
  GpciInterfaceStatus status = 0;
  if (gpciGetInterfaceStatus(&status) != 0) return catalogText(msg::kGpciStatusFailed);
  const GpciInterfaceStatus missing = required & ~status;
  if (missing == 0) return nullptr;
  // The order matters: an unsupported interface also lacks the enabled bit, so with status
  // 0x10000000 and both bits required this test must come first to name the real cause.
  if ((missing & kGpciInterfaceSupported) != 0) return catalogText(msg::kGpciNotSupported);
  if ((missing & kGpciInterfaceEnabled) != 0) return catalogText(msg::kGpciNotEnabled);
  if ((missing & kGpciInterfaceAuthorised) != 0) return catalogText(msg::kGpciNotAuthorized);
  return nullptr;
}

void gpciResetCachesForTests() {
  gpciProcVersionReg = 0;
  gpciPvrAlreadyRead = false;
  gpciInterfaceStatus = 0;
  gpciInterfaceStatusAlreadyRead = false;
}

}  // namespace ombrix
