// A client of the agent's wire protocol: connect (plain or TLS with the
// agent's certificate checked), log in with a password or a partition key,
// send any command, and decode the records the agent answers with.
//
// Every operation returns 0 or a code: an errno value (ETIMEDOUT when the
// agent did not answer in time), 107 when the agent closed the connection,
// or -1 for a TLS or protocol failure (an answer out of step with its
// request among them); error() says what happened. The decoders and queries of records share one form:
//   int decodeX(std::span<const unsigned char> record, X& out, std::string& error);
//   int queryX(Connection& c, [inputs,] std::int32_t& rc, X& out, std::string& error);
// 0, or a code with error set (-1: a record that does not decode); rc is
// the agent's answer, and a record is read and decoded only with rc 0.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/record_fields.h"
#include "protocol/wire_records.h"

namespace ombrix::client {

struct TlsOptions {
  bool enabled = false;
  // PEM file of the certificates to trust; the system's store when empty.
  std::string trustFile;
  // Name (or address) the agent's certificate must carry; the host
  // connected to when empty.
  std::string serverName;
};

// No response record is longer.
inline constexpr std::uint32_t kMaxRecordSize = 16u << 20;

// KIVRA_INFO in host values.
struct AgentInfo {
  std::uint32_t length = 0;
  std::uint32_t mhz = 0;
  std::uint32_t timebaseMhz = 0;
  std::uint32_t version = 0;
  std::uint8_t os = 0;
  std::uint8_t type = 0;
  std::uint8_t proc = 0;
  std::uint32_t sampleInterval = 0;
};

// The processor generation of a Quenby machine (AgentInfo::proc); Marlo
// and Marlo+ are 7.
inline constexpr std::uint8_t kProcessorQuenby = 8;

const char* agentTypeName(std::uint8_t type);  // "CEC" or "LPAR"
const char* osName(std::uint8_t os);
// "name (code)".
std::string nameAndCode(const char* name, unsigned code);

inline constexpr std::tuple kAgentInfoFields{
    Field{"length", "record length", 0, &AgentInfo::length, &KIVRA_INFO::length},
    Field{"mhz", "processor MHz", 0, &AgentInfo::mhz, &KIVRA_INFO::mhz},
    Field{"timebaseMhz", "timebase MHz", 0, &AgentInfo::timebaseMhz, &KIVRA_INFO::TB_freq},
    Field{"version", "interface version", 0, &AgentInfo::version, &KIVRA_INFO::version},
    Field{"os", nullptr, 0, &AgentInfo::os, &KIVRA_INFO::os},
    Computed{"osName", nullptr, 0, [](const AgentInfo& i) { return osName(i.os); }},
    Computed{nullptr, "operating system", 0, [](const AgentInfo& i) { return nameAndCode(osName(i.os), i.os); }},
    Field{"type", nullptr, 0, &AgentInfo::type, &KIVRA_INFO::type},
    Computed{"typeName", nullptr, 0, [](const AgentInfo& i) { return agentTypeName(i.type); }},
    Computed{nullptr, "agent type", 0, [](const AgentInfo& i) { return nameAndCode(agentTypeName(i.type), i.type); }},
    Field{"proc", "processor generation", 0, &AgentInfo::proc, &KIVRA_INFO::proc},
    Field{"sampleInterval", nullptr, 0, &AgentInfo::sampleInterval, &KIVRA_INFO::sampleInterval},
    Computed{nullptr, "sample interval", 0, [](const AgentInfo& i) { return std::to_string(i.sampleInterval) + " s"; }},
};

// Where an agent's timebase stands on the clock: a stamp of `ticks` was
// taken ticks / hz + offset seconds after the epoch.
struct TimebaseClock {
  double hz = 0;  // 0: not known
  double offset = 0;
  bool known() const { return hz > 0; }
  double seconds(std::uint64_t ticks) const { return static_cast<double>(ticks) / hz + offset; }
};

std::string base64Encode(std::span<const unsigned char> bytes);

// Reads the first line of a file (without its line end); false when it
// cannot be read.
bool firstLine(const std::string& path, std::string& line);
// Reads a partition key, 32 hex digits on the file's first line.
bool readKey(const std::string& path, unsigned char (&key)[kAuthKeySize]);

// The logon record of command 21 for a user and password (base64 fields).
std::vector<unsigned char> passwordLogonRecord(const std::string& user, const std::string& password,
                                               std::uint8_t method = kLogonLocal);
// The logon record of a key logon.
std::vector<unsigned char> keyLogonRecord(std::span<const unsigned char, kAuthKeySize> key);

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // timeoutMs bounds the connect, the whole TLS handshake and every wait
  // for a read or write (0: no bound).
  int open(const std::string& host, const std::string& port, const TlsOptions& tls = {}, int timeoutMs = 60000);
  // A new bound for every later wait for a read or write (0: none).
  void setTimeout(int timeoutMs);
  // A bound for each later request as a whole, from its sending to the
  // last byte of its answer, however the agent cuts the answer into pieces
  // (0: none). Both bounds hold; the nearer one ends a wait.
  void setRequestTimeout(int timeoutMs);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Shuts the connection down from another thread: a read or write that
  // waits on it, now or later, fails at once. The descriptor stays until
  // close().
  void abort();

