/*
 * Frames records on top of the sysio calls: each record opens with a big-endian length word that
 * counts its own four bytes, and the readers use it to check, cap or drain what follows. No state
 * is kept here between calls, so the position in the stream is what links one read to the next.
 * Readers and keepalive pass the sysio code back, while the writers return a byte count or -1,
 * which leaves the trace as the place where the cause of a failed write appears.
 */
#include "agent/service/morvek_tools.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "agent/core/trace.h"
#include "common/byteorder.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

// A secure socket is written in pieces of at most this many bytes (one TLS
// record each); a plain one takes a whole answer per call, which costs a
// large record one system call instead of dozens.
constexpr std::uint32_t kMaxSend = 4096;

void traceText(const char* text) { traceIf(kTraceClient, "debug- %s\n", text); }

void traceFailure(int rc) {
  if (traceOn(kTraceClient)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- socket_read- Error receiving data: %s (%d).\n", sysio_strerror(rc), rc);
  }
}

void traceRecord(const void* data, std::uint32_t length, Dump dump) {
  if (dump == Dump::kYes && traceOn(kTraceClient)) {
    PrintBuffer pb(traceFile);
    traceDump(pb, "debug- socket_read-", data, length);
  }
}

// Without a dump the label stands in for the content, so a withheld record still shows up in the
// trace with its length.
void traceWritten(const char* label, const void* data, std::uint32_t length, Dump dump) {
  if (!traceOn(kTraceClient)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- %s- socket_write- [%u] bytes written\n", label, length);
  if (dump == Dump::kYes) {
    traceDump(pb, label, data, length);
  } else {
    pb.printf("\n%s\n", label);
  }
}

void traceWriteFailure(const char* label, int rc) {
  if (traceOn(kTraceClient)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- %s- socket_write- Error writing buffer to client: %s (%d)\n", label, sysio_strerror(rc), rc);
  }
}

// Reads and drops `length` bytes (the rest of a refused record), so that
// the next header starts where the client put it.
int discard(const MorvekSocket& s, std::uint32_t length) {
  unsigned char sink[256];
  // The stack buffer bounds memory whatever length the peer announced: 600 bytes go as 256, 256
  // and 88.
  while (length > 0) {
    const std::uint32_t piece = std::min<std::uint32_t>(length, sizeof sink);
    const int rc = sysio_recv(s, sink, static_cast<int>(piece));
    if (rc != 0) return rc;
    length -= piece;
  }
  return 0;
}

}  // namespace

void ReadRecord::reset() {
  // The wipe comes before the release and needs size_ as it was, so size_ is cleared last.
  // OPENSSL_cleanse is used because a plain memset just before a free may be optimized away.
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool ReadRecord::allocate(std::uint32_t size) {
  reset();
  // The trailing parentheses zero-fill the array. When memory runs out, nothrow gives null instead
  // of an exception and the record stays empty with size 0.
  bytes_.reset(new (std::nothrow) unsigned char[size]());
  if (!bytes_) return false;
  size_ = size;
  return true;
}

int socket_read(const MorvekSocket& s, void* buffer, std::uint32_t size, Dump dump) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  traceText("socket_read- Reading byte count");
  // The size is read whatever the length word says: one read takes it all.
  int rc = sysio_recv(s, bytes, static_cast<int>(size));
  if (rc != 0) {
    traceFailure(rc);
    return rc;
  }
  // The word is taken from the caller's buffer, so size has to be at least 4.
  const std::uint32_t length = loadBe<std::uint32_t>(bytes);
  traceIf(kTraceClient, "debug- socket_read- Count=%d bytes)\n", static_cast<int>(length));
  int result = 0;
  if (length > size) {
    traceIf(kTraceClient, "debug- socket_read- Request too big, expected size=[%d], actual size=[%d].\n",
            static_cast<int>(size), static_cast<int>(length));
    // The caller can then trust the word as a bound on its buffer: with size 64 and a word of 100,
    // it becomes 64. A word below size is left as it came and gives 0.
    storeBe<std::uint32_t>(bytes, size);
    result = kRequestTooLong;
  }
  traceText("socket_read- Reading remaining socket data");
  // The bytes of a refused read may be anything the peer sent, a password
  // included: they are never dumped.
  if (result == 0) traceRecord(bytes, size, dump);
  return result;
}

