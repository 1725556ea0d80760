// Machine files: JSON parsed without exceptions, expanded from compact
// counts into the element lists the engine answers from.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/gpci_records.h"
#include "device/hv_codes.h"
#include "sim/sim_internal.h"
#include "sim/sim_machine.h"

namespace ombrix::sim {

using nlohmann::json;

// Gives the same spellings that kGenerations holds, so text returned here is accepted again as the
// "generation" of a machine file. A value outside the three enumerators falls through to the last
// return.
std::string_view generationName(Generation g) {
  switch (g) {
    case Generation::Marlo: return "marlo";
    case Generation::MarloPlus: return "marloplus";
    case Generation::Quenby: return "quenby";
  }
  return "quenby";
}

// A binary search, which holds only while partitions is sorted by id, as readPartitions leaves it.
// With ids 1, 3 and 7, asking for 4 lands on 7 and the equality test turns that into null. The
// pointer goes into the vector, so it does not survive adding or sorting partitions.
const SimPartition* Machine::partition(std::uint16_t id) const {
  auto it = std::lower_bound(partitions.begin(), partitions.end(), id,
                             [](const SimPartition& p, std::uint16_t v) { return p.id < v; });
  return it != partitions.end() && it->id == id ? &*it : nullptr;
}

namespace {

// What a generation supplies where the machine file is silent. parseMachine copies the identity
// fields, readCores starts from the two clocks, and ipc is the base that cores and partitions vary
// around.
struct GenerationDefaults {
  Generation generation;
  std::string_view name;
  std::uint32_t pvr;
  std::uint8_t interfaceVersion;
  std::uint32_t threadsPerCore;
  std::uint32_t nominalMHz;
  std::uint32_t currentMHz;
  double linkMHz;
  double ipc;
};

// parseMachine looks a row up by name, so the order of rows does not matter. Code that tests for
// Generation::Quenby, such as the controller layout in readChips, has to be looked at separately
// when a row is added.
constexpr GenerationDefaults kGenerations[] = {
    {Generation::Marlo, "marlo", 0x003F0201, 3, 4, 3550, 3860, 2400, 0.9},
    {Generation::MarloPlus, "marloplus", 0x004A0201, 4, 4, 3720, 4000, 2500, 1.1},
    {Generation::Quenby, "quenby", 0x004B0201, 6, 8, 3500, 3900, 2000, 1.4},
};

// Collects the first error while the file is read; every getter leaves its
// default in place when the key is absent.
class Reader {
 public:
  // Empty means that nothing has failed yet. Callers rely on this to run a series of getters, drop
  // their results and test once at the end.
  std::string error;

  // Keeps the first message and drops later ones, which are often consequences of the first. It
  // returns false every time, so a caller can report and leave in one statement.
  bool fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // Numbers may be written as JSON numbers or as "0x..." strings.
  bool u64(const json& o, const char* key, std::uint64_t& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    return u64Value(*it, out, where + "." + key);
  }

  // The unsigned test comes first because values above INT64_MAX exist only in that form; the
  // signed branch then has to deal with negative numbers. A fraction such as 1.5 matches neither
  // and ends at the last error.
  bool u64Value(const json& v, std::uint64_t& out, const std::string& where) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if (s < 0) return fail(where, "must not be negative");
      out = static_cast<std::uint64_t>(s);
      return true;
    }
    // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is 8. errno is cleared
    // first because strtoull sets it on overflow but does not reset it, and the end check rejects
    // trailing text such as "12ab". An empty string needs its own test, since it would otherwise
    // pass as 0.
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(s.c_str(), &end, 0);
      if (s.empty() || errno != 0 || *end != '\0') return fail(where, "not a number: " + s);
      out = n;
      return true;
    }
    return fail(where, "must be a number");
  }

  // Reads through 64 bits and checks before narrowing: 70000 for a 16-bit field is refused instead
  // of becoming 4464. The caller must pass a max that fits T. The default goes through the same
  // check when the key is absent, so it has to lie within max as well.
  template <typename T>
  bool uint(const json& o, const char* key, T& out, const std::string& where, std::uint64_t max) {
    std::uint64_t v = out;
    if (!u64(o, key, v, where)) return false;
    if (v > max) return fail(where + "." + key, "too large (at most " + std::to_string(max) + ")");
    out = static_cast<T>(v);
    return true;
  }

  // Both bounds are allowed, and the negated test also refuses a value that compares with nothing.
  // An absent key returns before the range check, which is why callers can start from -1 to mean
  // "not given" although the range begins at 0.
  bool real(const json& o, const char* key, double& out, const std::string& where, double lo, double hi) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_number()) return fail(where + "." + key, "must be a number");
    const double v = it->get<double>();
    if (!(v >= lo && v <= hi)) return fail(where + "." + key, "out of range");
    out = v;
    return true;
  }

  bool boolean(const json& o, const char* key, bool& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return fail(where + "." + key, "must be true or false");
    out = it->get<bool>();
    return true;
  }

  bool text(const json& o, const char* key, std::string& out, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) return fail(where + "." + key, "must be a string");
    out = it->get<std::string>();
    return true;
  }

  // An optional object member; null when absent, an error when not an object.
  const json* object(const json& o, const char* key, const std::string& where) {
    // Null stands for both absent and wrong type, so a caller that must tell them apart looks at
    // error. The pointer goes into the parsed document and is good only as long as that document
    // lives.
    auto it = o.find(key);
    if (it == o.end()) return nullptr;
    if (!it->is_object()) {
      fail(where + "." + key, "must be an object");
      return nullptr;
    }
    return &*it;
  }

  // Same contract as object(): on null, callers return error.empty(), which makes an absent list a
  // success and a mistyped one a failure.
  const json* array(const json& o, const char* key, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return nullptr;
    if (!it->is_array()) {
      fail(where + "." + key, "must be an array");
      return nullptr;
    }
    return &*it;
  }
};

// The position of the letter in kLinkLetters is also its index in SimChip::links. The length test
// is needed because find would place an empty string at 0 and could match several letters as one
// run.
int linkIndex(std::string_view letter) {
  const auto pos = kLinkLetters.find(letter);
  return letter.size() == 1 && pos != std::string_view::npos ? static_cast<int>(pos) : -1;
}

// Pairs the word used in a "coreOverrides" entry with the state code stored in SimCore.
struct StateName {
  std::string_view name;
  std::uint8_t state;
};
constexpr StateName kStates[] = {
    {"notInstalled", kProcStateNotInstalled}, {"guarded", kProcStateGuardedOff},
    {"unlicensed", kProcStateUnlicensed},     {"shared", kProcStateShared},
    {"borrowed", kProcStateBorrowed},         {"dedicated", kProcStateDedicated},
};

