// HTTP client handles: sessions, connections and requests, over libcurl,
// which the first InternetOpenA loads (so a process that never opens a
// session maps neither libcurl nor the TLS libraries it links).
//
// A session (InternetOpenA) holds the user agent and proxy choice; a
// connection (InternetConnectA) names server and port; a request
// (HttpOpenRequestA) is sent by HttpSendRequestA, which returns once the final
// response's headers have arrived (redirects are followed). The body is then
// pulled with InternetReadFile: the transfer advances only while the caller
// asks for data, and at most one network chunk is held in memory.
//
// Everything is synchronous and runs on the calling thread, status callbacks
// included. A handle is used by one thread at a time.
//
// Settings:
// - Proxy: INTERNET_OPEN_TYPE_PRECONFIG uses the environment (http_proxy,
//   https_proxy, no_proxy, as libcurl reads them).
// - Certificates: a secure request verifies the server against the system's
//   certificate authorities, or against the PEM bundle named by the
//   environment variable CURL_CA_BUNDLE when it is set.
// - Time-outs: InternetSetTimeouts (defaults 30 s to connect, 20 s without
//   any data once connected, 5 minutes for the whole transfer).
// - Errors: a failed call sets the calling thread's InternetGetLastError().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

struct InternetHandle;
using HINTERNET = InternetHandle*;
using INTERNET_PORT = WORD;
using DWORD_PTR = std::uintptr_t;

using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status, void* statusInformation,
                                          DWORD statusInformationLength);
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

// InternetOpenA access types.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the system's proxy settings
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;     // no proxy
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;      // the proxy and bypass list given

constexpr DWORD INTERNET_SERVICE_HTTP = 3;

constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;  // the scheme's default
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Request flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;           // "Cache-Control: no-cache"
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;   // nothing is cached anyway
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;           // HTTPS, certificate verified
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;  // "Connection: Keep-Alive"
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;  // "Pragma: no-cache"

// HttpQueryInfoA levels and modifiers.
constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Status notifications; the information is described next to each.
constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;       // server name (text)
constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;  // server name (text)
constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;      // none
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;    // DWORD: status code
constexpr DWORD INTERNET_STATUS_CONNECTION_CLOSED = 51;    // none
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;       // HINTERNET being closed
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;    // none
constexpr DWORD INTERNET_STATUS_REDIRECT = 110;            // new URL (text)

// Error codes reported by InternetGetLastError (0: no error yet).
constexpr DWORD ERROR_INTERNET_INSUFFICIENT_BUFFER = 122;  // the size needed is returned
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;                 // InternetOpenA: libcurl cannot be loaded
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Opens a session. `agent` is sent as User-Agent (none when null or empty).
// `flags` must be 0 (synchronous).
HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char* proxyBypass, DWORD flags);

// Installs the status callback of a handle and returns the previous one;
// handles opened from it later inherit it. Returns
// INTERNET_INVALID_STATUS_CALLBACK for an invalid handle. The callback is
// called only for handles whose context value is not zero.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback);

// Opens a connection of a session to `server`:`port` (port 0: the scheme's
// default). Only INTERNET_SERVICE_HTTP is offered. Makes no network traffic.
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD flags, DWORD_PTR context);

// Opens a request on a connection. `verb` null means GET; `version` null means
// "HTTP/1.1" ("HTTP/1.0" is also accepted); `acceptTypes` is a null-terminated
// list joined into the Accept header (null: no Accept header).
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* object, const char* version,
                           const char* referrer, const char** acceptTypes, DWORD flags, DWORD_PTR context);

// Sends the request with optional extra header lines (CRLF-separated;
// `headersLength` -1 means null-terminated) and body. Returns once the final
// response's status and headers have arrived.
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength, const void* optional,
                      DWORD optionalLength);

// Queries a value of the final response: the status code, the Content-Length
// (ERROR_HTTP_HEADER_NOT_FOUND when the body's length is not announced) or
// the Content-Type (text only), as text (a null-terminated string; *length in:
// buffer size, out: text length without the terminator, or the size needed
// with ERROR_INTERNET_INSUFFICIENT_BUFFER), or as a DWORD with HTTP_QUERY_FLAG_NUMBER.
// `index` may be null.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD* index);

// Reads up to `toRead` body bytes. Success with *read == 0 marks the end of the
// body; a broken or stalled transfer fails (after delivering what arrived).
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);

// Closes a handle (a connection or session may be closed before the handles
// opened from it).
BOOL InternetCloseHandle(HINTERNET handle);

// Bounds for every later transfer of the process, in milliseconds (0 keeps a
// value unchanged): establishing the connection (name resolution, TCP, TLS),
// waiting for any data once connected, and the whole transfer from the send
// to the last body byte (so that a server trickling data cannot hold it).
void InternetSetTimeouts(DWORD connectMs, DWORD idleMs, DWORD totalMs = 0);

// The error of the calling thread's last failed call.
DWORD InternetGetLastError();
