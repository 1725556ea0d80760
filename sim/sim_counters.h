// Deterministic counters. Every simulated counter is a pure function of the
// seed, its element and the time: a base value plus rates applied to three
// monotonic time lines of the element:
//   linear      t
//   active      A(t), running at 1 + a*w(t) where w is a zero-mean triangle
//               wave of the element's own period and phase (busy time)
//   complement  C(t), running at a*(1.1 - w(t)) (what busy time leaves idle)
// With non-negative rates every counter only grows. An element's time lines
// start at its anchor t0; a reload that changes an element's rates moves the
// anchor and carries the values on (sim_machine_load.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ombrix::sim {

inline constexpr double kActivityAmplitude = 0.3;
inline constexpr double kComplementFloor = 1.1;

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

struct Rate {
  double linear = 0;
  double active = 0;
  double complement = 0;
  bool operator==(const Rate&) const = default;
};

// Rates of a busy count: share u of a base rate r, varying with activity.
constexpr Rate busyRate(double u, double r) noexcept { return {0, u * r, 0}; }
// Rates of the idle rest of r when share u of it is busy: busy + idle = r * t.
constexpr Rate idleRate(double u, double r) noexcept {
  const double un = std::clamp(u, 0.0, 1.0 / (1 + kComplementFloor * kActivityAmplitude));
  return {r * (1 - un * (1 + kComplementFloor * kActivityAmplitude)), 0, r * un};
}
constexpr Rate linearRate(double r) noexcept { return {r, 0, 0}; }

struct Activity {
  std::uint64_t period = 1;  // ticks
  std::uint64_t phase = 0;   // ticks
};

// Integral over [0, u) of the triangle wave w (w(0) = -1, w(0.5) = 1), u in [0, 1).
inline double triangleIntegral(double u) noexcept {
  return u < 0.5 ? 2 * u * u - u : -2 * u * u + 3 * u - 1;
}

inline double activityPhase(const Activity& a, std::uint64_t t) noexcept {
  return static_cast<double>((t + a.phase) % a.period) / static_cast<double>(a.period);
}

struct Counter {
  Rate rate;
  std::uint64_t v0 = 0;
};

struct CounterSet {
  Activity activity;
  std::uint64_t t0 = 0;
  double f0 = 0;  // triangleIntegral at t0
  std::vector<Counter> c;

  // The element's time lines at t, relative to t0.
  struct Point {
    double dt = 0;
    double da = 0;
    double dc = 0;
  };

  Point at(std::uint64_t t) const noexcept {
    if (t <= t0) return {};
    const double dt = static_cast<double>(t - t0);
    const double df = static_cast<double>(activity.period) * (triangleIntegral(activityPhase(activity, t)) - f0);
    return {dt, dt + kActivityAmplitude * df, kActivityAmplitude * (kComplementFloor * dt - df)};
  }

  std::uint64_t value(std::size_t i, const Point& p) const noexcept {
    const Counter& k = c[i];
    const double x = k.rate.linear * p.dt + k.rate.active * p.da + k.rate.complement * p.dc;
    return k.v0 + (x > 0 ? static_cast<std::uint64_t>(x) : 0);
  }
};

}  // namespace ombrix::sim
