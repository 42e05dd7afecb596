// A test certificate authority and a server certificate it signed for
// 127.0.0.1 (and localhost), made with openssl in `dir`: ca.pem, ca.key,
// server.pem, server.key. Valid for two days.
#pragma once

#include <cstdlib>
#include <string>

namespace kelpixtest {

// False when openssl failed (its output is discarded).
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string cmd =
      "cd '" + dir +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Kelpix Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kelpixtest
