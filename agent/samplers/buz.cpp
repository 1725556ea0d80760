/*
 * Turns the latest results of three polled objects into one record entry per chip and serves that
 * record on request. BuzSampler owns the objects: its constructor creates them, read() polls them
 * or creates the missing ones again, and compute() hands all three to buzCompute, which fills the
 * work record. One set of templates handles the three objects, with a BuzObjectKind for each
 * naming its calls and messages. thread_buz runs the sampler and sys_buz answers from the store
 * named by kBuzKind. compute() dereferences all three objects, so it may run only when they all
 * exist.
 */
#include "agent/samplers/buz.h"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include "agent/core/settings.h"
#include "agent/core/threads.h"
#include "agent/core/trace.h"
#include "agent/hv/processor.h"
#include "agent/samplers/buz_messages.h"
#include "agent/samplers/sample_store.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";

// Where the figures of a chip go in its entry.
constexpr std::uint8_t S_BUZ_ENTRY::*kLinkFields[kPdLinkCount] = {
    &S_BUZ_ENTRY::linkA, &S_BUZ_ENTRY::linkB, &S_BUZ_ENTRY::linkC, &S_BUZ_ENTRY::linkW,
    &S_BUZ_ENTRY::linkX, &S_BUZ_ENTRY::linkY, &S_BUZ_ENTRY::linkZ};
constexpr std::uint8_t S_BUZ_ENTRY::*kMemoryFields[kPdControllerCount] = {&S_BUZ_ENTRY::mc0, &S_BUZ_ENTRY::mc1};

// One direction of an I/O controller: the side to read, and the entry fields that take its
// figures, indexed by controller number.
struct IoFields {
  PD_IO_DIRECTION PD_IO_CNTRLR::*side;
  std::uint8_t S_BUZ_ENTRY::*utilisation[kPdControllerCount];
  Be16 S_BUZ_ENTRY::*bandwidth[kPdControllerCount];
};
constexpr IoFields kIoFields[] = {
    {&PD_IO_CNTRLR::in,
     {&S_BUZ_ENTRY::gxIn0, &S_BUZ_ENTRY::gxIn1},
     {&S_BUZ_ENTRY::gxIn0Bandwidth, &S_BUZ_ENTRY::gxIn1Bandwidth}},
    {&PD_IO_CNTRLR::out,
     {&S_BUZ_ENTRY::gxOut0, &S_BUZ_ENTRY::gxOut1},
     {&S_BUZ_ENTRY::gxOut0Bandwidth, &S_BUZ_ENTRY::gxOut1Bandwidth}},
};

// If a chip reports more controllers than an entry has fields for, the bound keeps the loops
// inside the field tables and ignores the rest.
std::uint32_t controllersOf(std::uint32_t controllerCount) {
  return std::min<std::uint32_t>(controllerCount, kPdControllerCount);
}

// Link l goes to the l-th field of kLinkFields, so that table has to keep the order of chip.links.
void fillFabric(S_BUZ_ENTRY& e, const PD_ABCWXYZ_CHIP& chip) {
  for (int l = 0; l < kPdLinkCount; ++l) e.*kLinkFields[l] = buzPercent(chip.links[l].utilisation);
}

void fillIo(S_BUZ_ENTRY& e, const PD_IO_CHIP& chip, float ioBusRate) {
  for (std::uint32_t j = 0; j < controllersOf(chip.controllerCount); ++j) {
    const PD_IO_CNTRLR& controller = chip.controllers[j];
    if (controller.active == 0) continue;
    for (const IoFields& f : kIoFields) {
      const PD_IO_DIRECTION& d = controller.*f.side;
      // The load of a direction is the sum of its address and data shares. With 60 and 50 the sum
      // is 110, which buzPercent and buzBandwidth both clamp to 100.
      const float u = d.addrPct + d.dataPct;
      e.*f.utilisation[j] = buzPercent(u);
      (e.*f.bandwidth[j]).store(buzBandwidth(u, ioBusRate));
    }
  }
}

