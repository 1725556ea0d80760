// The 24x7 result walk: the element view and the result navigation over
// bytes the fuzzer shapes, and the request object taking the fuzzer's
// answers to its data calls (partial answers continued, refused, repeated):
// views stay inside what the buffers hold, the accumulated result says how
// many elements it holds, and the object's limits are kept.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/h24x7/h24x7.h"
#include "agent/h24x7/p24x7_tools.h"
#include "device/hv_codes.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/hv_fuzz.h"
#include "tests/unit/h24x7/catalog_builder.h"

namespace ombrix::fuzz {
namespace {

constexpr std::size_t kFirstElement = sizeof(H24x7ResultBuffer) + sizeof(H24x7Result);

// Group names the requests ask for; "Raw" is a request that keeps its
// data range when the catalog changes.
constexpr const char* kGroups[] = {"G8", "G48", "G64", "G0", "WIDE", "Raw"};

// Two catalog versions that place the same groups differently.
std::vector<std::uint8_t> makeCatalog(std::uint64_t version) {
  const std::uint16_t shift = version == 1 ? 0 : 8;
  test::CatalogBuilder b;
  b.version(version)
      .group({.name = "G8", .dataOffs = shift, .dataSize = 8})
      .group({.name = "G48", .dataOffs = static_cast<std::uint16_t>(0x100 + shift), .dataSize = 48})
      .group({.name = "G64", .dataOffs = 0x8000, .dataSize = static_cast<std::uint16_t>(64 + shift)})
      .group({.name = "G0", .dataSize = 0})
      .group({.name = "WIDE", .dataSize = 4000})
      .group({.name = "Raw", .dataSize = 16});
  return b.build();
}

// The device: catalog pages from the catalog of the chosen version, data
// calls answered from the fuzzer's bytes, one answer per call:
//   u8 kind: 0 the rc word 0 (the detailed code is what the bytes put at
//            offset 4), 1 a partial answer (-4, detailed 0x1B), 2 an i32
//            rc word and u32 detailed code from the bytes, 3 the rc word 0
//            with detailed 0x1B;
//   u16 length, then that many bytes of the result buffer from offset 0
//   (the rest of it zero).
// Once the bytes or the allowed answers run out every call answers rc 0
// with an empty result buffer.
struct Hypervisor {
  std::array<std::vector<std::uint8_t>, 2> catalogs;
  std::uint64_t version = 1;
  FuzzBytes* bytes = nullptr;
  int answersLeft = 0;
  int dataCalls = 0;

  void answer(KEXCMD& cmd) {
    auto* out = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.buffer.load()));
    if (out == nullptr) std::abort();
    cmd.rc.store(0);
    if (cmd.command.load() == kKexCmd24x7CatalogPage) {
      const auto& pages = catalogs[version - 1];
      std::memcpy(out, pages.data() + cmd.catalogPage.load() * kCatalogPageSize, kCatalogPageSize);
      return;
    }
    // A data call: one request at most, its length as built, no flag bits.
    const auto* request = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(cmd.request.load()));
    if (cmd.command.load() != kKexCmd24x7Data || cmd.token.load() != kToken24x7Data ||
        cmd.length.load() != k24x7ResultBufferSize || request == nullptr) {
      std::abort();
    }
    const auto& head = *reinterpret_cast<const H24x7RequestBuffer*>(request);
    if (head.interfaceVersion != k24x7InterfaceVersion || head.numRequests > 1 ||
        cmd.requestLength.load() != sizeof head + sizeof(H24x7Request) * head.numRequests) {
      std::abort();
    }
    ++dataCalls;
    std::memset(out, 0, k24x7ResultBufferSize);
    if (bytes == nullptr || bytes->empty() || answersLeft == 0) return;
    --answersLeft;
    const std::uint8_t kind = bytes->u8() & 3;
    std::uint64_t code = 0;
    if (kind == 1) code = hv::PrivBufferTooSmall;
    if (kind == 2) {
      const auto hvRc = static_cast<std::int32_t>(bytes->be<std::uint32_t>());
      code = hvCombine(hvRc, bytes->be<std::uint32_t>());
    }
    if (kind == 3) code = k24x7DetailedBufferFull;
    const auto shaped = bytes->take(bytes->be<std::uint16_t>() % (k24x7ResultBufferSize + 1));
    std::memcpy(out, shaped.data(), shaped.size());
    auto& result = *reinterpret_cast<H24x7ResultBuffer*>(out);
    if (kind != 0) result.detailedRc.store(hvDetailedRc(code));
    cmd.rc.store(rcWord(hvReturnCode(code)));
  }
};

