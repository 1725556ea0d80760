// What every polling object shares: a public part the owner reads, a private
// part (`_GUTS`) only the object's own functions touch, eye catchers on both,
// New / Reread / Delete, validation, 64-bit codes of the form 0xFFRR, and the
// dump hook. Each object type describes itself once with a PdTypeInfo and
// gets these operations from the templates below instead of its own copies.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "agent/core/trace.h"
#include "agent/platform/timebase.h"

namespace ombrix {

// Reason bytes shared by every object type.
inline constexpr std::uint64_t kPdNoMemory = 0x10;
inline constexpr std::uint64_t kPdNullPointer = 0x14;
inline constexpr std::uint64_t kPdBadEyeCatcher = 0x16;
inline constexpr std::uint64_t kPdBadPrivateEyeCatcher = 0x17;
inline constexpr std::uint64_t kPdParseFailed = 0x20;
inline constexpr std::uint64_t kPdSystemCallFailed = 0x24;

inline constexpr std::size_t kPdEyeCatcherSize = 16;
inline constexpr std::size_t kPdPartitionGutsEyeCatcherSize = 32;

// The family of the shared functions _pdObjectValidate and _pdObjectDelete.
inline constexpr std::uint64_t kPdObjectFamily = 0xCF;

struct PdTypeInfo {
  const char* name;      // "PD_VMSTAT": the public eye catcher
  const char* gutsName;  // "PD_VMSTAT_GUTS": the private eye catcher
  const char* camel;     // "Vmstat": forms the function names in traces
  std::uint64_t family;  // family byte of the object's own codes
  std::uint32_t traceBit;
  // Partition objects hand the public part to the owner before the private
  // part exists, so that a failed New still leaves a deletable object.
  bool storeEarly;
  // Name of the reading operation: "Reread", or "Poll" for the bus objects.
  const char* readName = "Reread";
  // The function whose output the second dump of a reading shows; nullptr:
  // "_pd<camel><readName>".
  const char* readerName = nullptr;
  // Laid out as PdObjectHeader and validated by _pdObjectValidate.
  bool sharedValidation = false;
};

constexpr std::uint64_t pdCode(const PdTypeInfo& info, std::uint64_t reason) { return info.family << 8 | reason; }

// The public header of the objects that the shared functions serve: the
// private-part pointer directly follows the common fields and the timing.
struct PdObjectHeader {
  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::int64_t errorNumber;
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  std::uint64_t readTimeTb;
  float readSeconds;
  void* guts;
};

// Validates an object laid out as PdObjectHeader: codes 0xCF14, 0xCF16 and
// 0xCF17 (a damaged private part).
std::uint64_t _pdObjectValidate(void* object, const char* eyeCatcher, const char* gutsEyeCatcher);

// Validates and frees the private and the public part. A damaged private
// part is still freed; a NULL or damaged object frees nothing.
std::uint64_t _pdObjectDelete(void* object, const char* eyeCatcher, const char* gutsEyeCatcher);

namespace pd_detail {

std::string functionName(const PdTypeInfo& info, const char* prefix, const char* operation);

template <typename T>
concept HasTiming = requires(T t) {
  t.lastReadTb;
  t.readTimeTb;
  t.readSeconds;
};

template <typename G>
concept HasTimebaseFrequency = requires(G g) { g.tbFrequency; };

template <typename G>
concept HasFirstRead = requires(G g) { g.firstRead; };

// Types that validate inside their operations, with the operation's name in
// their traces and codes of their own, instead of through pdValidate.
template <typename T>
concept ValidatesItself = requires(T* t, const char* operation) {
  { T::validate(t, operation) } -> std::same_as<std::uint64_t>;
};

// Types whose public part owns buffers of its own (result arrays).
template <typename T>
concept OwnsResults = requires(T* t) { T::releaseResults(t); };

}  // namespace pd_detail

// The dump hook: title, "<TYPE>=" and the public part in hexadecimal. Types
// with result arrays add their own labelled dumps after calling this.
template <typename T>
void pdDumpObject(PrintBuffer& pb, const char* title, const T* object) {
  pb.printf("\n%s\n", title);
  traceDump(pb, (std::string(T::kInfo.name) + "=").c_str(), object, sizeof(T));
}

// Every operation of a type starts with this: 0, or the family's code. The
// traces name `where`, the operation that validates, or _pd<camel>Validate.
template <typename T>
std::uint64_t pdValidate(const T* object, const char* where = nullptr) {
  const PdTypeInfo& info = T::kInfo;
  if constexpr (T::kInfo.sharedValidation) return _pdObjectValidate(const_cast<T*>(object), info.name, info.gutsName);
  const std::string validator = where != nullptr ? where : pd_detail::functionName(info, "_pd", "Validate");
  const char* name = validator.c_str();
  if (where == nullptr) traceIf(info.traceBit, "debug- %s\n", name);
  if (object == nullptr) {
    traceIf(info.traceBit, "debug- %s- Caller passed a NULL 'this' pointer\n", name);
    return pdCode(info, kPdNullPointer);
  }
  if (std::strncmp(object->eyeCatcher, info.name, sizeof object->eyeCatcher) != 0) {
    traceIf(info.traceBit, "debug- %s- Caller's 'this' pointer appears to be corrupted [%.*s]\n", name,
            static_cast<int>(sizeof object->eyeCatcher), object->eyeCatcher);
    return pdCode(info, kPdBadEyeCatcher);
  }
  if (object->guts == nullptr) {
    traceIf(info.traceBit, "debug- %s- Private data in caller's 'this' pointer is NULL\n", name);
    return pdCode(info, kPdNullPointer);
  }
  if (std::strncmp(object->guts->eyeCatcher, info.gutsName, sizeof object->guts->eyeCatcher) != 0) {
    traceIf(info.traceBit, "debug- %s- Private data in caller's 'this' pointer appears to be corrupted [%.*s]\n",
            name, static_cast<int>(sizeof object->guts->eyeCatcher), object->guts->eyeCatcher);
    return pdCode(info, kPdBadEyeCatcher);
  }
  return 0;
}

namespace pd_detail {

// The check an operation makes first.
template <typename T>
std::uint64_t check(T* object, const char* operation) {
  if constexpr (ValidatesItself<T>) {
    return T::validate(object, functionName(T::kInfo, "pd", operation).c_str());
  } else {
    return pdValidate(object);
  }
}

}  // namespace pd_detail

// The public reading operation: validate, dump, time the type's own reader
// (T::read(object, guts)), dump again. A type that keeps its own timing
// fields has T::timeReading(object, start, end).
template <typename T>
std::uint64_t pdReread(T* object) {
  const PdTypeInfo& info = T::kInfo;
  traceIf(info.traceBit, "debug- pd%s%s\n", info.camel, info.readName);
  if (const std::uint64_t rc = pd_detail::check(object, info.readName); rc != 0) return rc;
  if (traceOn(info.traceBit)) {
    PrintBuffer pb(traceFile);
    T::dump(pb, (pd_detail::functionName(info, "pd", info.readName) + "- " + info.name + " (input)").c_str(), object);
  }
  const std::uint64_t start = readTimebase();
  const std::uint64_t rc = T::read(object, object->guts);
  const std::uint64_t end = readTimebase();
  if constexpr (requires { T::timeReading(object, start, end); }) {
    T::timeReading(object, start, end);
  } else if constexpr (pd_detail::HasTiming<T>) {
    object->lastReadTb = end;
    object->readTimeTb += end - start;
    if constexpr (pd_detail::HasTimebaseFrequency<std::remove_pointer_t<decltype(object->guts)>>) {
      object->readSeconds = static_cast<float>(object->readTimeTb) / object->guts->tbFrequency;
    }
  }
  if (traceOn(info.traceBit)) {
    PrintBuffer pb(traceFile);
    const std::string reader =
        info.readerName != nullptr ? info.readerName : pd_detail::functionName(info, "_pd", info.readName);
    T::dump(pb, (reader + "- " + info.name + " (output)").c_str(), object);
  }
  return rc;
}

// Creates an object (both parts zero-filled, eye catchers set, T::init for
// type-specific initial values) without reading it.
template <typename T>
std::uint64_t pdCreate(T** reference) {
  using Guts = std::remove_pointer_t<decltype(T{}.guts)>;
  const PdTypeInfo& info = T::kInfo;
  traceIf(info.traceBit, "debug- pd%sNew\n", info.camel);
  if (reference == nullptr) {
    traceIf(info.traceBit, "debug- pd%sNew- Caller passed a NULL '%s' reference pointer\n", info.camel, info.name);
    return pdCode(info, kPdNullPointer);
  }
  auto* object = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (object == nullptr) return pdCode(info, kPdNoMemory);
  std::snprintf(object->eyeCatcher, sizeof object->eyeCatcher, "%s", info.name);
  if constexpr (requires { object->createTb; }) object->createTb = readTimebase();
  if (info.storeEarly) *reference = object;

  auto* guts = static_cast<Guts*>(std::calloc(1, sizeof(Guts)));
  if (guts == nullptr) {
    if (!info.storeEarly) std::free(object);
    return pdCode(info, kPdNoMemory);
  }
  std::snprintf(guts->eyeCatcher, sizeof guts->eyeCatcher, "%s", info.gutsName);
  if constexpr (pd_detail::HasFirstRead<Guts>) guts->firstRead = 1;
  if constexpr (pd_detail::HasTimebaseFrequency<Guts>) guts->tbFrequency = getBaseTimebaseFrequency();
  object->guts = guts;
  if (const std::uint64_t rc = T::init(object, guts); rc != 0) {
    if (!info.storeEarly) {
      T::release(guts);
      std::free(guts);
      std::free(object);
    }
    return rc;
  }
  *reference = object;
  return 0;
}

// Creates an object and takes its first reading.
template <typename T>
std::uint64_t pdNew(T** reference) {
  if (const std::uint64_t rc = pdCreate(reference); rc != 0) return rc;
  return pdReread(*reference);
}

// New of the types made with a mode flag, whose only mode is 0: any other
// gives family|badMode.
template <typename T>
std::uint64_t pdNewInMode(T** reference, int mode, std::uint64_t badMode) {
  if (mode != 0) {
    traceIf(T::kInfo.traceBit, "debug- pd%sNew- Caller passed a bogus modeFlag\n", T::kInfo.camel);
    return pdCode(T::kInfo, badMode);
  }
  return pdNew(reference);
}

// Validates and frees the object with everything its private part owns
// (T::release frees the type's buffers) and, for the types that have them,
// the public part's result arrays (T::releaseResults).
template <typename T>
std::uint64_t pdDelete(T* object) {
  const PdTypeInfo& info = T::kInfo;
  traceIf(info.traceBit, "debug- pd%sDelete\n", info.camel);
  if (const std::uint64_t rc = pd_detail::check(object, "Delete"); rc != 0) return rc;
  if constexpr (pd_detail::OwnsResults<T>) T::releaseResults(object);
  T::release(object->guts);
  std::free(object->guts);
  std::free(object);
  return 0;
}

}  // namespace ombrix
