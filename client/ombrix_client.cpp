/*
 * Carries requests to an agent over TCP, in the clear or under TLS, and hands back headers,
 * records or decoded agent information. open() comes first; request() then sends a header with its
 * record and reads the answer's header, and readRecord() takes a record that follows. Both rest on
 * sendAll() and recvAll(), which loop over non-blocking calls while waitFor() sleeps within the
 * silence limit and the deadline. A failed exchange is told by a nonzero return and the text in
 * error_, the agent's own verdict by rc. Inbox and deadline are shared, so an answer must be read
 * whole before the next request.
 */
#include "client/ombrix_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace ombrix::client {

namespace {

// recv() reports an orderly end as 0 bytes without an errno, so the end of the stream gets a
// positive code of its own.
constexpr int kEndOfStream = 107;

// Empties this thread's OpenSSL error queue into one text. A second call finds nothing and gives
// "TLS failure", so code that needs an entry has to peek before calling this.
std::string sslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "TLS failure" : text;
}

// connect() that gives up after timeoutMs (0: the system's own limit);
// 0 or an errno value.
int connectWithin(int fd, const addrinfo& a, int timeoutMs) {
  if (timeoutMs <= 0) return ::connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
  if (rc == EINPROGRESS) {
    // Writability tells that the attempt has ended, not that it worked; SO_ERROR then replaces
    // EINPROGRESS in rc with the outcome, 0 for a connection.
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    socklen_t length = sizeof rc;
    if (ready == 0) {
      rc = ETIMEDOUT;
    } else if (ready < 0) {
      rc = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &length) != 0) {
      rc = errno;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return rc;
}

// "10 s" or "1500 ms".
std::string millisText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Overwrites a buffer holding a credential.
void wipe(std::vector<unsigned char>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace

// Types other than 1 are named CEC. morvek-top compares this text with "LPAR" to recognise a
// partition agent, so the spelling matters beyond display.
const char* agentTypeName(std::uint8_t type) { return type == 1 ? "LPAR" : "CEC"; }
const char* osName(std::uint8_t os) { return os == kOsLinux ? "Linux" : "unknown"; }
std::string nameAndCode(const char* name, unsigned code) {
  return std::string(name) + " (" + std::to_string(code) + ")";
}

// Turns three bytes, 24 bits, into four characters of six bits. Missing bytes at the end count as
// 0 and their characters become =: "Ma" gives 0x4D6100, hence "TWE=". Empty input gives empty
// text.
std::string base64Encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// False means that the file could not be opened; an empty file yields true and an empty line, so
// callers check the content themselves.
bool firstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Expects exactly two hex digits per key byte on the first line. key may be partly overwritten
// when the result is false.
bool readKey(const std::string& path, unsigned char (&key)[kAuthKeySize]) {
  std::string hex;
  if (!firstLine(path, hex) || hex.size() != 2 * kAuthKeySize) return false;
  for (std::size_t i = 0; i < kAuthKeySize; ++i) {
    char* end = nullptr;
    const std::string pair = hex.substr(2 * i, 2);
    key[i] = static_cast<unsigned char>(std::strtoul(pair.c_str(), &end, 16));
    // strtoul stops at the first character that is no hex digit: "1f" gives 31 with both used,
    // "1g" uses one and is refused.
    if (end != pair.c_str() + 2) return false;
  }
  OPENSSL_cleanse(hex.data(), hex.size());
  return true;
}

// The encoded user and password follow S_LOGON directly, so the stored lengths are those of the
// base64 texts: a user of 2 bytes and a password of 5 become 4 and 8 characters, and length is the
// header plus 12. The result still holds the credential; sendLogon() wipes it.
std::vector<unsigned char> passwordLogonRecord(const std::string& user, const std::string& password,
                                               std::uint8_t method) {
  std::string u = base64Encode({reinterpret_cast<const unsigned char*>(user.data()), user.size()});
  std::string p = base64Encode({reinterpret_cast<const unsigned char*>(password.data()), password.size()});
  std::vector<unsigned char> record(sizeof(S_LOGON) + u.size() + p.size());
  auto& logon = *reinterpret_cast<S_LOGON*>(record.data());
  logon.length.store(static_cast<std::uint32_t>(record.size()));
  logon.userLength.store(static_cast<std::uint32_t>(u.size()));
  logon.passwordLength.store(static_cast<std::uint32_t>(p.size()));
  logon.method = method;
  std::memcpy(record.data() + sizeof(S_LOGON), u.data(), u.size());
  std::memcpy(record.data() + sizeof(S_LOGON) + u.size(), p.data(), p.size());
  OPENSSL_cleanse(p.data(), p.size());
  return record;
}

// The key follows the header as raw bytes, without base64, and counts as the user part;
// passwordLength stays 0 because the vector starts zeroed. kKeyLogonLength must leave room for
// header and key.
std::vector<unsigned char> keyLogonRecord(std::span<const unsigned char, kAuthKeySize> key) {
  std::vector<unsigned char> record(kKeyLogonLength);
  auto& logon = *reinterpret_cast<S_LOGON*>(record.data());
  logon.length.store(kKeyLogonLength);
  logon.userLength.store(kAuthKeySize);
  logon.method = kLogonPrimary;
  std::memcpy(record.data() + sizeof(S_LOGON), key.data(), key.size());
  return record;
}

Connection::~Connection() { close(); }

int Connection::fail(int code, const std::string& text) {
  error_ = text;
  return code;
}

int Connection::tlsFail(const std::string& what) { return fail(-1, what + ": " + sslErrors()); }

// Tries the resolved addresses in turn and, if none connects, reports the last one's error.
// timeoutMs bounds each attempt and then the handshake, not the sum: two silent addresses at 10 s
// each take about 20 s. What a failed TLS setup leaves in the members is freed by the next
// close(), which open() and the destructor call.
int Connection::open(const std::string& host, const std::string& port, const TlsOptions& tls, int timeoutMs) {
  close();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return fail(EHOSTUNREACH, std::string("cannot resolve ") + host + ": " + gai_strerror(gai));
  int rc = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      rc = errno;
      continue;
    }
    rc = connectWithin(fd, *a, timeoutMs);
    if (rc == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return fail(rc, "cannot connect to " + host + " port " + port + ": " + std::strerror(rc));
  {
    // abort() takes the same lock, so from another thread it sees either no descriptor or an open
    // one, not a number already closed and reused.
    const std::lock_guard lock(fdMutex_);
    fd_ = fd;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Every wait is a poll with its bound: a read or write never blocks.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  setTimeout(timeoutMs);
  if (!tls.enabled) return 0;

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return tlsFail("TLS context");
  // Without this a client would complete the handshake even if the certificate failed its check.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // A peer that hangs up without the closing TLS message counts as an ordinary end. A shortened
  // answer is still noticed, because recvAll() insists on the full length.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = tls.trustFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                           : SSL_CTX_load_verify_locations(ctx_, tls.trustFile.c_str(), nullptr);
  if (loaded != 1) return tlsFail("trusted certificates");
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return tlsFail("TLS connection");
  const std::string& name = tls.serverName.empty() ? host : tls.serverName;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // The name is tried as an IP address first. If it does not parse, the queue entries of that
  // attempt are cleared and it is checked as a host name and also sent as the server name, which
  // TLS defines for host names, not addresses.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    if (SSL_set1_host(ssl_, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) {
      return tlsFail("server name");
    }
  }
  SSL_set_fd(ssl_, fd_);
  // The whole handshake within the bound.
  deadline_ = timeoutMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                            : std::chrono::steady_clock::time_point::max();
  int sslError = SSL_ERROR_NONE;
  const int code = tlsCall([this] { return SSL_connect(ssl_); }, sslError);
  // Lifted again, so that the handshake's limit does not cut into later reads and writes.
  deadline_ = std::chrono::steady_clock::time_point::max();
  if (code == 0) return 0;
  const long verify = SSL_get_verify_result(ssl_);
  std::string text = "TLS handshake";
  if (verify != X509_V_OK) text += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
  // A plain listener reads the greeting as a request header that is too
  // long and hangs up, or answers bytes that are no TLS record.
  const int reason = ERR_GET_REASON(ERR_peek_error());
  // A positive code, a wait that failed, counts too, since a plain listener may just stay silent.
  // The queue is peeked at, because sslErrors() below still needs its entries.
  const bool notTls = code > 0 || sslError == SSL_ERROR_ZERO_RETURN ||
                      (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
                      reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
                      reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  // A positive code came from waitFor(), which has put its text in error_; otherwise the text is
  // in the OpenSSL queue.
  const std::string detail = code > 0 ? error_ : sslErrors();
  // A certificate that failed its check shows that the port does speak TLS, so the hint is left
  // out then.
  const std::string hint = verify == X509_V_OK && notTls ? "; port " + port + " may not be a TLS listener" : "";
  close();
  return fail(-1, text + ": " + detail + hint);
}

// Bounds each single wait for the agent, whereas setRequestTimeout() bounds a request as a whole.
// 0 or less switches a limit off.
void Connection::setTimeout(int timeoutMs) { timeoutMs_ = std::max(timeoutMs, 0); }

void Connection::setRequestTimeout(int timeoutMs) { requestTimeoutMs_ = std::max(timeoutMs, 0); }

// Does nothing harmful when repeated or when nothing is open. TLS goes before the descriptor, so
// that its closing message can still be sent; that is done after a finished handshake alone.
void Connection::close() {
  if (ssl_ != nullptr) {
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    const std::lock_guard lock(fdMutex_);
    ::close(fd_);
    fd_ = -1;
  }
  wipe(inbox_);
  inbox_.clear();
  inboxStart_ = inboxEnd_ = 0;
  deadline_ = std::chrono::steady_clock::time_point::max();
}

// Shuts the socket down but leaves closing it to close(): a thread asleep in waitFor() wakes, and
// its next read or write ends.
void Connection::abort() {
  const std::lock_guard lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string Connection::tlsVersion() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

// Counts bytes already taken from the socket, in the inbox or decrypted by OpenSSL. What still
// sits in the kernel is not included.
std::size_t Connection::unreadBytes() const {
  const std::size_t pending = ssl_ != nullptr ? static_cast<std::size_t>(SSL_pending(ssl_)) : 0;
  return inboxEnd_ - inboxStart_ + pending;
}

// Sleeps until the socket is ready or the nearer limit passes, and byDeadline remembers which one
// that was. With 3 s of the deadline left, a silence limit of 10 s leaves the deadline to decide,
// one of 2 s takes over. With neither set, the wait has no end.
int Connection::waitFor(short events) {
  using std::chrono::steady_clock;
  for (;;) {
    int waitMs = -1;
    bool byDeadline = false;
    if (deadline_ != steady_clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and end
      // the time early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - steady_clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
      byDeadline = true;
    }
    if (timeoutMs_ > 0 && (waitMs < 0 || timeoutMs_ < waitMs)) {
      waitMs = timeoutMs_;
      byDeadline = false;
    }
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready > 0) return 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno, std::string("poll: ") + std::strerror(errno));
    return fail(ETIMEDOUT, byDeadline ? "no whole answer within " + millisText(requestTimeoutMs_)
                                      : "the agent was silent for " + millisText(timeoutMs_));
  }
}

// Repeats an OpenSSL call until it returns 1, waiting for the direction it asks for, since a read
// may need to write and the reverse. Returns 0, a positive code from waitFor() with the text set,
// or -1 with sslError set and the text left to the caller.
template <typename Call>
int Connection::tlsCall(Call call, int& sslError) {
  for (;;) {
    // SSL_get_error() also looks at the thread's queue, and recvAll() takes errno 0 as a sign of a
    // plain end, so leftovers of earlier calls would be misread.
    ERR_clear_error();
    errno = 0;
    const int result = call();
    if (result == 1) return 0;
    sslError = SSL_get_error(ssl_, result);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return -1;
    if (const int code = waitFor(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); code != 0) return code;
  }
}

int Connection::sendAll(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    if (ssl_ != nullptr) {
      std::size_t written = 0;
      int sslError = SSL_ERROR_NONE;
      // OpenSSL wants a retried write repeated with the same arguments; p and length change after
      // a success alone.
      const int code = tlsCall([&] { return SSL_write_ex(ssl_, p, length, &written); }, sslError);
      if (code > 0) return code;
      if (code < 0) return tlsFail("TLS write");
      p += written;
      length -= written;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that ends
    // the process.
    const ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int code = waitFor(POLLOUT); code != 0) return code;
        continue;
      }
      return fail(errno, std::string("send: ") + std::strerror(errno));
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int Connection::recvAll(void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    std::size_t got = 0;
    if (ssl_ != nullptr) {
      int sslError = SSL_ERROR_NONE;
      const int code = tlsCall([&] { return SSL_read_ex(ssl_, p, length, &got); }, sslError);
      if (code > 0) return code;
      if (code < 0) {
        if (sslError == SSL_ERROR_ZERO_RETURN ||
            (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
          return fail(kEndOfStream, "connection closed by the agent");
        }
        if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
          return fail(errno, std::string("TLS read: ") + std::strerror(errno));
        }
        return tlsFail("TLS read");
      }
    } else if (const int rc = recvSome(p, length, got); rc != 0) {
      return rc;
    }
    p += got;
    length -= got;
  }
  return 0;
}

