/*
 * Runs one chain of openssl commands in a shell to make a test CA, a server certificate signed by
 * it and a PKCS#12 bundle of both, then hands their paths, password and label to the caller.
 */
#include "tests/support/tls_keys.h"

#include <cstdlib>

#include "tests/support/temp_root.h"

namespace ombrix::test {

bool makeTlsKeys(const std::filesystem::path& dir, const std::string& password, const std::string& label,
                 TlsKeys& keys, const std::string& altNames) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  writeFile(dir / "ext.cnf", "subjectAltName=" + altNames + "\n");
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ombrix Test CA' && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf && "
      "openssl pkcs12 -export -inkey server.key -in server.pem -certfile ca.pem -name '" + label +
      "' -passout pass:" + password + " -out keys.p12";
  // The parentheses make the redirection cover every command of the chain, not just the last.
  const std::string quiet = "( " + script + " ) >'" + d + "/openssl.out' 2>&1";
  // keys is filled only after the whole chain succeeded.
  if (std::system(quiet.c_str()) != 0) return false;
  keys.caPem = dir / "ca.pem";
  keys.keyFile = dir / "keys.p12";
  keys.password = password;
  keys.label = label;
  return true;
}

}  // namespace ombrix::test
