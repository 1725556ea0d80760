/*
 * Turns the raw bytes of three system records into host structs and formats some of their values
 * as text. Each decoder puts a Cursor over the record, has takeHeader fill the header fields and
 * confirm the length word, then appends the entries that the record's counts announce. Plain lists
 * go through takeEntries, partitions with sub-entries of their own through takeGroup. The field
 * tables decide which wire member lands in which host member. The query functions hand a command
 * and its decoder to queryRecord.
 */
#include "client/decode_system.h"

#include <cstdio>
#include <limits>

#include "client/decode_entries.h"

namespace ombrix::client {
namespace {

// Reads fixed-layout pieces of a record in order, refusing any piece that
// would pass its end.
class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  template <typename T>
  const T* take() {
    // offset_ never passes the size, so the subtraction cannot wrap. With 10 bytes and offset_ at
    // 8, a 4-byte piece finds 2 left and is refused, and offset_ stays at 8.
    if (bytes_.size() - offset_ < sizeof(T)) return nullptr;
    const auto* p = reinterpret_cast<const T*>(bytes_.data() + offset_);
    offset_ += sizeof(T);
    return p;
  }
  bool atEnd() const { return offset_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t offset_ = 0;
};

int fail(std::string text, std::string& error) {
  error = std::move(text);
  return -1;
}

// Takes a record's header and decodes its fields into a fresh out; nullptr
// (error set) when the record is shorter or its length word is not its size.
template <typename Header, typename Fields, typename Record>
const Header* takeHeader(Cursor& in, const char* what, const Fields& fields, Record& out, std::string& error) {
  const auto* h = in.take<Header>();
  if (h == nullptr) {
    fail(what + std::string(" record shorter than its header"), error);
    return nullptr;
  }
  // The entry functions only append, so lists left from an earlier decode must go first. A record
  // too short for its header has returned above and leaves out as it was.
  out = Record{};
  decodeFields(fields, *h, out);
  if (out.length != in.size()) {
    fail("record length word " + std::to_string(out.length) + " but " + std::to_string(in.size()) + " bytes", error);
    return nullptr;
  }
  return h;
}

// Takes `count` entries of one type into out; false at a damaged one.
template <typename Wire, typename Fields, typename Host>
bool takeEntries(Cursor& in, std::uint32_t count, std::uint32_t type, const Fields& fields, std::vector<Host>& out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* e = in.take<Wire>();
    if (!entryIs(e, type)) return false;
    // The entry is appended only after its check, so when false is returned out.size() is the
    // index of the damaged one: 2 when the third fails. decodeSysInfo and decodeHvmem report that
    // number.
    decodeFields(fields, *e, out.emplace_back());
  }
  return true;
}

// A group entry (a partition) is followed by the sub-entries its count field
// announces, and its length word counts them too.
template <typename Group, typename Count, typename Sub>
struct GroupLayout {
  std::uint32_t type;
  Count Group::*count;
  std::uint32_t maxCount;
  std::uint32_t subType;
};

// numDomains is a 16-bit count, so this maximum of 65535 refuses nothing; the 32-bit numVirtProcs
// below needs a real bound.
constexpr GroupLayout<S_HVMEM_LPAR, Be16, S_HVMEM_PLACEMENT> kHvmemLparLayout{
    kHvmemLparType, &S_HVMEM_LPAR::numDomains, std::numeric_limits<std::uint16_t>::max(), kHvmemPlacementType};
constexpr GroupLayout<S_VIRTPROC_LPAR, Be32, S_VIRTPROC> kVirtProcLparLayout{
    kVirtProcLparType, &S_VIRTPROC_LPAR::numVirtProcs, kVirtProcMaxPerLpar, kVirtProcType};

// Takes a group into out, its sub-entries into its list `subs`; false when
// the group or one of its sub-entries is damaged.
template <typename Group, typename Count, typename Sub, typename Fields, typename SubFields, typename Host,
          typename SubHost>
bool takeGroup(Cursor& in, const GroupLayout<Group, Count, Sub>& layout, const Fields& fields,
               std::vector<SubHost> Host::*subs, const SubFields& subFields, std::vector<Host>& out) {
  const auto* g = in.take<Group>();
  if (g == nullptr) return false;
  const std::uint32_t n = (g->*layout.count).load();
  if (n > layout.maxCount || !entryIs(g, layout.type, sizeof(Sub) * n)) return false;
  // The group is in out before its sub-entries are read, so a damaged sub-entry leaves a partly
  // filled group behind. The reference stays valid because takeEntries grows the group's own list,
  // not out.
  Host& host = out.emplace_back();
  decodeFields(fields, *g, host);
  return takeEntries<Sub>(in, n, layout.subType, subFields, host.*subs);
}

}  // namespace