  int sendAll(const void* data, std::size_t length);
  int recvAll(void* data, std::size_t length);
  // Bytes received and not read yet. Once an answer has been read whole
  // there are none: the agent sends nothing it was not asked for.
  std::size_t unreadBytes() const;

  // Sends a request header (and a record after it, if any) and reads the
  // response header, which must answer this command and tag (else -1:
  // the answers are out of step with the requests).
  int request(std::uint32_t command, std::uint32_t tag, std::uint32_t clientType,
              std::span<const unsigned char> record, MorvekHeader& answer);
  // Reads a length-prefixed response record of at most maxSize bytes.
  int readRecord(std::vector<unsigned char>& record, std::uint32_t maxSize = kMaxRecordSize);
  // Sends a data command (tag = command) and, when the agent answers rc 0,
  // reads its record; with another rc the record stays empty.
  int requestRecord(std::uint32_t command, std::int32_t& rc, std::vector<unsigned char>& record,
                    std::uint32_t maxSize = kMaxRecordSize);

  // Command 21; rc is the agent's answer (0 logged in).
  int login(const std::string& user, const std::string& password, std::int32_t& rc,
            std::uint8_t method = kLogonLocal);
  int loginWithKey(std::span<const unsigned char, kAuthKeySize> key, std::int32_t& rc);
  // Command 900.
  int keepalive(std::uint32_t tag = 0);

  const std::string& error() const { return error_; }
  // The TLS protocol negotiated, empty for a plain connection.
  std::string tlsVersion() const;

 private:
  int fail(int code, const std::string& text);
  // Sends a logon record (command 21) and wipes it.
  int sendLogon(std::vector<unsigned char>& record, std::int32_t& rc);
  int tlsFail(const std::string& what);

  // Reads at most length bytes of a plain connection, through the inbox.
  int recvSome(unsigned char* data, std::size_t length, std::size_t& got);
  // One recv of at most length bytes (none: the end of the stream).
  int recvOnce(unsigned char* data, std::size_t length, std::size_t& got);
  // Waits until the socket is ready for events, within the wait bound and
  // the request's deadline; 0, or ETIMEDOUT with the error set.
  int waitFor(short events);
  // Runs a TLS call until it completes, waiting as it asks; its result.
  template <typename Call>
  int tlsCall(Call call, int& error);

  int fd_ = -1;
  // Guards fd_ against abort() from another thread while open() or close()
  // change it; reads and writes run on the owner's thread alone.
  std::mutex fdMutex_;
  int timeoutMs_ = 0;
  int requestTimeoutMs_ = 0;
  // When the request under way must be answered; max(): no deadline.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
  // What a plain connection has received and not yet been read: a header,
  // its length word and a short record come in one recv instead of three.
  static constexpr std::size_t kInboxSize = 4096;
  std::vector<unsigned char> inbox_;
  std::size_t inboxStart_ = 0;
  std::size_t inboxEnd_ = 0;
};

int decodeAgentInfo(std::span<const unsigned char> record, AgentInfo& out, std::string& error);
// Command 20; it also tells the agent the client's type.
int queryAgentInfo(Connection& c, std::uint32_t clientType, std::int32_t& rc, AgentInfo& out, std::string& error);

// Sends a data command and decodes the record of an rc 0 answer.
template <typename Record>
int queryRecord(Connection& c, std::uint32_t command, std::int32_t& rc, Record& out, std::string& error,
                int (*decode)(std::span<const unsigned char>, Record&, std::string&),
                std::uint32_t maxSize = kMaxRecordSize) {
  std::vector<unsigned char> record;
  if (const int code = c.requestRecord(command, rc, record, maxSize); code != 0) {
    error = c.error();
    return code;
  }
  return rc == 0 ? decode(record, out, error) : 0;
}

// Sends a command whose answer record has a fixed size, read whole whatever
// its length word says, and decodes it when rc is 0.
template <typename Wire, typename Record>
int queryFixedRecord(Connection& c, std::uint32_t command, std::uint32_t clientType, std::int32_t& rc, Record& out,
                     std::string& error, int (*decode)(std::span<const unsigned char>, Record&, std::string&)) {
  MorvekHeader answer;
  Wire record;
  int code = c.request(command, command, clientType, {}, answer);
  if (code == 0) {
    rc = answer.rc.load();
    if (rc == 0) code = c.recvAll(&record, sizeof record);
  }
  if (code != 0) {
    error = c.error();
    return code;
  }
  return rc == 0 ? decode({reinterpret_cast<const unsigned char*>(&record), sizeof record}, out, error) : 0;
}

}  // namespace ombrix::client