int Connection::recvOnce(unsigned char* data, std::size_t length, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, length, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (n == 0) return fail(kEndOfStream, "connection closed by the agent");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno, std::string("recv: ") + std::strerror(errno));
    if (const int code = waitFor(POLLIN); code != 0) return code;
  }
}

// May give less than length; recvAll() asks for the rest. If the inbox takes in a record of 60
// bytes, reading its 4-byte length leaves 56 there, and the next read gets them without a recv().
int Connection::recvSome(unsigned char* data, std::size_t length, std::size_t& got) {
  if (inboxStart_ == inboxEnd_ && length < kInboxSize) {
    // A short read fills the inbox with whatever has come.
    inbox_.resize(kInboxSize);
    if (const int rc = recvOnce(inbox_.data(), inbox_.size(), inboxEnd_); rc != 0) return rc;
    inboxStart_ = 0;
  }
  if (inboxStart_ < inboxEnd_) {
    got = std::min(length, inboxEnd_ - inboxStart_);
    std::memcpy(data, inbox_.data() + inboxStart_, got);
    // Answers may carry login keys: nothing stays behind once read.
    OPENSSL_cleanse(inbox_.data() + inboxStart_, got);
    inboxStart_ += got;
    return 0;
  }
  // A long read goes straight to its destination.
  return recvOnce(data, length, got);
}

