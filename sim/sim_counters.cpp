// The workload model: every element's counters as weights of the
// partitions' load lines, and their anchors.
#include <algorithm>
#include <cmath>
#include <span>

#include "device/gpci_records.h"
#include "sim/sim_internal.h"

namespace ombrix::sim {

namespace {

constexpr double kTbHz = 512e6;

// Integral over a length of a level that moves linearly from a to b, cut at cap.
double clippedSegment(double a, double b, double length, double cap) {
  if (length <= 0) return 0;
  if (a <= cap && b <= cap) return (a + b) / 2 * length;
  if (a >= cap && b >= cap) return cap * length;
  const double f = (cap - a) / (b - a);  // where it crosses
  const double lo = std::min(a, b);
  return a < b ? (a + cap) / 2 * f * length + cap * (1 - f) * length
               : cap * f * length + (cap + lo) / 2 * (1 - f) * length;
}

// One play of a profile, over [0, x) with x at most its length.
double playIntegral(const Profile& p, double x, double cap) {
  double sum = 0;
  for (std::size_t i = 0; i + 1 < p.knots.size(); ++i) {
    const auto [t0, v0] = p.knots[i];
    const auto [t1, v1] = p.knots[i + 1];
    if (x <= t0) return sum;
    if (t1 <= t0) continue;
    const double end = std::min(x, t1);
    const double vEnd = v0 + (v1 - v0) * (end - t0) / (t1 - t0);
    sum += clippedSegment(v0, vEnd, end - t0, cap);
  }
  const double last = p.knots.back().first;
  if (x > last) sum += std::min(p.knots.back().second, cap) * (x - last);
  return sum;
}

Activity activityOf(std::uint64_t seed, std::uint64_t kind, std::uint64_t id) {
  const std::uint64_t h = hashOf(seed, 0x51, kind, id);
  Activity a;
  a.period = static_cast<std::uint64_t>(hashUnit(h, 10, 60) * kTbHz);
  a.phase = mix64(h) % a.period;
  return a;
}

}  // namespace

double lineAmplitude(double level, double limit, double entitlement) {
  if (level <= 0) return 0;
  double a = std::min(kActivityAmplitude, limit / level - 1);
  if (level < entitlement) a = std::min(a, entitlement / level - 1);
  if (level > entitlement) a = std::min(a, 1 - entitlement / level);
  if (level == entitlement) a = 0;
  return std::max(a, 0.0);
}

double Profile::integral(double x, double cap) const noexcept {
  if (knots.empty() || x <= 0) return 0;
  if (loop <= 0 || x < loop) return playIntegral(*this, x, cap);
  const double plays = std::floor(x / loop);
  return plays * playIntegral(*this, loop, cap) + playIntegral(*this, x - plays * loop, cap);
}

double LoadLine::integral(std::uint64_t t, double cap) const noexcept {
  const double x = static_cast<double>(t);
  if (!profile.empty()) {
    // The first level holds until the scenario starts.
    const double before = static_cast<double>(std::min(t, start));
    const double after = t > start ? static_cast<double>(t - start) : 0;
    return std::min(profile.first(), cap) * before + profile.integral(after, cap);
  }
  if (mean * (1 + amplitude) <= cap * (1 + 1e-12)) {
    const double swing = static_cast<double>(activity.period) *
                         (triangleIntegral(activityPhase(activity, t)) - triangleIntegral(activityPhase(activity, 0)));
    return mean * (x + amplitude * swing);
  }
  return cap * x;
}

// Partition counters, by what each is of the partition's load line B (the
// processor units it used, integrated) and of the time t.
void buildRates(Machine& m) {
  for (std::size_t i = 0; i < m.partitions.size(); ++i) {
    SimPartition& p = m.partitions[i];
    LoadLine& line = m.lines[p.line];
    line.activity = activityOf(m.seed, 1, p.id);
    line.amplitude = line.profile.empty() ? lineAmplitude(line.mean, p.limit, p.shared && !p.capped ? p.entitlement : p.limit) : 0;
  }
  const double usePerTick = 1.0 / kTbHz;
  for (SimPartition& p : m.partitions) {
    CounterSet& s = p.counters;
    s = CounterSet{};
    s.resize(kPcCount);
    const std::size_t b = s.term(p.line);
    const bool beyond = p.shared && !p.capped;  // may run beyond its entitlement
    const std::size_t within = beyond ? s.term(p.line, p.entitlement) : b;
    const double e = p.entitlement;
    s.c[kPcEntitled].linear = e;
    s.add(kPcCapped, within, 1);
    if (beyond) {
      s.add(kPcUncapped, b, 1);
      s.add(kPcUncapped, within, -1);
    }
    // What it leaves of its entitlement: a donating dedicated partition
    // gives half of it away.
    const double donated = p.donating && !p.shared ? 0.5 : 0;
    s.c[kPcDonated].linear = e * donated;
    s.add(kPcDonated, within, -donated);
    s.c[kPcIdle].linear = e * (1 - donated);
    s.add(kPcIdle, within, -(1 - donated));
    // Instructions and cycles: what it ran on its cores, at their frequencies.
    double cyclesPerUnit = 0;
    for (std::uint32_t c : p.runCores) cyclesPerUnit += m.cores[c].currentMHz * 1e6 / kTbHz / static_cast<double>(p.runCores.size());
    s.add(kPcInstructions, b, cyclesPerUnit * p.ipc);
    s.add(kPcHypCycles, b, cyclesPerUnit);
    // Dispatches: a timer's worth per virtual processor, more as it runs.
    const double vps = p.virtualProcessors;
    const double split[4] = {p.shared ? 0.82 : 0.97, p.shared ? 0.12 : 0.03, p.shared ? 0.04 : 0, p.shared ? 0.02 : 0};
    for (int k = 0; k < 4; ++k) {
      s.c[kPcHomeProcDisp + k].linear = 100 * vps * usePerTick * split[k];
      s.add(kPcHomeProcDisp + k, b, p.dispatchesPerSecond * usePerTick * split[k]);
    }
    if (donated > 0) {
      s.c[kPcDedDonateDisp].linear = 200 * e * usePerTick;
      s.add(kPcDedDonateDisp, b, -200 * usePerTick);
    }
    // Waits, each for a while: for entitlement about 0.2 ms, for a
    // processor about 40 microseconds; more often as it runs.
    const std::pair<double, double> waits[2] = {{p.entitlementWaits, 0.2e-3 * kTbHz}, {p.processorWaits, 40e-6 * kTbHz}};
    for (int k = 0; k < 2; ++k) {
      const double perTick = waits[k].first * usePerTick;
      const double perUnit = vps > 0 ? 0.5 * perTick * vps / std::max(p.level, 0.05) : 0;
      s.c[kPcCountWaitEnt + 2 * k].linear = perTick * vps / 2;
      s.add(kPcCountWaitEnt + 2 * k, b, perUnit);
      s.c[kPcTbWaitEnt + 2 * k].linear = perTick * vps / 2 * waits[k].second;
      s.add(kPcTbWaitEnt + 2 * k, b, perUnit * waits[k].second);
    }
  }
  // Cores: the share of each partition's load they carry.
  for (SimCore& c : m.cores) {
    c.counters = CounterSet{};
    c.counters.resize(kCcCount);
  }
  for (const SimPartition& p : m.partitions) {
    const double w = 1.0 / static_cast<double>(std::max<std::size_t>(p.runCores.size(), 1));
    for (std::uint32_t ci : p.runCores) {
      SimCore& c = m.cores[ci];
      CounterSet& s = c.counters;
      const std::size_t t = s.term(p.line);
      const double fr = c.currentMHz * 1e6 / kTbHz;
      for (CoreCounter k : {kCcPartitionCycles, kCcPurr}) s.add(k, t, w);
      s.add(kCcRunCyclesAny, t, w * fr);
      s.add(kCcRunCycles, t, w * fr);
      s.add(kCcInstructions, t, w * fr * p.ipc);
      s.add(kCcPurrUser, t, w * 0.74);
      s.add(kCcPurrKernel, t, w * 0.21);
      s.add(kCcIdlePurr, t, -w);
    }
  }
  for (SimCore& c : m.cores) {
    if (c.state < kProcStateShared) continue;
    c.counters.c[kCcIdlePurr].linear = 1;
    if (c.busy < 0) continue;
    // An override runs the core at its own steady share.
    CounterSet& s = c.counters;
    s = CounterSet{};
    s.resize(kCcCount);
    const double fr = c.currentMHz * 1e6 / kTbHz;
    const double rates[kCcCount] = {c.busy, c.busy, c.busy * fr, c.busy * fr, c.busy * fr * c.ipc,
                                    c.busy * 0.74, c.busy * 0.21, 1 - c.busy};
    for (int k = 0; k < kCcCount; ++k) s.c[k].linear = rates[k];
  }
  // Chips: links busy with what runs on the chip, memory controllers with
  // the memory its partitions touch, I/O controllers with what runs there.
  const double mhz = m.generation == Generation::Quenby ? 2000 : m.generation == Generation::MarloPlus ? 2500 : 2400;
  struct Share {
    std::size_t partition;
    double weight;
  };
  std::vector<std::vector<Share>> running(m.chips.size()), memory(m.chips.size());
  for (std::size_t i = 0; i < m.partitions.size(); ++i) {
    const SimPartition& p = m.partitions[i];
    for (std::uint32_t c : p.runCores) running[m.cores[c].chip].push_back({i, 1.0 / static_cast<double>(p.runCores.size())});
    std::uint32_t lmbs = 0;
    for (const SimDomainEntry& d : p.domains) lmbs += d.memLmbs;
    for (const SimDomainEntry& d : p.domains) {
      const double f = lmbs > 0 ? static_cast<double>(d.memLmbs) / lmbs : 1.0 / static_cast<double>(p.domains.size());
      memory[d.chip].push_back({i, f});
    }
  }
  for (SimChip& ch : m.chips) {
    CounterSet& s = ch.counters;
    s = CounterSet{};
    s.resize(kChCount);
    const double link = mhz * 1e6 / kTbHz;
    s.c[kChTotalAbc].linear = link;
    s.c[kChTotalWxyz].linear = link;
    // The chip's load: its mean and peak in processor units.
    double mean = 0, peak = 0;
    for (const Share& x : running[ch.ordinal]) {
      mean += x.weight * m.lines[m.partitions[x.partition].line].mean;
      peak += x.weight * m.lines[m.partitions[x.partition].line].peak();
    }
    for (int l = 0; l < kLinkCount; ++l) {
      const SimLink& k = ch.links[l];
      if (!k.trained) continue;
      const std::size_t idle = (l < 3 ? kChIdleA : kChIdleW - 3) + l;
      s.c[idle].linear = link;
      if (k.line >= 0) {
        s.add(idle, s.term(static_cast<std::uint32_t>(k.line)), -link);
        continue;
      }
      // Part of a link's traffic follows the chip's load, as much as keeps
      // its busiest moment below all of the time.
      double g = k.steady || mean <= 0 ? 0 : 0.6;
      if (g > 0 && peak > mean) g = std::min(g, (0.98 / k.utilisation - 1) / (peak / mean - 1));
      s.c[idle].linear = link * (1 - k.utilisation * (1 - g));
      for (const Share& x : running[ch.ordinal]) {
        s.add(idle, s.term(m.partitions[x.partition].line), -link * k.utilisation * g * x.weight / mean);
      }
    }
    // Controllers: a floor of their own plus the partitions' traffic,
    // scaled to the chip's stated utilisation when it has one, and kept
    // below 90 % at the busiest.
    auto controllers = [&](std::span<const SimController> list, const std::vector<Share>& load, double SimPartition::*traffic,
                           auto&& fill) {
      std::size_t n = 0;
      for (const SimController& k : list) n += k.configured ? 1 : 0;
      if (n == 0) return;
      double tMean = 0, tPeak = 0;
      for (const Share& x : load) {
        const SimPartition& p = m.partitions[x.partition];
        tMean += p.*traffic * x.weight * m.lines[p.line].mean / static_cast<double>(n);
        tPeak += p.*traffic * x.weight * m.lines[p.line].peak() / static_cast<double>(n);
      }
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (!list[k].configured) continue;
        constexpr double kFloor = 0.03;
        double scale = 1;
        if (list[k].utilisation >= 0 && tMean > 0) scale = std::max(list[k].utilisation - kFloor, 0.0) / tMean;
        if (kFloor + scale * tPeak > 0.9) scale = (0.9 - kFloor) / tPeak;
        const double floor = list[k].utilisation >= 0 && tMean <= 0 ? list[k].utilisation : kFloor;
        std::vector<std::pair<std::uint32_t, double>> weights;
        for (const Share& x : load) {
          const SimPartition& p = m.partitions[x.partition];
          weights.push_back({p.line, scale * p.*traffic * x.weight / static_cast<double>(n)});
        }
        fill(k, floor, weights);
      }
    };
    controllers(std::span<const SimController>(ch.mc.data(), 2), memory[ch.ordinal], &SimPartition::memoryTraffic,
                [&](std::size_t k, double floor, const auto& weights) {
                  constexpr double frames = 0.6;
                  const std::size_t base = kChMc + 4 * k;
                  s.c[base + 0].linear = frames;
                  s.c[base + 1].linear = floor * 0.7 * frames;
                  s.c[base + 2].linear = floor * 0.3 * frames;
                  s.c[base + 3].linear = 1600e6 / kTbHz;
                  for (const auto& [line, w] : weights) {
                    s.add(base + 1, s.term(line), w * 0.7 * frames);
                    s.add(base + 2, s.term(line), w * 0.3 * frames);
                  }
                });
    controllers(ch.gx, running[ch.ordinal], &SimPartition::ioTraffic,
                [&](std::size_t k, double floor, const auto& weights) {
                  const double bus = 1250e6 / kTbHz;
                  for (int dir = 0; dir < 2; ++dir) {
                    const double d = dir == 0 ? 1 : 0.6;
                    const std::size_t base = kChGx + 10 * k + 5 * dir;
                    const double part[3] = {0.3, 0.7, 0.002};
                    for (int w = 0; w < 3; ++w) {
                      s.c[base + w].linear = floor * d * part[w] * bus;
                      for (const auto& [line, x] : weights) s.add(base + w, s.term(line), x * d * part[w] * bus);
                    }
                    s.c[base + 3].linear = bus;
                    s.c[base + 4].linear = bus * 1.02;
                  }
                });
  }
}

