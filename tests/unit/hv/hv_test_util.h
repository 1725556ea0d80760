// Helpers for the hypervisor-access tests: simulated machines in a private
// directory, a fake device for answers no machine gives, the trace of a
// test, and the reset of every cache between tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/trace.h"
#include "agent/hv/gpci_processor.h"
#include "common/pd_msg.h"
#include "device/gpci_records.h"
#include "device/kexcmd.h"
#include "sim/sim_engine.h"
#include "tests/support/device_hooks.h"
#include "tests/support/temp_root.h"

namespace ombrix::test {

inline std::string machinePreset(const std::string& name) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/sim/machines/" + name + ".json");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small machine: 2 nodes of 2 chips of 4 cores, three partitions.
inline std::string smallMachine(const std::string& generation, const std::string& extra = "") {
  return R"({"generation":")" + generation + R"(","seed":7,"topology":{"nodes":2,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2},{"id":2,"entitlement":1.5,"virtualProcessors":3},
                  {"id":3,"entitlement":0.5,"virtualProcessors":2}])" +
         extra + "}";
}

// Every test starts with no machine, no fake, no trace and empty caches;
// use(json) installs a machine.
class HvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-hvtest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("OMBRIX_ROOT", dir_.c_str(), 1);
    ::unsetenv("OMBRIX_SIM_MACHINE");
    sim::simReload();
    deviceHooks() = DeviceHooks{};
    gpciResetCachesForTests();
    argDebug = 0;
    callsBefore_ = sim::simCallCount();
  }
  void TearDown() override {
    argDebug = 0;
    if (trace_ != nullptr) {
      traceFile = savedTrace_;
      std::fclose(trace_);
    }
    deviceHooks() = DeviceHooks{};
    gpciResetCachesForTests();
    ::unsetenv("OMBRIX_SIM_MACHINE");
    ::unsetenv("OMBRIX_ROOT");
    sim::simReload();
    std::filesystem::remove_all(dir_);
  }

  void use(const std::string& json) {
    const std::string path = dir_ + "/machine" + std::to_string(++machines_) + ".json";
    std::ofstream(path) << json;
    ::setenv("OMBRIX_SIM_MACHINE", path.c_str(), 1);
    std::string error;
    ASSERT_EQ(sim::simReload(&error), 0) << error;
  }

  // Sends the trace of the given areas to a file of the test's own.
  void traceTo(std::uint32_t bits) {
    trace_ = std::tmpfile();
    savedTrace_ = traceFile;
    traceFile = trace_;
    argDebug = bits;
  }
  std::string traced() const {
    std::fflush(trace_);
    std::rewind(trace_);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, trace_)) > 0;) text.append(chunk, n);
    return text;
  }

  // Commands the simulator executed during this test.
  std::uint64_t calls() const { return sim::simCallCount() - callsBefore_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int machines_ = 0;
  std::uint64_t callsBefore_ = 0;
  FILE* trace_ = nullptr;
  FILE* savedTrace_ = nullptr;
};

// An HvTest whose message log starts empty in the test's root, with its
// lines (timestamps and line numbers dropped) at hand.
class HvLogTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    std::filesystem::create_directories(dir() + "/var/log");
    closeLog();
  }
  void TearDown() override {
    closeLog();
    HvTest::TearDown();
  }
  static void closeLog() {
    closeMessageLog();
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(dir() + "/var/log/ombrix.log");
    for (std::string line; std::getline(in, line);) out.push_back(withoutLine(line.substr(line.find(' ', 11) + 1)));
    return out;
  }
};

// One answer of a fake hypervisor to a performance-counter-information call.
struct FakeAnswer {
  std::int64_t returnCode = 0;  // the rc word
  std::uint32_t detailedRc = 0;
  std::uint16_t returned = 0;
  std::uint16_t elementSize = 0;
  std::uint8_t version = 2;
  std::string data;  // copied to the data area (at most its size)
};

// A fake device that answers the counter-information calls in turn from
// `answers` (the last one repeats) and records each call's parameter block.
struct FakeHypervisor {
  std::vector<FakeAnswer> answers;
  std::vector<PerformanceDataInfoParms> asked;

  void install() {
    deviceHooks().fake = [this](KEXCMD& cmd) {
      auto* buffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
      auto& parms = *reinterpret_cast<PerformanceDataInfoParms*>(buffer);
      asked.push_back(parms);
      const FakeAnswer& a = answers[std::min(asked.size(), answers.size()) - 1];
      parms.xOutDetailedRc.store(a.detailedRc);
      parms.xOutReturnedValues.store(a.returned);
      parms.xOutCounterValueElementSize.store(a.elementSize);
      parms.xOutPerfDataVersion = a.version;
      std::memcpy(buffer + sizeof parms, a.data.data(), std::min(a.data.size(), kHcallDataAreaSize));
      cmd.rc.store(static_cast<std::uint64_t>(a.returnCode));
    };
  }
};

// Element bytes built field by field.
class Bytes {
 public:
  explicit Bytes(std::size_t size) : text_(size, '\0') {}
  Bytes& u8(std::size_t at, std::uint8_t v) { text_.at(at) = static_cast<char>(v); return *this; }
  Bytes& u16(std::size_t at, std::uint16_t v) { return put(at, v); }
  Bytes& u32(std::size_t at, std::uint32_t v) { return put(at, v); }
  Bytes& u64(std::size_t at, std::uint64_t v) { return put(at, v); }
  const std::string& str() const { return text_; }
  operator std::string() const { return text_; }

 private:
  template <typename U>
  Bytes& put(std::size_t at, U v) {
    for (std::size_t i = sizeof(U); i-- > 0;) {
      text_.at(at + i) = static_cast<char>(v & 0xFF);
      v = static_cast<U>(v >> 8);
    }
    return *this;
  }
  std::string text_;
};

}  // namespace ombrix::test
