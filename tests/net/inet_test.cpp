/*
 * Drives the WinINet-style calls against a scripted HTTP server on the loopback address. Handles
 * are opened in the order session, connection, request, then the request is sent, queried and
 * read, and the handles are closed in reverse order. One test collects the status notifications in
 * g_notes and checks their order and contexts after closing. The other asks for the body's length
 * and type, as text and as numbers, for several kinds of response.
 */
#include "platform/inet/inet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/net/net_fixture.h"

namespace {

struct Note {
  DWORD_PTR context;
  DWORD status;
  DWORD number;
};
// Shared by Record and the test, because the callback is a plain function without captures. It has
// to be emptied before a session starts, or old notes would shift the indexes.
std::vector<Note> g_notes;

void Record(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  DWORD number = 0;
  // The length is checked before info is read as a DWORD; notes of other kinds keep 0.
  if (status == INTERNET_STATUS_RESPONSE_RECEIVED && length == sizeof(DWORD)) number = *static_cast<DWORD*>(info);
  g_notes.push_back({context, status, number});
}

// Gives the first note with this status, or the size of the list when there is none. A missing
// status thus sorts after the found ones and fails the order checks below.
size_t IndexOf(DWORD status) {
  for (size_t i = 0; i < g_notes.size(); ++i)
    if (g_notes[i].status == status) return i;
  return g_notes.size();
}

}  // namespace

// The body is pulled in pieces no larger than asked, across many network
// chunks; notifications arrive in transfer order with each handle's context.
TEST(Inet, ReadsInAskedPiecesAndNotifies) {
  // Done before the session is opened with the preconfigured access type, so that proxy settings
  // in the environment do not divert the loopback requests.
  ClearProxyEnvironment();
  TempDir dir;
  ScriptedServer server(dir.path(), "origin");
  g_notes.clear();

  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  // Set before the connection and request are opened, so their notifications reach Record too. The
  // null result means that no callback was set before.
  EXPECT_EQ(InternetSetStatusCallback(session, Record), nullptr);
  HINTERNET connect = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), nullptr,
                                       nullptr, INTERNET_SERVICE_HTTP, 0, 42);
  ASSERT_NE(connect, nullptr);
  const char* accept[] = {"*/*", nullptr};
  HINTERNET request = HttpOpenRequestA(connect, nullptr, "/ok/100000", "HTTP/1.1", nullptr, accept, 0, 43);
  ASSERT_NE(request, nullptr);
  char early[8];
  // Starts at 1 to show that the failed read, made before the request is sent, sets the count to
  // 0.
  DWORD got = 1;
  EXPECT_FALSE(InternetReadFile(request, early, sizeof early, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));

  char status[4];
  // Two bytes cannot hold "200". The failed call raises length to 4, the terminator included, and
  // that value is passed on to the retry. On success length becomes 3, without the terminator.
  DWORD length = 2;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, status, &length, nullptr));
  EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 4u);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, status, &length, nullptr));
  EXPECT_STREQ(status, "200");
  EXPECT_EQ(length, 3u);
  DWORD code = 0;
  length = sizeof code;
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &length, nullptr));
  EXPECT_EQ(code, 200u);

  std::vector<unsigned char> body;
  for (;;) {
    unsigned char piece[777];
    DWORD read = 0;
    ASSERT_TRUE(InternetReadFile(request, piece, sizeof piece, &read));
    ASSERT_LE(read, sizeof piece);
    // A successful read of zero bytes marks the end of the body. A short piece does not: 100000 is
    // no multiple of 777, so at least one piece is short.
    if (read == 0) break;
    body.insert(body.end(), piece, piece + read);
  }
  EXPECT_EQ(body, Pattern(100000));

  EXPECT_TRUE(InternetCloseHandle(request));
  EXPECT_TRUE(InternetCloseHandle(connect));
  EXPECT_TRUE(InternetCloseHandle(session));
  // The handle is already closed, so a second close must report failure.
  EXPECT_FALSE(InternetCloseHandle(session));

  const size_t resolving = IndexOf(INTERNET_STATUS_RESOLVING_NAME),
               connected = IndexOf(INTERNET_STATUS_CONNECTED_TO_SERVER),
               sending = IndexOf(INTERNET_STATUS_SENDING_REQUEST),
               received = IndexOf(INTERNET_STATUS_RESPONSE_RECEIVED), closing = IndexOf(INTERNET_STATUS_HANDLE_CLOSING);
  // Without a closing note the index would equal the list's size, and reading g_notes[closing]
  // below would run past the end.
  ASSERT_LT(closing, g_notes.size());
  EXPECT_LT(resolving, connected);
  EXPECT_LT(connected, sending);
  EXPECT_LT(sending, received);
  EXPECT_LT(received, closing);
  EXPECT_EQ(g_notes[received].number, 200u);
  EXPECT_EQ(g_notes[received].context, 43u);
  // The request is closed first, so the first closing note carries its context 43 and not the
  // connection's 42.
  EXPECT_EQ(g_notes[closing].context, 43u);
  for (const auto& n : g_notes) EXPECT_NE(n.context, 0u) << "the session has no context and stays silent";
}

// The length and type of the final response's body, when it has them.
TEST(Inet, QueriesLengthAndType) {
  ClearProxyEnvironment();
  TempDir dir;
  ScriptedServer server(dir.path(), "origin");
  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connect = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), nullptr,
                                       nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(connect, nullptr);
  struct Case {
    const char* object;
    const char* length;  // nullptr: not announced
    const char* type;    // nullptr: none sent
  } cases[] = {
      {"/ok/100", "100", nullptr},
      {"/redirect", "1234", nullptr},  // the final response's
      {"/chunked/50", nullptr, nullptr},
      {"/html", "34", "text/html"},
  };
  // Copies by the returned length, which leaves out the terminator. On failure out keeps its old
  // text, so callers look at the result first.
  auto query = [](HINTERNET request, DWORD level, std::string& out) {
    char text[64] = {};
    DWORD length = sizeof text;
    if (!HttpQueryInfoA(request, level, text, &length, nullptr)) return false;
    out.assign(text, length);
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    HINTERNET request = HttpOpenRequestA(connect, nullptr, c.object, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
    std::string text;
    ASSERT_EQ(query(request, HTTP_QUERY_CONTENT_LENGTH, text), c.length != nullptr);
    if (c.length) {
      EXPECT_EQ(text, c.length);
      // The same header as a number: for the redirect, "1234" must come back as 1234.
      DWORD n = 0, size = sizeof n;
      ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &size, nullptr));
      EXPECT_EQ(std::to_string(n), c.length);
    } else {
      // Read directly after the failed query, before another call can replace the error.
      EXPECT_EQ(InternetGetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    }
    ASSERT_EQ(query(request, HTTP_QUERY_CONTENT_TYPE, text), c.type != nullptr);
    if (c.type) {
      EXPECT_EQ(text, c.type);
    }
    DWORD n = 0, size = sizeof n;
    // Fails for each row: a type such as "text/html" is no number, and the other rows have no
    // type.
    EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_TYPE | HTTP_QUERY_FLAG_NUMBER, &n, &size, nullptr));
    EXPECT_FALSE(query(request, 2, text));  // a level not offered
    EXPECT_EQ(InternetGetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    InternetCloseHandle(request);
  }
  InternetCloseHandle(connect);
  InternetCloseHandle(session);
}
