// The decoders of the counted sample records check each entry's length and
// type words (and a bus entry's parts) before they read it: a damaged entry
// is an error that names it, never a figure read from the wrong place.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

#include "client/decode_partition.h"
#include "client/decode_samplers.h"
#include "tests/unit/client/scripted_agent.h"

namespace ombrix::test {
namespace {

// The element type of Wire's entry array, taken from the member's own declaration, so that the
// helpers below need only the record type.
template <typename Wire>
using EntryOf = std::remove_extent_t<decltype(Wire::entry)>;

// A record of Wire with two entries that `intact` makes whole, as the agent
// sends it.
template <typename Wire>
Bytes twoEntries(void (*intact)(EntryOf<Wire>&)) {
  // Counted from the offset of the array, not from sizeof(Wire), so the length does not depend on
  // the extent entry is declared with and the record ends exactly with its second entry.
  const std::size_t length = offsetof(Wire, entry) + 2 * sizeof(EntryOf<Wire>);
  Bytes bytes(length, 0);
  auto& head = *reinterpret_cast<SampleHead*>(bytes.data());
  // Length and count agree with the buffer, so a decoder that rejects a changed record does so for
  // the entry and not for the head.
  head.length.store(static_cast<std::uint32_t>(length));
  head.count.store(2);
  for (std::size_t i = 0; i < 2; ++i) {
    intact(*reinterpret_cast<EntryOf<Wire>*>(bytes.data() + offsetof(Wire, entry) + i * sizeof(EntryOf<Wire>)));
  }
  return bytes;
}

// The record with one word of its second entry set to value.
template <typename Wire, typename Word>
Bytes withSecondEntry(Bytes record, Word EntryOf<Wire>::*word, std::uint32_t value) {
  // One entry size past the start of the array is index 1, the number the damage test expects in
  // the error. The record came in by value, so the shared intact constants stay intact.
  auto& entry = *reinterpret_cast<EntryOf<Wire>*>(record.data() + offsetof(Wire, entry) + sizeof(EntryOf<Wire>));
  (entry.*word).store(value);
  return record;
}

// An entry's leading words as the agent writes them.
template <typename Entry>
void sized(Entry& e) {
  e.length.store(sizeof e);
}
template <typename Entry, std::uint32_t type>
void typed(Entry& e) {
  sized(e);
  e.type.store(type);
}

// The core id matters: an entry of zeros alone is accepted as a first sample, so the case that
// sets length to 0 is damage only because coreid still holds 32.
void hpmcEntry(S_SYSHPMC0_ENTRY& e) {
  sized(e);
  e.coreid.store(32);
}
// Each of the four parts carries its own length and kind. Both I/O directions share one pair of
// constants, so the damage cases borrow a value from a different sort of part, such as kBuzIoKind
// in the fabric part.
void buzEntry(S_BUZ_ENTRY& e) {
  typed<S_BUZ_ENTRY, kBuzEntryType>(e);
  e.fabricLength.store(kBuzFabricLength);
  e.fabricKind.store(kBuzFabricKind);
  e.ioInLength.store(kBuzIoLength);
  e.ioInKind.store(kBuzIoKind);
  e.ioOutLength.store(kBuzIoLength);
  e.ioOutKind.store(kBuzIoKind);
  e.memoryLength.store(kBuzMemoryLength);
  e.memoryKind.store(kBuzMemoryKind);
}
// A group with its first counter; the others it does not have.
void tcountGroup(P_TCOUNT_GROUP& g) {
  // Counters from index 1 on keep the zeros of the buffer, which is how a missing counter looks.
  // The case that gives counter 3 a length of 7 breaks just that.
  typed<P_TCOUNT_GROUP, kTcountGroupType>(g);
  typed<P_TCOUNT_COUNTER, kTcountCounterType>(g.counter[0]);
}
// The record with one word of counter k of its second group set to value.
Bytes withSecondCounter(Bytes record, std::size_t k, Be32 P_TCOUNT_COUNTER::*word, std::uint32_t value) {
  // Reaches one level deeper than withSecondEntry: the word belongs to a counter inside the group
  // at index 1.
  auto& group = *reinterpret_cast<P_TCOUNT_GROUP*>(record.data() + offsetof(P_TCOUNT, entry) + sizeof(P_TCOUNT_GROUP));
  (group.counter[k].*word).store(value);
  return record;
}

using Decode = std::function<int(std::span<const unsigned char>, std::string&)>;

// Hides each decoder's Out type behind one signature, so that a single table can hold them all.
// The decoded figures are dropped, as these tests look only at the return code and the error text.
template <typename Out>
Decode decoder(int (*decode)(std::span<const unsigned char>, Out&, std::string&)) {
  return [decode](std::span<const unsigned char> record, std::string& error) {
    Out out;
    return decode(record, out, error);
  };
}

// Each decoder with its record of two intact entries.
const Decode kHpmc = decoder(client::decodeHpmc), kDpurr = decoder(client::decodeDpurr),
             kEcapp = decoder(client::decodeEcapp), kPartMetrics = decoder(client::decodePartMetrics),
             kBuz = decoder(client::decodeBuz), kIostat = decoder(client::decodeIostat),
             kEntstat = decoder(client::decodeEntstat), kTcount = decoder(client::decodeTcount);
// sized needs no template argument here, because the parameter type of twoEntries supplies it;
// typed has to name its arguments, since the type constant cannot be deduced from an entry.
const Bytes kHpmcRecord = twoEntries<S_SYSHPMC0>(hpmcEntry), kDpurrRecord = twoEntries<S_DPURR>(sized),
            kEcappRecord = twoEntries<S_ECAPP>(typed<S_ECAPP_ENTRY, kEcappEntryType>),
            kPartMetricsRecord = twoEntries<S_PARTMETRICS>(typed<S_PARTMETRICS_ENTRY, kPartMetricsEntryType>),
            kBuzRecord = twoEntries<S_BUZ>(buzEntry),
            kIostatRecord = twoEntries<P_IOSTAT>(typed<P_IOSTAT_ENTRY, kIostatEntryType>),
            kEntstatRecord = twoEntries<P_ENTSTAT>(typed<P_ENTSTAT_ENTRY, kEntstatEntryType>),
            kTcountRecord = twoEntries<P_TCOUNT>(tcountGroup);

struct Case {
  const char* what;
  // A reference, so it must name an object that outlives the table, as the namespace-scope
  // decoders do; the record is a copy of its own.
  const Decode& decode;
  Bytes record;
};

// The baseline for the damage test: since the untouched records decode, a failure there comes from
// the one word that was changed.
TEST(CountedRecordDecoders, IntactEntriesDecode) {
  const Case cases[] = {
      {"hpmc", kHpmc, kHpmcRecord},
      {"dpurr", kDpurr, kDpurrRecord},
      {"ecapp", kEcapp, kEcappRecord},
      {"partmetrics", kPartMetrics, kPartMetricsRecord},
      {"buz", kBuz, kBuzRecord},
      {"iostat", kIostat, kIostatRecord},
      {"entstat", kEntstat, kEntstatRecord},
      {"tcount", kTcount, kTcountRecord},
      // A Quenby processor's first sample: an all-zero entry per core.
      {"hpmc's first sample", kHpmc, Bytes(twoEntries<S_SYSHPMC0>([](S_SYSHPMC0_ENTRY&) {}))},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(c.decode(c.record, error), 0) << c.what << ": " << error;
  }
}

TEST(CountedRecordDecoders, AnEntryWithWrongLengthOrTypeWordsIsDamaged) {
  // Several wrong values are right elsewhere, such as the Ethernet type in a disk entry or a
  // disk's length in an interface entry. A decoder that merely looked for a known value would let
  // them through; each word has to match its own constant.
  const Case cases[] = {
      {"core entry one byte short", kHpmc, withSecondEntry<S_SYSHPMC0>(kHpmcRecord, &S_SYSHPMC0_ENTRY::length, 95)},
      {"core entry of length 0", kDpurr, withSecondEntry<S_DPURR>(kDpurrRecord, &S_DPURR_ENTRY::length, 0)},
      {"core counters of length 0", kHpmc, withSecondEntry<S_SYSHPMC0>(kHpmcRecord, &S_SYSHPMC0_ENTRY::length, 0)},
      {"partition entry of another type", kEcapp,
       withSecondEntry<S_ECAPP>(kEcappRecord, &S_ECAPP_ENTRY::type, kEcappEntryType + 1)},
      {"partition entry twice as long", kPartMetrics,
       withSecondEntry<S_PARTMETRICS>(kPartMetricsRecord, &S_PARTMETRICS_ENTRY::length, 256)},
      {"chip entry of another type", kBuz, withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::type, 6)},
      {"chip entry of another length", kBuz, withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::length, 80)},
      {"fabric part of another kind", kBuz, withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::fabricKind, kBuzIoKind)},
      {"inbound I/O part of another length", kBuz, withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::ioInLength, 4000)},
      {"outbound I/O part of another kind", kBuz,
       withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::ioOutKind, kBuzMemoryKind)},
      {"memory part of another length", kBuz,
       withSecondEntry<S_BUZ>(kBuzRecord, &S_BUZ_ENTRY::memoryLength, kBuzIoLength)},
      {"disk entry of the Ethernet type", kIostat,
       withSecondEntry<P_IOSTAT>(kIostatRecord, &P_IOSTAT_ENTRY::type, kEntstatEntryType)},
      {"interface entry of a disk's length", kEntstat,
       withSecondEntry<P_ENTSTAT>(kEntstatRecord, &P_ENTSTAT_ENTRY::length, sizeof(P_IOSTAT_ENTRY))},
      {"group entry of the counter type", kTcount,
       withSecondEntry<P_TCOUNT>(kTcountRecord, &P_TCOUNT_GROUP::type, kTcountCounterType)},
      {"counter of another type", kTcount,
       withSecondCounter(kTcountRecord, 0, &P_TCOUNT_COUNTER::type, kTcountGroupType)},
      {"counter the group lacks with a length", kTcount,
       withSecondCounter(kTcountRecord, 3, &P_TCOUNT_COUNTER::length, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(c.decode(c.record, error), -1);
    // The index counts from 0, and damage inside a bus part or a counter is reported against the
    // entry that holds it.
    EXPECT_EQ(error, "entry 1 is damaged");
  }
}

}  // namespace
}  // namespace ombrix::test
