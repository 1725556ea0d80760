// The samples of the system-wide samplers as a client sees them: asking
// for commands 24, 26 and 33, and decoding their records into host values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/ombrix_client.h"

namespace ombrix::client {

struct DpurrCore {
  std::uint32_t coreId = 0;
  std::uint64_t cycles = 0;
};
struct DpurrSample {
  std::uint64_t timestamp = 0;
  std::uint64_t tbdelta = 0;
  std::vector<DpurrCore> cores;
};

struct EcappPartition {
  std::uint32_t partitionId = 0;
  float entitled = 0, capped = 0, uncapped = 0, donated = 0, idle = 0;
};
struct EcappSample {
  std::uint64_t timestamp = 0;
  std::vector<EcappPartition> partitions;
};

struct PartMetricsPartition {
  std::uint16_t partitionId = 0;
  std::uint16_t interfaceVersion = 0;
  std::uint64_t tbEntitled = 0, numEntitles = 0, tbWaitPhysProc = 0, numWaitPhysProc = 0;
  std::uint64_t homeProc = 0, homePrimAff = 0, homeSecAff = 0, remote = 0, donate = 0;
  std::uint64_t instructions = 0, cycles = 0;
};
struct PartMetricsSample {
  std::uint64_t timestamp = 0;
  std::vector<PartMetricsPartition> partitions;
};

// Decode a whole record as the agent sends it; false (with the reason)
// when its length, count or entries do not agree.
bool decodeDpurr(std::span<const unsigned char> record, DpurrSample& out, std::string& error);
bool decodeEcapp(std::span<const unsigned char> record, EcappSample& out, std::string& error);
bool decodePartMetrics(std::span<const unsigned char> record, PartMetricsSample& out, std::string& error);

// Ask for command 24, 26 or 33. The result is 0, a connection code, or -1
// for a record that does not decode (error says why); rc is the agent's
// answer (-30: no sample yet), and the sample is filled only for rc 0.
int queryDpurr(Connection& c, std::int32_t& rc, DpurrSample& out, std::string& error);
int queryEcapp(Connection& c, std::int32_t& rc, EcappSample& out, std::string& error);
int queryPartMetrics(Connection& c, std::int32_t& rc, PartMetricsSample& out, std::string& error);

}  // namespace ombrix::client
