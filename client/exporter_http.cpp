/*
 * Serves HTTP, or HTTPS with optional client certificates and logins, through libmicrohttpd (MHD).
 * onRequest() passes a new request to answer(), which checks certificate, login, method and path,
 * then runs the route's handler at once or suspends the connection and gives the work to a
 * WorkerPool. finish() stores the worker's reply and resumes the connection, and MHD calls
 * onRequest() again to send it. MHD's threads, the workers and a reaper that cuts late connections
 * share State; where both its mutexes are held, jobsMutex is taken first. stop() answers the
 * waiting jobs, then ends MHD, the reaper and the workers, in that order.
 */
#include "client/exporter_http.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "client/exporter_agents.h"
#include "client/exporter_log.h"

namespace ombrix::exporter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRealm = "morvek-exporter";
// Used for the Allow header of a 405 and for its body; answer() tests the methods separately, so a
// method added here must be added there too.
constexpr const char* kAllowed = "GET, HEAD";
// Answers this short are sent as they are: gzip would not make them smaller.
constexpr std::size_t kGzipAtLeast = 256;
// Threads that receive requests and send answers; they never wait for an
// agent, so a few serve any number of connections.
constexpr unsigned kServerThreads = 4;
// A connection's memory for its request line and headers: a request that
// needs more is answered 431 and closed.
constexpr std::size_t kConnectionMemory = 32 * 1024;