namespace {

// Carries one element's counters from its previous incarnation.
void anchorSet(const Machine* prevMachine, const CounterSet* prev, const Machine& m, CounterSet& next, std::uint64_t now,
               bool firstLoad, std::uint64_t seed, std::uint64_t kind, std::uint64_t id) {
  auto sameDefinition = [&] {
    if (prev == nullptr || prev->c.size() != next.c.size() || prev->terms.size() != next.terms.size()) return false;
    for (std::size_t i = 0; i < next.terms.size(); ++i) {
      if (!(prev->terms[i].cap == next.terms[i].cap) ||
          !(prevMachine->lines[prev->terms[i].line] == m.lines[next.terms[i].line])) {
        return false;
      }
    }
    for (std::size_t i = 0; i < next.c.size(); ++i) {
      if (!prev->c[i].sameRates(next.c[i])) return false;
    }
    return true;
  };
  if (sameDefinition()) {
    next.t0 = prev->t0;
    next.base = prev->base;
    for (std::size_t i = 0; i < next.c.size(); ++i) next.c[i].v0 = prev->c[i].v0;
    return;
  }
  // A first load anchors at time 0 so that values depend on the seed and
  // the time alone; an element that appears later starts near zero.
  next.t0 = firstLoad ? 0 : now;
  next.base.resize(next.terms.size());
  for (std::size_t i = 0; i < next.terms.size(); ++i) next.base[i] = m.lines[next.terms[i].line].integral(next.t0, next.terms[i].cap);
  const CounterSet::Point p = prev != nullptr ? prev->at(prevMachine->lines, now) : CounterSet::Point{};
  // Fresh counters start as if the element had run for a while at its
  // mean rates (minutes at a first load, moments when it appears later),
  // so that related counters keep their proportions (idle below total and
  // so on).
  const std::uint64_t h = hashOf(seed, 0x61, kind, id);
  const double ran = static_cast<double>(firstLoad ? h >> 24 : h >> 48);
  for (std::size_t i = 0; i < next.c.size(); ++i) {
    if (prev != nullptr && i < prev->c.size()) {
      next.c[i].v0 = prev->value(i, p);
      continue;
    }
    double rate = next.c[i].linear;
    for (std::size_t j = 0; j < next.terms.size(); ++j) {
      rate += next.c[i].coef[j] * std::min(m.lines[next.terms[j].line].mean, next.terms[j].cap);
    }
    next.c[i].v0 = static_cast<std::uint64_t>(ran * std::max(rate, 0.0));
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
  // A scenario plays from the load that brought it; a reload with the same
  // one plays on.
  next.scenarioStart = prev != nullptr && prev->scenarioText == next.scenarioText ? prev->scenarioStart : now;
  for (LoadLine& l : next.lines) l.start = l.profile.empty() ? 0 : next.scenarioStart;
  for (SimPartition& p : next.partitions) {
    const SimPartition* old = sameSeed ? prev->partition(p.id) : nullptr;
    anchorSet(prev, old != nullptr ? &old->counters : nullptr, next, p.counters, now, first || !sameSeed, next.seed, 1, p.id);
  }
  for (SimCore& c : next.cores) {
    const SimCore* old = sameSeed ? findBy<SimCore, std::uint32_t>(prev->cores, c.hwProcId, [](const SimCore& x) { return x.hwProcId; }) : nullptr;
    anchorSet(prev, old != nullptr ? &old->counters : nullptr, next, c.counters, now, first || !sameSeed, next.seed, 2, c.hwProcId);
  }
  for (SimChip& c : next.chips) {
    const SimChip* old = sameSeed ? findBy<SimChip, std::uint32_t>(prev->chips, c.hwChipId, [](const SimChip& x) { return x.hwChipId; }) : nullptr;
    anchorSet(prev, old != nullptr ? &old->counters : nullptr, next, c.counters, now, first || !sameSeed, next.seed, 3, c.hwChipId);
  }
  next.configInstance = prev != nullptr ? prev->configInstance + 1 : 1;
}

}  // namespace ombrix::sim