// Returns 0 once a matching header has come, even if the agent refused; that is in answer.rc. The
// deadline stays in force after the return, so that a record read next falls within the same
// limit.
int Connection::request(std::uint32_t command, std::uint32_t tag, std::uint32_t clientType,
                        std::span<const unsigned char> record, MorvekHeader& answer) {
  deadline_ = requestTimeoutMs_ > 0
                  ? std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs_)
                  : std::chrono::steady_clock::time_point::max();
  const MorvekHeader header = makeHeader(command, tag, 0, clientType);
  // Header and record in one write.
  std::vector<unsigned char> message(sizeof header + record.size());
  std::memcpy(message.data(), &header, sizeof header);
  if (!record.empty()) std::memcpy(message.data() + sizeof header, record.data(), record.size());
  int rc = sendAll(message.data(), message.size());
  // This copy may hold a logon record, so it is wiped whether or not the sending worked.
  wipe(message);
  if (rc == 0) rc = recvAll(&answer, sizeof answer);
  if (rc != 0) return rc;
  if (answer.command.load() != command || answer.tag.load() != tag) {
    return fail(-1, "out of step: an answer for command " + std::to_string(answer.command.load()) + " (tag " +
                        std::to_string(answer.tag.load()) + ") to a request for command " + std::to_string(command) +
                        " (tag " + std::to_string(tag) + ")");
  }
  return 0;
}

