// What the hypervisor-answer targets share: the fuzzer's bytes taken as
// fields, a quiet agent, and a fake device that answers the
// counter-information calls from the fuzzer's bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "common/pd_msg.h"
#include "device/gpci_records.h"
#include "device/hv_codes.h"
#include "device/kexcmd.h"
#include "tests/support/device_hooks.h"

namespace ombrix::fuzz {

// The fuzzer's bytes, read from the front. Past the end every number reads
// 0 and every run of bytes is empty.
class FuzzBytes {
 public:
  explicit FuzzBytes(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t u8() { return rest_.empty() ? 0 : take(1)[0]; }
  // A big-endian number of U's width.
  template <typename U>
  U be() {
    U v = 0;
    for (std::uint8_t b : take(sizeof(U))) v = static_cast<U>((v << 8) | b);
    return v;
  }
  // Up to n bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::size_t k = n < rest_.size() ? n : rest_.size();
    const auto out = rest_.first(k);
    rest_ = rest_.subspan(k);
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

// The trace and the message log go to /dev/null: the targets turn trace
// bits on to reach the dumps, and the warnings would print per input.
inline void quietAgent() {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  traceFile = sink;
  logFile.store(sink);
}

// A property the code promises: when it fails, the run stops with a
// finding.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Reads every byte of [p, p + n): under ASan a view that strays outside its
// buffer stops the run here.
inline volatile std::uint8_t touched;
inline void touch(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ b[i]);
  touched = x;
}

// Walks the 0xB1 elements a request object collected, as command 30 does,
// reading every head and domain entry it is handed: none may lie outside
// the collected bytes. Returns the walk's result.
inline std::uint64_t walkAffinityByPartition(const Gpci& gpci) {
  const std::uint8_t* end = gpci.buffer + gpci.usedBytes;
  return gpciForEachAffinityByPartition(gpci, [&](const AffinityByPartitionTypeData& head,
                                                  const AffinityDomainEntries& entries) {
    check(reinterpret_cast<const std::uint8_t*>(&head) + sizeof head <= end);
    touch(gpciSpreadName(head.assignedSpread), 1);
    for (std::uint16_t k = 0; k < entries.size(); ++k) {
      const auto* entry = reinterpret_cast<const std::uint8_t*>(&entries[k]);
      check(entry + sizeof(AffinityDomainEntry) <= end);
      affinityDomainEntryEmpty(entries[k]);
    }
  });
}

// The rc word a device command leaves for a hypervisor return code: the
// code sign-extended to 64 bits (the engines shift it into the upper half).
constexpr std::uint64_t rcWord(std::int32_t hvRc) { return static_cast<std::uint64_t>(std::int64_t{hvRc}); }

// A fake hypervisor answering the performance-counter-information calls
// from the fuzzer's bytes, one answer per call:
//   u8 kind: 0 success, 1 buffer too small (more waiting), 2 any return
//            code: i32 rc word and u32 detailed code follow, 3 success
//            with a u32 detailed code following;
//   u16 returned values, u16 element size, u8 layout version,
//   u16 data length (up to the data area), then the data bytes.
// Once the bytes run out every call succeeds with nothing returned, so a
// request always ends.
struct GpciAnswerFeed {
  FuzzBytes* bytes = nullptr;
  unsigned calls = 0;
  bool variableLayout = false;  // some answer had a layout version above 2

  void install() {
    test::deviceHooks().fake = [this](KEXCMD& cmd) { answer(cmd); };
  }
  // Answers from this input's bytes until end().
  void begin(FuzzBytes& input) {
    bytes = &input;
    calls = 0;
    variableLayout = false;
  }
  void end() { bytes = nullptr; }

  void answer(KEXCMD& cmd) {
    // The engine's only call: its own 4096-byte buffer, token 0xF080.
    if (cmd.command.load() != kKexCmdHcall || cmd.token.load() != kTokenPerfCounterInfo ||
        cmd.length.load() != kHcallBufferSize || cmd.buffer.load() == 0) {
      std::abort();
    }
    ++calls;
    auto* call = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
    auto& parms = *reinterpret_cast<PerformanceDataInfoParms*>(call);
    if (parms.xInPerfDataVersion != kGpciPerfDataVersion) std::abort();
    cmd.rc.store(0);
    if (bytes == nullptr || bytes->empty()) return;
    std::int32_t hvRc = 0;
    std::uint32_t detail = 0;
    switch (bytes->u8() & 3) {
      case 1:
        hvRc = hvReturnCode(hv::PrivBufferTooSmall);
        detail = hvDetailedRc(hv::PrivBufferTooSmall);
        break;
      case 2:
        hvRc = static_cast<std::int32_t>(bytes->be<std::uint32_t>());
        detail = bytes->be<std::uint32_t>();
        break;
      case 3: detail = bytes->be<std::uint32_t>(); break;
      default: break;
    }
    parms.xOutReturnedValues.store(bytes->be<std::uint16_t>());
    parms.xOutCounterValueElementSize.store(bytes->be<std::uint16_t>());
    parms.xOutPerfDataVersion = bytes->u8();
    parms.xOutDetailedRc.store(detail);
    if (parms.xOutPerfDataVersion > kGpciFixedLayoutMaxVersion) variableLayout = true;
    const auto data = bytes->take(bytes->be<std::uint16_t>() % (kHcallDataAreaSize + 1));
    std::memcpy(call + sizeof parms, data.data(), data.size());
    cmd.rc.store(rcWord(hvRc));
  }
};

}  // namespace ombrix::fuzz
