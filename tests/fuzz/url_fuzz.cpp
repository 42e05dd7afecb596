// libFuzzer target: the URL parser takes any text without crashing, keeps
// its documented results, and what it splits joins back into a URL that
// splits the same way; every web server name it gives is one a connection
// accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/inet/inet.h"
#include "platform/inet/url.h"

namespace {

HINTERNET g_session = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsWeb(DWORD service) { return service == AFX_INET_SERVICE_HTTP || service == AFX_INET_SERVICE_HTTPS; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_session = InternetOpenA("kelpix-fuzz", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  Check(g_session != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Names reach the parser as C strings: up to the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* url = text.c_str();

  DWORD service = 0;
  std::string server = "unset", object = "unset";
  INTERNET_PORT port = 4321;
  if (!AfxParseURL(url, service, server, object, port)) {
    Check(service == AFX_INET_SERVICE_UNK && server.empty() && object.empty() && port == 4321);
    return 0;
  }
  Check(!object.empty() && object[0] == '/');
  Check(object.size() < std::strlen(url) + 1);
  Check(server.find_first_of("/?#@") == std::string::npos);
  if (IsWeb(service)) {
    Check(!server.empty() && port != 0);
    // Connecting makes no traffic; the connection must take the name.
    HINTERNET connect =
        InternetConnectA(g_session, server.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    Check(connect != nullptr);
    InternetCloseHandle(connect);
  }

  // Scheme, server, port and object written out again split the same way.
  static const char* const kNames[] = {"http", "https", "ftp", "gopher", "file"};
  static const DWORD kServices[] = {AFX_INET_SERVICE_HTTP, AFX_INET_SERVICE_HTTPS, AFX_INET_SERVICE_FTP,
                                    AFX_INET_SERVICE_GOPHER, AFX_INET_SERVICE_FILE};
  const char* scheme = nullptr;
  for (int i = 0; i < 5; ++i)
    if (kServices[i] == service) scheme = kNames[i];
  Check(scheme != nullptr);
  const bool bracket = server.find(':') != std::string::npos;
  const std::string joined = std::string(scheme) + "://" + (bracket ? "[" + server + "]" : server) +
                             (port != 0 ? ":" + std::to_string(port) : std::string()) + object;
  DWORD service2 = 0;
  std::string server2, object2;
  INTERNET_PORT port2 = 0;
  Check(AfxParseURL(joined.c_str(), service2, server2, object2, port2));
  Check(service2 == service && server2 == server && object2 == object && port2 == port);
  return 0;
}