// Chips, with the per-chip overrides of the "chips" list.
bool readChips(Reader& r, const json& doc, Machine& m, const GenerationDefaults& g,
               std::vector<std::uint32_t>& coresPerChip) {
  // These defaults stand when "topology" or a key of it is absent. The limits of 8 chips per node
  // and 32 cores per chip also keep the ids unique, since chip ids are built as node * 8 + chip
  // and core ids as chip id * 32 + core.
  std::uint32_t nodes = 1, chipsPerNode = 2, cores = 8, lmbs = 1024;
  if (const json* t = r.object(doc, "topology", "topology")) {
    r.uint(*t, "nodes", nodes, "topology", 8);
    r.uint(*t, "chipsPerNode", chipsPerNode, "topology", 8);
    r.uint(*t, "coresPerChip", cores, "topology", 32);
    r.uint(*t, "memoryLmbsPerChip", lmbs, "topology", 1u << 20);
  }
  // The getters above ignore their results, so this one test must come before any of the values
  // are used.
  if (!r.error.empty()) return false;
  if (nodes == 0 || chipsPerNode == 0) return r.fail("topology", "needs at least one node and one chip");
  m.nodes = nodes;
  m.chipsPerNode = chipsPerNode;
  const bool quenby = g.generation == Generation::Quenby;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    for (std::uint32_t c = 0; c < chipsPerNode; ++c) {
      SimChip chip;
      // The id leaves gaps when a node has fewer than 8 chips, while the ordinal does not. With 4
      // chips per node, chip 3 of node 2 has id 19 but ordinal 11. The ordinal indexes m.chips and
      // coresPerChip.
      chip.hwChipId = n * 8 + c;
      chip.ordinal = static_cast<std::uint32_t>(m.chips.size());
      chip.node = n;
      // On Quenby two neighbouring ids share a module, so 18 and 19 both give 9; elsewhere each
      // chip is its own module.
      chip.module = quenby ? chip.hwChipId / 2 : chip.hwChipId;
      chip.fabricChipId = (n << 3) | c;
      chip.memoryLmbs = lmbs;
      // The first three links go to the next chips of the same node, wrapping around, and there
      // are no more of them than there are other chips. With 4 chips, chip 1 reaches 2, 3 and 0; a
      // node with one chip gets none.
      const std::uint32_t abc = std::min<std::uint32_t>(3, chipsPerNode - 1);
      for (std::uint32_t l = 0; l < abc; ++l) {
        chip.links[l] = {true, true, static_cast<std::uint8_t>((c + 1 + l) % chipsPerNode), 0};
      }
      // The remaining four links go to other nodes, so the far end stored here is a node number
      // and not a chip position. With 2 nodes only one link is set, from node 1 to node 0; with a
      // single node none is.
      const std::uint32_t wxyz = std::min<std::uint32_t>(4, nodes - 1);
      for (std::uint32_t l = 0; l < wxyz; ++l) {
        chip.links[3 + l] = {true, true, static_cast<std::uint8_t>((n + 1 + l) % nodes), 0};
      }
      // Every link gets a utilisation, trained or not. The draw is keyed by the seed, the chip id
      // and the link, so it does not depend on how many chips come before this one.
      for (int l = 0; l < kLinkCount; ++l) {
        chip.links[l].utilisation = hashUnit(hashOf(m.seed, 0x11, chip.hwChipId, l), 0.05, 0.45);
      }
      chip.wxyzWidth4 = quenby;
      // Controllers are as busy as the partitions' traffic makes them,
      // unless the file states how busy.
      for (int k = 0; k < (quenby ? 4 : 2); ++k) chip.mc[k] = {true, -1};
      if (!quenby) {
        chip.gx[0] = {true, -1};
        chip.gx[1] = {chip.ordinal % 2 == 0, -1};
      } else {
        // Quenby chips describe their I/O through phb in place of the two gx controllers. In both
        // layouts the last unit is present only on chips with an even ordinal.
        chip.phb = {true, true, chip.ordinal % 2 == 0};
      }
      m.chips.push_back(chip);
      coresPerChip.push_back(cores);
    }
  }
  const json* list = r.array(doc, "chips", "chips");
  if (list == nullptr) return r.error.empty();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& o = (*list)[i];
    const std::string where = "chips[" + std::to_string(i) + "]";
    if (!o.is_object()) return r.fail(where, "must be an object");
    std::uint32_t id = 0;
    if (o.find("id") == o.end()) return r.fail(where, "needs an id");
    if (!r.uint(o, "id", id, where, 0xFFFF)) return false;
    // Entries name a chip by its hardware id, not by its place in m.chips, and may come in any
    // order. The core count is then changed through the ordinal, because coresPerChip runs
    // parallel to m.chips.
    auto it = std::find_if(m.chips.begin(), m.chips.end(), [&](const SimChip& c) { return c.hwChipId == id; });
    if (it == m.chips.end()) return r.fail(where, "no chip with id " + std::to_string(id));
    SimChip& chip = *it;
    r.uint(o, "cores", coresPerChip[chip.ordinal], where, 32);
    r.uint(o, "memoryLmbs", chip.memoryLmbs, where, 1u << 20);
    // The three lists share a loop and the first letter of the key tells them apart. "steadyLinks"
    // only marks the link, "untrainedLinks" clears trained, and "inactiveLinks" clears both
    // trained and active. They must be read before "linkUtilisation", whose upper bound depends on
    // steady.
    for (const char* key : {"untrainedLinks", "inactiveLinks", "steadyLinks"}) {
      const json* links = r.array(o, key, where);
      if (links == nullptr) continue;
      for (const json& l : *links) {
        const int k = l.is_string() ? linkIndex(l.get<std::string>()) : -1;
        if (k < 0) return r.fail(where + "." + key, "links are named A, B, C, W, X, Y or Z");
        if (key[0] == 's') {
          chip.links[k].steady = true;
          continue;
        }
        chip.links[k].trained = false;
        if (key[0] == 'i') chip.links[k].active = false;
      }
    }
    if (const json* u = r.object(o, "linkUtilisation", where)) {
      for (auto& [letter, v] : u->items()) {
        const int k = linkIndex(letter);
        if (k < 0 || !v.is_number()) return r.fail(where + ".linkUtilisation", "bad entry " + letter);
        // A swinging link needs room above its mean; a steady one may be busy all the time.
        chip.links[k].utilisation = std::clamp(v.get<double>(), 0.0, chip.links[k].steady ? 1.0 : 0.75);
      }
    }
    // A list shorter than the controller count changes only the leading controllers; the rest keep
    // what the loop above gave them.
    const std::size_t mcCount = quenby ? 4 : 2;
    if (const json* mcs = r.array(o, "memoryControllers", where)) {
      if (mcs->size() > mcCount) return r.fail(where, "too many memory controllers");
      for (std::size_t k = 0; k < mcs->size(); ++k) {
        if (!(*mcs)[k].is_boolean()) return r.fail(where + ".memoryControllers", "entries are true or false");
        chip.mc[k].configured = (*mcs)[k].get<bool>();
      }
    }
    if (const json* gxs = r.array(o, "ioControllers", where)) {
      if (gxs->size() > 2) return r.fail(where, "at most two I/O controllers");
      for (std::size_t k = 0; k < gxs->size(); ++k) {
        if (!(*gxs)[k].is_boolean()) return r.fail(where + ".ioControllers", "entries are true or false");
        chip.gx[k].configured = (*gxs)[k].get<bool>();
      }
    }
    // The value -1 survives only when the key is absent, since given values must lie between 0 and
    // 0.7. That keeps an explicit 0, meaning idle, apart from "derive it from the traffic". One
    // figure applies to all the controllers of the chip.
    double mu = -1, iu = -1;
    r.real(o, "memoryUtilisation", mu, where, 0, 0.7);
    r.real(o, "ioUtilisation", iu, where, 0, 0.7);
    if (mu >= 0) for (auto& mc : chip.mc) mc.utilisation = mu;
    if (iu >= 0) for (auto& gx : chip.gx) gx.utilisation = iu;
  }
  return r.error.empty();
}