// Runs slow answers on threads of their own, at most as many at once as
// it has threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned size) {
    for (unsigned i = 0; i < size; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    // After stop() threads_ is empty and nothing is left to do; otherwise queued jobs are dropped
    // and those under way are waited for without a limit.
    if (!threads_.empty()) stop(std::chrono::milliseconds::max());
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A place for one answer; false when every thread has one, or stopping.
  bool reserve() {
    const std::lock_guard lock(mutex_);
    // Places are counted, not queued jobs: with 2 threads a third reserve() fails until a place is
    // given back. stopping_ is tested first because stop() clears threads_ after giving up the
    // lock.
    if (stopping_ || reserved_ == threads_.size()) return false;
    ++reserved_;
    return true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    // Only for a place that was never passed on to run(): after run() the worker gives it back
    // itself, and a second decrement would spoil the count.
    --reserved_;
    done_.notify_all();
  }
  std::size_t reserved() const {
    const std::lock_guard lock(mutex_);
    return reserved_;
  }
  // Runs a job in the place reserve() gave.
  void run(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Drops the jobs not started and waits up to grace for those under way;
  // true when they all ended (the threads are then joined), false when
  // some still run (their threads are left to the process's end).
  bool stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // A queued job holds a place but will never run, so its place is given back here: with 3
    // places taken and 1 job still queued, reserved_ drops to 2 and the wait is for those 2.
    reserved_ -= jobs_.size();
    jobs_.clear();
    wake_.notify_all();
    const auto ended = [this] { return reserved_ == 0; };
    // milliseconds::max() means no limit and needs the plain wait(): wait_for() would add it to
    // the present time and overflow. The comma expression makes that branch true.
    const bool all = grace == std::chrono::milliseconds::max() ? (done_.wait(lock, ended), true)
                                                                : done_.wait_for(lock, grace, ended);
    lock.unlock();
    for (std::thread& t : threads_) {
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
    return all;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Awake with an empty queue can only mean stopping; this is the way out that join() relies
      // on.
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      // The place is freed only once the job has returned, so reserved_ covers jobs under way as
      // well as queued ones, and stop() can wait for it to reach 0.
      --reserved_;
      done_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t reserved_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// An answer as it goes out.
struct Packed {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::string type = kTextType;
  bool gzipped = false;
};

Packed pack(HttpReply&& reply, bool gzip) {
  Packed p{reply.status, std::move(reply.body), std::move(reply.type), false};
  std::string packed;
  // When compression fails the plain body is still in place and goes out unmarked. A body of 255
  // bytes is not tried, one of 256 is.
  if (gzip && p.body.size() >= kGzipAtLeast && httpGzip(p.body, packed) == 0) {
    p.body = std::move(packed);
    p.gzipped = true;
  }
  return p;
}

// A slow answer: made by a worker, or by the stop when it comes first.
struct Job {
  MHD_Connection* connection = nullptr;
  // Set once, by finish() or by stop(), whichever comes first; the other then leaves reply and
  // connection alone.
  bool answered = false;  // guarded by the server's job mutex
  Packed reply;
};

// What MHD keeps for a request, from its first call to its end.
struct Exchange {
  // Empty for a request answered at once: onRequest() tells by it whether a further call is for a
  // worker's reply or for the request's body.
  std::shared_ptr<Job> job;  // a slow one's
};

// A connection as the deadline sees it.
struct Tracked {
  int fd = -1;
  Clock::time_point since;  // of its request, or of its wait for the next
  bool busy = false;        // suspended while a worker makes its answer
  bool cut = false;         // shut down; MHD closes it next
};

// Fit for text and for attributes in double quotes; a single quote passes unchanged, so the result
// must not go into a single-quoted attribute.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

struct HttpServer::State {
  HttpOptions options;
  std::vector<HttpRoute> routes;
  std::unique_ptr<WebLogins> logins;
  std::unique_ptr<WorkerPool> pool;
  MHD_Daemon* daemon = nullptr;
  unsigned port = 0;
  std::atomic<std::uint64_t> refused = 0;

  std::mutex jobsMutex;  // guards stopping, waiting and every Job's answered and reply
  bool stopping = false;
  // Jobs whose connection is suspended and not yet answered: those stop() has to resume before it
  // may stop MHD.
  std::set<std::shared_ptr<Job>> waiting;

  std::mutex connectionsMutex;  // guards what follows
  std::unordered_map<MHD_Connection*, Tracked> connections;
  bool reaperStopping = false;
  std::condition_variable reaperWake;
  std::thread reaper;

  void started(MHD_Connection* c);
  void closed(MHD_Connection* c) {
    const std::lock_guard lock(connectionsMutex);
    connections.erase(c);
  }
  // The connection's clock starts again: a new request, or an answer to send.
  void restart(MHD_Connection* c, bool busy) {
    const std::lock_guard lock(connectionsMutex);
    const auto found = connections.find(c);
    if (found == connections.end()) return;
    found->second.busy = busy;
    found->second.since = Clock::now();
  }
  void reap();
  MHD_Result answer(MHD_Connection* c, const char* url, const char* method, Exchange& exchange);
  MHD_Result startSlow(MHD_Connection* c, const HttpRoute& route, bool gzip, Exchange& exchange);
  void finish(const std::shared_ptr<Job>& job, Packed&& reply);
  bool clientCertified(MHD_Connection* c, std::string& why) const;
};

namespace {

MHD_Result respond(MHD_Connection* c, const Packed& a) {
  // MHD copies the body, because the Packed is often a temporary that is gone before the answer
  // has been sent.
  MHD_Response* response =
      MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.type.c_str());
  // Sent with plain answers too, so that a cache knows the same URL may come gzipped or not,
  // depending on the request.
  MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  if (a.gzipped) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  if (a.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
  const MHD_Result queued = MHD_queue_response(c, a.status, response);
  // Gives up only this function's reference; MHD keeps a queued response until it is done with it.
  MHD_destroy_response(response);
  return queued;
}

// Answers 401 with a Basic challenge for kRealm, which makes a browser ask for a login. The body
// is static, so MHD needs no copy of it.
MHD_Result refuseLogin(MHD_Connection* c) {
  static constexpr std::string_view kBody = "Unauthorized\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(kBody.size(), const_cast<char*>(kBody.data()), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kTextType);
  const MHD_Result queued = MHD_queue_basic_auth_fail_response(c, kRealm, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result addArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // An argument without "=" comes with a null value and is stored as an empty one. A repeated
  // argument is appended again: ?a=1&a=2 gives two entries.
  static_cast<HttpRequest*>(cls)->arguments.emplace_back(key, value != nullptr ? value : "");
  return MHD_YES;
}

HttpRequest requestOf(MHD_Connection* c, const char* url) {
  HttpRequest r;
  r.path = url;
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, addArgument, &r);
  const char* timeout = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
  if (timeout != nullptr) r.scrapeTimeout = timeout;
  return r;
}

bool acceptsGzip(MHD_Connection* c) {
  const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  return accept != nullptr && httpAcceptsGzip(accept);
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                     size_t* uploadSize, void** context) {
  auto& s = *static_cast<HttpServer::State*>(cls);
  // MHD calls this more than once for a request and keeps context between the calls; null marks
  // the first. A slow reply is read here without jobsMutex: it was written before the connection
  // was resumed and does not change once answered is set.
  if (*context != nullptr) {
    auto& exchange = *static_cast<Exchange*>(*context);
    // Called again once a worker (or the stop) resumed the connection.
    if (exchange.job) return respond(c, exchange.job->reply);
    // The body of a request already answered: dropped.
    *uploadSize = 0;
    return MHD_YES;
  }
  // Belongs to the request through context until onCompleted() deletes it, which also drops its
  // share of the Job.
  auto* exchange = new Exchange;
  *context = exchange;
  return s.answer(c, url, method, *exchange);
}

void onCompleted(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
  // On a connection kept open the wait for the next request starts here. The arrival of that
  // request does not start the clock again, so the wait, the request and a fast answer share one
  // requestTimeout.
  static_cast<HttpServer::State*>(cls)->restart(c, false);
}

void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto& s = *static_cast<HttpServer::State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    s.started(c);
  } else {
    s.closed(c);
  }
}

// libmicrohttpd's own messages (handshakes that failed, clients that went
// away, connections refused at a limit): many under a flood, so debug.
void onLog(void*, const char* format, va_list args) {
  // Tested first so that a flood of messages costs no formatting while debug is off. A message
  // longer than 511 characters is cut.
  if (!logEnabled(LogLevel::kDebug)) return;
  std::array<char, 512> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  std::string_view line(text.data());
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  exporterLog(LogLevel::kDebug, "http: %.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace

void HttpServer::State::started(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const std::lock_guard lock(connectionsMutex);
  Tracked& t = connections[c];
  t.fd = info != nullptr ? info->connect_fd : -1;
  t.since = Clock::now();
  // The new connection is already in the map and counts: with maxConnections 100, the 101st makes
  // live 101 and one is cut. Those cut earlier but not yet closed are left out, or a second one
  // would go for a place already being freed.
  std::size_t live = 0;
  for (const auto& [other, o] : connections) live += o.cut ? 0 : 1;
  if (live <= options.maxConnections) return;
  // All taken: the connection that has waited longest for its client goes,
  // or the new one when every other waits for a worker.
  Tracked* oldest = &t;
  for (auto& [other, o] : connections) {
    if (!o.cut && !o.busy && o.since < oldest->since) oldest = &o;
  }
  // shutdown() and not close(), because the descriptor is MHD's: MHD sees the stream end, closes
  // the connection and reports it, and closed() then drops the entry.
  if (oldest->fd >= 0) ::shutdown(oldest->fd, SHUT_RDWR);
  oldest->cut = true;
  exporterLog(LogLevel::kDebug, "http: %zu connections; the oldest waiting one closed", live);
}

void HttpServer::State::reap() {
  // A quarter of the time-out, held between 50 ms and 1 s: 10 s gives 1 s, 400 ms gives 100 ms,
  // 100 ms gives 50 ms. A connection can outlive its deadline by about one such period.
  const auto period = std::clamp(options.requestTimeout / 4, std::chrono::milliseconds(50),
                                 std::chrono::milliseconds(1000));
  std::unique_lock lock(connectionsMutex);
  // The wait gives up the lock while it sleeps. It returns true only when stop() has set
  // reaperStopping; false means that a period has passed.
  while (!reaperWake.wait_for(lock, period, [this] { return reaperStopping; })) {
    const auto now = Clock::now();
    std::size_t cut = 0;
    // MHD closes a connection's socket only after telling closed(), which
    // takes this lock: every fd here is still the connection's own.
    for (auto& [c, t] : connections) {
      // MHD's own time-out starts again with traffic, but since is not moved by incoming bytes, so
      // a client that sends its headers a byte at a time is cut as well. Busy connections are
      // spared, as the delay is the worker's.
      if (t.cut || t.busy || now - t.since <= options.requestTimeout) continue;
      if (t.fd >= 0) ::shutdown(t.fd, SHUT_RDWR);
      t.cut = true;
      ++cut;
    }
    if (cut != 0) exporterLog(LogLevel::kDebug, "http: %zu connections closed past the request deadline", cut);
  }
}

// On a refusal why holds the body of the 403. With kVerifyIfGiven it is also filled when a client
// without a certificate is let through, so only the return value decides.
bool HttpServer::State::clientCertified(MHD_Connection* c, std::string& why) const {
  const ClientAuth auth = options.web.tls.clientAuth;
  if (auth == ClientAuth::kNone) return true;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr) {
    why = "no TLS session\n";
    return false;
  }
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned int count = 0;
  if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) {
    why = "a client certificate is needed\n";
    return auth == ClientAuth::kVerifyIfGiven;
  }
  unsigned int status = 0;
  // The return code says only whether the check could be made; its result is in status, where 0
  // means that the chain verified against the CAs start() gave to MHD.
  if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS || status != 0) {
    why = "the client certificate is not signed by client_ca_file\n";
    return false;
  }
  return true;
}

MHD_Result HttpServer::State::answer(MHD_Connection* c, const char* url, const char* method, Exchange& exchange) {
  std::string why;
  // Certificate and login come before method and path, so a client refused by either does not
  // learn which paths exist.
  if (!clientCertified(c, why)) {
    exporterLog(LogLevel::kDebug, "http: %s %s refused: %s", method, url, why.c_str());
    return respond(c, Packed{MHD_HTTP_FORBIDDEN, why});
  }
  if (logins->required()) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool allowed = user != nullptr && password != nullptr && logins->allows(user, password);
    // MHD allocated both strings, so MHD_free() releases them; either may be null, when the header
    // or its password is absent.
    MHD_free(user);
    MHD_free(password);
    if (!allowed) {
      exporterLog(LogLevel::kDebug, "http: %s %s: unauthorized", method, url);
      return refuseLogin(c);
    }
  }
  exporterLog(LogLevel::kDebug, "http: %s %s", method, url);
  const bool gzip = acceptsGzip(c);
  // HEAD goes the same way as GET, handler included; MHD itself leaves out the body.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return respond(c, pack(HttpReply{MHD_HTTP_METHOD_NOT_ALLOWED, std::string(kAllowed) + " only\n"}, gzip));
  }
  // The path must match exactly: /metrics/ does not find /metrics. MHD has already taken the query
  // off url.
  const auto route = std::find_if(routes.begin(), routes.end(), [&](const HttpRoute& r) { return r.path == url; });
  if (route == routes.end()) return respond(c, pack(HttpReply{MHD_HTTP_NOT_FOUND, options.notFound}, gzip));
  if (route->slow) return startSlow(c, *route, gzip, exchange);
  HttpReply reply;
  // Runs on one of MHD's few threads and holds up the other connections of that thread, so a
  // handler that may wait belongs on a slow route.
  route->answer(requestOf(c, url), reply);
  return respond(c, pack(std::move(reply), gzip));
}

