/*
 * Keeps one information record about the agent and its host and sends it in answer to requests;
 * fillKivraInfo should run before the first reply, which otherwise carries the initial record.
 */
#include "agent/dispatch/kivra_info.h"

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/platform/timebase.h"
#include "agent/service/morvek_tools.h"

namespace ombrix {

KIVRA_INFO gKivraInfo{};

void fillKivraInfo(double cpuFrequencyHz, std::uint8_t processorGeneration) {
  KIVRA_INFO info{};
  info.length.store(sizeof(KIVRA_INFO));
  // The cast drops the fraction: 2500900000 Hz is stored as 2500.
  info.mhz.store(static_cast<std::uint32_t>(cpuFrequencyHz / 1000000.0));
  info.TB_freq.store(static_cast<std::uint32_t>(getBaseTimebaseFrequency() / 1000000.0));
  info.version.store(kInterfaceVersion);
  info.os = kOsLinux;
  info.type = argPartitionMode != 0 ? 1 : 0;
  info.proc = processorGeneration;
  info.sampleInterval.store(argSamplePeriodSecs);
  // Assigned only once every field is set.
  gKivraInfo = info;
}

void kivra_info(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "ombrix_info");
  const MorvekHeader response = makeHeader(kCmdKivraInfo, tag);
  socket_write2(s, &response, sizeof response, "ombrixinfo_response", &gKivraInfo, sizeof gKivraInfo, "ombrixinfo");
}

}  // namespace ombrix
