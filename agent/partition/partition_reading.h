// The reading of the processor-time, disk and Ethernet samplers: their
// polling object is created on the first pass after a partition client
// logged in (its first reading only primes) and read again on the others.
// A failure of either ends the agent.
#pragma once

#include <cstdint>

#include "agent/pd/pd_object.h"
#include "agent/samplers/sampler.h"
#include "common/pd_msg.h"

namespace ombrix {

// Reports a failed New or Reread with the object's word, code and message,
// and ends the agent.
template <typename T>
[[noreturn]] void partitionObjectFailed(const MessageDef& message, const char* word, std::uint64_t rc,
                                        const T* object) {
  reportFatal(Where{"morvek"}, message, word, static_cast<unsigned long>(rc),
              object != nullptr && object->msg != nullptr ? object->msg : "");
}

template <typename T>
Reading rereadPartitionObject(T* object, const char* word, const MessageDef& failed) {
  if (const std::uint64_t rc = pdReread(object); rc != 0) partitionObjectFailed(failed, word, rc, object);
  return object->readingCount == 0 ? Reading::Failed : Reading::Taken;
}

template <typename T>
Reading readPartitionObject(T*& object, const char* word, const MessageDef& createFailed, const MessageDef& failed) {
  if (object != nullptr) return rereadPartitionObject(object, word, failed);
  if (const std::uint64_t rc = pdNew(&object); rc != 0) partitionObjectFailed(createFailed, word, rc, object);
  return Reading::PreviousOnly;
}

}  // namespace ombrix
