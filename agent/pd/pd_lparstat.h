// PD_LPARSTAT: the partition's configuration, from its host name and the
// kernel's partition configuration file. Created, read once and deleted for
// every use.
#pragma once

#include <cstdint>

#include "agent/core/trace.h"
#include "agent/pd/pd_object.h"

namespace ombrix {

inline constexpr std::size_t kLparNameSize = 32;
// Only this much of the configuration file is searched.
inline constexpr std::size_t kLparcfgReadSize = 4096;

struct PD_LPARSTAT_GUTS {
  char eyeCatcher[kPdPartitionGutsEyeCatcherSize];  // "PD_LPARSTAT_GUTS"
  std::uint32_t firstRead;
  float tbFrequency;
};

struct PD_LPARSTAT {
  static constexpr PdTypeInfo kInfo{"PD_LPARSTAT", "PD_LPARSTAT_GUTS", "Lparstat", 0xC6, kTraceLparstat, true};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;  // never set
  std::int64_t errorNumber;
  std::uint64_t createTb;
  std::uint64_t lastReadTb;
  std::uint64_t readTimeTb;
  float readSeconds;
  char hostName[kLparNameSize];       // up to the first dot
  char partitionName[kLparNameSize];  // the same: the copy delivered
  std::uint32_t shared;
  std::uint32_t sharedCopy;
  std::uint32_t capped;
  std::uint32_t donating;  // never set
  // The file's values, wide enough for any of them (a partition's memory
  // in bytes passes 32 bits).
  std::int64_t partitionId;
  std::int64_t group;
  std::int64_t activeProcessors;
  std::int64_t potentialProcessors;
  std::int64_t minProcs;
  std::int64_t entitledMemory;
  std::int64_t entitledCapacity;  // hundredths of a processor
  std::int64_t capInc;
  std::int64_t poolActiveProcessors;  // never filled
  PD_LPARSTAT_GUTS* guts;

  static std::uint64_t init(PD_LPARSTAT*, PD_LPARSTAT_GUTS*) { return 0; }
  static std::uint64_t read(PD_LPARSTAT* object, PD_LPARSTAT_GUTS* guts);
  static void release(PD_LPARSTAT_GUTS*) {}
  static void dump(PrintBuffer& pb, const char* title, const PD_LPARSTAT* object) { pdDumpObject(pb, title, object); }
};

// Codes of the family.
inline constexpr std::uint64_t kLparstatParseFailed = 0xC620;
inline constexpr std::uint64_t kLparstatReadFailed = 0xC624;

std::uint64_t pdLparstatNew(PD_LPARSTAT** reference);
std::uint64_t pdLparstatReread(PD_LPARSTAT* object);
std::uint64_t pdLparstatDelete(PD_LPARSTAT* object);

// Finds the first occurrence of key anywhere in text and converts what
// directly follows it by type: 'd' a signed 64-bit and 'w' a signed 32-bit
// integer (both saturating at their limits), 's' up to 32 characters (out
// holds 33), 'f' a float, 'x' a 64-bit hexadecimal number. Returns 0 when
// found and converted, 1 otherwise.
int _pdLparstatReadAttribute(const char* text, const char* key, char type, void* out);

// Takes the attributes of the configuration file's text (NUL-terminated)
// into the object.
// 0, or 0xC620 (traced) when any is missing; the ones found are kept.
std::uint64_t _pdLparstatParse(PD_LPARSTAT* object, const char* text);

}  // namespace ombrix