void fillMemory(S_BUZ_ENTRY& e, const PD_MC_CHIP& chip) {
  for (std::uint32_t j = 0; j < controllersOf(chip.controllerCount); ++j) {
    if (chip.controllers[j].active != 0) e.*kMemoryFields[j] = buzPercent(chip.controllers[j].busyPct);
  }
}

// What the sampler does with one kind of object.
template <typename T>
struct BuzObjectKind {
  std::uint64_t (*create)(T**, int);
  std::uint64_t (*poll)(T*);
  std::uint64_t (*destroy)(T*);
  const MessageDef& createFailed;
  const MessageDef& pollFailed;
  const char* changed;  // traced when the object was created again
};

constexpr BuzObjectKind<PD_ABCWXYZ> kFabric{pdAbcwxyzNew,
                                            pdAbcwxyzPoll,
                                            pdAbcwxyzDelete,
                                            msg::kBuzFabricCreateFailed,
                                            msg::kBuzFabricPollFailed,
                                            "morvek - chip count changed for PdAbcwxyz data."};
constexpr BuzObjectKind<PD_MC> kMemory{pdMcNew,
                                       pdMcPoll,
                                       pdMcDelete,
                                       msg::kBuzMcCreateFailed,
                                       msg::kBuzMcPollFailed,
                                       "morvek - chip count changed for PdMc data."};
constexpr BuzObjectKind<PD_IO> kIo{pdIoNew,
                                   pdIoPoll,
                                   pdIoDelete,
                                   msg::kBuzIoCreateFailed,
                                   msg::kBuzIoPollFailed,
                                   "morvek - chip count changed for PdIo data."};

template <typename T>
const char* messageOf(const T* object) {
  return object != nullptr && object->msg != nullptr ? object->msg : "";
}

// Clearing the pointer makes a second call do nothing, and lets complete() see that the object is
// gone.
template <typename T>
void destroy(BuzObject<T>& slot, const BuzObjectKind<T>& kind) {
  if (slot.object != nullptr) kind.destroy(slot.object);
  slot.object = nullptr;
}

// Creates the object, primed by its first poll. A failure (a busy
// hypervisor, chips that do not line up) leaves no object: it is said once
// until a creation succeeds, and the next pass tries again.
template <typename T>
bool create(BuzObject<T>& slot, const BuzObjectKind<T>& kind) {
  // The slot must be empty here: its pointer is handed over to be written, and an object still in
  // it would be lost without a delete.
  const std::uint64_t rc = kind.create(&slot.object, 0);
  if (rc == 0) {
    slot.createFailureReported = false;
    return true;
  }
  // exchange() returns the old flag and sets it, so only the first failure in a row is reported; a
  // success clears the flag above.
  if (!std::exchange(slot.createFailureReported, true)) {
    // The message is read through the object, so the warning has to come before destroy().
    reportWarning(Where{kSource}, kind.createFailed, static_cast<unsigned long>(rc), messageOf(slot.object));
  }
  destroy(slot, kind);
  return false;
}

// Polls the object; true when it has a new period. An object whose chips
// changed, or one of whose counters went backwards, is created again.
template <typename T>
bool poll(BuzObject<T>& slot, const BuzObjectKind<T>& kind) {
  const std::uint64_t rc = kind.poll(slot.object);
  if (rc == 0) return true;
  if (rc == 1) {
    // The details of the counter that went backwards are in the old object, so they are reported
    // before it is destroyed. The flag lives in the slot, not in the object, and so outlasts the
    // new creation.
    if (slot.object->backwards.message != nullptr && !std::exchange(slot.backwardsReported, true)) {
      pdReportBackwards(slot.object->backwards);
    }
    destroy(slot, kind);
    // The new object has only been primed by its creation, so even when that succeeds this pass
    // has no full period and the result is false.
    if (create(slot, kind)) traceIf(kTraceBuz, "debug- %s\n", kind.changed);
  }
  reportWarning(Where{kSource}, kind.pollFailed, static_cast<unsigned long>(rc), messageOf(slot.object));
  return false;
}

}  // namespace

