/*
 * Feeds AfxParseURL tables of good and bad texts and checks the service, server, object and port
 * it hands back. The output strings start as "old" in both tests, so a value that is not written
 * is noticed.
 */
#include "platform/inet/url.h"

#include <gtest/gtest.h>

TEST(AfxParseURL, SplitsUrls) {
  struct Case {
    const char* url;
    DWORD service;
    const char* server;
    const char* object;
    INTERNET_PORT port;
  } cases[] = {
      {"http://example.org/sounds/a.wav", AFX_INET_SERVICE_HTTP, "example.org", "/sounds/a.wav", 80},
      {"https://example.org/a.wav", AFX_INET_SERVICE_HTTPS, "example.org", "/a.wav", 443},
      {"HtTp://Host.Example:8080/x/y.wav?v=1#t", AFX_INET_SERVICE_HTTP, "Host.Example", "/x/y.wav?v=1#t", 8080},
      {"HTTPS://h:8443", AFX_INET_SERVICE_HTTPS, "h", "/", 8443},
      {"http://h?q", AFX_INET_SERVICE_HTTP, "h", "/?q", 80},
      {"http://user:pw@h:81/p", AFX_INET_SERVICE_HTTP, "h", "/p", 81},
      {"http://[::1]:8080/a", AFX_INET_SERVICE_HTTP, "::1", "/a", 8080},
      {"http://h:/a", AFX_INET_SERVICE_HTTP, "h", "/a", 80},
      {"http://h:65535/a b.wav", AFX_INET_SERVICE_HTTP, "h", "/a b.wav", 65535},
      {"ftp://h/f", AFX_INET_SERVICE_FTP, "h", "/f", 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DWORD service = 0;
    std::string server = "old", object = "old";
    // Equal to the HTTP default, so the rows with another port are the ones that prove it is
    // written.
    INTERNET_PORT port = 80;
    ASSERT_TRUE(AfxParseURL(c.url, service, server, object, port));
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(object, c.object);
    EXPECT_EQ(port, c.port);
  }
}

// The rows cover a missing or malformed scheme, missing slashes, an empty server, a space in the
// server and an unclosed bracket. Ports must be plain digits from 1 to 65535, so 0, 65536 and "8a"
// fail.
TEST(AfxParseURL, RejectsTextThatIsNotAUrl) {
  const char* bad[] = {"HTTP",
                       "http",
                       "http:",
                       "http://",
                       "http:/h/x",
                       "http:h/x",
                       "http://h:0/",
                       "http://h:65536/",
                       "http://h:8a/",
                       "http://h h/x",
                       "http://[::1",
                       "mailto:a@b.org",
                       "",
                       "://h/x",
                       "1http://h/",
                       "/tmp/a.wav",
                       "C:\\a.wav",
                       "webout.wav",
                       "http://:80/x",
                       "http://u@/x"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    DWORD service = 0;
    std::string server = "old", object = "old";
    INTERNET_PORT port = 80;
    EXPECT_FALSE(AfxParseURL(url, service, server, object, port));
    // A refused text must still reset the service and clear both strings, while the port reads 80
    // as before.
    EXPECT_EQ(service, AFX_INET_SERVICE_UNK);
    EXPECT_EQ(server, "");
    EXPECT_EQ(object, "");
    EXPECT_EQ(port, 80);
  }
}