MHD_Result HttpServer::State::startSlow(MHD_Connection* c, const HttpRoute& route, bool gzip, Exchange& exchange) {
  // Without a free place the request gets its 503 at once and is not queued. Past this point each
  // way out must use the place with run() or give it back with release().
  if (!pool->reserve()) {
    ++refused;
    return respond(c, pack(HttpReply{MHD_HTTP_SERVICE_UNAVAILABLE, "too many requests at once; try again\n"}, gzip));
  }
  auto job = std::make_shared<Job>();
  job->connection = c;
  {
    const std::lock_guard lock(jobsMutex);
    if (stopping) {
      pool->release();
      return respond(c, Packed{MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n"});
    }
    // Done under jobsMutex so that stop() finds the job either not yet entered, and this call then
    // sees stopping, or entered with its connection suspended; a resume cannot come before its
    // suspension. busy is set first, to keep the reaper away.
    waiting.insert(job);
    restart(c, true);
    MHD_suspend_connection(c);
  }
  exchange.job = job;
  // requestOf() runs here, while the lambda is made, so the worker need not ask MHD about a
  // connection that stop() may have let go. The route is held by reference: routes must not change
  // while jobs can run.
  pool->run([this, job, gzip, request = requestOf(c, route.path.c_str()), &route] {
    HttpReply reply;
    route.answer(request, reply);
    finish(job, pack(std::move(reply), gzip));
  });
  return MHD_YES;
}

void HttpServer::State::finish(const std::shared_ptr<Job>& job, Packed&& reply) {
  const std::lock_guard lock(jobsMutex);
  // The stop answered it already, and the connection may be gone.
  if (job->answered) return;
  job->answered = true;
  job->reply = std::move(reply);
  waiting.erase(job);
  // The client gets a full requestTimeout to take the answer, however long the worker took. The
  // resume comes last, since MHD may read the reply as soon as it is made.
  restart(job->connection, false);
  MHD_resume_connection(job->connection);
}

bool httpAcceptsGzip(std::string_view accept) {
  // Each coding with an optional weight; a weight of 0 refuses it.
  bool gzip = false;
  // A refusal by name beats the wildcard in either order: "gzip;q=0, *" sets refusedGzip and any,
  // and the result is false. "deflate, gzip;q=0.5" gives true; "*;q=0" and an empty header give
  // false.
  bool any = false;
  bool refusedGzip = false;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    const auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    coding = trim(coding);
    params = trim(params);
    bool zero = false;
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      const std::string_view q = trim(params.substr(2));
      // A weight made only of zeros and dots is 0: "0" and "0.000" are, "0.5" is not, and an empty
      // one does not count as a refusal.
      zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    const auto is = [&](std::string_view name) {
      // Only the header's side is turned to lower case, so name must be given in lower case.
      return coding.size() == name.size() && std::equal(coding.begin(), coding.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    };
    if (is("gzip") || is("x-gzip")) {
      (zero ? refusedGzip : gzip) = true;
    } else if (coding == "*" && !zero) {
      any = true;
    }
  }
  return !refusedGzip && (gzip || any);
}

int httpGzip(std::string_view text, std::string& out) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  // deflateBound() is the most that a single deflate() with Z_FINISH can need for this input,
  // hence no loop; out is cut to the bytes written afterwards. With any end but Z_STREAM_END the
  // result is -1 and out must not be used.
  out.resize(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? 0 : -1;
}

// Takes plain text and escapes each piece here; text escaped beforehand would show its entities on
// the page.
std::string httpLandingPage(std::string_view title, std::string_view about, const std::vector<LandingLink>& links,
                            std::string_view configuration) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
                     "</title></head>\n<body>\n<h1>" + escapeHtml(title) + "</h1>\n<p>" + escapeHtml(about) +
                     "</p>\n<ul>\n";
  for (const LandingLink& l : links) {
    page += "<li><a href=\"" + escapeHtml(l.href) + "\">" + escapeHtml(l.text) + "</a></li>\n";
  }
  page += "<li><a href=\"#configuration\">Prometheus configuration</a></li>\n</ul>\n"
          "<h2 id=\"configuration\">Prometheus configuration</h2>\n<pre>" +
          escapeHtml(configuration) + "</pre>\n</body>\n</html>\n";
  return page;
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {}

HttpServer::~HttpServer() {
  if (state_->daemon != nullptr) stop(std::chrono::milliseconds::max());
}

int HttpServer::start(HttpOptions options, std::vector<HttpRoute> routes, std::string& error) {
  State& s = *state_;
  // Moved into State before the rest, because the TLS items below give MHD pointers into these
  // strings, which have to last as long as the daemon.
  s.options = std::move(options);
  s.routes = std::move(routes);
  s.logins = std::make_unique<WebLogins>(s.options.web.users);
  std::string host;
  std::string port;
  if (exporterSplitAddress(s.options.listen, host, port, error) != 0) return -1;
  addrinfo hints{};
  // An empty host is passed to getaddrinfo() as null, which with AI_PASSIVE means every address.
  // Of the results only the first is served.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); gai != 0) {
    error = "cannot resolve " + s.options.listen + ": " + gai_strerror(gai);
    return -1;
  }
  // Must live until MHD_start_daemon() has bound to found->ai_addr.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resolved(found, freeaddrinfo);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  const WebTls& tls = s.options.web.tls;
  // MHD takes whole seconds and reads 0 as no time-out, so 1500 ms becomes 2 and 0 becomes 1.
  const auto seconds = static_cast<unsigned>(
      std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(s.options.requestTimeout).count()));
  // MHD's own limit (shared out among its threads) leaves room for
  // connections already cut but not yet closed: started() keeps to
  // maxConnections by closing the oldest, where MHD would refuse the newest.
  const unsigned hardLimit = 2 * s.options.maxConnections + 64;
  // The logger stands first so that what MHD says about the later options reaches onLog() too.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLog), nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, found->ai_addr},
      {MHD_OPTION_THREAD_POOL_SIZE, kServerThreads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, hardLimit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.options.maxConnectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, seconds, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &s},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &s},
  };
  if (tls.enabled()) {
    flags |= MHD_USE_TLS;
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.certPem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.keyPem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls.priorities.c_str())});
    if (!tls.clientCaPem.empty()) {
      items.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.clientCaPem.c_str())});
    }
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  // Made before the daemon, whose threads may call startSlow() before MHD_start_daemon() has
  // returned.
  s.pool = std::make_unique<WorkerPool>(s.options.workers);
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, &s, MHD_OPTION_ARRAY, items.data(),
                              MHD_OPTION_END);
  if (s.daemon == nullptr) {
    error = "cannot serve " + s.options.listen + (tls.enabled() ? " with the TLS of the web configuration: " : ": ") +
            std::strerror(errno);
    s.pool.reset();
    return -1;
  }
  // Asked of MHD because with a configured port of 0 the system picks the real one.
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  s.port = bound != nullptr ? bound->port : 0u;
  // Started only when nothing can fail any more, so a failed start() leaves no thread to join.
  // Connections accepted before it are already tracked with their time of arrival.
  s.reaper = std::thread([&s] { s.reap(); });
  return 0;
}