int Connection::readRecord(std::vector<unsigned char>& record, std::uint32_t maxSize) {
  unsigned char word[4];
  int rc = recvAll(word, sizeof word);
  if (rc != 0) return rc;
  const std::uint32_t length = loadBe<std::uint32_t>(word);
  // The length counts its own four bytes: 60 means that 56 more follow. Below 4 the subtraction
  // further down would wrap to a huge number, and maxSize bounds the allocation.
  if (length < 4 || length > maxSize) return fail(-1, "response record of " + std::to_string(length) + " bytes");
  record.assign(length, 0);
  std::memcpy(record.data(), word, sizeof word);
  return recvAll(record.data() + 4, length - 4);
}

// The return value tells whether the exchange worked, rc what the agent said. With a nonzero rc no
// record is read: the call returns 0 and record is empty.
int Connection::requestRecord(std::uint32_t command, std::int32_t& rc, std::vector<unsigned char>& record,
                              std::uint32_t maxSize) {
  record.clear();
  MorvekHeader answer;
  if (const int code = request(command, command, 0, {}, answer); code != 0) return code;
  rc = answer.rc.load();
  return rc == 0 ? readRecord(record, maxSize) : 0;
}

// Takes the record by reference in order to wipe it, after a failure too. rc is set when an answer
// came.
int Connection::sendLogon(std::vector<unsigned char>& record, std::int32_t& rc) {
  MorvekHeader answer;
  const int code = request(kCmdLogin, kCmdLogin, 0, record, answer);
  wipe(record);
  if (code != 0) return code;
  rc = answer.rc.load();
  return 0;
}

