// Fetches one resource with an HTTP GET into a local file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/inet/inet.h"

class CHttpDownloader {
 public:
  // Bodies larger than this are refused: far more than the view can hold.
  static constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

  // Says whether a complete body (the file at `path`) may become the local
  // file; when not, `reason` tells why.
  using BodyCheck = std::function<bool(const std::string& path, std::string& reason)>;

  CHttpDownloader() = default;
  // Closes whatever a Download left open (a file error thrown out of it).
  virtual ~CHttpDownloader();
  CHttpDownloader(const CHttpDownloader&) = delete;
  CHttpDownloader& operator=(const CHttpDownloader&) = delete;

  // True when the whole body of a 200 or 206 answer arrived (all that the
  // Content-Length announced, or a chunked body up to its last chunk) and
  // replaced `localPath`. The body goes to a temporary file beside
  // `localPath`, which is renamed over it only once complete and accepted by
  // the body check; every failure leaves `localPath` as it was, writes
  // nothing there and sets ErrorText(). `secure` asks for HTTPS with the
  // server's certificate verified. A write error on the local file is thrown
  // as CFileException (the temporary file is removed first).
  bool Download(std::string server, INTERNET_PORT port, std::string object, std::string localPath, bool secure = false);

  bool OpenConnection(const std::string& server, INTERNET_PORT port);
  bool FetchToFile(const std::string& object, const std::string& localPath, bool secure = false);
  void CloseHandles();

  // A check of every complete body before it replaces the local file.
  void SetBodyCheck(BodyCheck check) { m_bodyCheck = std::move(check); }
  // Why the last Download failed, in words for the user ("" after success).
  const std::string& ErrorText() const { return m_strError; }

  // Installed on the session; every notification is ignored.
  static void DownloadStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* statusInformation,
                                     DWORD statusInformationLength);

 private:
  bool Fail(std::string reason);
  bool FailInternet();  // the reason from InternetGetLastError
  bool ReceiveBody(const std::string& localPath, std::uint64_t announced);

  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnect = nullptr;
  HINTERNET m_hRequest = nullptr;
  std::string m_strObject;
  std::string m_strError;
  BodyCheck m_bodyCheck;
};
