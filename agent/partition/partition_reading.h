// The reading of the processor-time, disk and Ethernet samplers: their
// polling object is created on the first pass after a partition client
// logged in (its first reading only primes) and read again on the others.
// A failure of either (a command missing for now, a busy hypervisor) does not
// end the agent: it is said once, until a reading succeeds again; the object
// is deleted, the store emptied, and the next pass creates it again.
#pragma once

#include <cstdint>
#include <utility>

#include "agent/pd/pd_object.h"
#include "agent/samplers/sampler.h"
#include "common/pd_msg.h"

namespace ombrix {

// A sampler's polling object of type T (deleted by the type's Delete), and
// whether a failure of it was said since its last good reading.
template <typename T, std::uint64_t (*Delete)(T*)>
class PartitionObject {
 public:
  PartitionObject() = default;
  PartitionObject(const PartitionObject&) = delete;
  PartitionObject& operator=(const PartitionObject&) = delete;
  ~PartitionObject() { drop(); }

  const T* get() const { return object_; }

  // The object's message for a report: the empty text when it has none.
  const char* message() const { return object_ != nullptr && object_->msg != nullptr ? object_->msg : ""; }

  // Creates the object in place of any earlier one; the code of New. A
  // failed New may leave an object behind, which the next create or
  // fail() deletes.
  std::uint64_t create() {
    drop();
    return pdNew(&object_);
  }

  // Takes a new reading into the existing object. A table rebuilt by it
  // only primes.
  Reading reread(const char* word, const MessageDef& failed) {
    if (const std::uint64_t rc = pdReread(object_); rc != 0) {
      return fail(failed, word, static_cast<unsigned long>(rc), message());
    }
    failureReported_ = false;
    return object_->readingCount == 0 ? Reading::Failed : Reading::Taken;
  }

  // Creates the object when there is none (its first reading primes it),
  // else takes a new reading.
  Reading read(const char* word, const MessageDef& createFailed, const MessageDef& failed) {
    if (object_ != nullptr) return reread(word, failed);
    if (const std::uint64_t rc = create(); rc != 0) {
      return fail(createFailed, word, static_cast<unsigned long>(rc), message());
    }
    return Reading::PreviousOnly;
  }

  // Reports the warning unless a failure was reported since the last good
  // reading, and deletes the object: the next pass creates it again.
  template <typename... Args>
  Reading fail(const MessageDef& warning, Args... args) {
    if (!std::exchange(failureReported_, true)) reportWarning(Where{"morvek"}, warning, args...);
    drop();
    return Reading::Lost;
  }

 private:
  void drop() {
    if (object_ != nullptr) Delete(object_);
    object_ = nullptr;
  }

  T* object_ = nullptr;
  bool failureReported_ = false;
};

}  // namespace ombrix
