/*
 * Splits an absolute URL into service type, server, object and port, without any network access.
 * The scheme is matched first against a fixed table, which supplies the default port and says
 * whether a host is required. The authority is then cut out, stripped of user information and
 * divided into host and port, and what follows it becomes the object. The first malformed part
 * ends the parse with FALSE.
 */
#include "platform/inet/url.h"

#include <cctype>
#include <cstring>

namespace {

struct Scheme {
  const char* name;
  DWORD service;
  INTERNET_PORT port;
  bool needsHost;
};

constexpr Scheme kSchemes[] = {
    {"http", AFX_INET_SERVICE_HTTP, INTERNET_DEFAULT_HTTP_PORT, true},
    {"https", AFX_INET_SERVICE_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true},
    {"ftp", AFX_INET_SERVICE_FTP, 21, true},
    {"gopher", AFX_INET_SERVICE_GOPHER, 70, true},
    {"file", AFX_INET_SERVICE_FILE, 0, false},
};

// Accepts printable ASCII except URL delimiters; spaces, control characters and bytes from 0x7F up
// are refused.
bool HostChar(unsigned char c) { return c > 0x20 && c < 0x7F && !std::strchr("/?#@[]\\\"<>`{}|^", c); }

}  // namespace

BOOL AfxParseURL(const char* url, DWORD& serviceType, std::string& server, std::string& object, INTERNET_PORT& port) {
  serviceType = AFX_INET_SERVICE_UNK;
  server.clear();
  object.clear();
  if (url == nullptr) return FALSE;
  const std::string text(url);

  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return FALSE;
  std::string name;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return FALSE;
    // Lower-casing makes the exact comparison with the table case-insensitive: "HTTP" finds
    // "http".
    name += static_cast<char>(std::tolower(c));
  }
  const Scheme* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (name == s.name) scheme = &s;
  if (!scheme || text.compare(colon + 1, 2, "//") != 0) return FALSE;

  const size_t authStart = colon + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  std::string authority = text.substr(authStart, authEnd - authStart);
  // User information must go before the port search, since its own colon would otherwise end the
  // host: "u:p@h:81" becomes "h:81".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  std::string host, portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return FALSE;
    // The brackets are dropped, so "[::1]:8080" gives the host "::1" and leaves ":8080".
    host = authority.substr(1, close - 1);
    for (unsigned char c : host)
      if (!std::isxdigit(c) && c != ':' && c != '.') return FALSE;
    if (host.empty()) return FALSE;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return FALSE;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    size_t p = authority.find(':');
    host = authority.substr(0, p);
    if (p != std::string::npos) {
      hasPort = true;
      portText = authority.substr(p + 1);
    }
    for (unsigned char c : host)
      if (!HostChar(c) || c == ':') return FALSE;
  }
  if (host.empty() && scheme->needsHost) return FALSE;

  INTERNET_PORT value = scheme->port;
  if (hasPort && !portText.empty()) {
    // Five digits at most keep n below 100000, so it cannot overflow before the range check.
    if (portText.size() > 5) return FALSE;
    unsigned long n = 0;
    for (unsigned char c : portText) {
      if (!std::isdigit(c)) return FALSE;
      n = n * 10 + (c - '0');
    }
    if (n == 0 || n > 65535) return FALSE;
    value = static_cast<INTERNET_PORT>(n);
  }

  std::string rest = text.substr(authEnd);
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  // Results are stored only after every check; on failure the port keeps the caller's value.
  serviceType = scheme->service;
  server = host;
  object = rest;
  port = value;
  return TRUE;
}
