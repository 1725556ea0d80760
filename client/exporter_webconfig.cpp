/*
 * Turns the YAML web configuration into a WebConfig and checks basic-auth logins against its
 * bcrypt hashes. webConfigRead loads the file and hands its text to webConfigParse, which walks
 * the mappings through pairs, leaves the TLS section to parseTls and collects the users itself;
 * the PEM files are read only after that. The parsing functions share one convention: they set
 * error and return false or -1, and the caller passes this straight up, so the first problem ends
 * the parse. WebLogins works apart from the parser, on the users handed to it, and shares its set
 * of known digests between threads under a mutex.
 */
#include "client/exporter_webconfig.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace ombrix::exporter {
namespace {

// The parsed document, freed with its parser.
class YamlDocument {
 public:
  YamlDocument() { yaml_parser_initialize(&parser_); }
  ~YamlDocument() {
    // document_ has something to free only after a first load that succeeded.
    if (loaded_) yaml_document_delete(&document_);
    yaml_parser_delete(&parser_);
  }
  // A copy would own the same libyaml memory, and both destructors would free it.
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // 0, or -1 with error naming the line; root is null for an empty text.
  int load(std::string_view text, std::string& error) {
    // libyaml keeps a pointer to the text and does not copy it, so text must stay alive through
    // both loads below.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (yaml_parser_load(&parser_, &document_) == 0) {
      error = "line " + std::to_string(parser_.problem_mark.line + 1) + ": " +
              (parser_.problem != nullptr ? parser_.problem : "not YAML");
      return -1;
    }
    // Set before the second load, so that document_ is freed also when the rest of the text is
    // refused.
    loaded_ = true;
    yaml_document_t next;
    // At the end of the stream this load succeeds with a document that has no root. "a: 1" alone
    // passes; followed by "---" and "b: 2" it gives a second root and is refused.
    if (yaml_parser_load(&parser_, &next) == 0) {
      error = "line " + std::to_string(parser_.problem_mark.line + 1) + ": " +
              (parser_.problem != nullptr ? parser_.problem : "not YAML");
      return -1;
    }
    const bool more = yaml_document_get_root_node(&next) != nullptr;
    yaml_document_delete(&next);
    if (more) {
      error = "one YAML document only";
      return -1;
    }
    return 0;
  }
  // Nodes belong to document_, so their pointers are good only while this object lives.
  yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
  yaml_node_t* node(int id) { return yaml_document_get_node(&document_, id); }

 private:
  yaml_parser_t parser_{};
  yaml_document_t document_{};
  bool loaded_ = false;
};

std::string lineOf(const yaml_node_t* n) { return "line " + std::to_string(n->start_mark.line + 1); }

