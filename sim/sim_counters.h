// Deterministic counters. Every simulated counter is a pure function of the
// seed, the machine's workload and the time: a base value plus a linear rate
// and weights of load lines. A load line is a level over time (the processor
// units a partition uses, or the share of a link that is busy): a mean that
// swings on a triangle wave of the line's own period and phase, or, when a
// scenario names it, a profile of levels played from the scenario's start.
// Counters count integrals of their lines from the time they were anchored,
// so related counters tell one story: a core's PURR is the sum of what its
// partitions ran on it, a partition's instructions those of its cores. With
// counters whose rates never fall below zero, every counter only grows. A
// reload that changes an element's definition moves its anchor and carries
// its values on (sim_counters.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace ombrix::sim {

// How far a line's level swings around its mean at most.
inline constexpr double kActivityAmplitude = 0.3;
// No core is busier than this share of the time: the hypervisor and the
// idle loop always take a little.
inline constexpr double kMaxCoreBusy = 0.95;

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

constexpr std::uint64_t hashOf(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0,
                               std::uint64_t c = 0) noexcept {
  return mix64(mix64(mix64(seed ^ mix64(a)) ^ b) ^ c);
}

// A uniform double in [lo, hi) from a hash.
constexpr double hashUnit(std::uint64_t h, double lo, double hi) noexcept {
  return lo + (hi - lo) * static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

struct Activity {
  std::uint64_t period = 1;  // ticks
  std::uint64_t phase = 0;   // ticks
  bool operator==(const Activity&) const = default;
};

// Integral over [0, u) of the triangle wave w (w(0) = -1, w(0.5) = 1), u in [0, 1).
inline double triangleIntegral(double u) noexcept {
  return u < 0.5 ? 2 * u * u - u : -2 * u * u + 3 * u - 1;
}

inline double activityPhase(const Activity& a, std::uint64_t t) noexcept {
  return static_cast<double>((t + a.phase) % a.period) / static_cast<double>(a.period);
}

// Levels over time after a start: linear between knots (two knots at one
// time make a step), the last level held until `loop` ticks, after which it
// plays again from the first.
struct Profile {
  std::vector<std::pair<double, double>> knots;  // (ticks after the start, level), ascending
  double loop = 0;                               // ticks; 0: the last level holds
  bool operator==(const Profile&) const = default;

  bool empty() const noexcept { return knots.empty(); }
  double first() const noexcept { return knots.empty() ? 0 : knots.front().second; }
  double peak() const noexcept {
    double p = 0;
    for (const auto& k : knots) p = std::max(p, k.second);
    return p;
  }
  // Integral over [0, x) of min(level, cap).
  double integral(double x, double cap) const noexcept;
};

inline constexpr double kNoCap = std::numeric_limits<double>::infinity();

struct LoadLine {
  double mean = 0;
  double amplitude = 0;  // share of the mean the level swings by (at most kActivityAmplitude)
  Activity activity;
  Profile profile;          // a scenario's levels, played from `start`
  std::uint64_t start = 0;  // timebase of the scenario's start
  bool operator==(const LoadLine&) const = default;

  // The level over time has these bounds.
  double peak() const noexcept { return profile.empty() ? mean * (1 + amplitude) : std::max(mean, profile.peak()); }
  // Integral over [0, t) of min(level, cap). Lines without a profile never
  // cross their cap (their swing is kept clear of it), so the integral is
  // exact either way.
  double integral(std::uint64_t t, double cap = kNoCap) const noexcept;
};

// One load line a counter set weighs, cut at `cap`.
struct Term {
  std::uint32_t line = 0;
  double cap = kNoCap;
  bool operator==(const Term&) const = default;
};

struct Counter {
  double linear = 0;          // per tick
  std::vector<double> coef;   // per term of the set
  std::uint64_t v0 = 0;
  bool sameRates(const Counter& o) const { return linear == o.linear && coef == o.coef; }
};

struct CounterSet {
  std::vector<Term> terms;
  std::vector<double> base;  // each term's integral at t0
  std::uint64_t t0 = 0;
  std::vector<Counter> c;

  // The term's index, added when new.
  std::size_t term(std::uint32_t line, double cap = kNoCap) {
    const Term t{line, cap};
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (terms[i] == t) return i;
    }
    terms.push_back(t);
    for (Counter& k : c) k.coef.resize(terms.size(), 0);
    return terms.size() - 1;
  }
  void resize(std::size_t n) {
    c.resize(n);
    for (Counter& k : c) k.coef.resize(terms.size(), 0);
  }
  void add(std::size_t counter, std::size_t termIndex, double weight) { c[counter].coef[termIndex] += weight; }

  // The set's lines at t, relative to t0.
  struct Point {
    double dt = 0;
    std::vector<double> d;
  };

  Point at(const std::vector<LoadLine>& lines, std::uint64_t t) const {
    Point p;
    p.d.assign(terms.size(), 0);
    if (t <= t0) return p;
    p.dt = static_cast<double>(t - t0);
    for (std::size_t i = 0; i < terms.size(); ++i) p.d[i] = lines[terms[i].line].integral(t, terms[i].cap) - base[i];
    return p;
  }

  std::uint64_t value(std::size_t i, const Point& p) const noexcept {
    const Counter& k = c[i];
    double x = k.linear * p.dt;
    for (std::size_t j = 0; j < p.d.size() && j < k.coef.size(); ++j) x += k.coef[j] * p.d[j];
    return k.v0 + (x > 0 ? static_cast<std::uint64_t>(x) : 0);
  }
};

}  // namespace ombrix::sim