int socket_readv(const MorvekSocket& s, ReadRecord& record, std::uint32_t maximum, std::uint32_t minimum,
                 Dump dump) {
  record.reset();
  // The length includes its own word, so anything below 4 cannot describe a record, whatever the
  // caller asked for.
  minimum = std::max<std::uint32_t>(minimum, 4);
  unsigned char word[4];
  traceText("socket_read- Reading byte count");
  int rc = sysio_recv(s, word, 4);
  if (rc != 0) {
    traceFailure(rc);
    return rc;
  }
  std::uint32_t length = loadBe<std::uint32_t>(word);
  traceIf(kTraceClient, "debug- socket_read- Count=%d bytes)\n", static_cast<int>(length));
  // With a minimum of 20, a word of 12 has its other 8 bytes dropped before EINVAL, and the next
  // read starts at the next record. A word of 4 or less has nothing to drop. If the draining
  // itself fails, that code is returned instead of EINVAL.
  if (length < minimum) {
    // Too short to hold the record's fixed part: drop what it announced.
    rc = length > 4 ? discard(s, length - 4) : 0;
    if (rc != 0) {
      traceFailure(rc);
      return rc;
    }
    return EINVAL;
  }
  int result = 0;
  if (maximum > 0 && length > maximum) {
    traceIf(kTraceClient, "debug- socket_read- Request too big, expected maximum size=[%d], actual size=[%d].\n",
            static_cast<int>(maximum), static_cast<int>(length));
    // Capping comes before the allocation, so the peer's word cannot force a larger one. With a
    // maximum of 100 and a word of 250, 96 more bytes are read and 150 stay unread on the
    // connection.
    length = maximum;
    result = kRequestTooLong;
  }
  if (!record.allocate(length)) {
    traceFailure(ENOMEM);
    return ENOMEM;
  }
  // The word was read apart from the record, so it is put back in front, already capped where the
  // maximum applied.
  storeBe<std::uint32_t>(record.data(), length);
  traceText("socket_read- Reading remaining socket data");
  rc = sysio_recv(s, record.data() + 4, static_cast<int>(length - 4));
  if (rc != 0) {
    // Part of the body may have arrived before the failure; the reset wipes it, and the caller
    // gets an empty record.
    record.reset();
    traceFailure(rc);
    return rc;
  }
  if (result == 0) traceRecord(record.data(), length, dump);
  return result;
}

int socket_write(const MorvekSocket& s, const void* data, std::uint32_t length, const char* label, Dump dump) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Over TLS, 10000 bytes go as 4096, 4096 and 1808; over plain TCP they go in one call. A length
  // of 0 sends nothing and returns 0.
  const std::uint32_t most = s.secureSocket != nullptr ? kMaxSend : length;
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t piece = std::min(length - done, most);
    const int rc = sysio_send(s, bytes + done, static_cast<int>(piece));
    if (rc != 0) {
      traceWriteFailure(label, rc);
      // Earlier pieces may already be with the peer, so -1 does not mean that nothing was sent.
      return -1;
    }
    done += piece;
  }
  traceWritten(label, data, length, dump);
  return static_cast<int>(length);
}

int socket_write2(const MorvekSocket& s, const void* header, std::uint32_t headerLength, const char* headerLabel,
                  const void* record, std::uint32_t recordLength, const char* recordLabel, Dump dump) {
  // A sum of exactly 4096 still takes the single send below. Plain connections take it at any
  // size.
  if (s.secureSocket != nullptr && headerLength + recordLength > kMaxSend) {
    // The header is written with the default dump setting; the caller's dump choice covers the
    // record alone.
    if (socket_write(s, header, headerLength, headerLabel) < 0) return -1;
    const int n = socket_write(s, record, recordLength, recordLabel, dump);
    return n < 0 ? -1 : static_cast<int>(headerLength) + n;
  }
  const int rc = sysio_send2(s, header, static_cast<int>(headerLength), record, static_cast<int>(recordLength));
  if (rc != 0) {
    // One call carried both parts, so its failure is traced once, under the header's label.
    traceWriteFailure(headerLabel, rc);
    return -1;
  }
  traceWritten(headerLabel, header, headerLength, Dump::kYes);
  traceWritten(recordLabel, record, recordLength, dump);
  return static_cast<int>(headerLength + recordLength);
}

int keepalive(const MorvekSocket& s) {
  const MorvekHeader request = makeHeader(kCmdKeepalive, 0);
  int rc = sysio_send(s, &request, sizeof request);
  if (rc != 0) {
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- keepalive- Error sending keepalive request: %s (%d).\n", sysio_strerror(rc), rc);
    }
    return rc;
  }
  MorvekHeader answer;
  // The answer has to be taken off the stream so that the next read does not start inside it. Its
  // fields are not examined: 0 means that a whole header arrived.
  rc = sysio_recv(s, &answer, sizeof answer);
  if (rc != 0 && traceOn(kTraceBase)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- keepalive- Error receiving keepalive response: %s (%d).\n", sysio_strerror(rc), rc);
  }
  return rc;
}

}  // namespace ombrix
