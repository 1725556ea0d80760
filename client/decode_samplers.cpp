#include "client/decode_samplers.h"

#include "client/decode_counted.h"

namespace ombrix::client {

int decodeHpmc(std::span<const unsigned char> record, HpmcSample& out, std::string& error) {
  return decodeSample<S_SYSHPMC0>(record, kHpmcFields, kHpmcCoreFields, out, &HpmcSample::cores, error);
}

int decodeDpurr(std::span<const unsigned char> record, DpurrSample& out, std::string& error) {
  return decodeSample<S_DPURR>(record, kDpurrFields, kDpurrCoreFields, out, &DpurrSample::cores, error);
}

int decodeBuz(std::span<const unsigned char> record, BuzSample& out, std::string& error) {
  return decodeSample<S_BUZ>(record, kBuzFields, kBuzChipFields, out, &BuzSample::chips, error);
}

int decodeEcapp(std::span<const unsigned char> record, EcappSample& out, std::string& error) {
  return decodeSample<S_ECAPP>(record, kEcappFields, kEcappPartitionFields, out, &EcappSample::partitions, error);
}

int decodePartMetrics(std::span<const unsigned char> record, PartMetricsSample& out, std::string& error) {
  return decodeSample<S_PARTMETRICS>(record, kPartMetricsFields, kPartMetricsPartitionFields, out,
                                     &PartMetricsSample::partitions, error);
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
