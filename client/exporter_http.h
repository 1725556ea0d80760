// morvek-exporter's HTTP side, on libmicrohttpd: routes answered at once
// on the server's threads, and slow ones (those that ask agents) on a
// bounded pool of workers while their connections wait suspended, so that
// no agent ever holds up the server. HTTPS and basic auth come from the
// web configuration. Every request has a deadline for the whole of it
// (receiving it and sending its answer, not the time its worker takes),
// which a client that sends a byte now and then cannot stretch; past it,
// or when the connections are all taken and a new one comes, the oldest
// connection that waits for its client is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/exporter_webconfig.h"

namespace ombrix::exporter {

inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kHtmlType = "text/html; charset=utf-8";

struct HttpRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> arguments;  // of the query, in their order
  std::string scrapeTimeout;                                   // X-Prometheus-Scrape-Timeout-Seconds
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string type = kTextType;
};

struct HttpRoute {
  std::string path;
  bool slow = false;  // runs on a worker: it may wait for agents
  std::function<void(const HttpRequest&, HttpReply&)> answer;
};

struct HttpOptions {
  std::string listen = ":9447";  // HOST:PORT, [V6]:PORT or :PORT
  WebConfig web;
  std::string notFound = "not found\n";  // the body of a 404
  unsigned workers = 16;                 // slow answers at once; one more is answered 503 at once
  unsigned maxConnections = 512;
  unsigned maxConnectionsPerAddress = 64;
  std::chrono::milliseconds requestTimeout{10000};
};

// True when an Accept-Encoding header takes gzip.
bool httpAcceptsGzip(std::string_view acceptEncoding);
// text compressed with gzip; 0, or -1.
int httpGzip(std::string_view text, std::string& out);

// A landing page: a title, a line about the exporter, links and the
// Prometheus configuration lines for it, as HTML.
struct LandingLink {
  std::string href;
  std::string text;
};
std::string httpLandingPage(std::string_view title, std::string_view about, const std::vector<LandingLink>& links,
                            std::string_view configuration);

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the routes; 0, or -1 with error.
  int start(HttpOptions options, std::vector<HttpRoute> routes, std::string& error);
  unsigned port() const;
  bool tls() const;
  // Slow answers under way, and those answered 503 for want of a worker.
  std::size_t running() const;
  std::uint64_t refused() const;
  // Stops serving: answers 503 to what waits for a worker and closes
  // every connection. True when the workers were all done within grace;
  // false when some still wait for their agents (they are left to end
  // with the process).
  bool stop(std::chrono::milliseconds grace);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::exporter
