// Big-endian field types for wire records and hypervisor buffers.
//
// Every record the agent exchanges with clients, other agents or the
// hypervisor is a raw big-endian memory image. Records are declared with
// these types so that a host-order value can never be stored by accident:
// the only way in or out is load()/store().
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ombrix {

template <typename T>
constexpr T byteSwap(T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(__builtin_bswap64(v));
  }
}

template <typename T>
constexpr T hostToBig(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else {
    return byteSwap(v);
  }
}

// A big-endian unsigned integer stored as raw bytes (alignment 1, so records
// pack exactly as their byte tables say).
template <typename U>
class BeUint {
 public:
  using value_type = U;
  constexpr BeUint() noexcept = default;
  constexpr explicit BeUint(U v) noexcept { store(v); }

  constexpr U load() const noexcept {
    U v = 0;
    for (unsigned char b : bytes_) v = static_cast<U>((v << 8) | b);
    return v;
  }
  constexpr void store(U v) noexcept {
    for (std::size_t i = sizeof(U); i-- > 0;) {
      bytes_[i] = static_cast<unsigned char>(v & 0xFF);
      v = static_cast<U>(v >> 8);
    }
  }

 private:
  unsigned char bytes_[sizeof(U)] = {};
};

using Be16 = BeUint<std::uint16_t>;
using Be32 = BeUint<std::uint32_t>;
using Be64 = BeUint<std::uint64_t>;

// Signed fields are stored as the two's complement bit pattern.
template <typename S>
class BeInt {
 public:
  using U = std::make_unsigned_t<S>;
  constexpr BeInt() noexcept = default;
  constexpr explicit BeInt(S v) noexcept { store(v); }
  constexpr S load() const noexcept { return static_cast<S>(raw_.load()); }
  constexpr void store(S v) noexcept { raw_.store(static_cast<U>(v)); }

 private:
  BeUint<U> raw_;
};

using BeI32 = BeInt<std::int32_t>;
using BeI64 = BeInt<std::int64_t>;

// IEEE-754 single precision in big-endian byte order.
class BeFloat {
 public:
  constexpr BeFloat() noexcept = default;
  explicit BeFloat(float v) noexcept { store(v); }
  float load() const noexcept { return std::bit_cast<float>(raw_.load()); }
  void store(float v) noexcept { raw_.store(std::bit_cast<std::uint32_t>(v)); }

 private:
  Be32 raw_;
};

// IEEE-754 double precision in big-endian byte order.
class BeDouble {
 public:
  constexpr BeDouble() noexcept = default;
  explicit BeDouble(double v) noexcept { store(v); }
  double load() const noexcept { return std::bit_cast<double>(raw_.load()); }
  void store(double v) noexcept { raw_.store(std::bit_cast<std::uint64_t>(v)); }

 private:
  Be64 raw_;
};

static_assert(sizeof(Be16) == 2 && alignof(Be16) == 1);
static_assert(sizeof(Be32) == 4 && alignof(Be32) == 1);
static_assert(sizeof(Be64) == 8 && alignof(Be64) == 1);
static_assert(sizeof(BeI32) == 4 && sizeof(BeI64) == 8);
static_assert(sizeof(BeFloat) == 4 && sizeof(BeDouble) == 8);

// Reads a big-endian unsigned value from an unaligned position in a buffer
// whose bounds the caller has already checked.
template <typename U>
inline U loadBe(const void* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof v);
  return hostToBig(v);
}

template <typename U>
inline void storeBe(void* p, U v) noexcept {
  v = hostToBig(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace ombrix
