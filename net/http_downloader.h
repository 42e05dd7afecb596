// Fetches one resource with an HTTP GET into a local file.
#pragma once

#include <string>

#include "platform/inet/inet.h"

class CHttpDownloader {
 public:
  CHttpDownloader() = default;
  // Closes whatever a Download left open (a file error thrown out of it).
  virtual ~CHttpDownloader();
  CHttpDownloader(const CHttpDownloader&) = delete;
  CHttpDownloader& operator=(const CHttpDownloader&) = delete;

  // True when the whole body of a 200 or 206 answer was written to
  // `localPath`. Any other status leaves the local file untouched; a broken
  // transfer leaves what was written. `secure` asks for HTTPS with the
  // server's certificate verified. A write error on the local file is thrown
  // as CFileException.
  bool Download(std::string server, INTERNET_PORT port, std::string object, std::string localPath,
                bool secure = false);

  bool OpenConnection(const std::string& server, INTERNET_PORT port);
  bool FetchToFile(const std::string& object, const std::string& localPath, bool secure = false);
  void CloseHandles();

  // Installed on the session; every notification is ignored.
  static void DownloadStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* statusInformation,
                                     DWORD statusInformationLength);

 private:
  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnect = nullptr;
  HINTERNET m_hRequest = nullptr;
  std::string m_strObject;
};
