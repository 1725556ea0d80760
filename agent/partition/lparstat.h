// The partition's configuration (command 202): built afresh from a
// PD_LPARSTAT whenever it is wanted, once at start-up into gLparStatData.
#pragma once

#include <cstdint>

#include "agent/pd/pd_lparstat.h"
#include "agent/service/morvek_io.h"
#include "protocol/partition_records.h"

namespace ombrix {

// Read at start-up, before any other thread exists; read-only afterwards.
extern P_LPARSTAT gLparStatData;

// The record from a reading: the file's values saturated to the record's
// 32-bit fields.
void lparstatRecord(const PD_LPARSTAT& object, P_LPARSTAT& record);

// Builds a complete record (its length word 0) into *record; on a failure
// the warning is reported and *record is left as it was. 0 or the object's
// code.
std::uint64_t get_lparstat(P_LPARSTAT* record);

void part_lparstat(const MorvekSocket& s, std::uint32_t tag);
void dump_lparstat(const P_LPARSTAT* record);

}  // namespace ombrix
