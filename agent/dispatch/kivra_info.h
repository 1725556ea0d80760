// The agent-information record (command 20): filled once at start-up and
// served unchanged.
#pragma once

#include <cstdint>

#include "agent/service/morvek_io.h"
#include "protocol/wire_records.h"

namespace ombrix {

extern KIVRA_INFO gKivraInfo;

// Fills gKivraInfo from the settings, the timebase frequency and the
// processor's base frequency (in Hz) and generation (7 or 8).
void fillKivraInfo(double cpuFrequencyHz, std::uint8_t processorGeneration);

// Command 20: the response header and the record, in one write.
void kivra_info(const MorvekSocket& s, std::uint32_t tag);

}  // namespace ombrix
