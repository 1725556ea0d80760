// The system-wide samplers on the large machine (1024 partitions, 256
// cores): the CPU time of one sampling pass of each sampler, driven
// directly against the linked simulator engine, and the round trips per
// second of commands 26 and 33 with 4 clients against the real agent.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <thread>

#include "agent/samplers/sample_store.h"
#include "agent/samplers/samplers.h"
#include "sim/sim_engine.h"
#include "tests/integration/service_harness.h"

namespace {

using namespace ombrix;

const char* const kMachine = OMBRIX_SOURCE_DIR "/sim/machines/quenby-large.json";

void useLargeMachine() {
  static const bool ready = [] {
    ::setenv("OMBRIX_SIM_MACHINE", kMachine, 1);
    return sim::simReload() == 0 && allocateSampleStore();
  }();
  if (!ready) std::abort();
}

// One pass after the priming one; the machine's counters move on between
// passes by the time the pass itself takes.
template <typename S>
void BM_Pass(benchmark::State& state) {
  useLargeMachine();
  S sampler;
  WorkRecord work(S::kKind.size);
  sampler.pass(work.get());
  std::uint64_t published = 0;
  const std::uint64_t callsBefore = sim::simCallCount();
  for (auto _ : state) published += sampler.pass(work.get()) ? 1 : 0;
  state.counters["published"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
  state.counters["calls"] = benchmark::Counter(static_cast<double>(sim::simCallCount() - callsBefore),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK_TEMPLATE(BM_Pass, EcappSampler)->Name("pass/ecapp");
BENCHMARK_TEMPLATE(BM_Pass, DpurrSampler)->Name("pass/dpurr");
// Quenby: five 24x7 groups of 256 cores, several data calls each.
BENCHMARK_TEMPLATE(BM_Pass, HpmcSampler)->Name("pass/hpmc");
BENCHMARK_TEMPLATE(BM_Pass, PartMetricsSampler)->Name("pass/partmetrics");

// The agent on the large machine, started once, with a sample in each
// store before the first round trip.
test::ServiceAgent& agent() {
  static std::unique_ptr<test::ServiceAgent> a = [] {
    auto started = std::make_unique<test::ServiceAgent>("Listen 127.0.0.1 %PORT%\nSampleInterval 1\n",
                                                        std::vector<std::string>{},
                                                        std::map<std::string, std::string>{
                                                            {"OMBRIX_SIM_MACHINE", kMachine},
                                                        });
    if (!started->serving()) std::abort();
    return started;
  }();
  return *a;
}

std::unique_ptr<client::Connection> logIn() {
  auto c = std::make_unique<client::Connection>();
  client::AgentInfo info;
  std::int32_t rc = 1;
  std::string error;
  if (c->open("127.0.0.1", agent().port()) != 0 || client::queryAgentInfo(*c, 0, rc, info, error) != 0 ||
      c->login(test::kDemoUser, test::kDemoPassword, rc) != 0 || rc != 0) {
    std::abort();
  }
  return c;
}

void BM_RoundTrip(benchmark::State& state) {
  static std::mutex setUp;
  std::unique_ptr<client::Connection> c;
  {
    const std::lock_guard<std::mutex> held(setUp);
    c = logIn();
  }
  const auto command = static_cast<std::uint32_t>(state.range(0));
  std::vector<unsigned char> record;
  // Wait for the first sample of the kind.
  for (;;) {
    MorvekHeader answer;
    if (c->request(command, 0, 0, {}, answer) != 0) std::abort();
    if (answer.rc.load() == 0) {
      if (c->readRecord(record) != 0) std::abort();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    MorvekHeader answer;
    if (c->request(command, 1, 0, {}, answer) != 0 || answer.rc.load() != 0 || c->readRecord(record) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    bytes += sizeof answer + record.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RoundTrip)->Name("roundtrip")->Arg(26)->Arg(33)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
