// Splitting of a URL into the parts a connection and a request need.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/inet/inet.h"

// Service types reported by AfxParseURL.
constexpr DWORD AFX_INET_SERVICE_FTP = 1;
constexpr DWORD AFX_INET_SERVICE_GOPHER = 2;
constexpr DWORD AFX_INET_SERVICE_HTTP = 3;
constexpr DWORD AFX_INET_SERVICE_UNK = 0x1000;
constexpr DWORD AFX_INET_SERVICE_FILE = 0x1001;
constexpr DWORD AFX_INET_SERVICE_HTTPS = 0x1002;

// Splits "scheme://[user[:password]@]host[:port][/object]". The scheme is
// matched in any case (http, https, ftp, gopher, file). `server` receives the
// host (an IPv6 literal without its brackets), `object` everything after the
// authority as written (path, query, fragment; "/" when empty), and `port`
// the URL's port or the scheme's default (80, 443, 21, 70; 0 for file).
// Returns FALSE for text that is not such a URL (no scheme, an unknown
// scheme, no "//", no host, a bad port); then the service type is
// AFX_INET_SERVICE_UNK, server and object are empty and `port` is unchanged.
BOOL AfxParseURL(const char* url, DWORD& serviceType, std::string& server, std::string& object, INTERNET_PORT& port);