Hypervisor hypervisor;
constexpr int kTracedAnswers = 1;

// The view over a result of `bytes` bytes reads only what they hold.
void readElements(const H24x7ResultElements& elements, const std::uint8_t* buffer, std::size_t bytes) {
  if (elements.size() == 0) return;
  const auto& first = *H24x7ResultBuffer_getFirstResult(buffer);
  const std::size_t dataSize = first.elementDataSize.load();
  check(elements.size() <= first.numElementsReturned.load());
  check(kFirstElement + elements.size() * (sizeof(H24x7ResultElement) + dataSize) <= bytes);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    touch(&buffer[kFirstElement + i * (sizeof(H24x7ResultElement) + dataSize)], sizeof(H24x7ResultElement));
    elements.chipOrCoreIndex(i);
    for (std::size_t k = 0; k <= dataSize / 8; ++k) {
      const std::uint64_t word = elements.word(i, k);
      if (8 * (k + 1) > dataSize) check(word == 0);
    }
  }
}

// A result buffer of the fuzzer's bytes, in a block of exactly that size
// (the view and the dump) and in a call-sized block (the navigation).
void walkRawResult(FuzzBytes& in) {
  const auto shaped = in.take(in.be<std::uint16_t>() % (k24x7ResultBufferSize + 1));
  const std::vector<std::uint8_t> exact(shaped.begin(), shaped.end());
  readElements(H24x7ResultElements(exact.data(), exact.size()), exact.data(), exact.size());

  std::vector<std::uint8_t> call(k24x7ResultBufferSize, 0);
  std::copy(shaped.begin(), shaped.end(), call.begin());
  const int results = reinterpret_cast<const H24x7ResultBuffer*>(call.data())->numResults;
  for (int i = 0; i <= results; ++i) {
    const H24x7Result* r = H24x7ResultBuffer_getResult(call.data(), i);
    if (r == nullptr) break;
    const auto* at = reinterpret_cast<const std::uint8_t*>(r);
    check(at >= call.data() + sizeof(H24x7ResultBuffer) && at + sizeof *r <= call.data() + call.size());
    touch(r, sizeof *r);
  }
  if (traceOn(kTrace24x7)) {
    PrintBuffer pb(traceFile);
    H24x7ResultBuffer_dump(pb, "fuzz", exact.data(), exact.size());
  }
}

// What an issue leaves in the object.
void checkIssued(const P24x7& o, std::uint64_t rc, int callsBefore) {
  check(hypervisor.dataCalls - callsBefore <= kP24x7MaxDataCalls);
  if (o.resultBuffer == nullptr) return;
  // The array stops growing past its limit: it ends at most one answer
  // beyond it.
  check(o.resultBytes >= 0 && o.resultBytes <= o.resultCapacity &&
        o.resultCapacity <= kP24x7ArrayLimit + static_cast<std::int32_t>(k24x7ResultBufferSize));
  const auto bytes = static_cast<std::size_t>(o.resultBytes);
  readElements(p24x7_resultElements(o), o.resultBuffer, bytes);
  // A taken answer leaves a result that holds just the elements it counts.
  if (rc == 0 && o.requestCount == 1) {
    const auto& first = *H24x7ResultBuffer_getFirstResult(o.resultBuffer);
    check(bytes == kFirstElement + std::size_t{first.numElementsReturned.load()} *
                                       (sizeof(H24x7ResultElement) + first.elementDataSize.load()));
  }
}