// Creates the cores chip by chip, then puts them in the wanted order, numbers them, takes out the
// removed ones and marks the unusable ones. Each step works on the list the one before it left, so
// moving one changes which cores are hit.
bool readCores(Reader& r, const json& doc, Machine& m, const GenerationDefaults& g,
               const std::vector<std::uint32_t>& coresPerChip) {
  std::uint32_t notInstalled = 0, guarded = 0, unlicensed = 0;
  std::uint32_t nominal = g.nominalMHz, current = g.currentMHz;
  const json* coreKeys = r.object(doc, "cores", "cores");
  if (const json* f = r.object(doc, "frequencyMHz", "frequencyMHz")) {
    r.uint(*f, "nominal", nominal, "frequencyMHz", 10000);
    r.uint(*f, "current", current, "frequencyMHz", 10000);
  }
  for (std::size_t c = 0; c < m.chips.size(); ++c) {
    for (std::uint32_t k = 0; k < coresPerChip[c]; ++k) {
      SimCore core;
      // Chip id 9, core 5 gives 9 * 32 + 5 = 293, and a pir of 293 * 8 = 2344. The id is tied to
      // the chip and does not change when the cores are reordered below.
      core.hwProcId = m.chips[c].hwChipId * 32 + k;
      core.pir = core.hwProcId << 3;
      core.chip = static_cast<std::uint32_t>(c);
      core.state = kProcStateShared;
      core.nominalMHz = nominal;
      // Spreads the cores around the common clock by up to two percent: 3900 MHz yields values
      // from 3822 to 3978. The draw is keyed by the core id, so reordering or removing cores does
      // not alter it.
      const double jitter = hashUnit(hashOf(m.seed, 0x21, core.hwProcId), -0.02, 0.02);
      core.currentMHz = static_cast<std::uint32_t>(std::lround(current * (1 + jitter)));
      core.ipc = g.ipc * hashUnit(hashOf(m.seed, 0x22, core.hwProcId), 0.8, 1.2);
      m.cores.push_back(core);
    }
  }
  std::vector<std::uint64_t> removed;
  if (coreKeys != nullptr) {
    r.uint(*coreKeys, "notInstalled", notInstalled, "cores", 4096);
    r.uint(*coreKeys, "guarded", guarded, "cores", 4096);
    r.uint(*coreKeys, "unlicensed", unlicensed, "cores", 4096);
    if (const json* rm = r.array(*coreKeys, "remove", "cores")) {
      for (const json& v : *rm) {
        std::uint64_t id = 0;
        if (!r.u64Value(v, id, "cores.remove")) return false;
        removed.push_back(id);
      }
    }
    // A list moves the named cores to the front and keeps the others behind them in their present
    // order: cores 0 to 3 with [2, 0] become 2, 0, 1, 3. Because a named core is erased from the
    // source list, naming it twice fails as an unknown core.
    if (auto it = coreKeys->find("order"); it != coreKeys->end()) {
      if (it->is_string() && it->get<std::string>() == "reverse") {
        std::reverse(m.cores.begin(), m.cores.end());
      } else if (it->is_array()) {
        std::vector<SimCore> ordered;
        for (const json& v : *it) {
          std::uint64_t id = 0;
          if (!r.u64Value(v, id, "cores.order")) return false;
          auto c = std::find_if(m.cores.begin(), m.cores.end(), [&](const SimCore& x) { return x.hwProcId == id; });
          if (c == m.cores.end()) return r.fail("cores.order", "no core " + std::to_string(id));
          ordered.push_back(*c);
          m.cores.erase(c);
        }
        ordered.insert(ordered.end(), m.cores.begin(), m.cores.end());
        m.cores = std::move(ordered);
      } else {
        return r.fail("cores.order", "must be \"reverse\" or a list of core ids");
      }
    }
  }
  if (!r.error.empty()) return false;
  // Numbered after the reordering and before the removal, so the index follows the chosen order.
  // With cores 0, 1 and 2 and the middle one removed, 0 and 2 remain; from then on physIndex need
  // not equal the position in m.cores. Ids in "remove" that match no core have no effect.
  for (std::size_t i = 0; i < m.cores.size(); ++i) m.cores[i].physIndex = static_cast<std::uint32_t>(i);
  // Removed cores leave a gap in the physical indexes.
  std::erase_if(m.cores, [&](const SimCore& c) {
    return std::find(removed.begin(), removed.end(), c.hwProcId) != removed.end();
  });
  // Guards the countdown below, which would otherwise run past the start of the vector.
  if (static_cast<std::uint64_t>(notInstalled) + guarded + unlicensed > m.cores.size()) {
    return r.fail("cores", "more cores marked unusable than exist");
  }
  // The unusable cores are taken from the end of the list. Of 16 cores with one not installed, two
  // guarded and one unlicensed, position 15 is not installed, 14 and 13 are guarded and 12 is
  // unlicensed. Cores left in the shared state are what placePartitions hands out.
  std::size_t n = m.cores.size();
  for (std::uint32_t i = 0; i < notInstalled; ++i) m.cores[--n].state = kProcStateNotInstalled;
  for (std::uint32_t i = 0; i < guarded; ++i) m.cores[--n].state = kProcStateGuardedOff;
  for (std::uint32_t i = 0; i < unlicensed; ++i) m.cores[--n].state = kProcStateUnlicensed;
  return true;
}

