// Moving records over a connection: fixed and variable records in, records
// out, and the client-side keepalive.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/service/morvek_io.h"

namespace ombrix {

// Whether a record may appear in the trace: records that carry a password
// or a key never do.
enum class Dump : bool { kNo = false, kYes = true };

// A record read by socket_readv; its bytes are overwritten when it is
// released, since a record may carry a credential.
class ReadRecord {
 public:
  ReadRecord() = default;
  ~ReadRecord() { reset(); }
  ReadRecord(const ReadRecord&) = delete;
  ReadRecord& operator=(const ReadRecord&) = delete;

  unsigned char* data() const { return bytes_.get(); }
  // Bytes allocated (at least the record's fixed part).
  std::uint32_t size() const { return size_; }
  void reset();
  bool allocate(std::uint32_t size);

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::uint32_t size_ = 0;
};

// Reads a record of exactly `size` bytes: the length word, then size - 4
// bytes whatever the word says. A length word above size is replaced by
// size and gives 75 once the bytes are in. Returns 0, 75 or the read's code.
int socket_read(const MorvekSocket& s, void* buffer, std::uint32_t size, Dump dump = Dump::kYes);

// Reads a record of variable length L (its length word). With maximum > 0
// and L above it, L becomes the maximum and the result is 75. A length
// below `minimum` (the record's fixed part, at least 4) is refused with 22
// (EINVAL) after its bytes were read. At least `minimum` bytes are
// allocated, zero-filled; the record's first word is L.
int socket_readv(const MorvekSocket& s, ReadRecord& record, std::uint32_t maximum, std::uint32_t minimum = 4,
                 Dump dump = Dump::kYes);

// Writes data in pieces of at most 4096 bytes; the number of bytes written,
// or -1 after a failure.
int socket_write(const MorvekSocket& s, const void* data, std::uint32_t length, const char* label,
                 Dump dump = Dump::kYes);

// Writes a response header and its record with one send where they fit in
// 4096 bytes, traced as two writes; the number of bytes written, or -1.
int socket_write2(const MorvekSocket& s, const void* header, std::uint32_t headerLength, const char* headerLabel,
                  const void* record, std::uint32_t recordLength, const char* recordLabel, Dump dump = Dump::kYes);

// Client side: sends a keepalive request and reads its answer; 0 or the
// first failing code.
int keepalive(const MorvekSocket& s);

}  // namespace ombrix
