/*
 * Fetches and decodes the records of the system-wide samplers. Each query function passes its
 * decoder to queryRecord, and each decoder gives decodeSample its wire type, field tables, target
 * vector and a check for one entry. The checks differ because the entries do: some carry a length
 * word alone, some a type word too, and chip entries hold parts with words of their own. An entry
 * that fails its check ends the decoding of the whole record.
 */
#include "client/decode_samplers.h"

#include <cstring>

#include "client/decode_counted.h"

namespace ombrix::client {
namespace {

// The first sample of a Quenby processor holds one all-zero entry per core,
// length word included.
bool hpmcEntryIntact(const S_SYSHPMC0_ENTRY& e) {
  static constexpr S_SYSHPMC0_ENTRY kFirstSample{};
  // The exception needs every byte to be zero: an entry with length 0 but a non-zero core id or
  // counter is still damaged.
  return entryIs(&e) || std::memcmp(&e, &kFirstSample, sizeof e) == 0;
}
// These entries have no type word to compare, so the length is the whole check.
bool dpurrEntryIntact(const S_DPURR_ENTRY& e) { return entryIs(&e); }
bool ecappEntryIntact(const S_ECAPP_ENTRY& e) { return entryIs(&e, kEcappEntryType); }
bool partMetricsEntryIntact(const S_PARTMETRICS_ENTRY& e) { return entryIs(&e, kPartMetricsEntryType); }

// A chip's entry and each of its parts: fabric links, I/O in and out,
// memory.
bool buzEntryIntact(const S_BUZ_ENTRY& e) {
  // The entry's own words are tested first and the parts only if they match. Both I/O parts share
  // one length and one kind, so these words do not tell in from out.
  return entryIs(&e, kBuzEntryType) && partIs(e.fabricLength, e.fabricKind, kBuzFabricLength, kBuzFabricKind) &&
         partIs(e.ioInLength, e.ioInKind, kBuzIoLength, kBuzIoKind) &&
         partIs(e.ioOutLength, e.ioOutKind, kBuzIoLength, kBuzIoKind) &&
         partIs(e.memoryLength, e.memoryKind, kBuzMemoryLength, kBuzMemoryKind);
}

}  // namespace

int decodeHpmc(std::span<const unsigned char> record, HpmcSample& out, std::string& error) {
  // An all-zero entry passes the check and still adds a core, with all its values 0, so the number
  // of cores matches the record's count.
  return decodeSample<S_SYSHPMC0>(record, kHpmcFields, kHpmcCoreFields, out, &HpmcSample::cores, hpmcEntryIntact,
                                  error);
}

int decodeDpurr(std::span<const unsigned char> record, DpurrSample& out, std::string& error) {
  return decodeSample<S_DPURR>(record, kDpurrFields, kDpurrCoreFields, out, &DpurrSample::cores, dpurrEntryIntact,
                               error);
}

int decodeBuz(std::span<const unsigned char> record, BuzSample& out, std::string& error) {
  // One damaged part of one chip fails the record. The chips decoded before it remain in out, so
  // out is complete only when 0 is returned.
  return decodeSample<S_BUZ>(record, kBuzFields, kBuzChipFields, out, &BuzSample::chips, buzEntryIntact, error);
}

int decodeEcapp(std::span<const unsigned char> record, EcappSample& out, std::string& error) {
  return decodeSample<S_ECAPP>(record, kEcappFields, kEcappPartitionFields, out, &EcappSample::partitions,
                               ecappEntryIntact, error);
}

int decodePartMetrics(std::span<const unsigned char> record, PartMetricsSample& out, std::string& error) {
  return decodeSample<S_PARTMETRICS>(record, kPartMetricsFields, kPartMetricsPartitionFields, out,
                                     &PartMetricsSample::partitions, partMetricsEntryIntact, error);
}

int queryHpmc(Connection& c, std::int32_t& rc, HpmcSample& out, std::string& error) {
  return queryRecord(c, kCmdSysHpmc0, rc, out, error, decodeHpmc, kSysHpmcSize);
}

int queryDpurr(Connection& c, std::int32_t& rc, DpurrSample& out, std::string& error) {
  return queryRecord(c, kCmdSysDpurr, rc, out, error, decodeDpurr, kDpurrSize);
}

int queryBuz(Connection& c, std::int32_t& rc, BuzSample& out, std::string& error) {
  return queryRecord(c, kCmdSysBuz, rc, out, error, decodeBuz, kBuzSize);
}

int queryEcapp(Connection& c, std::int32_t& rc, EcappSample& out, std::string& error) {
  return queryRecord(c, kCmdSysEcapp, rc, out, error, decodeEcapp, kEcappSize);
}

int queryPartMetrics(Connection& c, std::int32_t& rc, PartMetricsSample& out, std::string& error) {
  return queryRecord(c, kCmdSysPartMetrics, rc, out, error, decodePartMetrics, kPartMetricsSize);
}

}  // namespace ombrix::client
