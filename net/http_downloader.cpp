/*
 * Downloads one resource over HTTP or HTTPS into a local file, which is replaced only once the
 * body is complete. Download opens the session and connection, FetchToFile sends the request and
 * checks the status and announced length, and ReceiveBody streams the body into a temporary file,
 * has it checked and renames it into place. These steps share three handles held as members, which
 * CloseHandles releases. Failures return false with the reason in m_strError, except write errors,
 * which are thrown as CFileException.
 */
#include "net/http_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/appname.h"
#include "platform/base/file.h"

namespace {

constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE;
// Stops the build if the flag constants ever combine to other bits.
static_assert(kRequestFlags == 0x84400100);

// The value of the text's leading decimal digits (0 when there are none).
unsigned long LeadingNumber(const char* text) {
  // "404" gives 404. The cutoff below prevents overflow: "1234567890" ends as 123456.
  unsigned long n = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    if (n > 100000) break;  // far beyond any status code
    n = n * 10 + static_cast<unsigned long>(*p - '0');
  }
  return n;
}

std::string DescribeInternetError(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return "the server name cannot be resolved";
    case ERROR_INTERNET_CANNOT_CONNECT:
      return "the server cannot be reached";
    case ERROR_INTERNET_TIMEOUT:
      return "timed out: the server stopped sending, or was too slow";
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_CONNECTION_ABORTED:
      return "the connection broke before the whole file arrived";
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "the server's certificate cannot be verified";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "the secure connection failed";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    case ERROR_HTTP_REDIRECT_FAILED:
      return "a redirect cannot be followed (a loop, or to another kind of address than the request's)";
    case ERROR_INTERNET_INVALID_URL:
      return "not a valid web address";
    case ERROR_MOD_NOT_FOUND:
      return "the HTTP library (libcurl) cannot be loaded";
    default:
      return "the transfer failed (error " + std::to_string(error) + ")";
  }
}

// A query of the final response as text; false when the value is absent.
bool QueryText(HINTERNET request, DWORD level, std::string& out) {
  char buffer[256] = {};
  // Goes in as the buffer's size and comes back as the text's length, which sets how much is kept.
  DWORD length = sizeof buffer;
  if (!HttpQueryInfoA(request, level, buffer, &length, nullptr)) return false;
  out.assign(buffer, length);
  return true;
}

// Removes a temporary file on every way out unless it was handed on.
struct TempFile {
  std::string path;
  int fd = -1;
  // A negative fd means already closed and an empty path means nothing to remove; ReceiveBody sets
  // them as it closes the file and hands it on.
  ~TempFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
  // Closes and removes the file before throwing, and resets both members so that unwinding does
  // not do it a second time. The error code is a parameter because close and unlink may change
  // errno.
  [[noreturn]] void ThrowWriteError(int error) {
    const std::string name = path;
    close(fd);
    fd = -1;
    unlink(path.c_str());
    path.clear();
    throw CFileException(CFileException::OsErrorToException(error), error, name);
  }
};

}  // namespace

// Covers the way out by exception too, when a throw from ReceiveBody passes by the CloseHandles
// call in Download.
CHttpDownloader::~CHttpDownloader() { CloseHandles(); }

bool CHttpDownloader::Fail(std::string reason) {
  m_strError = std::move(reason);
  return false;
}

bool CHttpDownloader::FailInternet() { return Fail(DescribeInternetError(InternetGetLastError())); }

bool CHttpDownloader::Download(std::string server, INTERNET_PORT port, std::string object, std::string localPath,
                               bool secure) {
  m_strError.clear();
  if (!OpenConnection(server, port)) {
    // The last error is read before the handles are closed, since closing could replace it.
    FailInternet();
    CloseHandles();
    return false;
  }
  bool result = FetchToFile(object, localPath, secure);
  CloseHandles();
  return result;
}

// A failure part way leaves the handles opened so far in the members; Download closes them.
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
  if (m_hRequest == nullptr) return FailInternet();
  if (!HttpSendRequestA(m_hRequest, nullptr, 0, nullptr, 0)) return FailInternet();

  char statusText[32] = {};
  DWORD length = sizeof statusText;
  if (!HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE, statusText, &length, nullptr)) return FailInternet();
  // Only a delivered resource becomes the file: an authentication challenge
  // (401, 407) carries an error page, not the recording.
  unsigned long status = LeadingNumber(statusText);
  if (status != 200 && status != 206) {
    std::string reason = "the server answered with status " + std::to_string(status);
    if (status == 401 || status == 407) reason += " (it asks for a login)";
    return Fail(reason);
  }

  std::uint64_t announced = 0;
  bool hasLength = false;
  std::string lengthText;
  // Without a Content-Length, UINT64_MAX is passed on and the size is checked only as bytes
  // arrive.
  if (QueryText(m_hRequest, HTTP_QUERY_CONTENT_LENGTH, lengthText)) {
    hasLength = true;
    announced = std::strtoull(lengthText.c_str(), nullptr, 10);
    if (announced > kMaxBodyBytes)
      return Fail("the file is too large (" + lengthText + " bytes; at most " + std::to_string(kMaxBodyBytes) + ")");
  }
  return ReceiveBody(localPath, hasLength ? announced : UINT64_MAX);
}