const SampleKind kBuzKind = {
    .threadName = "thread_buz",
    .handlerName = "sys_buz",
    .command = kCmdSysBuz,
    .store = &g_buz,
    .lock = &buz_lock,
    .size = kBuzSize,
    .traceBit = kTraceBuz,
    .presence = Presence::kCec,
    .capacity = kBuzMaxEntries,
    .droppedMessage = &msg::kBuzTooManyChips,
    .headerLabel = "buz_response",
    .recordLabel = "buz",
    .answer = buzAnswer,
    .dump = dumpRecord<S_BUZ, dump_buz>,
};

// Adding 0.5 before the cut rounds to the nearest whole number: 42.4 becomes 42, 42.5 becomes 43
// and 99.7 becomes 100. Both ends are settled first, so the cast gets a value that fits a byte.
std::uint8_t buzPercent(float percent) {
  if (!(percent > 0.0F)) return 0;  // also a NaN
  if (percent >= 100.0F) return 100;
  return static_cast<std::uint8_t>(percent + 0.5F);
}

std::uint16_t buzBandwidth(float percent, float ioBusRate) {
  const float clamped = std::clamp(percent, 0.0F, 100.0F);
  // Half of a bus of 2,000,000,000 bytes per second: 50 * 2,000,000,000 / 100 / 1,000,000 gives
  // 1000 MB/s, and the added 0.5 rounds it.
  const double mbps = static_cast<double>(clamped) * static_cast<double>(ioBusRate) / 100.0 / 1000000.0 + 0.5;
  // Written as a negation so that a NaN, which clamp() lets through, also ends as 0; the cast of a
  // NaN would be undefined.
  if (!(mbps > 0.0)) return 0;
  return mbps >= 65535.0 ? 65535 : static_cast<std::uint16_t>(mbps);
}

PassOutcome buzCompute(const PD_ABCWXYZ& fabric, const PD_IO& io, const PD_MC& memory, float ioBusRate, S_BUZ& work) {
  PassOutcome outcome;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < memory.chipCount; ++i) {
    const PD_MC_CHIP& chip = memory.chips[i];
    // The loop goes on after the record is full, so that each chip left out is noted in the
    // outcome by its id.
    if (count == kBuzMaxEntries) {
      outcome.drop(chip.chipId);
      continue;
    }
    S_BUZ_ENTRY& e = work.entry[count++];
    e.length.store(sizeof(S_BUZ_ENTRY));
    e.type.store(kBuzEntryType);
    e.chipId.store(chip.chipId);
    e.fabricLength.store(kBuzFabricLength);
    e.fabricKind.store(kBuzFabricKind);
    e.ioInLength.store(kBuzIoLength);
    e.ioInKind.store(kBuzIoKind);
    e.ioOutLength.store(kBuzIoLength);
    e.ioOutKind.store(kBuzIoKind);
    e.memoryLength.store(kBuzMemoryLength);
    e.memoryKind.store(kBuzMemoryKind);
    // The three objects list the chips each in its own answer's order: an
    // entry takes each one's figures of this chip, never another's.
    const PD_ABCWXYZ_CHIP* links = pdFindChip(fabric.chips, fabric.chipCount, chip.chipId);
    if (links != nullptr && links->active != 0) fillFabric(e, *links);
    const PD_IO_CHIP* gx = pdFindChip(io.chips, io.chipCount, chip.chipId);
    if (gx != nullptr && gx->active != 0) fillIo(e, *gx, ioBusRate);
    if (chip.active != 0) fillMemory(e, chip);
  }
  work.head.count.store(count);
  outcome.publish = true;
  return outcome;
}

std::uint32_t buzAnswer(std::byte* copy) {
  auto& record = *reinterpret_cast<S_BUZ*>(copy);
  return countedAnswer(record, boundedCount(record.head.count.load(), kBuzMaxEntries));
}

