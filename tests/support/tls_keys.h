// Test support: key material made at run time with the openssl command.
#pragma once

#include <filesystem>
#include <string>

namespace ombrix::test {

struct TlsKeys {
  std::filesystem::path caPem;     // the test CA's certificate
  std::filesystem::path keyFile;   // PKCS#12: server certificate and key, the CA
  std::string password;
  std::string label;               // friendly name of the server certificate
};

// Makes a CA and a server certificate for the subject alternative names
// (by default 127.0.0.1 and localhost) in dir. Returns false when the
// openssl command failed.
bool makeTlsKeys(const std::filesystem::path& dir, const std::string& password, const std::string& label,
                 TlsKeys& keys, const std::string& altNames = "IP:127.0.0.1,DNS:localhost");

}  // namespace ombrix::test