// Explicit partitions plus those a template generates.
bool readPartitions(Reader& r, const json& doc, Machine& m, const GenerationDefaults& g) {
  // Keys that are absent leave p as the caller prepared it, the mode included. Reading goes on
  // after a bad key because only the first error is kept; on failure p may be half filled and must
  // not be used.
  auto readOne = [&](const json& o, const std::string& where, SimPartition& p) {
    if (!o.is_object()) return r.fail(where, "must be an object");
    std::string mode = p.shared ? "shared" : "dedicated";
    r.uint(o, "id", p.id, where, 0xFFFE);
    r.text(o, "name", p.name, where);
    r.text(o, "mode", mode, where);
    r.boolean(o, "capped", p.capped, where);
    r.boolean(o, "donating", p.donating, where);
    r.real(o, "entitlement", p.entitlement, where, 0.05, 1024);
    r.real(o, "share", p.share, where, 0, 64);
    r.uint(o, "virtualProcessors", p.virtualProcessors, where, 1024);
    r.uint(o, "maxVirtualProcessors", p.maxVirtualProcessors, where, 1024);
    r.uint(o, "memoryLmbs", p.memoryLmbs, where, 1u << 24);
    r.uint(o, "weight", p.weight, where, 255);
    r.real(o, "ipc", p.ipc, where, 0.05, 8);
    r.real(o, "memoryTraffic", p.memoryTraffic, where, 0, 1);
    r.real(o, "ioTraffic", p.ioTraffic, where, 0, 1);
    r.real(o, "dispatchesPerSecond", p.dispatchesPerSecond, where, 0, 1e6);
    r.real(o, "entitlementWaits", p.entitlementWaits, where, 0, 1e5);
    r.real(o, "processorWaits", p.processorWaits, where, 0, 1e5);
    if (mode != "shared" && mode != "dedicated") return r.fail(where + ".mode", "is shared or dedicated");
    p.shared = mode == "shared";
    return r.error.empty();
  };
  if (const json* list = r.array(doc, "partitions", "partitions")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string where = "partitions[" + std::to_string(i) + "]";
      SimPartition p;
      p.entitlement = 1;
      p.share = 0.6;
      // Only objects are tested for an id here; anything else goes on to readOne, which gives the
      // fitting message.
      if ((*list)[i].is_object() && (*list)[i].find("id") == (*list)[i].end()) return r.fail(where, "needs an id");
      if (!readOne((*list)[i], where, p)) return false;
      m.partitions.push_back(std::move(p));
    }
  }
  if (const json* t = r.object(doc, "partitionTemplate", "partitionTemplate")) {
    std::uint32_t count = 0, firstId = 1, dedicatedEvery = 0, dedicatedCores = 1;
    double entMin = 0.1, entMax = 0.5, shareMin = 0.3, shareMax = 1.2, cappedFraction = 0.3;
    std::uint32_t memMin = 8, memMax = 64;
    r.uint(*t, "memoryLmbsMin", memMin, "partitionTemplate", 1u << 20);
    r.uint(*t, "memoryLmbsMax", memMax, "partitionTemplate", 1u << 20);
    r.uint(*t, "count", count, "partitionTemplate", 0xFFFE);
    r.uint(*t, "firstId", firstId, "partitionTemplate", 0xFFFE);
    r.uint(*t, "dedicatedEvery", dedicatedEvery, "partitionTemplate", 0xFFFE);
    r.uint(*t, "dedicatedCores", dedicatedCores, "partitionTemplate", 32);
    r.real(*t, "entitlementMin", entMin, "partitionTemplate", 0.05, 64);
    r.real(*t, "entitlementMax", entMax, "partitionTemplate", 0.05, 64);
    r.real(*t, "shareMin", shareMin, "partitionTemplate", 0, 8);
    r.real(*t, "shareMax", shareMax, "partitionTemplate", 0, 8);
    r.real(*t, "cappedFraction", cappedFraction, "partitionTemplate", 0, 1);
    if (!r.error.empty()) return false;
    // The sum is one past the last id, so 65535 is still allowed and makes 65534 the highest id.
    // It is widened to 64 bits before the comparison.
    if (firstId + static_cast<std::uint64_t>(count) > 0xFFFF) return r.fail("partitionTemplate", "ids beyond 65534");
    for (std::uint32_t i = 0; i < count; ++i) {
      SimPartition p;
      p.id = static_cast<std::uint16_t>(firstId + i);
      const std::uint64_t h = hashOf(m.seed, 0x31, p.id);
      // With dedicatedEvery at 4, the partitions at i = 3, 7, 11 and so on are dedicated. Zero
      // turns this off, and is tested first because it cannot be a divisor.
      p.shared = !(dedicatedEvery != 0 && i % dedicatedEvery == dedicatedEvery - 1);
      if (p.shared) {
        // Rounded to steps of 0.05: a draw of 0.337 becomes 7 / 20 = 0.35. The capped flag, the
        // share and the memory are each drawn from a further mix of h, so that they do not simply
        // follow the entitlement.
        p.entitlement = std::round(hashUnit(h, entMin, entMax) * 20) / 20;
        p.capped = hashUnit(mix64(h), 0, 1) < cappedFraction;
      } else {
        p.entitlement = dedicatedCores;
      }
      p.share = hashUnit(mix64(h + 1), shareMin, shareMax);
      // The upper end is left out: with 8 and 64 the result runs from 8 to 63. When the maximum is
      // not above the minimum the divisor is 1, and each partition gets exactly the minimum.
      p.memoryLmbs = memMin + static_cast<std::uint32_t>(mix64(h + 2) % (memMax > memMin ? memMax - memMin : 1));
      m.partitions.push_back(std::move(p));
    }
  }
  // Listed and generated partitions are mixed at this point. Sorting them lets the loop below find
  // a duplicate id by looking at its neighbour alone, and Machine::partition depends on it for its
  // search.
  std::sort(m.partitions.begin(), m.partitions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < m.partitions.size(); ++i) {
    SimPartition& p = m.partitions[i];
    if (p.id == 0) return r.fail("partitions", "partition ids start at 1");
    if (i > 0 && m.partitions[i - 1].id == p.id) return r.fail("partitions", "id " + std::to_string(p.id) + " twice");
    if (p.name.empty()) {
      char name[16];
      std::snprintf(name, sizeof name, "lpar%03u", p.id);
      p.name = name;
    }
    // A dedicated partition owns whole cores, at least one: 2.4 becomes 2 and 0.3 becomes 1.
    // placePartitions later takes this number as its core count. It cannot use more than it owns,
    // hence the share of at most 1.
    if (!p.shared) {
      p.entitlement = std::max(1.0, std::round(p.entitlement));
      p.share = std::min(p.share, 1.0);
    }
    if (p.capped) p.share = std::min(p.share, 1.0);
    // Zero means not given, and the entitlement is rounded up: 0.35 needs one virtual processor
    // and 2.5 needs three. This must come before the checks below, which divide the entitlement
    // among them. A maximum below the count is replaced by twice the count.
    if (p.virtualProcessors == 0) p.virtualProcessors = static_cast<std::uint16_t>(std::ceil(p.entitlement));
    if (p.maxVirtualProcessors < p.virtualProcessors) p.maxVirtualProcessors = static_cast<std::uint16_t>(p.virtualProcessors * 2);
    // With 4 virtual processors the entitlement may run from 0.2 to 4. The 1e-9 lets a value
    // exactly on the lower bound pass despite rounding.
    if (p.shared && (p.entitlement > p.virtualProcessors || p.entitlement < 0.05 * p.virtualProcessors - 1e-9)) {
      return r.fail("partition " + std::to_string(p.id), "entitlement must lie between 0.05 and 1.0 per virtual processor");
    }
    // Bounds the load by one full core per virtual processor: an entitlement of 0.5 on one virtual
    // processor allows a share of 2 at most.
    if (p.shared) p.share = std::min(p.share, p.virtualProcessors / p.entitlement);
    if (p.capped || !p.shared) p.weight = 0;
    p.assignmentOrder = static_cast<std::uint16_t>(i + 1);
    p.score = static_cast<std::uint8_t>(60 + hashOf(m.seed, 0x32, p.id) % 41);
    // The workload: no core is ever busier than kMaxCoreBusy, so a
    // partition uses at most that share of its dedicated cores or virtual
    // processors, and a capped one no more than its entitlement.
    if (p.ipc <= 0) p.ipc = g.ipc * hashUnit(hashOf(m.seed, 0x22, p.id), 0.8, 1.2);
    // A negative value means not given. Dedicated partitions get 2, capped ones 20 and the others
    // 5. The processor waits are filled in later by placePartitions, because they depend on how
    // busy the pool turns out.
    if (p.entitlementWaits < 0) p.entitlementWaits = !p.shared ? 2 : p.capped ? 20 : 5;
    p.limit = p.shared ? kMaxCoreBusy * p.virtualProcessors : kMaxCoreBusy * p.entitlement;
    if (p.capped) p.limit = std::min(p.limit, p.entitlement);
    // The level is counted in cores, not as a fraction: an entitlement of 0.5 at a share of 0.6 is
    // a load of 0.3 cores, unless the limit is lower.
    p.level = std::min(p.entitlement * p.share, p.limit);
    // The first lines belong to the partitions, one each and in the same order; readScenario
    // appends lines for links behind them.
    p.line = static_cast<std::uint32_t>(i);
  }
  // Replaces the whole list, so it has to happen before readScenario adds link lines. An uncapped
  // shared partition swings relative to its entitlement, the other kinds relative to their limit.
  m.lines.assign(m.partitions.size(), LoadLine{});
  for (const SimPartition& p : m.partitions) {
    m.lines[p.line].mean = p.level;
    m.lines[p.line].amplitude = lineAmplitude(p.level, p.limit, p.shared && !p.capped ? p.entitlement : p.limit);
  }
  return true;
}