// Writes the body into a temporary file beside `localPath` and renames it
// over `localPath` once complete. `announced`: the Content-Length, or
// UINT64_MAX when the server announced none.
bool CHttpDownloader::ReceiveBody(const std::string& localPath, std::uint64_t announced) {
  // Only a regular file (or a link, which the rename replaces) is replaced;
  // one that another writer holds is left alone.
  struct stat st;
  // Declared at function scope so that the deny-write hold on an existing file lasts through the
  // rename.
  CFile holder;
  // lstat looks at a link itself, not at its target. When it finds nothing, the checks are
  // skipped.
  if (lstat(localPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Fail(localPath + " is not a regular file");
    CFileException error;
    if (S_ISREG(st.st_mode) &&
        !holder.Open(localPath.c_str(), CFile::modeWrite | CFile::modeNoTruncate | CFile::shareDenyWrite, &error)) {
      if (error.m_cause == CFileException::sharingViolation) return Fail(localPath + " is in use by another program");
      return Fail(localPath + " cannot be written: " + std::strerror(static_cast<int>(error.m_lOsError)));
    }
  }
  const size_t slash = localPath.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : localPath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
  TempFile temp;
  // data/a.wav becomes data/.a.wav.XXXXXX. Sharing the directory keeps both names on one file
  // system, which rename needs.
  std::string pattern = dir + "." + base + ".XXXXXX";
  temp.fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0)
    return Fail("cannot create a file in " + (dir.empty() ? std::string(".") : dir) + ": " + std::strerror(errno));
  temp.path = pattern;

  std::uint64_t received = 0;
  BYTE buffer[1024];
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(m_hRequest, buffer, sizeof buffer, &read)) return FailInternet();
    if (read == 0) break;
    // Counted before writing, because the announced length may be absent or differ from what
    // arrives.
    received += read;
    if (received > kMaxBodyBytes)
      return Fail("the file is too large (more than " + std::to_string(kMaxBodyBytes) + " bytes)");
    // write may take only part: 600 of 1024 bytes leaves 424 for the next turn. A call interrupted
    // by a signal is repeated, and a result of 0 is reported as a full disk.
    for (DWORD done = 0; done < read;) {
      const ssize_t n = write(temp.fd, buffer + done, read - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) temp.ThrowWriteError(n < 0 ? errno : ENOSPC);
      done += static_cast<DWORD>(n);
    }
  }
  if (announced != UINT64_MAX && received != announced)
    return Fail("the connection broke before the whole file arrived (" + std::to_string(received) + " of " +
                std::to_string(announced) + " bytes)");
  const int fd = temp.fd;
  // Cleared before closing, so that neither the destructor nor ThrowWriteError closes this
  // descriptor again. The close precedes the check and the rename because it can still report a
  // failed write.
  temp.fd = -1;
  if (close(fd) != 0) temp.ThrowWriteError(errno);

  std::string reason;
  // Runs on the temporary file, so a refusal leaves an existing file in place.
  if (m_bodyCheck && !m_bodyCheck(temp.path, reason)) return Fail(reason);
  if (rename(temp.path.c_str(), localPath.c_str()) != 0)
    return Fail("cannot replace " + localPath + ": " + std::strerror(errno));
  // Hands the file on: the destructor now has no name to unlink.
  temp.path.clear();
  return true;
}

void CHttpDownloader::CloseHandles() {
  // Inner handles go first: request, connection, session. Nulling each makes a second call do
  // nothing, as when the destructor follows Download.
  for (HINTERNET* h : {&m_hRequest, &m_hConnect, &m_hSession}) {
    if (*h != nullptr) {
      InternetCloseHandle(*h);
      *h = nullptr;
    }
  }
}

void CHttpDownloader::DownloadStatusCallback(HINTERNET, DWORD_PTR, DWORD, void*, DWORD) {}