void dump_buz(const S_BUZ& record) {
  PrintBuffer pb(traceFile);
  pb.printf("dump_buz2- timestamp: %016lX\n", static_cast<unsigned long>(record.head.timestamp.load()));
  // The figures alone decide whether an entry is printed: an idle chip has its id and lengths set,
  // and is still left out.
  for (const S_BUZ_ENTRY& e : std::span(record.entry, boundedCount(record.head.count.load(), kBuzMaxEntries))) {
    // clang-format off
    const unsigned figures[] = {e.linkA, e.linkB, e.linkC, e.linkW, e.linkX, e.linkY, e.linkZ,
                                e.gxIn0, e.gxIn1, e.gxIn0Bandwidth.load(), e.gxIn1Bandwidth.load(),
                                e.gxOut0, e.gxOut1, e.gxOut0Bandwidth.load(), e.gxOut1Bandwidth.load(),
                                e.mc0, e.mc1};
    // clang-format on
    if (std::all_of(std::begin(figures), std::end(figures), [](unsigned v) { return v == 0; })) continue;
    pb.printf(
        "dump_buz2- %02d  PB:A%3d B%3d C%3d W%3d X%3d Y%3d Z%3d  GX I0:%3d/%u I1:%3d/%u O0:%3d/%u O1:%3d/%u  "
        "MC0:%3d MC1:%3d \n",
        static_cast<int>(e.chipId.load()), e.linkA, e.linkB, e.linkC, e.linkW, e.linkX, e.linkY, e.linkZ, e.gxIn0,
        static_cast<unsigned>(e.gxIn0Bandwidth.load()), e.gxIn1, static_cast<unsigned>(e.gxIn1Bandwidth.load()),
        e.gxOut0, static_cast<unsigned>(e.gxOut0Bandwidth.load()), e.gxOut1,
        static_cast<unsigned>(e.gxOut1Bandwidth.load()), e.mc0, e.mc1);
  }
}

// A period of 0 would make pause() return at once and the thread spin, so it becomes 1 second.
BuzSampler::BuzSampler()
    : Sampler(kBuzKind), period_(argSamplePeriodSecs == 0 ? 1 : argSamplePeriodSecs), ioBusRate_(getIoBusRate()) {
  create(fabric_, kFabric);
  create(memory_, kMemory);
  create(io_, kIo);
}

BuzSampler::~BuzSampler() {
  // Deleting traces under the area's bit: no cancel may act on it here.
  const ScopedNoCancel noCancel;
  destroy(fabric_, kFabric);
  destroy(memory_, kMemory);
  destroy(io_, kIo);
}

void BuzSampler::pause() { sleep(period_); }

bool BuzSampler::complete() const {
  return fabric_.object != nullptr && memory_.object != nullptr && io_.object != nullptr;
}

Reading BuzSampler::read() {
  if (!complete()) {
    // The objects that could not be created are tried again; their creation
    // primes them, so the pass has no figures.
    if (fabric_.object == nullptr) create(fabric_, kFabric);
    if (memory_.object == nullptr) create(memory_, kMemory);
    if (io_.object == nullptr) create(io_, kIo);
    // Even when all three exist now, there is nothing to compute from, hence Failed; Lost says
    // that an object is still missing.
    return complete() ? Reading::Failed : Reading::Lost;
  }
  // Every object is polled, so that each keeps its own period.
  const bool fabric = poll(fabric_, kFabric);
  const bool io = poll(io_, kIo);
  const bool memory = poll(memory_, kMemory);
  // One entry mixes the figures of all three objects, so a pass counts only when each has a new
  // period.
  if (fabric && io && memory) return Reading::Taken;
  // poll() may have destroyed an object and failed to create it again, so completeness is asked
  // anew.
  return complete() ? Reading::Failed : Reading::Lost;
}

PassOutcome BuzSampler::compute(std::byte* work) {
  return buzCompute(*fabric_.object, *io_.object, *memory_.object, ioBusRate_, *reinterpret_cast<S_BUZ*>(work));
}

void BuzSampler::publish(const std::byte* work) {
  Sampler::publish(work);
  traceIf(kTraceBuz, "debug- %s\n", "thread_buz- bus data copied");
}

// Has no return statement, so it relies on samplerThread not coming back.
void* thread_buz(void*) { samplerThread<BuzSampler>(); }

void sys_buz(const MorvekSocket& s, std::uint32_t tag) { sendStoreRecord(s, tag, kBuzKind); }

}  // namespace ombrix
