// Counter rates and anchors of every element.
#include <algorithm>

#include "device/gpci_records.h"
#include "sim/sim_internal.h"

namespace ombrix::sim {

namespace {

Activity activityOf(std::uint64_t seed, std::uint64_t kind, std::uint64_t id) {
  const std::uint64_t h = hashOf(seed, 0x51, kind, id);
  Activity a;
  a.period = static_cast<std::uint64_t>(hashUnit(h, 10, 60) * 512e6);
  a.phase = mix64(h) % a.period;
  return a;
}

}  // namespace

void buildRates(Machine& m) {
  constexpr double kTbHz = 512e6;
  const double dispatchPerTick = 1500.0 / kTbHz;  // dispatches per processor-second
  for (SimPartition& p : m.partitions) {
    const double e = p.entitlement, s = p.share;
    const double fr = (m.cores.empty() ? 3500.0 : m.cores[0].currentMHz) * 1e6 / kTbHz;
    std::vector<Rate> r(kPcCount);
    r[kPcEntitled] = linearRate(e);
    // Within the entitlement the partition runs at its share, as far as the
    // swings of its activity leave room; an uncapped one runs on beyond.
    const double within = std::min(s, 1 / (1 + kComplementFloor * kActivityAmplitude));
    r[kPcCapped] = busyRate(within, e);
    r[kPcUncapped] = p.capped || !p.shared ? Rate{} : busyRate(std::max(s - within, 0.0), e);
    r[kPcIdle] = idleRate(within, e);
    if (p.donating && !p.shared) {
      r[kPcDonated] = {r[kPcIdle].linear * 0.5, 0, r[kPcIdle].complement * 0.5};
      r[kPcIdle] = {r[kPcIdle].linear * 0.5, 0, r[kPcIdle].complement * 0.5};
    }
    r[kPcInstructions] = busyRate(s, e * fr * 1.2);
    r[kPcHypCycles] = busyRate(s, e * 0.004);
    const double waitEnt = p.shared ? (p.capped ? 0.03 : 0.008) : 0;
    r[kPcTbWaitEnt] = busyRate(s, e * waitEnt);
    r[kPcCountWaitEnt] = busyRate(s, e * waitEnt / 60000);
    const double waitPhys = p.shared ? 0.01 * m.poolUse : 0;
    r[kPcTbWaitPhys] = busyRate(s, e * waitPhys);
    r[kPcCountWaitPhys] = busyRate(s, e * waitPhys / 40000);
    const double d = e * dispatchPerTick;
    r[kPcHomeProcDisp] = busyRate(s, d * 0.82);
    r[kPcHomePriDisp] = busyRate(s, d * 0.12);
    r[kPcHomeSecDisp] = busyRate(s, d * 0.04);
    r[kPcRemoteDisp] = busyRate(s, d * 0.02);
    r[kPcDedDonateDisp] = p.donating && !p.shared ? busyRate(1 - s, d * 0.1) : Rate{};
    p.counters.c.resize(kPcCount);
    for (std::size_t i = 0; i < r.size(); ++i) p.counters.c[i].rate = r[i];
  }
  for (SimCore& c : m.cores) {
    const double b = c.state >= kProcStateShared ? c.busy : 0;
    const double fr = c.currentMHz * 1e6 / kTbHz;
    std::vector<Rate> r(kCcCount);
    r[kCcPartitionCycles] = busyRate(b, 1);
    r[kCcPurr] = busyRate(b, 1);
    r[kCcRunCyclesAny] = busyRate(std::min(1.0, b * 1.04), fr);
    r[kCcRunCycles] = busyRate(b, fr);
    r[kCcInstructions] = busyRate(b, fr * c.ipc);
    r[kCcPurrUser] = busyRate(b * 0.74, 1);
    r[kCcPurrKernel] = busyRate(b * 0.21, 1);
    r[kCcIdlePurr] = c.state >= kProcStateShared ? idleRate(b, 1) : Rate{};
    c.counters.c.resize(kCcCount);
    for (std::size_t i = 0; i < r.size(); ++i) c.counters.c[i].rate = r[i];
  }
  const double mhz = m.generation == Generation::Quenby ? 2000 : m.generation == Generation::MarloPlus ? 2500 : 2400;
  for (SimChip& ch : m.chips) {
    std::vector<Rate> r(kChCount);
    const double link = mhz * 1e6 / kTbHz;
    r[kChTotalAbc] = linearRate(link);
    r[kChTotalWxyz] = linearRate(link);
    for (int l = 0; l < kLinkCount; ++l) {
      const SimLink& s = ch.links[l];
      if (!s.trained) continue;
      r[(l < 3 ? kChIdleA : kChIdleW - 3) + l] =
          s.steady ? linearRate(link * (1 - s.utilisation)) : idleRate(s.utilisation, link);
    }
    for (int k = 0; k < 2; ++k) {
      if (!ch.mc[k].configured) continue;
      const double frames = 0.6, u = ch.mc[k].utilisation;
      r[kChMc + 4 * k + 0] = linearRate(frames);
      r[kChMc + 4 * k + 1] = busyRate(u * 0.7, frames);
      r[kChMc + 4 * k + 2] = busyRate(u * 0.3, frames);
      r[kChMc + 4 * k + 3] = linearRate(1600e6 / kTbHz);
    }
    for (int k = 0; k < 2; ++k) {
      if (!ch.gx[k].configured) continue;
      const double bus = 1250e6 / kTbHz, u = ch.gx[k].utilisation;
      for (int dir = 0; dir < 2; ++dir) {
        const double ud = dir == 0 ? u : u * 0.6;
        const int base = kChGx + 10 * k + 5 * dir;
        r[base + 0] = busyRate(ud * 0.3, bus);
        r[base + 1] = busyRate(ud * 0.7, bus);
        r[base + 2] = busyRate(ud * 0.002, bus);
        r[base + 3] = linearRate(bus);
        r[base + 4] = linearRate(bus * 1.02);
      }
    }
    ch.counters.c.resize(kChCount);
    for (std::size_t i = 0; i < r.size(); ++i) ch.counters.c[i].rate = r[i];
  }
  for (SimPartition& p : m.partitions) p.counters.activity = activityOf(m.seed, 1, p.id);
  for (SimCore& c : m.cores) c.counters.activity = activityOf(m.seed, 2, c.hwProcId);
  for (SimChip& c : m.chips) c.counters.activity = activityOf(m.seed, 3, c.hwChipId);
}

namespace {

// Carries one element's counters from its previous incarnation.
void anchorSet(const CounterSet* prev, CounterSet& next, std::uint64_t now, bool firstLoad,
               std::uint64_t seed, std::uint64_t kind, std::uint64_t id) {
  auto sameRates = [&] {
    if (prev == nullptr || prev->c.size() != next.c.size()) return false;
    if (prev->activity.period != next.activity.period || prev->activity.phase != next.activity.phase) return false;
    for (std::size_t i = 0; i < next.c.size(); ++i) {
      if (!(prev->c[i].rate == next.c[i].rate)) return false;
    }
    return true;
  };
  if (sameRates()) {
    next.t0 = prev->t0;
    next.f0 = prev->f0;
    for (std::size_t i = 0; i < next.c.size(); ++i) next.c[i].v0 = prev->c[i].v0;
    return;
  }
  // A first load anchors at time 0 so that values depend on the seed and
  // the time alone; an element that appears later starts near zero.
  next.t0 = firstLoad ? 0 : now;
  next.f0 = triangleIntegral(activityPhase(next.activity, next.t0));
  const CounterSet::Point p = prev != nullptr ? prev->at(now) : CounterSet::Point{};
  // Fresh counters start as if the element had run for a while at its
  // rates (minutes at a first load, moments when it appears later), so that
  // related counters keep their proportions (idle below total and so on).
  const std::uint64_t h = hashOf(seed, 0x61, kind, id);
  const double ran = static_cast<double>(firstLoad ? h >> 24 : h >> 48);
  for (std::size_t i = 0; i < next.c.size(); ++i) {
    if (prev != nullptr && i < prev->c.size()) {
      next.c[i].v0 = prev->value(i, p);
    } else {
      const Rate& r = next.c[i].rate;
      next.c[i].v0 = static_cast<std::uint64_t>(
          ran * (r.linear + r.active + r.complement * kComplementFloor * kActivityAmplitude));
    }
  }
}

template <typename T, typename Key>
const T* findBy(const std::vector<T>& v, Key key, Key (*keyOf)(const T&)) {
  for (const T& x : v) {
    if (keyOf(x) == key) return &x;
  }
  return nullptr;
}

}  // namespace

void anchorCounters(const Machine* prev, Machine& next, std::uint64_t now) {
  const bool first = prev == nullptr;
  const bool sameSeed = prev != nullptr && prev->seed == next.seed;
  for (SimPartition& p : next.partitions) {
    const SimPartition* old = sameSeed ? prev->partition(p.id) : nullptr;
    anchorSet(old != nullptr ? &old->counters : nullptr, p.counters, now, first || !sameSeed, next.seed, 1, p.id);
  }
  for (SimCore& c : next.cores) {
    const SimCore* old = sameSeed ? findBy<SimCore, std::uint32_t>(prev->cores, c.hwProcId, [](const SimCore& x) { return x.hwProcId; }) : nullptr;
    anchorSet(old != nullptr ? &old->counters : nullptr, c.counters, now, first || !sameSeed, next.seed, 2, c.hwProcId);
  }
  for (SimChip& c : next.chips) {
    const SimChip* old = sameSeed ? findBy<SimChip, std::uint32_t>(prev->chips, c.hwChipId, [](const SimChip& x) { return x.hwChipId; }) : nullptr;
    anchorSet(old != nullptr ? &old->counters : nullptr, c.counters, now, first || !sameSeed, next.seed, 3, c.hwChipId);
  }
  next.configInstance = prev != nullptr ? prev->configInstance + 1 : 1;
}

}  // namespace ombrix::sim