// A scenario: timed steps that move a partition's busy share or hold a
// link at a utilisation, played against the clock from the load on.
bool readScenario(Reader& r, const json& doc, Machine& m) {
  // Runs after readPartitions, because steps need the entitlement, limit and line of a partition,
  // and before placePartitions, which sizes by the peaks that these profiles set. Times are
  // multiplied by 512e6 throughout, so an "at" of 2 is stored as 1.024e9.
  const json* sc = r.object(doc, "scenario", "scenario");
  if (sc == nullptr) return r.error.empty();
  m.scenarioText = sc->dump();
  double loop = 0;
  r.real(*sc, "loop", loop, "scenario", 0, 86400);
  const json* steps = r.array(*sc, "steps", "scenario");
  if (steps == nullptr) return r.fail("scenario", "needs steps");
  // Each named line's knots, in the order the steps come.
  std::vector<std::pair<std::uint32_t, Profile>> named;
  // Finds the profile of a line or starts one with a knot at time 0, so knots.back() is valid for
  // every caller. The reference points into a vector that grows with each new line, so it must not
  // be kept across another call.
  auto profileOf = [&](std::uint32_t line, double level) -> Profile& {
    for (auto& [l, prof] : named) {
      if (l == line) return prof;
    }
    named.push_back({line, Profile{{{0, level}}, loop * 512e6}});
    return named.back().second;
  };
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const json& o = (*steps)[i];
    const std::string where = "scenario.steps[" + std::to_string(i) + "]";
    if (!o.is_object()) return r.fail(where, "must be an object");
    double at = 0, over = 0, lasting = 0;
    r.real(o, "at", at, where, 0, 86400);
    r.real(o, "over", over, where, 0, 86400);
    r.real(o, "for", lasting, where, 0, 86400);
    if (!r.error.empty()) return false;
    const double t = at * 512e6;
    if (o.contains("partition")) {
      std::uint16_t id = 0;
      double busy = -1, from = -1;
      r.uint(o, "partition", id, where, 0xFFFE);
      r.real(o, "busy", busy, where, 0, 64);
      r.real(o, "from", from, where, 0, 64);
      // The lookup is const, but m itself is not, so the cast only gives back access that this
      // function already has.
      SimPartition* p = const_cast<SimPartition*>(m.partition(id));
      if (p == nullptr) return r.fail(where, "no partition " + std::to_string(id));
      if (busy < 0) return r.fail(where, "needs busy, the share of the entitlement to reach");
      // The file gives shares of the entitlement while knots hold cores: 0.75 of an entitlement of
      // 2 is 1.5, cut to the limit if that is lower.
      auto level = [&](double share) { return std::clamp(share * p->entitlement, 0.0, p->limit); };
      Profile& prof = profileOf(p->line, p->level);
      // Knot times never run backwards. If one step lasts from 10 to 30 and the next asks for 15,
      // the later one starts at 30.
      const double now = std::max(t, prof.knots.back().first);
      // Repeats the last level at the start of the step, so that the line holds until then and
      // does not begin to move at the previous knot. From 0.3 cores, a step at 10 over 5 that
      // reaches 0.8 adds (10, 0.3) and (15, 0.8). With "from" there is a second knot at the same
      // time, which makes a jump.
      prof.knots.push_back({now, prof.knots.back().second});
      if (from >= 0) prof.knots.push_back({now, level(from)});
      prof.knots.push_back({now + over * 512e6, level(busy)});
    } else if (o.contains("chip")) {
      std::uint32_t id = 0;
      std::string letter;
      double u = -1;
      r.uint(o, "chip", id, where, 0xFFFF);
      r.text(o, "link", letter, where);
      r.real(o, "utilisation", u, where, 0, 1);
      if (!r.error.empty()) return false;
      auto chip = std::find_if(m.chips.begin(), m.chips.end(), [&](const SimChip& c) { return c.hwChipId == id; });
      if (chip == m.chips.end()) return r.fail(where, "no chip with id " + std::to_string(id));
      const int k = linkIndex(letter);
      if (k < 0) return r.fail(where + ".link", "links are named A, B, C, W, X, Y or Z");
      if (u < 0) return r.fail(where, "needs the utilisation to hold");
      SimLink& link = chip->links[k];
      // A negative line means that the link has none yet. Only links named by a scenario get one,
      // and later steps for the same link find it here again. Its mean is the link's own
      // utilisation, without a swing.
      if (link.line < 0) {
        link.line = static_cast<std::int32_t>(m.lines.size());
        m.lines.push_back(LoadLine{link.utilisation, 0, {}, {}, 0});
      }
      Profile& prof = profileOf(static_cast<std::uint32_t>(link.line), link.utilisation);
      const double now = std::max(t, prof.knots.back().first);
      const double was = prof.knots.back().second;
      // Draws a plateau: up to u at the start, level until "for" has passed, then back to the
      // link's ordinary utilisation. Two knots at one time make each edge upright.
      prof.knots.push_back({now, was});
      prof.knots.push_back({now, u});
      prof.knots.push_back({now + lasting * 512e6, u});
      prof.knots.push_back({now + lasting * 512e6, link.utilisation});
    } else {
      return r.fail(where, "names a partition or a chip's link");
    }
  }
  // Hands the finished profiles to their lines. The amplitude goes to 0 so that the scenario alone
  // shapes these lines; lines that no step names keep their swing.
  for (auto& [line, prof] : named) {
    m.lines[line].profile = std::move(prof);
    m.lines[line].amplitude = 0;
  }
  return r.error.empty();
}

// A partition's load, cut down by `f` where the cores it runs on cannot
// carry it.
void scaleLoad(Machine& m, SimPartition& p, double f) {
  // Level and mean have to stay equal, so both change together. A line with a profile keeps the
  // amplitude of 0 that readScenario gave it, and its knots are scaled in value but not in time.
  p.level *= f;
  LoadLine& line = m.lines[p.line];
  line.mean = p.level;
  if (line.profile.empty()) line.amplitude = lineAmplitude(p.level, p.limit, p.shared && !p.capped ? p.entitlement : p.limit);
  for (auto& knot : line.profile.knots) knot.second *= f;
}

// Shared partitions run on the pool cores of their home chip: a chip drawn
// from the seed, or the one with the most room when that one lacks room for
// the partition's busiest moment. A pool too small for what its partitions
// ask slows them all; a chip that is still too full, the ones homed there.
void homeSharedPartitions(Machine& m, std::size_t poolSize, const std::vector<std::vector<std::uint32_t>>& poolByChip) {
  // Reads the line at each call instead of a stored figure, so peaks taken after a scaleLoad
  // already show the cut.
  auto peakOf = [&](const SimPartition& p) { return m.lines[p.line].peak(); };
  double asked = 0;
  for (const SimPartition& p : m.partitions) asked += p.shared ? peakOf(p) : 0;
  const double capacity = kMaxCoreBusy * static_cast<double>(poolSize);
  // If the peaks add up to 12 cores and the pool carries 9, the load of every shared partition is
  // multiplied by 0.75. This comes before homing, so that chips are filled with the reduced peaks.
  if (asked > capacity) {
    for (SimPartition& p : m.partitions) {
      if (p.shared) scaleLoad(m, p, capacity / asked);
    }
  }
  std::vector<double> room(m.chips.size()), size(m.chips.size());
  // size keeps the full capacity of each chip while room is used up below; the final correction
  // needs both.
  for (std::size_t k = 0; k < m.chips.size(); ++k) size[k] = room[k] = kMaxCoreBusy * static_cast<double>(poolByChip[k].size());
  // The largest first, so that the small ones fill the gaps.
  std::vector<SimPartition*> order;
  for (SimPartition& p : m.partitions) {
    if (p.shared) order.push_back(&p);
  }
  // A stable sort leaves partitions with equal peaks in id order, which keeps the placement
  // repeatable for the same file.
  std::stable_sort(order.begin(), order.end(), [&](const SimPartition* a, const SimPartition* b) { return peakOf(*a) > peakOf(*b); });
  for (SimPartition* q : order) {
    SimPartition& p = *q;
    const double peak = peakOf(p);
    std::size_t k = hashOf(m.seed, 0x41, p.id) % m.chips.size();
    // The roomiest chip may still be too small, in which case its room goes below zero. The loop
    // at the end deals with that.
    if (room[k] < peak) k = static_cast<std::size_t>(std::max_element(room.begin(), room.end()) - room.begin());
    p.homeChip = static_cast<std::uint32_t>(k);
    room[k] -= peak;
  }
  for (SimPartition& p : m.partitions) {
    const std::size_t k = p.homeChip;
    // With a size of 9 and a room of -1 the chip was asked for 10, so its partitions are scaled by
    // 9 / 10. A chip without pool cores is skipped: its factor would be 0 and wipe out the load,
    // although assignRunCores spreads such partitions over the whole pool.
    if (p.shared && room[k] < 0 && size[k] > 0) scaleLoad(m, p, size[k] / (size[k] - room[k]));
  }
}

