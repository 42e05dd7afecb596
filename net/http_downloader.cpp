#include "net/http_downloader.h"

#include "platform/base/appname.h"
#include "platform/base/file.h"

namespace {

constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE;
static_assert(kRequestFlags == 0x84400100);

// The value of the text's leading decimal digits (0 when there are none).
unsigned long LeadingNumber(const char* text) {
  unsigned long n = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    if (n > 100000) break;  // far beyond any status code
    n = n * 10 + static_cast<unsigned long>(*p - '0');
  }
  return n;
}

}  // namespace

CHttpDownloader::~CHttpDownloader() { CloseHandles(); }

bool CHttpDownloader::Download(std::string server, INTERNET_PORT port, std::string object, std::string localPath,
                               bool secure) {
  if (!OpenConnection(server, port)) {
    CloseHandles();
    return false;
  }
  bool result = FetchToFile(object, localPath, secure);
  CloseHandles();
  return result;
}

bool CHttpDownloader::OpenConnection(const std::string& server, INTERNET_PORT port) {
  const std::string agent = AfxGetAppName();
  m_hSession = InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (m_hSession == nullptr) return false;
  if (InternetSetStatusCallback(m_hSession, &CHttpDownloader::DownloadStatusCallback) ==
      INTERNET_INVALID_STATUS_CALLBACK)
    return false;
  m_hConnect = InternetConnectA(m_hSession, server.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                reinterpret_cast<DWORD_PTR>(this));
  return m_hConnect != nullptr;
}

bool CHttpDownloader::FetchToFile(const std::string& object, const std::string& localPath, bool secure) {
  m_strObject = object;
  const char* acceptTypes[] = {"*/*", nullptr};
  DWORD flags = kRequestFlags | (secure ? INTERNET_FLAG_SECURE : 0);
  m_hRequest = HttpOpenRequestA(m_hConnect, nullptr, m_strObject.c_str(), "HTTP/1.1", nullptr, acceptTypes, flags,
                                reinterpret_cast<DWORD_PTR>(this));
  if (m_hRequest == nullptr) return false;
  if (!HttpSendRequestA(m_hRequest, nullptr, 0, nullptr, 0)) return false;

  char statusText[32] = {};
  DWORD length = sizeof statusText;
  if (!HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE, statusText, &length, nullptr)) return false;
  // Only a delivered resource becomes the file: an authentication challenge
  // (401, 407) carries an error page, not the recording.
  unsigned long status = LeadingNumber(statusText);
  if (status != 200 && status != 206) return false;

  CFile file;
  if (!file.Open(localPath.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite)) return false;
  BYTE buffer[1024];
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(m_hRequest, buffer, sizeof buffer, &read)) {
      file.Close();
      return false;
    }
    if (read == 0) break;
    file.Write(buffer, read);
  }
  file.Close();
  return true;
}

void CHttpDownloader::CloseHandles() {
  for (HINTERNET* h : {&m_hRequest, &m_hConnect, &m_hSession}) {
    if (*h != nullptr) {
      InternetCloseHandle(*h);
      *h = nullptr;
    }
  }
}

void CHttpDownloader::DownloadStatusCallback(HINTERNET, DWORD_PTR, DWORD, void*, DWORD) {}
