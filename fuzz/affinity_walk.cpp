// The variable-length 0xB1 elements (affinity by partition) as the engine
// collects them, the walk over them and command 30's record built from
// them, on answers the fuzzer shapes: the walk stays inside the collected
// bytes and the record is well formed for a client to walk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_tools.h"
#include "agent/system/affinity.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/hv_fuzz.h"

namespace ombrix::fuzz {
namespace {

GpciAnswerFeed feed;

// S_HVMEM as a client walks it: entries of their stated lengths and types,
// adding up to the record's length inside the answer buffer.
void checkHvmem(const std::byte* buffer, const AffinityCounts* counts) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  const auto& header = *reinterpret_cast<const S_HVMEM*>(bytes);
  const std::uint32_t length = header.length.load();
  const std::uint32_t domains = header.num_domain.load();
  const std::uint32_t lpars = header.num_hvmem.load();
  if (length == 0) {
    check(domains == 0 && lpars == 0);
    return;
  }
  check(length <= kHvmemBufferSize && domains <= kHvmemMaxDomains && lpars <= kHvmemMaxLpars);
  std::size_t offset = sizeof header;
  for (std::uint32_t i = 0; i < domains; ++i, offset += sizeof(S_HVMEM_DOMAIN)) {
    const auto& d = *reinterpret_cast<const S_HVMEM_DOMAIN*>(bytes + offset);
    check(d.length.load() == sizeof d && d.type.load() == kHvmemDomainType);
  }
  for (std::uint32_t i = 0; i < lpars; ++i) {
    check(offset + sizeof(S_HVMEM_LPAR) <= length);
    const auto& l = *reinterpret_cast<const S_HVMEM_LPAR*>(bytes + offset);
    const std::uint16_t n = l.numDomains.load();
    check(l.type.load() == kHvmemLparType && n <= kHvmemMaxPlacements &&
          l.length.load() == sizeof l + sizeof(S_HVMEM_PLACEMENT) * n);
    offset += sizeof l;
    for (std::uint16_t k = 0; k < n; ++k, offset += sizeof(S_HVMEM_PLACEMENT)) {
      const auto& p = *reinterpret_cast<const S_HVMEM_PLACEMENT*>(bytes + offset);
      check(p.length.load() == sizeof p && p.type.load() == kHvmemPlacementType);
    }
  }
  check(offset == length);
  if (counts != nullptr) {
    check(counts->truncated == (counts->domains > domains || counts->lpars > lpars ||
                                counts->mostPerLpar > kHvmemMaxPlacements));
  }
}

}  // namespace

// Both requests of an input are answered from that input's bytes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietAgent();
  feed.install();
  return 0;
}

// Input: a flags byte, then the answers to the domain request's calls and
// to the partition request's calls, in the feed's format (hv_fuzz.h).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(bytesOf(data, size));
  const std::uint8_t flags = in.u8();
  argDebug = ((flags & 0x01) != 0 ? kTraceGpci : 0) | ((flags & 0x02) != 0 ? kTraceHvmem : 0);
  feed.begin(in);
  // The answer buffer, zero-filled as the command allocates it; each input
  // clears the record it left.
  static std::vector<std::byte> buffer(kHvmemBufferSize);
  const std::span<std::byte> record(buffer);

  if ((flags & 0x04) != 0) {
    // The command's own path, with its warnings.
    get_hvmem(record);
    checkHvmem(buffer.data(), nullptr);
  } else {
    ScopedGpci domains;
    ScopedGpci partitions;
    gpciAffinityByDomain(domains.get());
    gpciAffinityByPartition(partitions.get());
    walkAffinityByPartition(partitions.get());
    // The domain answer handed over as the partition answer must be refused.
    const bool confused = (flags & 0x08) != 0;
    AffinityCounts counts;
    const std::uint64_t rc =
        buildHvmem(domains.get(), confused ? domains.get() : partitions.get(), record, counts);
    if (confused) check(rc == kGpciBadAnswer);
    checkHvmem(buffer.data(), rc == 0 ? &counts : nullptr);
    if (rc != 0) check(loadBe<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(buffer.data())) == 0);
  }
  if (traceOn(kTraceHvmem)) dump_hvmem(reinterpret_cast<const S_HVMEM*>(buffer.data()));
  std::fill_n(buffer.begin(), loadBe<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(buffer.data())), std::byte{0});

  feed.end();
  argDebug = 0;
  return 0;
}

}  // namespace ombrix::fuzz