// The cores each partition's load is spread over: its own dedicated (or
// borrowed) cores, or the pool cores of its home chip (the whole pool when
// that chip has none). Cores whose busy share an override sets are left out.
void assignRunCores(Machine& m) {
  // The pool is gathered afresh here and not taken from placePartitions, because core overrides
  // may have changed states, owners and busy shares since then.
  std::vector<std::vector<std::uint32_t>> poolByChip(m.chips.size());
  std::vector<std::uint32_t> pool;
  for (std::uint32_t i = 0; i < m.cores.size(); ++i) {
    const SimCore& c = m.cores[i];
    if (c.busy >= 0) continue;
    if (c.state == kProcStateShared) {
      pool.push_back(i);
      poolByChip[c.chip].push_back(i);
    }
    if (c.state != kProcStateDedicated && c.state != kProcStateBorrowed) continue;
    // A core whose owner is unknown or is a shared partition joins no partition's list.
    if (SimPartition* p = const_cast<SimPartition*>(m.partition(c.owner)); p != nullptr && !p->shared) p->runCores.push_back(i);
  }
  for (SimPartition& p : m.partitions) {
    if (p.shared) p.runCores = poolByChip[p.homeChip].empty() ? pool : poolByChip[p.homeChip];
  }
}

// Dedicated cores, the shared pool, virtual processors and affinity.
bool placePartitions(Reader& r, Machine& m) {
  // At this point every core still in the shared state is free to hand out. Dedicated partitions
  // take theirs from the front in id order, and next carries on from one partition to the
  // following, so no core is given twice.
  std::vector<std::uint32_t> licensed;
  for (std::uint32_t i = 0; i < m.cores.size(); ++i) {
    if (m.cores[i].state == kProcStateShared) licensed.push_back(i);
  }
  std::size_t next = 0;
  for (SimPartition& p : m.partitions) {
    if (p.shared) continue;
    const auto want = static_cast<std::size_t>(p.entitlement);
    if (next + want > licensed.size()) return r.fail("partition " + std::to_string(p.id), "not enough licensed cores for its dedicated processors");
    for (std::size_t k = 0; k < want; ++k) {
      SimCore& c = m.cores[licensed[next]];
      c.state = kProcStateDedicated;
      c.owner = p.id;
      // Counts threads and starts again for each partition: with 8 threads per core its cores get
      // 0, 8, 16 and so on.
      c.logicalIndex = static_cast<std::uint16_t>(k * m.threadsPerCore);
      p.cores.push_back(licensed[next++]);
    }
    // For a dedicated partition the core count replaces a number of virtual processors given in
    // the file. The entitlement is at least 1 by now, so front() has a core to return.
    p.virtualProcessors = static_cast<std::uint16_t>(want);
    p.homeChip = m.cores[p.cores.front()].chip;
  }
  // Gathered after the loop above, since what the dedicated partitions took is no longer shared.
  std::vector<std::uint32_t> pool;
  for (std::uint32_t i = 0; i < m.cores.size(); ++i) {
    if (m.cores[i].state == kProcStateShared) pool.push_back(i);
  }
  double sharedEnt = 0;
  for (const SimPartition& p : m.partitions) {
    if (!p.shared) continue;
    sharedEnt += p.entitlement;
  }
  // The small allowance keeps a sum of fractions that exactly fills the pool from failing through
  // rounding.
  if (sharedEnt > pool.size() + 1e-9) {
    return r.fail("partitions", "shared entitlement " + std::to_string(sharedEnt) + " exceeds the " +
                                    std::to_string(pool.size()) + " cores of the shared pool");
  }
  // Virtual processors, homed on pool cores of the partition's home chip.
  std::vector<std::vector<std::uint32_t>> poolByChip(m.chips.size());
  for (std::uint32_t i : pool) poolByChip[m.cores[i].chip].push_back(i);
  // Sets each shared partition's home chip and may lower its level, so the pool use below has to
  // be summed after it.
  homeSharedPartitions(m, pool.size(), poolByChip);
  double sharedUse = 0;
  for (const SimPartition& p : m.partitions) sharedUse += p.shared ? p.level : 0;
  // The average busy share of a pool core: 4 cores of load on a pool of 8 give 0.5. A shared
  // partition without its own figure then waits 10 * (0.5 + 0.5) = 10, and a busier pool raises
  // that.
  m.poolUse = pool.empty() ? 0 : std::min(kMaxCoreBusy, sharedUse / static_cast<double>(pool.size()));
  for (SimPartition& p : m.partitions) {
    if (p.processorWaits < 0) p.processorWaits = p.shared ? 10 * (0.5 + m.poolUse) : 1;
  }
  std::vector<double> sharedByChip(m.chips.size(), 0), lmbsByChip(m.chips.size(), 0);
  std::vector<std::uint32_t> lpsByChip(m.chips.size(), 0);
  for (SimPartition& p : m.partitions) {
    const auto& local = poolByChip[p.homeChip].empty() ? pool : poolByChip[p.homeChip];
    for (std::uint16_t v = 0; v < p.virtualProcessors; ++v) {
      std::uint32_t core = 0;
      if (!p.shared) {
        // A dedicated partition has as many virtual processors as cores, so each one sits on a
        // core of its own. Those of a shared partition are drawn by hash and several may land on
        // the same core.
        core = p.cores[v % p.cores.size()];
      } else if (!local.empty()) {
        core = local[hashOf(m.seed, 0x42, p.id, v) % local.size()];
      } else if (!m.cores.empty()) {
        core = 0;
      }
      const SimCore* hc = m.cores.empty() ? nullptr : &m.cores[core];
      const SimChip& chip = m.chips[hc != nullptr ? hc->chip : p.homeChip];
      m.vps.push_back({p.id, v, static_cast<std::uint16_t>(hc != nullptr ? hc->hwProcId : 0),
                       static_cast<std::uint16_t>(chip.hwChipId), static_cast<std::uint16_t>(chip.node)});
    }
    // Affinity entries: the chips of its dedicated cores, or its home chip,
    // with memory over one or two chips.
    std::vector<std::uint32_t> chips;
    if (!p.shared) {
      for (std::uint32_t c : p.cores) {
        if (std::find(chips.begin(), chips.end(), m.cores[c].chip) == chips.end()) chips.push_back(m.cores[c].chip);
      }
    } else {
      chips.push_back(p.homeChip);
      sharedByChip[p.homeChip] += p.entitlement;
    }
    // Memory above 64 LMBs does not stay on one chip: the next chip joins, wrapping from the last
    // to the first. For a dedicated partition this second entry gets memory but no processor
    // units, since none of its cores are there.
    if (p.memoryLmbs > 64 && m.chips.size() > 1 && chips.size() == 1) {
      chips.push_back(static_cast<std::uint32_t>((chips[0] + 1) % m.chips.size()));
    }
    for (std::size_t k = 0; k < chips.size(); ++k) {
      SimDomainEntry e{chips[k], 0, 0};
      if (!p.shared) {
        for (std::uint32_t c : p.cores) e.procUnits += m.cores[c].chip == chips[k] ? 100 : 0;
      }
      // The first chip takes the remainder, so that the parts add up to the whole: 129 over two
      // chips is 65 and 64.
      e.memLmbs = p.memoryLmbs / static_cast<std::uint32_t>(chips.size()) +
                  (k == 0 ? p.memoryLmbs % static_cast<std::uint32_t>(chips.size()) : 0);
      lmbsByChip[chips[k]] += e.memLmbs;
      // A partition counts once on each chip it touches, even where it has only memory.
      ++lpsByChip[chips[k]];
      p.domains.push_back(e);
    }
    p.spread = chips.size() > 1 ? kSpreadSpreadSecondary : kSpreadContainPrimary;
  }
  for (const SimChip& chip : m.chips) {
    SimDomain d;
    d.primary = static_cast<std::uint16_t>(chip.hwChipId);
    d.secondary = static_cast<std::uint16_t>(chip.node);
    std::uint32_t installed = 0;
    // Compares state codes by order, so it relies on usable states being numbered from
    // kProcStateShared upwards.
    for (const SimCore& c : m.cores) installed += c.chip == chip.ordinal && c.state >= kProcStateShared ? 1 : 0;
    d.procTotalUnits = installed * 100;
    d.procDedicatedFree = static_cast<std::uint32_t>(poolByChip[chip.ordinal].size()) * 100;
    // Units are hundredths of a core: six pool cores with 2.5 cores of entitlement homed there
    // leave 600 - 250 = 350. Homing goes by peak load, not by entitlement, so the difference can
    // be negative and is then reported as 0.
    const double sharedFree = d.procDedicatedFree - sharedByChip[chip.ordinal] * 100;
    d.procSharedFree = sharedFree > 0 ? static_cast<std::uint32_t>(sharedFree) : 0;
    d.memTotal = chip.memoryLmbs;
    d.memFree = lmbsByChip[chip.ordinal] < chip.memoryLmbs ? chip.memoryLmbs - static_cast<std::uint32_t>(lmbsByChip[chip.ordinal]) : 0;
    d.numLps = lpsByChip[chip.ordinal];
    m.domains.push_back(d);
  }
  std::sort(m.domains.begin(), m.domains.end(), [](const auto& a, const auto& b) { return a.primary < b.primary; });
  return true;
}

