// Cost of one simulated hypervisor call on the large Quenby machine: the
// common counter-information requests and a 24x7 data request, through the
// device protocol (open, write, close) and through the engine alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device/gpci_records.h"
#include "device/h24x7_records.h"
#include "device/kexcmd.h"
#include "sim/sim_engine.h"

namespace {

using namespace ombrix;

// The static initializer runs once per process, so the machine is loaded here a single time; with
// ThreadRange the other threads wait there until the first has finished. A failed load ends the
// program, since figures from another machine would mean nothing.
void useLargeMachine() {
  static const bool loaded = [] {
    ::setenv("OMBRIX_SIM_MACHINE", OMBRIX_SOURCE_DIR "/sim/machines/quenby-large.json", 1);
    return sim::simReload() == 0;
  }();
  if (!loaded) std::abort();
}

// One hcall request with its own buffer. The command stores the buffer's address as an integer, so
// a copied Call would still point into the object it came from: build it in place, as the
// benchmarks do.
struct Call {
  alignas(8) std::uint8_t buffer[kHcallBufferSize] = {};
  KEXCMD cmd{};

  explicit Call(std::uint32_t type) {
    cmd.command.store(kKexCmdHcall);
    cmd.token.store(kTokenPerfCounterInfo);
    cmd.length.store(sizeof buffer);
    cmd.buffer.store(reinterpret_cast<std::uintptr_t>(buffer));
    auto* p = reinterpret_cast<PerformanceDataInfoParms*>(buffer);
    p->xInCounterRequest.store(type);
    p->xInPerfDataVersion = kGpciPerfDataVersion;
  }
};

// Opens a fresh descriptor for each call, so the open and close are part of the cost. The
// simulator forgets the descriptor before the close, because once it is closed another thread may
// be given the same number.
void throughDevice(KEXCMD& cmd) {
  const int fd = sim::simOpenDevice(O_RDWR);
  sim::simWriteDevice(fd, &cmd, sizeof cmd);
  sim::simForgetDevice(fd);
  ::close(fd);
}

void BM_GpciDevice(benchmark::State& state) {
  useLargeMachine();
  Call c(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    throughDevice(c.cmd);
    benchmark::DoNotOptimize(c.buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kHcallDataAreaSize);
}
BENCHMARK(BM_GpciDevice)->Arg(0x10)->Arg(0x20)->Arg(0xE0)->Arg(0xB1)->ThreadRange(1, 4)->UseRealTime();

// Runs the same requests without a descriptor, so the gap to BM_GpciDevice at one thread is what
// the device protocol costs.
void BM_GpciEngine(benchmark::State& state) {
  useLargeMachine();
  Call c(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    sim::simExecute(c.cmd);
    benchmark::DoNotOptimize(c.buffer);
  }
}
BENCHMARK(BM_GpciEngine)->Arg(0x10)->Arg(0x20)->Arg(0xE0);

void BM_24x7Data(benchmark::State& state) {
  useLargeMachine();
  alignas(8) std::uint8_t request[32] = {};
  alignas(8) std::uint8_t result[k24x7ResultBufferSize];
  request[0] = k24x7InterfaceVersion;
  request[1] = 1;
  auto* r = reinterpret_cast<H24x7Request*>(request + sizeof(H24x7RequestBuffer));
  r->performanceDomain = static_cast<std::uint8_t>(H24x7Domain::PhysicalCore);
  r->dataOffset.store(64);  // HPM_INST follows HPM_CS_PURR
  r->dataSize.store(64);
  r->chipOrCoreCount.store(k24x7All);
  KEXCMD cmd{};
  cmd.command.store(kKexCmd24x7Data);
  cmd.token.store(kToken24x7Data);
  cmd.length.store(sizeof result);
  cmd.buffer.store(reinterpret_cast<std::uintptr_t>(result));
  cmd.request.store(reinterpret_cast<std::uintptr_t>(request));
  cmd.requestLength.store(sizeof request);
  for (auto _ : state) {
    throughDevice(cmd);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_24x7Data);

}  // namespace

BENCHMARK_MAIN();
