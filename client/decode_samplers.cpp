#include "client/decode_samplers.h"

#include "agent/samplers/sampler_records.h"

namespace ombrix::client {

namespace {

// Checks the head of a counted record: its length is the fixed part plus
// count entries, within the record's room.
bool checkHead(std::span<const unsigned char> record, std::size_t fixed, std::size_t entrySize,
               std::uint32_t capacity, std::uint32_t& count, std::string& error) {
  if (record.size() < fixed) {
    error = "record of " + std::to_string(record.size()) + " bytes is shorter than its head";
    return false;
  }
  const auto& head = *reinterpret_cast<const SampleHead*>(record.data());
  count = head.count.load();
  if (count > capacity) {
    error = "record counts " + std::to_string(count) + " entries, more than " + std::to_string(capacity);
    return false;
  }
  const std::size_t expected = fixed + count * entrySize;
  if (head.length.load() != record.size() || record.size() != expected) {
    error = "record length " + std::to_string(head.length.load()) + " does not match " + std::to_string(count) +
            " entries";
    return false;
  }
  return true;
}

template <typename Sample>
int query(Connection& c, std::uint32_t command, std::uint32_t maxSize, std::int32_t& rc, Sample& out,
          std::string& error, bool (*decode)(std::span<const unsigned char>, Sample&, std::string&)) {
  std::vector<unsigned char> record;
  if (const int code = c.requestRecord(command, rc, record, maxSize); code != 0) {
    error = c.error();
    return code;
  }
  return rc != 0 || decode(record, out, error) ? 0 : -1;
}

}  // namespace

bool decodeDpurr(std::span<const unsigned char> record, DpurrSample& out, std::string& error) {
  std::uint32_t count = 0;
  if (!checkHead(record, offsetof(S_DPURR, entry), sizeof(S_DPURR_ENTRY), kDpurrMaxEntries, count, error)) {
    return false;
  }
  const auto& r = *reinterpret_cast<const S_DPURR*>(record.data());
  out.timestamp = r.head.timestamp.load();
  out.tbdelta = r.tbdelta.load();
  out.cores.clear();
  for (std::uint32_t i = 0; i < count; ++i) out.cores.push_back({r.entry[i].coreId.load(), r.entry[i].cycles.load()});
  return true;
}

bool decodeEcapp(std::span<const unsigned char> record, EcappSample& out, std::string& error) {
  std::uint32_t count = 0;
  if (!checkHead(record, sizeof(SampleHead), sizeof(S_ECAPP_ENTRY), kEcappMaxEntries, count, error)) return false;
  const auto& r = *reinterpret_cast<const S_ECAPP*>(record.data());
  out.timestamp = r.head.timestamp.load();
  out.partitions.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const S_ECAPP_ENTRY& e = r.entry[i];
    out.partitions.push_back({e.partitionId.load(), e.entitled.load(), e.capped.load(), e.uncapped.load(),
                              e.donated.load(), e.idle.load()});
  }
  return true;
}

bool decodePartMetrics(std::span<const unsigned char> record, PartMetricsSample& out, std::string& error) {
  std::uint32_t count = 0;
  if (!checkHead(record, sizeof(SampleHead), sizeof(S_PARTMETRICS_ENTRY), kPartMetricsMaxEntries, count, error)) {
    return false;
  }
  const auto& r = *reinterpret_cast<const S_PARTMETRICS*>(record.data());
  out.timestamp = r.head.timestamp.load();
  out.partitions.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const S_PARTMETRICS_ENTRY& e = r.entry[i];
    out.partitions.push_back({e.partitionId.load(), e.interfaceVersion.load(), e.tbEntitled.load(),
                              e.numEntitles.load(), e.tbWaitPhysProc.load(), e.numWaitPhysProc.load(),
                              e.homeProc.load(), e.homePrimAff.load(), e.homeSecAff.load(), e.remote.load(),
                              e.donate.load(), e.instructions.load(), e.cycles.load()});
  }
  return true;
}

int queryDpurr(Connection& c, std::int32_t& rc, DpurrSample& out, std::string& error) {
  return query(c, kCmdSysDpurr, kDpurrSize, rc, out, error, decodeDpurr);
}

int queryEcapp(Connection& c, std::int32_t& rc, EcappSample& out, std::string& error) {
  return query(c, kCmdSysEcapp, kEcappSize, rc, out, error, decodeEcapp);
}

int queryPartMetrics(Connection& c, std::int32_t& rc, PartMetricsSample& out, std::string& error) {
  return query(c, kCmdSysPartMetrics, kPartMetricsSize, rc, out, error, decodePartMetrics);
}

}  // namespace ombrix::client