// Built-in groups come first so that "omit" can drop them, and the file's own groups are added
// after that, which puts them out of reach of "omit". Names in "omit" that match nothing are
// passed over.
bool readCatalog(Reader& r, const json& doc, Machine& m) {
  addBuiltinGroups(m);
  if (const json* c = r.object(doc, "catalog", "catalog")) {
    r.u64(*c, "version", m.catalogVersion, "catalog");
    if (const json* omit = r.array(*c, "omit", "catalog")) {
      for (const json& name : *omit) {
        if (!name.is_string()) return r.fail("catalog.omit", "are group names");
        std::erase_if(m.groups, [&](const SimGroup& g) { return g.name == name.get<std::string>(); });
      }
    }
    if (const json* groups = r.array(*c, "groups", "catalog")) {
      for (std::size_t i = 0; i < groups->size(); ++i) {
        const json& o = (*groups)[i];
        const std::string where = "catalog.groups[" + std::to_string(i) + "]";
        if (!o.is_object()) return r.fail(where, "must be an object");
        SimGroup g;
        std::string domain = "core";
        r.text(o, "name", g.name, where);
        r.text(o, "domain", domain, where);
        r.text(o, "description", g.description, where);
        r.text(o, "detailed", g.detailed, where);
        if (g.name.empty() || g.name.size() > 60) return r.fail(where, "needs a name of 1 to 60 characters");
        if (domain != "core" && domain != "chip") return r.fail(where + ".domain", "is core or chip");
        g.chipDomain = domain == "chip";
        const json* events = r.array(o, "events", where);
        if (events == nullptr || events->empty() || events->size() > 16) return r.fail(where, "needs 1 to 16 events");
        for (const json& e : *events) {
          if (!e.is_string() || e.get<std::string>().empty()) return r.fail(where + ".events", "are names");
          g.words.push_back({WordSource::Generic, 0, e.get<std::string>(), ""});
        }
        m.groups.push_back(std::move(g));
      }
    }
  }
  if (!r.error.empty()) return false;
  // Two running offsets, one for core groups and one for chip groups, picked by the chipDomain
  // flag. Core groups of 4 and 6 words get offsets 0 and 32, at 8 bytes a word. This waits until
  // the list is final, so that omitted groups leave no gaps.
  std::uint32_t offs[2] = {0, 0};
  for (SimGroup& g : m.groups) {
    for (char ch : g.name) g.nameHash = mix64(g.nameHash ^ static_cast<unsigned char>(ch));
    g.dataOffs = static_cast<std::uint16_t>(offs[g.chipDomain]);
    g.dataSize = static_cast<std::uint16_t>(g.words.size() * 8);
    offs[g.chipDomain] += g.dataSize;
  }
  return true;
}

// Lets a file name a target in words where no plain request number would do.
struct TargetName {
  std::string_view name;
  std::uint32_t target;
};
constexpr TargetName kTargets[] = {{"24x7data", kTarget24x7Data}, {"24x7catalog", kTarget24x7Catalog}, {"any", kTargetAnyGpci}};

// The "request" of a fault or of the call clock: a request type number or
// a name of kTargets.
bool readTarget(Reader& r, const json& o, const std::string& where, std::uint32_t& target) {
  auto it = o.find("request");
  if (it == o.end()) return true;
  if (it->is_string()) {
    for (const auto& t : kTargets) {
      if (it->get<std::string>() == t.name) {
        target = t.target;
        return true;
      }
    }
  }
  // A string that matches no name ends up here too, so "0x10" still works as a number and an
  // unknown word fails. An absent key has already returned and leaves the caller's target alone.
  std::uint64_t code = 0;
  if (!r.u64Value(*it, code, where + ".request")) return false;
  if (code > 0xFFFF) return r.fail(where + ".request", "is a request type, \"24x7data\", \"24x7catalog\" or \"any\"");
  target = static_cast<std::uint32_t>(code);
  return true;
}

// Without a "clock" object the machine keeps the clock it had. The keys are read in one chain that
// stops at the first failure, and the zero checks then apply to defaults as well as to given
// values.
bool readCallClock(Reader& r, const json& doc, Machine& m) {
  const auto it = doc.find("clock");
  if (it == doc.end()) return true;
  if (!it->is_object()) return r.fail("clock", "must be an object");
  SimCallClock& c = m.callClock;
  c.set = true;
  if (!r.u64(*it, "start", c.start, "clock") || !r.u64(*it, "step", c.step, "clock") ||
      !r.u64(*it, "every", c.every, "clock") || !readTarget(r, *it, "clock", c.target)) {
    return false;
  }
  // A fixed clock of 0 would be the live one.
  if (c.start == 0) return r.fail("clock.start", "must be a timebase above 0");
  if (c.every == 0) return r.fail("clock.every", "must be 1 or more");
  return true;
}

