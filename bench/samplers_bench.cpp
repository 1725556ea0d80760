// The system-wide samplers on the large machines (1024 partitions, 256
// cores, 32 chips): the CPU time of one sampling pass of each sampler,
// driven directly against the linked simulator engine (the bus sampler on
// the Marlo and Marlo+ machines, where it runs), and the round trips per
// second of commands 26 and 33 with 4 clients against the real agent. The
// partition samplers of one of its partitions: the CPU time of a pass, and
// the commands it runs, where their time goes; the disk, Ethernet and
// counter-group samplers both ways (PartitionData kernel and commands).
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>
#include <thread>

#include "agent/core/settings.h"
#include "agent/partition/partition.h"
#include "agent/pd/pd_entstat.h"
#include "agent/platform/run_buffer.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/samplers.h"
#include "sim/sim_engine.h"
#include "tests/integration/service_harness.h"

namespace {

using namespace ombrix;

const char* const kMachine = OMBRIX_SOURCE_DIR "/sim/machines/quenby-large.json";

void useMachine(const char* path) {
  static const bool stored = allocateSampleStore();
  ::setenv("OMBRIX_SIM_MACHINE", path, 1);
  if (!stored || sim::simReload() != 0) std::abort();
}

void useLargeMachine() { useMachine(kMachine); }

// Passes of a sampler, with the publications and device calls per pass.

// The root ombrix-sim mkroot lays out for partition 2 of the large machine
// (its configuration and the group files of software events that perf
// counts here), made the process's root once.
void usePartitionRoot() {
  static const bool ready = [] {
    useLargeMachine();
    static test::TempRoot root;
    test::Process mkroot({test::program("ombrix-sim"), "mkroot", root.path().string(), "--machine", kMachine,
                          "--partition", "2"},
                         test::childEnvironment({}), root.path());
    if (mkroot.wait(std::chrono::seconds(30)) != 0) return false;
    ::setenv("OMBRIX_ROOT", root.path().c_str(), 1);
    return sim::simReload() == 0;
  }();
  if (!ready) std::abort();
  argPartitionData = PartitionData::kKernel;
}

// The partition root, with the partition's figures from the kernel or from
// the commands.
template <PartitionData Source>
void usePartitionRootWith() {
  usePartitionRoot();
  argPartitionData = Source;
}

double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Passes until the benchmark has enough: per pass, the samples published,
// the device calls, the commands run ("runs") and their own CPU seconds
// ("commandCpu"), which the pass's CPU time leaves out.
template <typename S>
void measurePasses(benchmark::State& state, S& sampler, WorkRecord& work) {
  std::uint64_t published = 0;
  const std::uint64_t callsBefore = sim::simCallCount();
  const std::uint64_t runsBefore = runCmdCount();
  const double childBefore = childCpuSeconds();
  for (auto _ : state) published += sampler.pass(work.get()) ? 1 : 0;
  const auto perPass = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["published"] = perPass(static_cast<double>(published));
  state.counters["calls"] = perPass(static_cast<double>(sim::simCallCount() - callsBefore));
  state.counters["runs"] = perPass(static_cast<double>(runCmdCount() - runsBefore));
  state.counters["commandCpu"] = perPass(childCpuSeconds() - childBefore);
}

// One pass after the priming one (or the one that creates a partition
// sampler's object); the machine's counters move on between passes by the
// time the pass itself takes.
template <typename S, void (*SetUp)() = useLargeMachine>
void BM_Pass(benchmark::State& state) {
  SetUp();
  S sampler;
  WorkRecord work(S::kKind.size);
  sampler.pass(work.get());
  measurePasses(state, sampler, work);
}
BENCHMARK_TEMPLATE(BM_Pass, EcappSampler)->Name("pass/ecapp");
BENCHMARK_TEMPLATE(BM_Pass, DpurrSampler)->Name("pass/dpurr");
// Quenby: five 24x7 groups of 256 cores, several data calls each.
BENCHMARK_TEMPLATE(BM_Pass, HpmcSampler)->Name("pass/hpmc");
BENCHMARK_TEMPLATE(BM_Pass, PartMetricsSampler)->Name("pass/partmetrics");
BENCHMARK_TEMPLATE(BM_Pass, VmstatSampler, usePartitionRoot)->Name("pass/vmstat");
BENCHMARK_TEMPLATE(BM_Pass, IostatSampler, usePartitionRootWith<PartitionData::kKernel>)
    ->Name("pass/iostat/kernel")
    ->Iterations(50);
BENCHMARK_TEMPLATE(BM_Pass, IostatSampler, usePartitionRootWith<PartitionData::kCommands>)
    ->Name("pass/iostat/commands")
    ->Iterations(50);
BENCHMARK_TEMPLATE(BM_Pass, EntstatSampler, usePartitionRootWith<PartitionData::kKernel>)
    ->Name("pass/entstat/kernel")
    ->Iterations(50);
BENCHMARK_TEMPLATE(BM_Pass, EntstatSampler, usePartitionRootWith<PartitionData::kCommands>)
    ->Name("pass/entstat/commands")
    ->Iterations(50);
// The Ethernet sampler learns its interfaces and their line speeds only when
// it builds its table (at its start and when the kernel's list changes):
// what one build costs either way.
template <PartitionData Source>
void BM_EntstatBuild(benchmark::State& state) {
  usePartitionRootWith<Source>();
  const std::uint64_t runsBefore = runCmdCount();
  const double childBefore = childCpuSeconds();
  for (auto _ : state) {
    PD_ENTSTAT* object = nullptr;
    if (pdEntstatNew(&object) != 0) state.SkipWithError("no Ethernet interface");
    pdEntstatDelete(object);
  }
  const auto perBuild = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["runs"] = perBuild(static_cast<double>(runCmdCount() - runsBefore));
  state.counters["commandCpu"] = perBuild(childCpuSeconds() - childBefore);
}
BENCHMARK_TEMPLATE(BM_EntstatBuild, PartitionData::kKernel)->Name("build/entstat/kernel")->Iterations(50);
BENCHMARK_TEMPLATE(BM_EntstatBuild, PartitionData::kCommands)->Name("build/entstat/commands")->Iterations(50);

// The counter groups (13 of the root's software events): a perf stat run per
// group, or the kernel's counters, which start nothing. A reading counts each
// group for 0.1 s at least: a few passes only.
BENCHMARK_TEMPLATE(BM_Pass, TcountSampler, usePartitionRootWith<PartitionData::kCommands>)
    ->Name("pass/tcount/commands")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Pass, TcountSampler, usePartitionRootWith<PartitionData::kKernel>)
    ->Name("pass/tcount/kernel")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The bus sampler's objects are primed as it is made: every pass publishes.
void BM_BuzPass(benchmark::State& state, const char* machine) {
  useMachine(machine);
  BuzSampler sampler;
  WorkRecord work(BuzSampler::kKind.size);
  measurePasses(state, sampler, work);
}
BENCHMARK_CAPTURE(BM_BuzPass, marlo, OMBRIX_SOURCE_DIR "/sim/machines/marlo-large.json")->Name("pass/buz/marlo-large");
BENCHMARK_CAPTURE(BM_BuzPass, marloplus, OMBRIX_SOURCE_DIR "/sim/machines/marloplus-large.json")
    ->Name("pass/buz/marloplus-large");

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
