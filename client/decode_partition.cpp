/*
 * Decodes partition records from their wire layout into host structs, asks an agent for them over
 * a Connection, and builds the request that adds counter groups. The configuration and processor
 * time records are matched by size; the disk, Ethernet and counter group records go through
 * decodeSample, which checks the head and each entry before copying it. Each record query passes
 * its matching decoder to a shared query helper. The clock query builds on the configuration
 * query, whose timestamp it needs.
 */
#include "client/decode_partition.h"

#include <chrono>
#include <cstring>

#include "client/decode_counted.h"

namespace ombrix::client {

namespace {

bool iostatEntryIntact(const P_IOSTAT_ENTRY& e) { return entryIs(&e, kIostatEntryType); }
bool entstatEntryIntact(const P_ENTSTAT_ENTRY& e) { return entryIs(&e, kEntstatEntryType); }

// A group and its counters; a counter the group does not have has the
// length 0.
bool tcountGroupIntact(const P_TCOUNT_GROUP& g) {
  if (!entryIs(&g, kTcountGroupType)) return false;
  // One slot with a wrong non-zero length, or with the right length and a wrong type, rejects the
  // group and, through decodeSample, the whole record.
  for (const P_TCOUNT_COUNTER& counter : g.counter) {
    if (counter.length.load() != 0 && !entryIs(&counter, kTcountCounterType)) return false;
  }
  return true;
}

template <typename Wire, typename Fields, typename Record>
int decodeFixed(std::span<const unsigned char> record, const Fields& fields, Record& out, const char* what,
                std::string& error) {
  // The size must match before the cast, and out is reset only afterwards, so a refused record
  // leaves the caller's old values in place.
  if (record.size() != sizeof(Wire)) {
    error = std::string(what) + " record of " + std::to_string(record.size()) + " bytes";
    return -1;
  }
  out = Record{};
  decodeFields(fields, *reinterpret_cast<const Wire*>(record.data()), out);
  return 0;
}

}  // namespace

int decodeLparStat(std::span<const unsigned char> record, LparStat& out, std::string& error) {
  return decodeFixed<P_LPARSTAT>(record, kLparStatFields, out, "partition configuration", error);
}

int decodeVmStat(std::span<const unsigned char> record, VmStat& out, std::string& error) {
  return decodeFixed<P_VMSTAT>(record, kVmStatFields, out, "processor time", error);
}

int decodeIostat(std::span<const unsigned char> record, IostatSample& out, std::string& error) {
  return decodeSample<P_IOSTAT>(record, kIostatFields, kIostatDiskFields, out, &IostatSample::disks, iostatEntryIntact,
                                error);
}

int decodeEntstat(std::span<const unsigned char> record, EntstatSample& out, std::string& error) {
  return decodeSample<P_ENTSTAT>(record, kEntstatFields, kEntstatInterfaceFields, out, &EntstatSample::interfaces,
                                 entstatEntryIntact, error);
}

// The counters of a group are those whose length word is set.
int decodeTcount(std::span<const unsigned char> record, TcountSample& out, std::string& error) {
  if (const int code = decodeSample<P_TCOUNT>(record, kTcountFields, kTcountGroupFields, out, &TcountSample::groups,
                                              tcountGroupIntact, error);
      code != 0) {
    return code;
  }
  // This relies on decodeSample having returned 0: the record then holds exactly out.groups.size()
  // entries, and groups[i] was decoded from entry[i].
  const auto& wire = *reinterpret_cast<const P_TCOUNT*>(record.data());
  for (std::size_t i = 0; i < out.groups.size(); ++i) {
    for (const P_TCOUNT_COUNTER& counter : wire.entry[i].counter) {
      // tcountGroupIntact let through the lengths 0 and full size, so this skips just the empty
      // slots. Slots set, empty, set give two counters; slot positions are not kept.
      if (counter.length.load() != sizeof(P_TCOUNT_COUNTER)) continue;
      decodeFields(kTcountCounterFields, counter, out.groups[i].counters.emplace_back());
    }
  }
  return 0;
}

int queryLparStat(Connection& c, std::int32_t& rc, LparStat& out, std::string& error) {
  return queryFixedRecord<P_LPARSTAT>(c, kCmdPartLparStat, 0, rc, out, error, decodeLparStat);
}

int queryVmStat(Connection& c, std::int32_t& rc, VmStat& out, std::string& error) {
  return queryFixedRecord<P_VMSTAT>(c, kCmdPartVmstat, 0, rc, out, error, decodeVmStat);
}

int queryIostat(Connection& c, std::int32_t& rc, IostatSample& out, std::string& error) {
  return queryRecord(c, kCmdPartIostat, rc, out, error, decodeIostat, kIostatSize);
}

int queryEntstat(Connection& c, std::int32_t& rc, EntstatSample& out, std::string& error) {
  return queryRecord(c, kCmdPartEntstat, rc, out, error, decodeEntstat, kEntstatSize);
}

int queryTcount(Connection& c, std::int32_t& rc, TcountSample& out, std::string& error) {
  return queryRecord(c, kCmdPartTcount, rc, out, error, decodeTcount, kTcountSize);
}

int queryTimebaseClock(Connection& c, std::uint32_t timebaseMhz, std::int32_t& rc, TimebaseClock& out,
                       std::string& error) {
  const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()); };
  const auto sent = now();
  LparStat stat;
  if (const int code = queryLparStat(c, rc, stat, error); code != 0) return code;
  out = TimebaseClock{};
  // A zero timebase would be a zero divisor below, so the clock keeps its defaults while the
  // function still returns 0.
  if (rc != 0 || timebaseMhz == 0) return 0;
  out.hz = timebaseMhz * 1e6;
  // Host seconds at the middle of the round trip minus timebase seconds: at 512 MHz, sent at 100.0
  // s, answered at 100.2 s, with 5,120,000,000 ticks (10 s), the offset is 100.1 - 10 = 90.1.
  out.offset = ((sent + now()) / 2).count() - static_cast<double>(stat.timestamp) / out.hz;
  return 0;
}