unsigned HttpServer::port() const { return state_->port; }
bool HttpServer::tls() const { return state_->options.web.tls.enabled(); }
// Counts places taken, so a job still queued is included; 0 before start() has made the pool.
std::size_t HttpServer::running() const { return state_->pool ? state_->pool->reserved() : 0; }
std::uint64_t HttpServer::refused() const { return state_->refused.load(); }

bool HttpServer::stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.daemon == nullptr) return true;
  {
    // What waits for a worker is answered now: the server stops only with
    // no connection suspended.
    const std::lock_guard lock(s.jobsMutex);
    s.stopping = true;
    // Queued and running jobs alike get a 503 here; a worker that ends later finds answered set
    // and drops its reply.
    for (const std::shared_ptr<Job>& job : s.waiting) {
      job->answered = true;
      job->reply = Packed{MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n"};
      MHD_resume_connection(job->connection);
    }
    s.waiting.clear();
  }
  // Ends MHD's threads before the pool stops, so that no request can queue a job after the pool
  // has emptied its queue.
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  {
    const std::lock_guard lock(s.connectionsMutex);
    s.reaperStopping = true;
  }
  s.reaperWake.notify_all();
  s.reaper.join();
  // Called with no lock held, because a job under way still takes jobsMutex in finish() before it
  // can end.
  return s.pool->stop(grace);
}

}  // namespace ombrix::exporter
