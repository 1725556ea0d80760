// morvek-exporter's HTTP side without a server: the web configuration and
// its errors, bcrypt passwords, the Accept-Encoding choice, gzip and the
// landing page.
#include <gtest/gtest.h>

#include <crypt.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "client/exporter_http.h"
#include "client/exporter_webconfig.h"

namespace ombrix::exporter {
namespace {

// A bcrypt hash of password, made with the lowest cost: a quick test.
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // Cost 4 means 2^4 = 16 rounds, the fewest bcrypt takes. With no random bytes passed in,
  // libcrypt draws its own, so two calls for one password give different hashes and a test has to
  // keep the one it wants to compare. EXPECT is used because ASSERT returns from the function
  // without a value, which does not compile in a function that returns a string.
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt.data(), static_cast<int>(salt.size())), nullptr);
  crypt_data data{};
  // The returned pointer leads into data, so the text must be copied into the std::string here,
  // before data goes out of scope.
  return crypt_r(password.c_str(), salt.data(), &data);
}

TEST(WebConfig, ReadsTlsAndUsersWithFilesFromItsFolder) {
  const std::string hash = bcrypt("secret");
  // The text mixes bare, single-quoted and double-quoted values on purpose. The quotes must not
  // end up in the paths or in the hash.
  const std::string text = "# the exporter's web side\n"
                           "tls_server_config:\n"
                           "  cert_file: server.pem\n"
                           "  key_file: /keys/server.key\n"
                           "  client_ca_file: \"clients.pem\"\n"
                           "  min_version: TLS13\n"
                           "basic_auth_users:\n"
                           "  prometheus: '" + hash + "'\n"
                           "  grafana: " + hash + "\n";
  WebConfig c;
  std::string error;
  ASSERT_EQ(webConfigParse(text, "/etc/ombrix", c, error), 0) << error;
  EXPECT_TRUE(c.tls.enabled());
  EXPECT_EQ(c.tls.certFile, "/etc/ombrix/server.pem");
  EXPECT_EQ(c.tls.keyFile, "/keys/server.key");
  EXPECT_EQ(c.tls.clientCaFile, "/etc/ombrix/clients.pem");
  // A client CA without a client_auth_type asks for a client certificate.
  EXPECT_EQ(c.tls.clientAuth, ClientAuth::kRequireAndVerify);
  // The priority string first drops every TLS version and then adds back the allowed ones. A
  // minimum of TLS13 without a maximum leaves just one.
  EXPECT_EQ(c.tls.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  ASSERT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users.at("prometheus"), hash);

  // Nothing configured: plain HTTP with no login; TLS 1.2 and 1.3 by default.
  for (const char* empty : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n"}) {
    // A fresh configuration for each text, so that a value left by an earlier parse cannot pass
    // for a default. The third text names both sections but gives them no value, which counts as
    // absent and not as a mistake.
    WebConfig none;
    ASSERT_EQ(webConfigParse(empty, "/", none, error), 0) << empty << error;
    EXPECT_FALSE(none.tls.enabled());
    EXPECT_TRUE(none.users.empty());
    EXPECT_EQ(none.tls.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
  }
  WebConfig versions;
  ASSERT_EQ(webConfigParse("tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS10\n"
                           "  max_version: TLS11\n  client_auth_type: NoClientCert\n",
                           "/", versions, error),
            0)
      << error;
  // Both bounds are inclusive and the higher version is written first: TLS10 to TLS11 adds 1.1,
  // then 1.0.
  EXPECT_EQ(versions.tls.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0");
  EXPECT_EQ(versions.tls.clientAuth, ClientAuth::kNone);
}

TEST(WebConfig, RefusesWhatItDoesNotKnowWithTheLine) {
  const std::string hash = bcrypt("x");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\nhttp_server_config:\n  http2: false\n",
       "line 4: http_server_config is not supported"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
       "line 4: tls_server_config: cipher_suites is not supported"},
      {"tls_server_config:\n  cert_file: a\n", "line 2: tls_server_config needs cert_file and key_file together"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS9\n",
       "line 4: min_version is TLS10, TLS11, TLS12 or TLS13, not TLS9"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
       "line 2: tls_server_config: min_version is above max_version"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAnyClientCert\n",
       "line 4: client_auth_type RequireAnyClientCert is not supported (NoClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  client_ca_file: ca.pem\n", "line 2: client certificates need cert_file and key_file"},
      {"basic_auth_users:\n  u: plain\n", "line 2: the password of u is not a bcrypt hash ($2y$...)"},
      {"basic_auth_users:\n  u: " + hash + "\n  u: " + hash + "\n", "line 3: u is given twice"},
      {"basic_auth_users:\n  - u\n", "line 2: basic_auth_users takes keys and values"},
      {"basic_auth_users:\n  u: [a, b]\n", "line 2: u takes a single value"},
      {"tls_server_config: yes\n", "line 1: tls_server_config takes keys and values"},
      {"- a\n- b\n", "line 1: the web configuration takes keys and values"},
      {"tls_server_config:\n  cert_file: a\n key_file: b\n", "line 3: "},
      {"a: 1\n---\nb: 2\n", "one YAML document only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WebConfig config;
    std::string error;
    EXPECT_EQ(webConfigParse(c.text, "/", config, error), -1);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

TEST(WebConfig, ChecksBcryptPasswordsOfEveryPrefix) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    const std::string hash = bcrypt("secret", prefix);
    // Stops here if libcrypt did not honour the prefix; the checks below would otherwise say
    // nothing about it.
    ASSERT_EQ(hash.substr(0, 4), prefix);
    EXPECT_TRUE(webPasswordMatches(hash, "secret"));
    EXPECT_FALSE(webPasswordMatches(hash, "secreT"));
    EXPECT_FALSE(webPasswordMatches(hash, ""));
  }
  // $2y$ is $2b$ by another name: a hash made as one checks as the other.
  std::string hash = bcrypt("secret", "$2b$");
  // Index 2 is the letter in "$2b$"; the salt and the digest after it stay untouched.
  hash[2] = 'y';
  EXPECT_TRUE(webPasswordMatches(hash, "secret"));
  // "*0" is what crypt returns on failure, so it must not work as a stored hash. An empty hash
  // refuses even the empty password.
  EXPECT_FALSE(webPasswordMatches("*0", "secret"));
  EXPECT_FALSE(webPasswordMatches("", ""));

  // Both users have valid but different passwords, so that the checks below can cross them.
  WebLogins logins({{"prometheus", bcrypt("secret")}, {"grafana", bcrypt("other")}});
  EXPECT_TRUE(logins.required());
  // With no users there is nothing to log in to, so required() is false.
  EXPECT_FALSE(WebLogins({}).required());
  // Twice each: the second answer comes from what the first one learnt.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(logins.allows("prometheus", "secret"));
    EXPECT_TRUE(logins.allows("grafana", "other"));
    // The password is right, but for the other user. In the second round this also shows that a
    // remembered success stays tied to its user.
    EXPECT_FALSE(logins.allows("prometheus", "other"));
    EXPECT_FALSE(logins.allows("grafana", "secret"));
    EXPECT_FALSE(logins.allows("nobody", "secret"));
    EXPECT_FALSE(logins.allows("", ""));
  }
}