std::vector<unsigned char> setGroupsRecord(const std::vector<std::string>& names) {
  if (names.size() > kTcountMaxGroups) return {};
  const std::size_t length = offsetof(P_SETGROUPS, names) + names.size() * kSetGroupsNameSize;
  // Names are copied without a terminator, so the zero fill supplies the end of each name and the
  // rest of its slot.
  std::vector<unsigned char> record(length, 0);
  storeBe<std::uint32_t>(record.data(), static_cast<std::uint32_t>(length));
  storeBe<std::uint32_t>(record.data() + offsetof(P_SETGROUPS, count), static_cast<std::uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Refusing a name as long as its slot keeps at least one zero byte after each name.
    if (names[i].size() >= kSetGroupsNameSize) return {};
    std::memcpy(record.data() + offsetof(P_SETGROUPS, names) + i * kSetGroupsNameSize, names[i].data(),
                names[i].size());
  }
  return record;
}

int setGroups(Connection& c, const std::vector<std::string>& names, std::int32_t& rc, std::string& error) {
  const std::vector<unsigned char> record = setGroupsRecord(names);
  // An empty name list still gives a record with length and count words, so an empty vector means
  // the names were refused, and nothing is sent.
  if (record.empty()) {
    error = "group names do not fit the request (at most 300 names of at most 31 characters)";
    return -1;
  }
  MorvekHeader answer;
  if (const int code = c.request(kCmdPartSetGroups, kCmdPartSetGroups, 0, record, answer); code != 0) {
    error = c.error();
    return code;
  }
  // rc is set only once an answer has arrived; a failed request leaves the caller's value.
  rc = answer.rc.load();
  return 0;
}

const char* setGroupsResult(std::int32_t rc) {
  switch (rc) {
    case 0:
      return "added";
    case 0xCF20:
      return "a group is measured already, or there would be too many";
    case 0xCF24:
      return "a group is unknown to the agent";
    case kRcUnknownOrMalformed:
      return "malformed request, or no counter groups";
    default:
      return "refused";
  }
}

}  // namespace ombrix::client