int decodeSysInfo(std::span<const unsigned char> record, SysInfo& out, std::string& error) {
  Cursor in(record);
  if (takeHeader<S_SYSINFO_HEADER>(in, "system information", kSysInfoFields, out, error) == nullptr) return -1;
  // The maxima are tested first, so sysInfoWireLength gets bounded counts. takeHeader has already
  // matched out.length with the bytes received, so agreement here settles the whole size, and no
  // atEnd test follows the cores.
  if (out.nchips > kSysInfoMaxChips || out.ncores > kSysInfoMaxCores ||
      sysInfoWireLength(out.nchips, out.ncores) != out.length) {
    return fail("system information counts do not match the record length", error);
  }
  if (!takeEntries<S_SYSINFO_CHIP>(in, out.nchips, kSysInfoChipType, kSysChipFields, out.chips)) {
    return damaged("chip record", out.chips.size(), error);
  }
  if (!takeEntries<S_SYSINFO_CORE>(in, out.ncores, kSysInfoCoreType, kSysCoreFields, out.cores)) {
    return damaged("core record", out.cores.size(), error);
  }
  return 0;
}

int decodeHvmem(std::span<const unsigned char> record, Hvmem& out, std::string& error) {
  Cursor in(record);
  const auto* h = takeHeader<S_HVMEM>(in, "memory affinity", kHvmemFields, out, error);
  if (h == nullptr) return -1;
  if (!takeEntries<S_HVMEM_DOMAIN>(in, h->num_domain.load(), kHvmemDomainType, kHvmemDomainFields, out.domains)) {
    return damaged("domain entry", out.domains.size(), error);
  }
  for (std::uint32_t i = 0; i < h->num_hvmem.load(); ++i) {
    if (!takeGroup(in, kHvmemLparLayout, kHvmemLparFields, &HvmemLpar::placements, kHvmemPlacementFields,
                   out.lpars)) {
      // The index is i and not out.lpars.size(): if the fourth partition has a bad placement, the
      // list already holds 4 while the index is 3.
      return damaged("partition entry", i, error);
    }
  }
  // The counts were not compared with the record's length beforehand, so bytes they do not account
  // for show up here.
  return in.atEnd() ? 0 : fail("memory affinity record has bytes beyond its entries", error);
}

int decodeVirtProcInfo(std::span<const unsigned char> record, VirtProcInfo& out, std::string& error) {
  Cursor in(record);
  const auto* h = takeHeader<S_VIRTPROCINFO>(in, "virtual processor", kVirtProcInfoFields, out, error);
  if (h == nullptr) return -1;
  for (std::uint32_t i = 0; i < h->numlpars.load(); ++i) {
    if (!takeGroup(in, kVirtProcLparLayout, kVirtProcLparFields, &VirtProcLpar::virtProcs, kVirtProcFields,
                   out.lpars)) {
      return damaged("partition group", i, error);
    }
  }
  return in.atEnd() ? 0 : fail("virtual processor record has bytes beyond its groups", error);
}

const char* spreadName(std::uint8_t spread) {
  switch (spread) {
    case 1: return "ContainPrimary";
    case 2: return "ContainSecondary";
    case 3: return "SpreadSecondary";
    case 4: return "WhereverFits";
    default: return "Unknown";
  }
}

