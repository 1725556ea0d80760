// What the three bus polling objects (fabric links PD_ABCWXYZ, memory
// controllers PD_MC, I/O controllers PD_IO) share on top of the polling
// object machinery: the two request sets that take readings in turn, the
// fetch of one reading, the record of a counter that went backwards, eye
// catchers that may fill their field, the controller objects' validation,
// and the trace decoders of the hypervisor's bus records.
#pragma once

#include <cstdint>
#include <cstring>

#include "agent/core/trace.h"
#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_tools.h"
#include "agent/hv/hv_rc_names.h"
#include "agent/pd/pd_object.h"
#include "common/message.h"

namespace ombrix {

inline constexpr int kPdLinkCount = 7;  // A, B, C, W, X, Y, Z
inline constexpr int kPdControllerCount = 2;
// How often a poll fetches when two readings that belong together list
// different numbers of chips (a chip came or went between them).
inline constexpr int kPdFetchAttempts = 3;

// The first counter of a poll that went backwards. Such a poll does not line
// up with the previous one: it answers 1, and the owner re-creates the
// object. The owner also reports it (pdReportBackwards), once: a counter
// that keeps going backwards would otherwise fill the log pass by pass.
struct PdBackwards {
  const MessageDef* message;  // nullptr: nothing went backwards
  const char* source;         // the module the report names
  const char* counter;        // "ABC", "WXYZ", "MC0 frames", ...
  std::uint32_t position;     // element position
  std::uint64_t prior;
  std::uint64_t latest;
};

// Reports a counter that went backwards as a warning: the agent goes on.
void pdReportBackwards(const PdBackwards& backwards);

// True when `latest` did not go below `prior`; otherwise records the first
// such counter of the poll in `backwards`.
bool pdForward(PdBackwards& backwards, const MessageDef& message, const char* source, const char* counter,
               std::uint32_t position, std::uint64_t prior, std::uint64_t latest);

// The request set (0 or 1) that takes the next reading: the first when its
// last call started before the second's, else the second (as at the first
// poll, when neither has been used).
inline int pdNextSet(const Gpci& first, const Gpci& second) { return first.callStartTb < second.callStartTb ? 0 : 1; }

// Resets a request object and fetches one reading of element type T into
// it. 0, or the code: the request's own, or the engine's for an answer
// without T's layout; the request's message becomes msg and `failure` is
// traced.
template <typename T>
std::uint64_t pdBusFetch(Gpci& gpci, const char*& msg, const char* failure) {
  gpciReset(gpci);
  std::uint64_t rc = gpciRun<GpciRecordOf<T>::request>(gpci);
  if (rc == 0) rc = GpciElements<T>(gpci).rc();
  if (rc != 0) {
    traceIf(kTraceBuz, "debug- %s\n", failure);
    msg = gpci.msg;
  }
  return rc;
}

// The chip record of a hardware chip id, or nullptr.
template <typename Chip>
Chip* pdFindChip(Chip* chips, std::uint32_t count, std::uint32_t chipId) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (chips[i].chipId == chipId) return &chips[i];
  }
  return nullptr;
}

// Copies text into an eye catcher; a text as long as the field fills it
// without a terminating zero.
void pdSetEyeCatcher(char (&field)[kPdEyeCatcherSize], const char* text);

// The controller objects' validation, inside their operations: a NULL
// object, a wrong eye catcher or a NULL or wrong private part all give
// family|0x16, traced under the validator's name; the last also sets the
// object's message.
template <typename T>
std::uint64_t pdControllerValidate(T* object, const char* validator, const char* operation, const char* gutsMessage) {
  const char* problem = nullptr;
  if (object == nullptr) {
    problem = "object pointer is NULL";
  } else if (std::strncmp(object->eyeCatcher, T::kInfo.name, sizeof object->eyeCatcher) != 0) {
    problem = "object eye catcher is corrupted";
  } else if (object->guts == nullptr ||
             std::strncmp(object->guts->eyeCatcher, T::kInfo.gutsName, sizeof object->guts->eyeCatcher) != 0) {
    problem = "object guts eye catcher is corrupted";
    object->msg = gutsMessage;
  }
  if (problem == nullptr) return 0;
  traceIf(kTraceBuz, "debug- %s- %s\n", validator, problem);
  traceIf(kTraceBuz, "debug- %s- Caller passed an invalid object pointer\n", operation);
  return pdCode(T::kInfo, kPdBadEyeCatcher);
}

// Trace decoders of the bus records, one element each.
void decodeBusABCLinksByChip(PrintBuffer& pb, const BusABCLinksByChipTypeData& e);
void decodeBusWXYZLinksByChip(PrintBuffer& pb, const BusWXYZLinksByChipTypeData& e);
void decodeBusMCLinksByChip(PrintBuffer& pb, const BusMCLinksByChipTypeData& e);
void decodeBusGXLinksByChip(PrintBuffer& pb, const BusGXLinksByChipTypeData& e);

// Traces a reading of element type T under its title: its code and message,
// its buffer, and each element decoded.
template <typename T>
void pdTraceBusReading(PrintBuffer& pb, const char* title, const Gpci& gpci, void (*decode)(PrintBuffer&, const T&)) {
  pb.printf("\n%s\n", title);
  pb.printf("%s - rc msg=[%s]\n", decodeHvRc(gpci.rc), gpci.msg != nullptr ? gpci.msg : "");
  traceDump(pb, "buffer=", gpci.buffer, gpci.usedBytes);
  const GpciElements<T> elements(gpci);
  for (std::uint32_t i = 0; i < elements.size(); ++i) decode(pb, elements[i]);
}

}  // namespace ombrix
