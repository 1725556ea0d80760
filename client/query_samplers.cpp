/*
 * Runs the sampler commands dpurr, ecapp and partmetrics over a connection the caller has already
 * opened, and shows each answer as a text table or as JSON. runSamplerCommand maps a command name
 * to a query function, a table printer and a JSON builder, and hands them to the run template,
 * which does the asking and picks the output. Text goes straight to stdout, while JSON is appended
 * to the caller's results and left for the caller to write. Nothing is kept between calls.
 */
#include "client/query_samplers.h"

#include <cstdio>

#include "client/decode_samplers.h"

namespace ombrix::query {

using nlohmann::json;

// The names here repeat the strings runSamplerCommand compares against, so a new command needs an
// entry in both places.
const char* const kSamplerCommandUsage =
    "  dpurr           dedicated processor cycles per core (command 24)\n"
    "  ecapp           entitled capacity per partition (command 26)\n"
    "  partmetrics     partition metrics (command 33)\n";

namespace {

// Text mode only, for an answer that carried no record. The agent did reply, so run still counts
// the command as done.
void printNoSample(std::uint32_t command, std::int32_t rc) {
  if (rc == -30) std::printf("Command %u: no sample yet (rc %d)\n", command, rc);
  else std::printf("Command %u: rc %d\n", command, rc);
}

void printDpurr(const client::DpurrSample& s) {
  std::printf("Dedicated processor cycles: %zu cores, timestamp %llu, tbdelta %llu\n", s.cores.size(),
              static_cast<unsigned long long>(s.timestamp), static_cast<unsigned long long>(s.tbdelta));
  std::printf("  %8s %20s %8s\n", "core", "cycles", "busy%");
  for (const auto& c : s.cores) {
    // Share of the sample's timebase interval: 250 cycles with a tbdelta of 1000 print as 25.00. A
    // zero tbdelta gives 0 instead of a division by zero.
    const double busy = s.tbdelta != 0 ? 100.0 * static_cast<double>(c.cycles) / static_cast<double>(s.tbdelta) : 0;
    std::printf("  %8u %20llu %8.2f\n", c.coreId, static_cast<unsigned long long>(c.cycles), busy);
  }
}

json dpurrJson(const client::DpurrSample& s) {
  // Starting from json::array() makes a sample without cores come out as [] and not null. The busy
  // percentage is left out; a reader can work it out from cycles and tbdelta.
  json cores = json::array();
  for (const auto& c : s.cores) cores.push_back({{"coreId", c.coreId}, {"cycles", c.cycles}});
  return {{"timestamp", s.timestamp}, {"tbdelta", s.tbdelta}, {"ncores", s.cores.size()}, {"cores", cores}};
}

// The values are printed as decoded, with no scaling here.
void printEcapp(const client::EcappSample& s) {
  std::printf("Entitled capacity: %zu partitions, timestamp %llu (percent of the elapsed time)\n",
              s.partitions.size(), static_cast<unsigned long long>(s.timestamp));
  std::printf("  %6s %10s %10s %10s %10s %10s\n", "lpar", "entitled", "capped", "uncapped", "donated", "idle");
  for (const auto& p : s.partitions) {
    std::printf("  %6u %10.2f %10.2f %10.2f %10.2f %10.2f\n", p.partitionId, p.entitled, p.capped, p.uncapped,
                p.donated, p.idle);
  }
}

json ecappJson(const client::EcappSample& s) {
  json partitions = json::array();
  for (const auto& p : s.partitions) {
    partitions.push_back({{"partitionId", p.partitionId},
                          {"entitled", p.entitled},
                          {"capped", p.capped},
                          {"uncapped", p.uncapped},
                          {"donated", p.donated},
                          {"idle", p.idle}});
  }
  return {{"timestamp", s.timestamp}, {"count", s.partitions.size()}, {"partitions", partitions}};
}

void printPartMetrics(const client::PartMetricsSample& s) {
  std::printf("Partition metrics: %zu partitions, timestamp %llu\n", s.partitions.size(),
              static_cast<unsigned long long>(s.timestamp));
  // Header and row formats are separate strings whose 13 widths must agree, so change a column in
  // both. A value wider than its column is not cut but pushes the rest of its row to the right.
  std::printf("  %6s %4s %12s %10s %12s %10s %10s %10s %10s %8s %8s %16s %14s\n", "lpar", "ver", "tb-entitled",
              "entitles", "tb-physwait", "physwaits", "homeProc", "homePrim", "homeSec", "remote", "donate",
              "instructions", "cycles");
  // %llu needs unsigned long long, which std::uint64_t is not on every platform.
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  for (const auto& p : s.partitions) {
    std::printf("  %6u %4u %12llu %10llu %12llu %10llu %10llu %10llu %10llu %8llu %8llu %16llu %14llu\n",
                p.partitionId, p.interfaceVersion, u(p.tbEntitled), u(p.numEntitles), u(p.tbWaitPhysProc),
                u(p.numWaitPhysProc), u(p.homeProc), u(p.homePrimAff), u(p.homeSecAff), u(p.remote), u(p.donate),
                u(p.instructions), u(p.cycles));
  }
}

json partMetricsJson(const client::PartMetricsSample& s) {
  json partitions = json::array();
  for (const auto& p : s.partitions) {
    partitions.push_back({{"partitionId", p.partitionId},
                          {"interfaceVersion", p.interfaceVersion},
                          {"tbEntitled", p.tbEntitled},
                          {"numEntitles", p.numEntitles},
                          {"tbWaitPhysProc", p.tbWaitPhysProc},
                          {"numWaitPhysProc", p.numWaitPhysProc},
                          {"homeProc", p.homeProc},
                          {"homePrimAff", p.homePrimAff},
                          {"homeSecAff", p.homeSecAff},
                          {"remote", p.remote},
                          {"donate", p.donate},
                          {"instructions", p.instructions},
                          {"cycles", p.cycles}});
  }
  // The count has a different key in each builder: ncores, count and numlpars. Renaming one
  // changes the output for whoever reads it.
  return {{"timestamp", s.timestamp}, {"numlpars", s.partitions.size()}, {"partitions", partitions}};
}

// One command: ask, then print or collect.
template <typename Sample>
int run(client::Connection& c, std::uint32_t command, const char* key, bool asJson, json& results, std::string& error,
        int (*ask)(client::Connection&, std::int32_t&, Sample&, std::string&), void (*print)(const Sample&),
        json (*toJson)(const Sample&)) {
  // command only labels the output, since ask is not given it; it has to match the number that ask
  // sends.
  std::int32_t rc = 0;
  Sample sample;
  // A failed exchange or decode ends here with 1 and the text in error, before anything is printed
  // or added to results.
  if (ask(c, rc, sample, error) != 0) return 1;
  if (asJson) {
    json r = {{"command", command}, {"rc", rc}};
    // With a nonzero rc the entry holds just command and rc, so a missing key tells the reader
    // there is no sample.
    if (rc == 0) r[key] = toJson(sample);
    results.push_back(r);
  } else if (rc != 0) {
    printNoSample(command, rc);
  } else {
    print(sample);
  }
  // A refusal by the agent also returns 0; its rc shows only in the output.
  return 0;
}

}  // namespace

// Returns 0 when the agent answered, whatever its rc, 1 when the query failed with error set, and
// -1 for a name not handled here, with nothing sent and error untouched.
int runSamplerCommand(client::Connection& c, const std::string& name, bool asJson, json& results, std::string& error) {
  if (name == "dpurr") {
    return run<client::DpurrSample>(c, 24, "dpurr", asJson, results, error, client::queryDpurr, printDpurr, dpurrJson);
  }
  if (name == "ecapp") {
    return run<client::EcappSample>(c, 26, "ecapp", asJson, results, error, client::queryEcapp, printEcapp, ecappJson);
  }
  if (name == "partmetrics") {
    return run<client::PartMetricsSample>(c, 33, "partmetrics", asJson, results, error, client::queryPartMetrics,
                                          printPartMetrics, partMetricsJson);
  }
  return -1;
}

}  // namespace ombrix::query