const char* coreStateName(std::uint32_t state) {
  switch (state) {
    case 2: return "GuardedOff";
    case 3: return "Unlicensed";
    case 4: return "Shared";
    case 5: return "Borrowed";
    case 6: return "Dedicated";
    default: return "Unknown";
  }
}

std::string busFlagNames(std::uint32_t flags) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {{kBusA, "a/a0"}, {kBusB, "b/a1"},   {kBusC, "c/a2"},   {kBusW, "w/x0"},   {kBusX, "x/x1"},
                {kBusY, "y/x2"}, {kBusZ, "z/x3"},   {kBusGx0, "gx0"},  {kBusGx1, "gx1"},  {kBusMc0, "mc0"},
                {kBusMc1, "mc1"}, {kBusMc2, "mc2"}, {kBusMc3, "mc3"},  {kBusPhb0, "phb0"}, {kBusPhb1, "phb1"},
                {kBusPhb2, "phb2"}};
  std::string names;
  for (const auto& n : kNames) {
    // Names come out in the order of the table. A set bit without a row is dropped, and no match
    // gives an empty string.
    if ((flags & n.bit) == 0) continue;
    if (!names.empty()) names += ' ';
    names += n.name;
  }
  return names;
}

std::string busCounts(const SysChip& c) {
  const auto count = [&](std::initializer_list<std::uint32_t> bits) {
    unsigned n = 0;
    for (const std::uint32_t bit : bits) n += (c.busFlags & bit) != 0 ? 1 : 0;
    return n;
  };
  char text[32];
  // At most 7 links, 2 GX, 4 memory controllers and 3 PHBs can be counted, so no number outgrows
  // its place and the text has 5+1+2+1+2+1+3 = 15 characters.
  std::snprintf(text, sizeof text, "%5u %2u %2u %3u", count({kBusA, kBusB, kBusC, kBusW, kBusX, kBusY, kBusZ}),
                count({kBusGx0, kBusGx1}), count({kBusMc0, kBusMc1, kBusMc2, kBusMc3}),
                count({kBusPhb0, kBusPhb1, kBusPhb2}));
  return text;
}

std::string chipEndpoints(const SysChip& c) {
  char text[64];
  // An endpoint is one byte, at most 255, so three places suffice and the text has 29 characters:
  // 11 for a to c, 3 for the slash and its blanks, 15 for w to z.
  std::snprintf(text, sizeof text, "%3u %3u %3u / %3u %3u %3u %3u", c.aEndpoint, c.bEndpoint, c.cEndpoint,
                c.wEndpoint, c.xEndpoint, c.yEndpoint, c.zEndpoint);
  return text;
}

std::string placementsText(const HvmemLpar& lpar) {
  std::string text;
  for (const HvmemPlacement& p : lpar.placements) {
    // The longest placement takes 69 characters: two 16-bit numbers of 5 digits, five 32-bit ones
    // of 10 and 9 separators.
    char one[96];
    std::snprintf(one, sizeof one, " %u/%u: %u, %u/%u/%u/%u", p.primaryDomain, p.secondaryDomain,
                  p.dedicatedProcUnits, p.memUnitsDefault, p.memUnitsRes1, p.memUnitsRes2, p.memUnits16GbPages);
    text += one;
  }
  return text;
}

int querySysInfo(Connection& c, std::int32_t& rc, SysInfo& out, std::string& error) {
  return queryRecord(c, kCmdSysInfo, rc, out, error, decodeSysInfo);
}

int queryHvmem(Connection& c, std::int32_t& rc, Hvmem& out, std::string& error) {
  return queryRecord(c, kCmdSysHvMem, rc, out, error, decodeHvmem);
}

int queryVirtProcInfo(Connection& c, std::int32_t& rc, VirtProcInfo& out, std::string& error) {
  return queryRecord(c, kCmdSysVirtProcInfo, rc, out, error, decodeVirtProcInfo);
}

}  // namespace ombrix::client