// Only a plain scalar can be null: a quoted "null" or "~" stays text, and so does the spelling
// NULL.
bool isNull(const yaml_node_t* n) {
  if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view v(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  return v.empty() || v == "~" || v == "null";
}

// A scalar's text; false (with error) for a mapping or a list.
bool scalar(const yaml_node_t* n, std::string_view key, std::string& out, std::string& error) {
  if (n->type != YAML_SCALAR_NODE) {
    error = lineOf(n) + ": " + std::string(key) + " takes a single value";
    return false;
  }
  // A null becomes the empty string, so "cert_file:" with nothing after it works like leaving the
  // key out.
  out = isNull(n) ? "" : std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  return true;
}

// Calls each(key, value node) for every pair of a mapping (a null value
// is an empty one), refusing a key given twice; false with error.
template <typename Each>
bool pairs(YamlDocument& doc, const yaml_node_t* map, std::string_view what, std::string& error, Each each) {
  if (isNull(map)) return true;
  if (map->type != YAML_MAPPING_NODE) {
    error = lineOf(map) + ": " + std::string(what) + " takes keys and values";
    return false;
  }
  std::set<std::string, std::less<>> seen;
  for (const yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
    const yaml_node_t* key = doc.node(p->key);
    std::string name;
    if (!scalar(key, "a key", name, error)) return false;
    // Names are compared after YAML has taken off the quotes, so user and "user" count as the same
    // key.
    if (!seen.insert(name).second) {
      error = lineOf(key) + ": " + name + " is given twice";
      return false;
    }
    // The callback has set error itself when it answers false; what it did for earlier pairs stays
    // done.
    if (!each(name, key, doc.node(p->value))) return false;
  }
  return true;
}

struct TlsVersion {
  std::string_view name;
  std::string_view gnutls;
};
// Oldest first.
constexpr std::array<TlsVersion, 4> kTlsVersions{{
    {"TLS10", "+VERS-TLS1.0"},
    {"TLS11", "+VERS-TLS1.1"},
    {"TLS12", "+VERS-TLS1.2"},
    {"TLS13", "+VERS-TLS1.3"},
}};

// The index is also the version's rank, because the table runs from oldest to newest; parseTls
// compares versions by it. The match is exact: "tls12" gives -1.
int versionIndex(std::string_view name) {
  for (std::size_t i = 0; i < kTlsVersions.size(); ++i) {
    if (kTlsVersions[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

struct ClientAuthName {
  std::string_view name;
  ClientAuth auth;
};
constexpr std::array<ClientAuthName, 3> kClientAuths{{
    {"NoClientCert", ClientAuth::kNone},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
}};

// Takes the keys in whatever order they come and checks how they fit together only after the last
// one, since cert_file may stand before or after key_file.
bool parseTls(YamlDocument& doc, const yaml_node_t* map, const std::filesystem::path& baseDir, WebTls& tls,
              std::string& error) {
  std::string authName;
  int lowest = versionIndex("TLS12");
  int highest = static_cast<int>(kTlsVersions.size()) - 1;
  // The line named by errors about client certificates: the section's own until client_auth_type
  // is seen.
  const yaml_node_t* authLine = map;
  const bool ok = pairs(doc, map, "tls_server_config", error,
                        [&](const std::string& key, const yaml_node_t* keyNode, const yaml_node_t* value) {
                          constexpr std::array<std::string_view, 6> kKeys{
                              "cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
                              "max_version"};
                          if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
                            error = lineOf(keyNode) + ": tls_server_config: " + key + " is not supported";
                            return false;
                          }
                          std::string v;
                          if (!scalar(value, key, v, error)) return false;
                          // "server.pem" with baseDir /etc/web gives /etc/web/server.pem, and an
                          // absolute name replaces baseDir. An empty value must stay an empty
                          // path: joined to baseDir it would name the folder, and enabled() would
                          // take TLS as switched on.
                          const auto file = [&] { return v.empty() ? std::filesystem::path() : baseDir / v; };
                          if (key == "cert_file") {
                            tls.certFile = file();
                          } else if (key == "key_file") {
                            tls.keyFile = file();
                          } else if (key == "client_ca_file") {
                            tls.clientCaFile = file();
                          } else if (key == "client_auth_type") {
                            authName = v;
                            authLine = keyNode;
                          } else {
                            // Only min_version and max_version get here, as kKeys has stopped all
                            // other names. A key added to kKeys needs its own branch above.
                            const int i = versionIndex(v);
                            if (i < 0) {
                              error = lineOf(value) + ": " + key + " is TLS10, TLS11, TLS12 or TLS13, not " + v;
                              return false;
                            }
                            (key == "min_version" ? lowest : highest) = i;
                          }
                          return true;
                        });
  if (!ok) return false;
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    error = lineOf(map) + ": tls_server_config needs cert_file and key_file together";
    return false;
  }
  if (lowest > highest) {
    error = lineOf(map) + ": tls_server_config: min_version is above max_version";
    return false;
  }
  // A CA file alone asks for the strictest mode; a client_auth_type that is given replaces this
  // default.
  tls.clientAuth = tls.clientCaFile.empty() ? ClientAuth::kNone : ClientAuth::kRequireAndVerify;
  if (!authName.empty()) {
    const auto* found = std::find_if(kClientAuths.begin(), kClientAuths.end(),
                                     [&](const ClientAuthName& a) { return a.name == authName; });
    if (found == kClientAuths.end()) {
      error = lineOf(authLine) + ": client_auth_type " + authName +
              " is not supported (NoClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)";
      return false;
    }
    tls.clientAuth = found->auth;
  }
  // Without a CA file the default above is kNone, so only a named type leads here and authName is
  // not empty.
  if (tls.clientAuth != ClientAuth::kNone && tls.clientCaFile.empty()) {
    error = lineOf(authLine) + ": client_auth_type " + authName + " needs client_ca_file";
    return false;
  }
  if (tls.clientAuth != ClientAuth::kNone && !tls.enabled()) {
    error = lineOf(authLine) + ": client certificates need cert_file and key_file";
    return false;
  }
  // Takes out all versions, then adds the range back from newest to oldest: TLS12 to TLS13 ends in
  // ":+VERS-TLS1.3:+VERS-TLS1.2".
  tls.priorities = "NORMAL:-VERS-ALL";
  for (int i = highest; i >= lowest; --i) tls.priorities += ":" + std::string(kTlsVersions[i].gnutls);
  return true;
}

// Looks at length and prefix only. The 60 characters are 7 for prefix and cost ("$2y$10$"), 22 of
// salt and 31 of hash.
bool isBcrypt(std::string_view hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

bool readWhole(const std::filesystem::path& file, std::string& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    error = "cannot read " + file.string();
    return false;
  }
  out = text.str();
  return true;
}

// A hash that no password matches, checked for an unknown user.
constexpr const char* kNobody = "$2y$10$WQGfcmtF.fb76OjFr5pycODTDFnaz2ygos4MWeEqXBmVThNlH0H6W";

}  // namespace

int webConfigParse(std::string_view text, const std::filesystem::path& baseDir, WebConfig& out, std::string& error) {
  YamlDocument doc;
  if (doc.load(text, error) != 0) return -1;
  const yaml_node_t* root = doc.root();
  if (root == nullptr) return 0;
  // The callbacks write into out directly, so after -1 it may hold part of the configuration.
  const bool ok = pairs(doc, root, "the web configuration", error,
                        [&](const std::string& key, const yaml_node_t* keyNode, const yaml_node_t* value) {
                          if (key == "tls_server_config") return parseTls(doc, value, baseDir, out.tls, error);
                          if (key == "basic_auth_users") {
                            return pairs(doc, value, key, error,
                                         [&](const std::string& user, const yaml_node_t*, const yaml_node_t* hash) {
                                           std::string h;
                                           if (!scalar(hash, user, h, error)) return false;
                                           if (!isBcrypt(h)) {
                                             error = lineOf(hash) + ": the password of " + user +
                                                     " is not a bcrypt hash ($2y$...)";
                                             return false;
                                           }
                                           out.users.emplace(user, h);
                                           return true;
                                         });
                          }
                          error = lineOf(keyNode) + ": " + key + " is not supported";
                          return false;
                        });
  return ok ? 0 : -1;
}

// The parent path of a bare "web.yml" is empty, so its relative names are then looked up in the
// working directory.
int webConfigRead(const std::filesystem::path& file, WebConfig& out, std::string& error) {
  std::string text;
  if (!readWhole(file, text, error)) return -1;
  if (webConfigParse(text, file.parent_path(), out, error) != 0) {
    error = file.string() + ": " + error;
    return -1;
  }
  WebTls& tls = out.tls;
  // enabled() looks at certFile alone; parseTls has made sure that keyFile is set with it.
  if (tls.enabled() && (!readWhole(tls.certFile, tls.certPem, error) || !readWhole(tls.keyFile, tls.keyPem, error))) {
    return -1;
  }
  if (!tls.clientCaFile.empty() && !readWhole(tls.clientCaFile, tls.clientCaPem, error)) return -1;
  return 0;
}

bool webPasswordMatches(const std::string& hash, const std::string& password) {
  // crypt_r needs its work area zeroed before the first call, which make_unique does; the
  // structure is large, hence the heap.
  auto data = std::make_unique<crypt_data>();
  // The stored hash also serves as the setting: crypt_r reads method, cost and salt from its head,
  // so the right password yields the same string again. The result can lie inside data, which must
  // outlive the comparison.
  const char* made = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A failed crypt_r answers a string that starts with '*', never a hash.
  if (made == nullptr || made[0] == '*') return false;
  const std::size_t n = std::strlen(made);
  // The lengths must agree first, because CRYPTO_memcmp reads n bytes from both sides.
  return n == hash.size() && CRYPTO_memcmp(made, hash.data(), n) == 0;
}

bool WebLogins::allows(std::string_view user, std::string_view password) {
  const auto found = users_.find(user);
  const std::string& hash = found != users_.end() ? found->second : std::string(kNobody);
  // The digest covers the hash as well as the name and password, with NUL bytes to part the
  // fields.
  std::string pair(user);
  pair += '\0';
  pair += hash;
  pair += '\0';
  pair += password;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(pair.data(), pair.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return false;
  OPENSSL_cleanse(pair.data(), pair.size());
  const std::string key(reinterpret_cast<const char*>(digest.data()), size);
  {
    // The lock is not held during the bcrypt check, so a slow login does not hold up the others.
    // Two threads may check the same new pair at once; the set still keeps one entry.
    const std::lock_guard lock(mutex_);
    if (known_.contains(key)) return found != users_.end();
  }
  // The bcrypt check stands first on purpose: with the operands swapped, an unknown user would
  // skip it and be answered sooner.
  const bool right = webPasswordMatches(hash, std::string(password)) && found != users_.end();
  // Only right pairs are remembered, so wrong guesses cannot push out the known ones.
  if (right) {
    const std::lock_guard lock(mutex_);
    // A handful of scrapers: a full cache means someone tries many
    // passwords that fit; start again.
    if (known_.size() >= 64) known_.clear();
    known_.insert(key);
  }
  return right;
}

}  // namespace ombrix::exporter