int Connection::login(const std::string& user, const std::string& password, std::int32_t& rc, std::uint8_t method) {
  std::vector<unsigned char> record = passwordLogonRecord(user, password, method);
  return sendLogon(record, rc);
}

int Connection::loginWithKey(std::span<const unsigned char, kAuthKeySize> key, std::int32_t& rc) {
  std::vector<unsigned char> record = keyLogonRecord(key);
  return sendLogon(record, rc);
}

int Connection::keepalive(std::uint32_t tag) {
  MorvekHeader answer;
  return request(kCmdKeepalive, tag, 0, {}, answer);
}

int decodeAgentInfo(std::span<const unsigned char> record, AgentInfo& out, std::string& error) {
  // The exact size makes the cast below valid: the fields lie within the bytes received.
  if (record.size() != sizeof(KIVRA_INFO)) {
    error = "agent information record of " + std::to_string(record.size()) + " bytes";
    return -1;
  }
  out = AgentInfo{};
  decodeFields(kAgentInfoFields, *reinterpret_cast<const KIVRA_INFO*>(record.data()), out);
  return 0;
}

// The record of command 20 has a fixed size: it is read whole, not by its
// length word.
int queryAgentInfo(Connection& c, std::uint32_t clientType, std::int32_t& rc, AgentInfo& out, std::string& error) {
  return queryFixedRecord<KIVRA_INFO>(c, kCmdKivraInfo, clientType, rc, out, error, decodeAgentInfo);
}

}  // namespace ombrix::client
