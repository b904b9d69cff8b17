#pragma once
// FTP and FTPS client on one libcurl easy handle: list, download, upload, rename, delete.
// Transfer failures are thrown as std::runtime_error with libcurl's text.

#include <curl/curl.h>

#include <functional>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

namespace LinuxLib {

class FtpClient {
 public:
  enum { Passive = 0, Active = 1 };
  using ProgressCallback = std::function<void(unsigned done, unsigned total)>;

  FtpClient();
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  void setCredentials(const std::string& user, const std::string& password);
  void setMode(int mode);
  // Verbose output goes to the debug log with the password masked.
  void setVerboseMode(bool on);
  void setTLS(bool on);
  void setTLSVerifyPeer(bool on);
  void setTLSVerifyHost(bool on);
  void setTLSCACert(const std::string& path);
  void setTLSClientCert(const std::string& certificateFile, const std::string& passPhrase);
  void setTimeout(long seconds);

  void attachProgressCallback(ProgressCallback callback);
  void notifyProgress(unsigned done, unsigned total);

  void addPostQuote(const std::string& command);
  void cleanPostQuote();

  // Appends the names of the plain files in the listing that match the mask: no directories,
  // links or names with control characters (see FtpClientListing.h).
  void list(const std::string& directoryUrl, std::list<std::string>& names, const std::string& mask);
  unsigned getRemoteFilesize(const std::string& fileUrl);
  void download(const std::string& directoryUrl, const std::string& remotePath, std::ostream& out);
  // Writes to a hidden temporary file beside the local path and renames it only when the
  // download is complete; on failure nothing is left behind.
  void download(const std::string& directoryUrl, const std::string& remotePath,
                const std::string& localPath = "");
  void upload(const std::string& directoryUrl, std::istream& in, const std::string& remoteName);
  // Uploads under a temporary name that the server renames once the data is complete.
  void upload(const std::string& directoryUrl, const std::string& localPath,
              const std::string& remoteName = "");
  void renameFile(const std::string& url, const std::string& from, const std::string& to);
  void deleteFile(const std::string& url, const std::string& name);

  static bool match(const std::string& text, const std::string& pattern);
  static std::string combinePath(const std::string& first, const std::string& second);
  static std::string getFilenameFromFilepath(const std::string& path);
  static std::string changeFilenameExt(const std::string& path, const std::string& extension);

 private:
  struct Transfer;
  enum class Direction { None, Download, Upload };

  void perform(const std::string& url, Direction direction, Transfer* transfer, bool withBody);
  static size_t writeData(char* data, size_t size, size_t count, void* userData);
  static size_t readData(char* data, size_t size, size_t count, void* userData);
  static int debugOutput(CURL* handle, curl_infotype type, char* data, size_t size, void* userData);

  CURL* m_handle = nullptr;
  curl_slist* m_postQuote = nullptr;
  std::vector<ProgressCallback> m_progressCallbacks;
};

}  // namespace LinuxLib
