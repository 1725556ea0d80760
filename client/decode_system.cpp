#include "client/decode_system.h"

#include <cstring>

namespace ombrix::client {
namespace {

// Reads fixed-layout pieces of a record in order, refusing any piece that
// would pass its end.
class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  template <typename T>
  const T* take() {
    if (bytes_.size() - offset_ < sizeof(T)) return nullptr;
    const auto* p = reinterpret_cast<const T*>(bytes_.data() + offset_);
    offset_ += sizeof(T);
    return p;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t offset_ = 0;
};

std::string lengthProblem(std::uint32_t word, std::size_t size) {
  return "record length word " + std::to_string(word) + " but " + std::to_string(size) + " bytes";
}

template <typename Entry>
bool entryIs(const Entry& e, std::uint32_t length, std::uint32_t type) {
  return e.length.load() == length && e.type.load() == type;
}

template <typename Record, typename Decode>
int query(Connection& c, std::uint32_t command, Record& out, std::int32_t& rc, std::string& error, Decode decode) {
  std::vector<unsigned char> record;
  if (const int code = c.requestRecord(command, rc, record); code != 0) {
    error = c.error();
    return code;
  }
  if (rc != 0) return 0;
  error = decode(record, out);
  return error.empty() ? 0 : -1;
}

}  // namespace

std::string decodeSysInfo(std::span<const unsigned char> record, SysInfo& out) {
  Cursor in(record);
  const auto* h = in.take<S_SYSINFO_HEADER>();
  if (h == nullptr) return "system information record shorter than its header";
  out = SysInfo{};
  out.length = h->length.load();
  out.nnodes = h->nnodes.load();
  out.nchips = h->nchips.load();
  out.ncores = h->ncores.load();
  out.npcpus = h->npcpus.load();
  out.maxChipIndex = h->maxChipIndex.load();
  out.serial.assign(h->serial, strnlen(h->serial, sizeof h->serial));
  if (out.length != record.size()) return lengthProblem(out.length, record.size());
  if (out.nchips > kSysInfoMaxChips || out.ncores > kSysInfoMaxCores ||
      sysInfoWireLength(out.nchips, out.ncores) != out.length) {
    return "system information counts do not match the record length";
  }
  for (std::uint32_t i = 0; i < out.nchips; ++i) {
    const auto* c = in.take<S_SYSINFO_CHIP>();
    if (c == nullptr || !entryIs(*c, sizeof *c, kSysInfoChipType)) return "chip record " + std::to_string(i) + " is damaged";
    out.chips.push_back({c->physicalId.load(), c->hardwareId.load(), c->fabricId.load(), c->nodeId.load(),
                         c->busFlags.load(), c->abcWidth, c->wxyzWidth, c->gxWidth, c->mcWidth, c->phbWidth,
                         {c->aEndpoint, c->bEndpoint, c->cEndpoint, c->wEndpoint, c->xEndpoint, c->yEndpoint,
                          c->zEndpoint}});
  }
  for (std::uint32_t i = 0; i < out.ncores; ++i) {
    const auto* c = in.take<S_SYSINFO_CORE>();
    if (c == nullptr || !entryIs(*c, sizeof *c, kSysInfoCoreType)) return "core record " + std::to_string(i) + " is damaged";
    out.cores.push_back({c->pir.load(), c->nodeId.load(), c->moduleId.load(), c->chipId.load(), c->coreId.load(),
                         c->logicalId.load(), c->state.load(), c->lparId.load(), c->nominalMhz.load(),
                         c->currentMhz.load(), c->primaryDomain.load(), c->secondaryDomain.load()});
  }
  return "";
}

std::string decodeHvmem(std::span<const unsigned char> record, Hvmem& out) {
  Cursor in(record);
  const auto* h = in.take<S_HVMEM>();
  if (h == nullptr) return "memory affinity record shorter than its header";
  out = Hvmem{};
  out.length = h->length.load();
  if (out.length != record.size()) return lengthProblem(out.length, record.size());
  for (std::uint32_t i = 0; i < h->num_domain.load(); ++i) {
    const auto* d = in.take<S_HVMEM_DOMAIN>();
    if (d == nullptr || !entryIs(*d, sizeof *d, kHvmemDomainType)) return "domain entry " + std::to_string(i) + " is damaged";
    out.domains.push_back({d->primaryDomain.load(), d->secondaryDomain.load(), d->procTotalUnits.load(),
                           d->procDedicatedUnitsFree.load(), d->procSharedUnitsFree.load(), d->memoryTotalLmbs.load(),
                           d->memoryFreeLmbs.load(), d->numLpars.load()});
  }
  for (std::uint32_t i = 0; i < h->num_hvmem.load(); ++i) {
    const auto* l = in.take<S_HVMEM_LPAR>();
    const std::string damaged = "partition entry " + std::to_string(i) + " is damaged";
    if (l == nullptr) return damaged;
    const std::uint16_t n = l->numDomains.load();
    if (!entryIs(*l, static_cast<std::uint32_t>(sizeof *l + sizeof(S_HVMEM_PLACEMENT) * n), kHvmemLparType)) {
      return damaged;
    }
    HvmemLpar lpar{l->lparId.load(), l->assignmentOrder.load(), l->spread, l->score, {}};
    for (std::uint16_t k = 0; k < n; ++k) {
      const auto* p = in.take<S_HVMEM_PLACEMENT>();
      if (p == nullptr || !entryIs(*p, sizeof *p, kHvmemPlacementType)) return damaged;
      lpar.placements.push_back({p->primaryDomain.load(), p->secondaryDomain.load(), p->dedicatedProcUnits.load(),
                                 p->memUnitsDefault.load(), p->memUnitsRes1.load(), p->memUnitsRes2.load(),
                                 p->memUnits16GbPages.load()});
    }
    out.lpars.push_back(std::move(lpar));
  }
  if (in.offset() != record.size()) return "memory affinity record has bytes beyond its entries";
  return "";
}

std::string decodeVirtProcInfo(std::span<const unsigned char> record, VirtProcInfo& out) {
  Cursor in(record);
  const auto* h = in.take<S_VIRTPROCINFO>();
  if (h == nullptr) return "virtual processor record shorter than its header";
  out = VirtProcInfo{};
  out.length = h->length.load();
  if (out.length != record.size()) return lengthProblem(out.length, record.size());
  for (std::uint32_t i = 0; i < h->numlpars.load(); ++i) {
    const auto* g = in.take<S_VIRTPROC_LPAR>();
    const std::string damaged = "partition group " + std::to_string(i) + " is damaged";
    if (g == nullptr) return damaged;
    const std::uint32_t v = g->numVirtProcs.load();
    if (v > kVirtProcMaxPerLpar ||
        !entryIs(*g, static_cast<std::uint32_t>(sizeof *g + sizeof(S_VIRTPROC) * v), kVirtProcLparType)) {
      return damaged;
    }
    VirtProcLpar lpar{g->lparId.load(), {}};
    for (std::uint32_t k = 0; k < v; ++k) {
      const auto* p = in.take<S_VIRTPROC>();
      if (p == nullptr || !entryIs(*p, sizeof *p, kVirtProcType)) return damaged;
      lpar.virtProcs.push_back(
          {p->virtProcIndex.load(), p->homeProcessor.load(), p->homePrimaryDomain.load(), p->homeSecondaryDomain.load()});
    }
    out.lpars.push_back(std::move(lpar));
  }
  if (in.offset() != record.size()) return "virtual processor record has bytes beyond its groups";
  return "";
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
    if ((flags & n.bit) == 0) continue;
    if (!names.empty()) names += ' ';
    names += n.name;
  }
  return names;
}

int querySysInfo(Connection& c, SysInfo& out, std::int32_t& rc, std::string& error) {
  return query(c, kCmdSysInfo, out, rc, error, decodeSysInfo);
}

int queryHvmem(Connection& c, Hvmem& out, std::int32_t& rc, std::string& error) {
  return query(c, kCmdSysHvMem, out, rc, error, decodeHvmem);
}

int queryVirtProcInfo(Connection& c, VirtProcInfo& out, std::int32_t& rc, std::string& error) {
  return query(c, kCmdSysVirtProcInfo, out, rc, error, decodeVirtProcInfo);
}

}  // namespace ombrix::client
