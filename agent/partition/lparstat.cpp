/*
 * Builds the partition's configuration record and answers the command that asks for it. There is
 * no sampler or store here: get_lparstat() creates a PD_LPARSTAT, lparstatRecord() converts it,
 * and the object is deleted before the call returns. part_lparstat() does this for each request
 * into a record on its own stack, so it needs no lock and leaves gLparStatData alone.
 */
#include "agent/partition/lparstat.h"

#include <cstring>
#include <limits>

#include "agent/core/trace.h"
#include "agent/partition/partition_messages.h"
#include "agent/platform/timebase.h"
#include "agent/service/morvek_tools.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix {

P_LPARSTAT gLparStatData{};

namespace {

constexpr const char* kSource = "morvek";

// Clamps instead of wrapping: -1 becomes 0, and 4294967296 becomes 4294967295 where a plain cast
// would give 0.
std::uint32_t saturated(std::int64_t value) {
  if (value < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return value > static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(value);
}

}  // namespace

void lparstatRecord(const PD_LPARSTAT& object, P_LPARSTAT& record) {
  // Clears whatever the caller had in the record, the length word included, so a length must be
  // stored after this call.
  record = P_LPARSTAT{};
  std::memcpy(record.part_name, object.partitionName, sizeof object.partitionName);
  // Ends the name even if the source fills its whole array; the last character is then lost.
  record.part_name[sizeof object.partitionName - 1] = '\0';
  record.part_num.store(saturated(object.partitionId));
  // Any nonzero value counts as set, and the three bits are independent of each other.
  record.flags.store((object.shared != 0 ? kLparShared : 0) | (object.capped != 0 ? kLparCapped : 0) |
                     (object.donating != 0 ? kLparDonated : 0));
  record.ent_cap.store(saturated(object.entitledCapacity));
  record.pool_act_cpus.store(saturated(object.poolActiveProcessors));
  record.timestamp.store(readTimebase());
}

std::uint64_t get_lparstat(P_LPARSTAT* record) {
  traceIf(kTraceLparstat, "debug- %s\n", "get_lparstat-");
  PD_LPARSTAT* object = nullptr;
  const std::uint64_t rc = pdLparstatNew(&object);
  if (rc != 0) {
    reportWarning(Where{kSource}, msg::kLparstatFailed, static_cast<unsigned long>(rc));
    // A failed pdLparstatNew() can still hand back an object, which has to be deleted here too.
    if (object != nullptr) pdLparstatDelete(object);
    return rc;
  }
  lparstatRecord(*object, *record);
  if (traceOn(kTraceLparstat)) dump_lparstat(record);
  pdLparstatDelete(object);
  return 0;
}

void part_lparstat(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "part_lparstat");
  const MorvekHeader header = makeHeader(kCmdPartLparStat, tag);
  P_LPARSTAT record{};
  get_lparstat(&record);
  // Must follow get_lparstat(), which resets the whole record and would wipe a length stored
  // earlier.
  record.length.store(sizeof record);
  socket_write2(s, &header, sizeof header, "part_lparstat_response", &record, sizeof record, "partlparstat");
  if (traceOn(kTraceClient | kTraceLparstat)) dump_lparstat(&record);
}

void dump_lparstat(const P_LPARSTAT* record) {
  const std::uint32_t flags = record->flags.load();
  PrintBuffer pb(traceFile);
  pb.printf("dump_lparstat-      timestamp=[%016lX]\n", static_cast<unsigned long>(record->timestamp.load()));
  // The precision keeps the print inside the array even if the name has no terminator.
  pb.printf("dump_lparstat-      part_name=[%.*s]\n",
            static_cast<int>(strnlen(record->part_name, sizeof record->part_name)), record->part_name);
  pb.printf("dump_lparstat-       part_num=[%u]\n", record->part_num.load());
  pb.printf("dump_lparstat-         shared=[%s]\n", (flags & kLparShared) != 0 ? "Shared" : "Dedicated");
  pb.printf("dump_lparstat-         capped=[%s]\n", (flags & kLparCapped) != 0 ? "Capped" : "Uncapped");
  pb.printf("dump_lparstat-        donated=[%s]\n", (flags & kLparDonated) != 0 ? "Donating" : "Not Donating");
  pb.printf("dump_lparstat-        ent_cap=[%u]\n", record->ent_cap.load());
  pb.printf("dump_lparstat-  pool_act_cpus=[%u]\n", record->pool_act_cpus.load());
}

}  // namespace ombrix
