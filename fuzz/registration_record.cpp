// Commands 27 and 28 at a system-wide agent, fed the fuzzer's registration
// records over a socket pair, the list's removal by id and host name, then
// command 29. Checks every answer, that a taken registration fills its slot
// and a refused step changes nothing, that the list's count is its used
// slots after every step, and that command 29 sends the used slots in id
// order.
//
// Input: steps of one byte (register, deregister or remove, modulo 3) and a
// 364-byte record; the last record may be cut short.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agent/registry/lpar_list.h"
#include "common/text_field.h"
#include "fuzz/wire_fuzz.h"

using namespace ombrix;

namespace {

constexpr std::size_t kStep = 1 + sizeof(S_LPARREG);

enum class Kind { kRegister, kDeregister, kRemove };

std::uint32_t usedSlots() {
  std::uint32_t used = 0;
  for (const S_LPARREG& slot : lpar_list->entry) used += slot.partitionId.load() != kLparFreeSlot ? 1 : 0;
  return used;
}

bool sameEntry(const S_LPARREG& a, const S_LPARREG& b, std::size_t addressBytes) {
  return a.partitionId.load() == b.partitionId.load() && a.version.load() == b.version.load() && a.os == b.os &&
         a.type == b.type && a.proc == b.proc && a.authentication == b.authentication &&
         std::memcmp(a.key, b.key, sizeof a.key) == 0 && std::memcmp(a.hostName, b.hostName, sizeof a.hostName) == 0 &&
         std::memcmp(a.address, b.address, addressBytes) == 0;
}

// Runs one step with the record `sent`; aborts when its outcome breaks the
// list's promises. The list's count is its used slots before the step.
void step(const fuzz::WirePair& pair, Kind kind, const S_LPARREG& sent, std::uint32_t tag) {
  const std::uint32_t id = sent.partitionId.load();
  const std::uint32_t count = lpar_list->head.nlpars.load();
  const S_LPARREG before = id < kLparListSlots ? lpar_list->entry[id] : S_LPARREG{};
  std::int32_t rc = 0;
  switch (kind) {
    case Kind::kRegister:
      sys_register(pair.agent, tag);
      rc = pair.response(kCmdSysRegister, tag).rc.load();
      break;
    case Kind::kDeregister:
      sys_unregister(pair.agent, tag);
      rc = pair.response(kCmdSysUnregister, tag).rc.load();
      // A peer without an IP address registered nothing it could take back.
      if (rc == 0) std::abort();
      break;
    case Kind::kRemove: {
      char name[kLparHostNameSize + 1] = {};
      std::memcpy(name, sent.hostName, kLparHostNameSize);
      rc = lpar_remove(name, id);
      break;
    }
  }
  if (rc != 0 && rc != -1) std::abort();
  const std::uint32_t now = lpar_list->head.nlpars.load();
  if (rc != 0) {
    if (now != count) std::abort();
    if (id < kLparListSlots && std::memcmp(&before, &lpar_list->entry[id], sizeof before) != 0) std::abort();
    return;
  }
  // The count follows the slots: a free one taken, a used one freed.
  if (id >= kLparListSlots) std::abort();
  const bool wasUsed = before.partitionId.load() != kLparFreeSlot;
  if (kind == Kind::kRegister) {
    // The list keeps the name and address as their text, zeros after it.
    S_LPARREG kept = sent;
    clearAfterText(kept.hostName);
    clearAfterText(kept.address);
    if (!sameEntry(lpar_list->entry[id], kept, kLparAddressSize)) std::abort();
    if (now != count + (wasUsed ? 0 : 1)) std::abort();
  } else if (!wasUsed || lpar_list->entry[id].partitionId.load() != kLparFreeSlot || now != count - 1) {
    std::abort();
  }
}

// Command 29: the used slots in id order, each as the list holds it with
// the first 40 bytes of its address.
void checkListAnswer(const fuzz::WirePair& pair, std::uint32_t tag) {
  sys_lparlist(pair.agent, tag);
  if (pair.response(kCmdSysLparList, tag).rc.load() != 0) std::abort();
  const std::vector<std::uint8_t> head = pair.answer(sizeof(S_LPARLIST_HEAD));
  const std::uint32_t n = fuzz::wordAt(head, 4);
  if (fuzz::wordAt(head, 0) != lparListLength(n) || n != usedSlots() ||
      n != lpar_list->head.nlpars.load()) {
    std::abort();
  }
  const std::vector<std::uint8_t> entries = pair.answer(std::size_t{n} * sizeof(S_LPARREG));
  if (entries.size() != std::size_t{n} * sizeof(S_LPARREG) || !pair.answer(1).empty()) std::abort();
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    S_LPARREG e;
    std::memcpy(&e, entries.data() + i * sizeof e, sizeof e);
    const std::uint32_t id = e.partitionId.load();
    if (id < next || id >= kLparListSlots || e.length.load() != sizeof e) std::abort();
    if (!sameEntry(e, lpar_list->entry[id], kLparListAddressCopy)) std::abort();
    for (std::size_t k = kLparListAddressCopy; k < kLparAddressSize; ++k) {
      if (e.address[k] != 0) std::abort();
    }
    next = id + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietAgent();
  // A system-wide agent of partition 1 on a Quenby processor.
  gLparSelf = S_LPARREG{};
  gLparSelf.partitionId.store(1);
  gLparSelf.version.store(kInterfaceVersion);
  gLparSelf.os = kOsLinux;
  gLparSelf.type = 0;
  gLparSelf.proc = 8;
  std::memcpy(gLparSelf.hostName, "SYS.EXAMPLE.TEST", 16);
  std::memcpy(gLparSelf.address, "127.0.0.1", 9);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxWireInput) return -1;
  lpar_free_list();
  lpar_init_list();
  lparAddSelf();
  if (lpar_list->head.nlpars.load() != 1) std::abort();
  // What the peer sends: the records of the steps that read one.
  std::vector<std::uint8_t> sent;
  for (std::size_t at = 0; at < size; at += kStep) {
    if (data[at] % 3 != static_cast<int>(Kind::kRemove)) {
      sent.insert(sent.end(), data + at + 1, data + std::min(size, at + kStep));
    }
  }
  const fuzz::WirePair pair(sent);
  std::uint32_t tag = 0;
  for (std::size_t at = 0; at < size; at += kStep) {
    S_LPARREG record{};
    std::memcpy(&record, data + at + 1, std::min(size, at + kStep) - (at + 1));
    step(pair, static_cast<Kind>(data[at] % 3), record, tag++);
  }
  checkListAnswer(pair, tag);
  return 0;
}
