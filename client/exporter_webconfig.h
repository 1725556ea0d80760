// The web configuration of morvek-exporter (--web.config.file), in the
// YAML layout that Prometheus exporters share:
//   tls_server_config:
//     cert_file: server.pem          # with key_file: HTTPS
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # or VerifyClientCertIfGiven, NoClientCert
//     client_ca_file: clients.pem
//     min_version: TLS12             # TLS10 to TLS13; max_version likewise
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes
// Relative file names are taken from the configuration file's folder. Any
// other key is refused with its line.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace ombrix::exporter {

enum class ClientAuth { kNone, kVerifyIfGiven, kRequireAndVerify };

struct WebTls {
  std::filesystem::path certFile;  // both empty: no TLS
  std::filesystem::path keyFile;
  std::filesystem::path clientCaFile;
  ClientAuth clientAuth = ClientAuth::kNone;
  std::string priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";  // GnuTLS: the versions allowed
  // The files' contents, read by webConfigRead.
  std::string certPem;
  std::string keyPem;
  std::string clientCaPem;

  bool enabled() const { return !certFile.empty(); }
};

struct WebConfig {
  WebTls tls;
  std::map<std::string, std::string, std::less<>> users;  // name: bcrypt hash; none: no login asked
};

// The configuration of text, its relative file names taken from baseDir.
// 0, or -1 with error naming the line.
int webConfigParse(std::string_view text, const std::filesystem::path& baseDir, WebConfig& out, std::string& error);
// The file parsed, with the TLS files it names read. 0 or -1 with error.
int webConfigRead(const std::filesystem::path& file, WebConfig& out, std::string& error);

// True when password is the one of the bcrypt hash ($2a$, $2b$ or $2y$);
// the hashes are compared in constant time.
bool webPasswordMatches(const std::string& hash, const std::string& password);

// The basic-auth check of the configuration's users. A bcrypt check costs
// tens of milliseconds on purpose; a scraper sends the same password every
// time, so a pair once found right is remembered (as its digest).
class WebLogins {
 public:
  explicit WebLogins(std::map<std::string, std::string, std::less<>> users) : users_(std::move(users)) {}
  bool required() const { return !users_.empty(); }
  // True for a user of the configuration with its password. An unknown
  // user costs a bcrypt check too, so that the time does not tell.
  bool allows(std::string_view user, std::string_view password);

 private:
  std::map<std::string, std::string, std::less<>> users_;
  std::mutex mutex_;  // guards known_
  std::set<std::string> known_;
};

}  // namespace ombrix::exporter