bool readFaults(Reader& r, const json& doc, Machine& m) {
  const json* list = r.array(doc, "faults", "faults");
  if (list == nullptr) return r.error.empty();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& o = (*list)[i];
    const std::string where = "faults[" + std::to_string(i) + "]";
    if (!o.is_object()) return r.fail(where, "must be an object");
    std::string kind;
    r.text(o, "kind", kind, where);
    // This kind is a property of the whole machine, so it sets the flag and adds no entry to
    // m.faults.
    if (kind == "deviceMissing") {
      m.deviceMissing = true;
      continue;
    }
    SimFault f;
    if (!readTarget(r, o, where, f.target)) return false;
    r.u64(o, "skip", f.skip, where);
    std::uint64_t times = 0;
    if (o.find("times") != o.end()) {
      if (!r.u64(o, "times", times, where)) return false;
      // The field is signed while the file's number is not, so larger values are held at INT64_MAX
      // and cannot turn negative. Without the key the default of SimFault stands.
      f.times = static_cast<std::int64_t>(std::min<std::uint64_t>(times, INT64_MAX));
    }
    if (kind == "returnCode") {
      f.kind = FaultKind::ReturnCode;
      if (o.find("code") == o.end()) return r.fail(where, "needs a code");
      r.u64(o, "code", f.code, where);
    } else if (kind == "busy") {
      // A return code fault with a ready default, which "code" may still replace; "returnCode"
      // itself insists on one.
      f.kind = FaultKind::ReturnCode;
      f.code = hv::BusyGeneric;
      r.u64(o, "code", f.code, where);
    } else if (kind == "emptyPartial") {
      f.kind = FaultKind::EmptyPartial;
    } else if (kind == "backwards") {
      f.kind = FaultKind::Backwards;
    } else if (kind == "oversize") {
      f.kind = FaultKind::Oversize;
      r.uint(o, "count", f.count, where, 0xFFFF);
      r.uint(o, "elementSize", f.elementSize, where, 0xFFFF);
    } else if (kind == "fewerElements") {
      f.kind = FaultKind::FewerElements;
      f.count = 1;
      r.uint(o, "count", f.count, where, 0xFFFF);
    } else if (kind == "catalogVersionChange") {
      f.kind = FaultKind::CatalogVersionChange;
      // Overrides whatever "request" said, since this kind has a fixed target.
      f.target = kTarget24x7CatalogLaterPage;
    } else {
      return r.fail(where + ".kind", "unknown fault kind \"" + kind + "\"");
    }
    m.faults.push_back(f);
  }
  // Allocated once the list is complete, because the array cannot grow. The counters start at
  // zero.
  m.faultSeen = std::make_unique<std::atomic<std::uint64_t>[]>(m.faults.size() + 1);
  return r.error.empty();
}

}  // namespace

// Returns 0 on success and 1 with a message in error. m is filled as the reading goes, so after a
// failure it is only partly built and must not be used.
int parseMachine(std::string_view text, Machine& m, std::string& error) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before anything is looked up in it.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = "not a JSON object";
    return 1;
  }
  Reader r;
  std::string gen = "quenby";
  r.text(doc, "generation", gen, "machine");
  const GenerationDefaults* g = nullptr;
  for (const auto& d : kGenerations) {
    if (d.name == gen) g = &d;
  }
  if (g == nullptr) {
    error = "generation must be marlo, marloplus or quenby";
    return 1;
  }
  m.generation = g->generation;
  m.pvr = g->pvr;
  m.interfaceVersion = g->interfaceVersion;
  m.threadsPerCore = g->threadsPerCore;
  // These keys come after the generation's values are copied, so that the file can override them
  // one by one.
  r.u64(doc, "seed", m.seed, "machine");
  r.uint(doc, "pvr", m.pvr, "machine", 0xFFFFFFFF);
  r.uint(doc, "interfaceVersion", m.interfaceVersion, "machine", 255);
  r.boolean(doc, "allowedPerfData", m.allowedPerfData, "machine");
  r.boolean(doc, "expandedRequestsValid", m.expandedRequestsValid, "machine");
  r.boolean(doc, "gaRequestsValid", m.gaRequestsValid, "machine");
  r.boolean(doc, "deviceMissing", m.deviceMissing, "machine");
  r.uint(doc, "threadsPerCore", m.threadsPerCore, "machine", 8);
  char id[32];
  // Built from the final pvr and the seed: a pvr of 0x004B0201 gives "TVX,4B" and five more hex
  // digits. A "systemId" in the file replaces it.
  std::snprintf(id, sizeof id, "TVX,%02X%05X", static_cast<unsigned>(m.pvr >> 16 & 0xFF),
                static_cast<unsigned>(mix64(m.seed) & 0xFFFFF));
  m.systemId = id;
  r.text(doc, "systemId", m.systemId, "machine");
  if (m.threadsPerCore == 0) r.fail("machine.threadsPerCore", "must be 1 to 8");
  std::vector<std::uint32_t> coresPerChip;
  // The chain stops at the first reader that fails, and its order matters: cores need chips,
  // scenarios need partitions and chips, and placement needs the cores and the peaks that
  // scenarios set.
  if (r.error.empty() && readChips(r, doc, m, *g, coresPerChip) && readCores(r, doc, m, *g, coresPerChip) &&
      readPartitions(r, doc, m, *g) && readScenario(r, doc, m) && placePartitions(r, m) && readCatalog(r, doc, m) && readFaults(r, doc, m) &&
      readCallClock(r, doc, m)) {
    // Overrides are applied after placement, so the domains and the pool use keep the figures from
    // before them, while the run cores assigned below follow the new states and owners.
    if (const json* overrides = r.array(doc, "coreOverrides", "machine")) {
      for (std::size_t i = 0; i < overrides->size() && r.error.empty(); ++i) {
        const json& o = (*overrides)[i];
        const std::string where = "coreOverrides[" + std::to_string(i) + "]";
        // An entry without the key keeps this value, and the search then fails, because the
        // highest id readCores can make is 63 * 32 + 31 = 2047.
        std::uint32_t hw = 0xFFFFFFFF;
        if (!o.is_object() || !r.uint(o, "hwProcId", hw, where, 0xFFFFFFFF)) {
          r.fail(where, "must be an object with a hwProcId");
          break;
        }
        auto c = std::find_if(m.cores.begin(), m.cores.end(), [&](const SimCore& x) { return x.hwProcId == hw; });
        if (c == m.cores.end()) {
          r.fail(where, "no core " + std::to_string(hw));
          break;
        }
        std::string state;
        r.text(o, "state", state, where);
        if (!state.empty()) {
          auto s = std::find_if(std::begin(kStates), std::end(kStates), [&](const StateName& n) { return n.name == state; });
          if (s == std::end(kStates)) {
            r.fail(where + ".state", "unknown state " + state);
            break;
          }
          c->state = s->state;
        }
        r.uint(o, "owner", c->owner, where, 0xFFFF);
        r.uint(o, "currentMHz", c->currentMHz, where, 10000);
        r.real(o, "busy", c->busy, where, 0, 1);
      }
    }
  }
  if (!r.error.empty()) {
    error = r.error;
    return 1;
  }
  // Has to wait for the overrides, which decide which cores still take load.
  assignRunCores(m);
  for (const SimCore& c : m.cores) {
    // Stores positions in m.cores, so that vector must not be reordered afterwards. They are then
    // sorted by hardware id, since "order" may have put the cores in another sequence.
    if (c.state != kProcStateNotInstalled) m.coresById.push_back(static_cast<std::uint32_t>(&c - m.cores.data()));
  }
  std::sort(m.coresById.begin(), m.coresById.end(),
            [&](std::uint32_t a, std::uint32_t b) { return m.cores[a].hwProcId < m.cores[b].hwProcId; });
  // These two come last, when cores, lines and groups have their final contents.
  buildRates(m);
  buildCatalog(m);
  return 0;
}

// Adds the path in front of whatever parseMachine reports, so that the message tells which file
// was meant.
int loadMachine(const std::string& path, Machine& m, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return 1;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which parseMachine refuses as not being a JSON object.
  text << in.rdbuf();
  m.path = path;
  if (parseMachine(text.str(), m, error) != 0) {
    error = path + ": " + error;
    return 1;
  }
  return 0;
}

}  // namespace ombrix::sim