void installCatalog(std::uint64_t version) {
  hypervisor.version = version;
  if (_p24x7_reReadCatalog() != 0 || _h24x7Catalog->catalogVersion.load() != version) std::abort();
}

// One request (or none, or two) issued against the fuzzer's answers.
void issue(P24x7& o, FuzzBytes& in, std::uint8_t flags) {
  const char* group = kGroups[in.u8() % std::size(kGroups)];
  const std::int32_t domain = in.u8();
  const std::int32_t firstChipOrCore = in.be<std::uint16_t>();
  const std::int32_t chipOrCoreCount = in.be<std::uint16_t>();
  const std::int32_t firstLpar = in.be<std::uint16_t>();
  const std::int32_t lparCount = in.be<std::uint16_t>();
  if ((flags & 0x20) == 0) {
    check(p24x7_AppendGroupRequest2(&o, group, domain, firstChipOrCore, chipOrCoreCount, firstLpar, lparCount) == 0);
  }
  const int before = hypervisor.dataCalls;
  if ((flags & 0x04) != 0) {
    // Two requests: refused before any call.
    while (o.requestCount < 2) check(p24x7_AppendGroupRequest2(&o, "G8", domain, 0, 1, 0, 0) == 0);
    check(p24x7_IssueRequests(&o) == k24x7TooManyRequests && hypervisor.dataCalls == before);
    return;
  }
  // A newer catalog between the append and the issue moves the offsets.
  if ((flags & 0x08) != 0) installCatalog((flags & 0x10) != 0 ? 2 : 1);
  const std::uint64_t rc = p24x7_IssueRequests(&o);
  checkIssued(o, rc, before);
}

}  // namespace

// The catalog is read once here; inputs that change it put it back.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietAgent();
  hypervisor.catalogs = {makeCatalog(1), makeCatalog(2)};
  test::deviceHooks().fake = [](KEXCMD& cmd) { hypervisor.answer(cmd); };
  installCatalog(1);
  return 0;
}

// Input: a flags byte (0x01 trace the raw result, 0x02 a raw result
// follows, 0x04 two requests, 0x08 read the catalog again before the issue,
// as version 2 with 0x10, 0x20 no request, 0x40 clear the object and issue
// again, 0x80 trace the issue), the raw result (u16 length, bytes), the
// request (group, domain, first and count of chips or cores and of
// partitions), then the answers to the data calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(bytesOf(data, size));
  const std::uint8_t flags = in.u8();
  if (_h24x7Catalog->catalogVersion.load() != 1) installCatalog(1);
  argDebug = (flags & 0x01) != 0 ? kTrace24x7 : 0;
  if ((flags & 0x02) != 0) walkRawResult(in);

  // A traced call dumps its whole result buffer: a traced issue gets one
  // answer, so that the target stays fast.
  argDebug = (flags & 0x80) != 0 ? kTrace24x7 : 0;
  hypervisor.answersLeft = traceOn(kTrace24x7) ? kTracedAnswers : kP24x7MaxDataCalls * 2;
  hypervisor.bytes = &in;
  ScopedP24x7 object;
  issue(object.get(), in, flags);
  if ((flags & 0x40) != 0) {
    // The next sample reuses the cleared object.
    p24x7_Clear(object.get());
    check(object.get().requestCount == 0 && object.get().resultBytes == 0 && object.get().rc == 0);
    issue(object.get(), in, static_cast<std::uint8_t>(flags & ~0x04));
  }
  hypervisor.bytes = nullptr;
  argDebug = 0;
  return 0;
}

}  // namespace ombrix::fuzz