TEST(WebConfig, TheInstalledExampleReads) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/data/morvek-exporter-web.yml.example");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // A file that cannot be opened gives an empty text, and an empty text parses without error, so
  // it has to be caught here.
  ASSERT_FALSE(text.empty());
  WebConfig c;
  std::string error;
  ASSERT_EQ(webConfigParse(text, "/etc/opt/tavix/ombrix", c, error), 0) << error;
  EXPECT_EQ(c.tls.certFile, "/etc/opt/tavix/ombrix/exporter.pem");
  EXPECT_EQ(c.tls.clientAuth, ClientAuth::kNone);
}

TEST(WebConfig, ReadsTheFilesItNames) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("webconfig." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The ASSERT inside leaves just this lambda, not the test, and needs the lambda to return
  // nothing.
  const auto write = [&](const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write("web.yml", "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n");
  write("c.pem", "CERT");
  WebConfig c;
  std::string error;
  // The certificate is there but the key is not yet, so the error must name k.pem, with the folder
  // of web.yml put in front.
  EXPECT_EQ(webConfigRead(dir / "web.yml", c, error), -1);
  EXPECT_EQ(error, "cannot read " + (dir / "k.pem").string());
  write("k.pem", "KEY");
  // The same configuration object is used again after the failed read, and now holds the contents
  // of both files beside their paths.
  ASSERT_EQ(webConfigRead(dir / "web.yml", c, error), 0) << error;
  EXPECT_EQ(c.tls.certPem, "CERT");
  EXPECT_EQ(c.tls.keyPem, "KEY");
  write("bad.yml", "basic_auth_users:\n  u: x\n");
  EXPECT_EQ(webConfigRead(dir / "bad.yml", c, error), -1);
  // An error in the content gets the file's path in front of the parser's message, while a file
  // that cannot be read is named inside the message itself.
  EXPECT_EQ(error, (dir / "bad.yml").string() + ": line 2: the password of u is not a bcrypt hash ($2y$...)");
  EXPECT_EQ(webConfigRead(dir / "none.yml", c, error), -1);
  EXPECT_EQ(error, "cannot read " + (dir / "none.yml").string());
  std::filesystem::remove_all(dir);
}

// Codings are compared as whole names without regard to case, so GZIP counts and gzipx does not. A
// weight of zero refuses, however it is written, and an explicit refusal of gzip outweighs a later
// "*".
TEST(Http, TakesGzipWhenTheClientAcceptsIt) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"identity", false},
      {"", false},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000, *", false},
      {"*;q=0", false},
      {"gzipx", false},
      {"br;q=1.0, gzip ; q=0.8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(httpAcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(Http, GzipsWhatInflatesBackToTheText) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "ombrix_up{agent=\"a" + std::to_string(i) + "\"} 1\n";
  std::string packed;
  ASSERT_EQ(httpGzip(text, packed), 0);
  EXPECT_LT(packed.size(), text.size() / 4);
  // Guards the two index accesses below. 0x1f 0x8b are the bytes each gzip stream starts with.
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect the gzip header and trailer instead of
  // its own format.
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The 16 spare bytes let output that is too long show up as a difference instead of being cut to
  // the right size.
  std::string back(text.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // One call has to do it all: Z_STREAM_END means that the whole output fitted and that the
  // trailer's checksum and length agreed.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(back, text);
}

TEST(Http, TheLandingPageLinksTheMetricsAndShowsTheConfiguration) {
  const std::string page = httpLandingPage("morvek-exporter", "Agents <a & b>", {{"metrics", "Metrics"}},
                                           "scrape_configs:\n  - targets: ['<host>:9447']\n");
  // rfind with position 0 can match only at the start, so nothing may stand before the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<a href=\"metrics\">Metrics</a>"), std::string::npos) << page;
  // The link and the heading below must use the same id, or the jump leads nowhere.
  EXPECT_NE(page.find("<a href=\"#configuration\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2 id=\"configuration\">"), std::string::npos) << page;
  EXPECT_NE(page.find("Agents &lt;a &amp; b&gt;"), std::string::npos) << page;
  // The angle brackets are escaped, while quotes, indentation and the line break come through, so
  // the YAML can be copied from the page.
  EXPECT_NE(page.find("  - targets: ['&lt;host&gt;:9447']\n"), std::string::npos) << page;
}

}  // namespace
}  // namespace ombrix::exporter
