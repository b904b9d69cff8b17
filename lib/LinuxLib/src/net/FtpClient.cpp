#include "net/FtpClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/Log.h"
#include "core/Utils.h"
#include "net/FtpClientListing.h"

namespace LinuxLib {

struct FtpClient::Transfer {
  Transfer(FtpClient& owner, std::ostream* output, std::istream* input, unsigned expected)
      : client(owner), out(output), in(input), total(expected) {}

  FtpClient& client;
  std::ostream* out;
  std::istream* in;
  unsigned done = 0;
  unsigned total;
  // A download learns its size from the transfer itself (the server's answer to SIZE or
  // its opening reply), once, when the first data arrive.
  bool totalFromTransfer = false;
  // An exception of a progress callback cannot cross libcurl's C frames; it is kept here
  // and thrown again once curl_easy_perform has returned.
  std::exception_ptr error;

  bool reportProgress() {
    try {
      client.notifyProgress(done, total);
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  }
};

namespace {

// CR, LF or NUL in a name would end the FTP command early and smuggle in another one.
void refuseControlCharacters(const std::string& text) {
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw std::runtime_error("FTP name or command contains CR, LF or NUL");
}

// A file name as a URL path: blanks, '#', '%' and the like would end or change the URL;
// libcurl decodes the path again before it names the file to the server.
std::string escapePath(const std::string& path) {
  std::string escaped;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    char* encoded = curl_easy_escape(nullptr, segment.c_str(), static_cast<int>(segment.size()));
    if (!encoded) throw std::bad_alloc();
    escaped += encoded;
    curl_free(encoded);
    if (slash == std::string::npos) return escaped;
    escaped += '/';
    start = slash + 1;
  }
}

constexpr long ReceiveBufferSize = 256 * 1024;

void check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

// A hidden name beside the target: listings skip names starting with '.', and no file
// mask of a caller ends in ".part".
std::filesystem::path partialName(const std::filesystem::path& target) {
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".part");
}

// Creates the temporary file for a download; a failure names the caller's path, the
// temporary name being ours. Owner-only: downloads carry key stores.
void createExclusive(const std::filesystem::path& path, const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != EEXIST) break;
    ::unlink(path.c_str());  // left over from an interrupted run of this process id
  }
  throw std::runtime_error("Could not open file " + target.string());
}

// Flushes a file, or a folder's entries, to the disk; false when the system refuses.
bool syncToDisk(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

FtpClient::FtpClient() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_ALL); });
  m_handle = curl_easy_init();
  if (!m_handle) throw std::runtime_error("could not get CURL handle.");
  // No signals from libcurl: the client may run on any thread of a long-running service.
  curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger blocks: the default 16 KiB made downloads markedly slower than curl's.
  curl_easy_setopt(m_handle, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
  curl_easy_setopt(m_handle, CURLOPT_DEBUGFUNCTION, &FtpClient::debugOutput);
}

FtpClient::~FtpClient() {
  cleanPostQuote();
  curl_easy_cleanup(m_handle);
}

void FtpClient::setCredentials(const std::string& user, const std::string& password) {
  refuseControlCharacters(user);
  refuseControlCharacters(password);
  // Set apart so that a ':' in the user name cannot move text into the password.
  curl_easy_setopt(m_handle, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(m_handle, CURLOPT_PASSWORD, password.c_str());
}

void FtpClient::setMode(int mode) {
  curl_easy_setopt(m_handle, CURLOPT_FTPPORT, mode == Active ? "-" : nullptr);
}

void FtpClient::setVerboseMode(bool on) {
  curl_easy_setopt(m_handle, CURLOPT_VERBOSE, on ? 1L : 0L);
}

void FtpClient::setTLS(bool on) {
  curl_easy_setopt(m_handle, CURLOPT_USE_SSL,
                   on ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
}

void FtpClient::setTLSVerifyPeer(bool on) {
  curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
}

void FtpClient::setTLSVerifyHost(bool on) {
  curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
}

void FtpClient::setTLSCACert(const std::string& path) {
  curl_easy_setopt(m_handle, CURLOPT_CAINFO, path.c_str());
}

void FtpClient::setTLSClientCert(const std::string& certificateFile, const std::string& passPhrase) {
  curl_easy_setopt(m_handle, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(m_handle, CURLOPT_SSLCERT, certificateFile.c_str());
  curl_easy_setopt(m_handle, CURLOPT_SSLKEYTYPE, "PEM");
  curl_easy_setopt(m_handle, CURLOPT_SSLKEY, certificateFile.c_str());
  curl_easy_setopt(m_handle, CURLOPT_KEYPASSWD, passPhrase.c_str());
}

void FtpClient::setTimeout(long seconds) {
  curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, seconds);
}

void FtpClient::attachProgressCallback(ProgressCallback callback) {
  m_progressCallbacks.push_back(std::move(callback));
}

void FtpClient::notifyProgress(unsigned done, unsigned total) {
  for (auto& callback : m_progressCallbacks) callback(done, total);
}

void FtpClient::addPostQuote(const std::string& command) {
  refuseControlCharacters(command);
  curl_slist* extended = curl_slist_append(m_postQuote, command.c_str());
  if (!extended) throw std::bad_alloc();
  m_postQuote = extended;
}

void FtpClient::cleanPostQuote() {
  curl_slist_free_all(m_postQuote);
  m_postQuote = nullptr;
}

void FtpClient::list(const std::string& directoryUrl, std::list<std::string>& names,
                     const std::string& mask) {
  std::string url = directoryUrl;
  if (url.empty() || url.back() != '/') url += '/';
  std::ostringstream listing;
  Transfer transfer(*this, &listing, nullptr, 0);
  perform(url, Direction::Download, &transfer, true);

  std::istringstream lines(listing.str());
  std::string line;
  while (std::getline(lines, line)) {
    auto name = FtpListing::fileName(line);
    if (name && match(*name, mask)) names.push_back(*name);
  }
}

unsigned FtpClient::getRemoteFilesize(const std::string& fileUrl) {
  perform(fileUrl, Direction::None, nullptr, false);
  curl_off_t length = -1;
  curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length > 0 ? static_cast<unsigned>(length) : 0;
}

void FtpClient::download(const std::string& directoryUrl, const std::string& remotePath, std::ostream& out) {
  std::string name = getFilenameFromFilepath(remotePath);
  refuseControlCharacters(name);
  std::string url = remotePath.empty() ? directoryUrl : combinePath(directoryUrl, escapePath(name));
  Transfer transfer(*this, &out, nullptr, 0);
  transfer.totalFromTransfer = true;
  perform(url, Direction::Download, &transfer, true);
}

void FtpClient::download(const std::string& directoryUrl, const std::string& remotePath,
                         const std::string& localPath) {
  refuseControlCharacters(remotePath);
  std::filesystem::path target = localPath.empty() ? getFilenameFromFilepath(remotePath) : localPath;
  std::filesystem::path partial = partialName(target);
  createExclusive(partial, target);
  try {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("Could not open file " + target.string());
    download(directoryUrl, remotePath, file);
    file.close();
    // The content is on the disk before the file takes its name: after a power cut the name
    // holds the old file or the whole new one, never a file cut short.
    if (!file || !syncToDisk(partial, O_RDONLY))
      throw std::runtime_error("Could not write file " + target.string());
    std::error_code renamed;
    std::filesystem::rename(partial, target, renamed);
    if (renamed) throw std::runtime_error("Could not open file " + target.string());
    // The new name itself lasts once the folder's entries are on the disk; a file system that
    // cannot sync a folder does not undo a complete download.
    syncToDisk(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."),
               O_RDONLY | O_DIRECTORY);
  } catch (const std::exception& e) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw std::runtime_error(e.what());
  }
}

void FtpClient::upload(const std::string& directoryUrl, std::istream& in, const std::string& remoteName) {
  refuseControlCharacters(remoteName);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) throw std::runtime_error("Could not read the data to upload");
  Transfer transfer(*this, nullptr, &in, static_cast<unsigned>(size));
  curl_easy_setopt(m_handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  perform(combinePath(directoryUrl, escapePath(remoteName)), Direction::Upload, &transfer, true);
}

void FtpClient::upload(const std::string& directoryUrl, const std::string& localPath,
                       const std::string& remoteName) {
  std::ifstream file(localPath, std::ios::binary);
  if (!file) throw std::runtime_error("Could not open file " + localPath);
  std::string finalName = remoteName.empty() ? getFilenameFromFilepath(localPath) : remoteName;
  std::string temporaryName = changeFilenameExt(finalName, ".tmp");
  if (temporaryName == finalName) temporaryName += ".tmp";
  try {
    // The rename runs in the folder the upload went to, so it names the files without folders.
    addPostQuote("RNFR " + getFilenameFromFilepath(temporaryName));
    addPostQuote("RNTO " + getFilenameFromFilepath(finalName));
    upload(directoryUrl, file, temporaryName);
  } catch (const std::exception& e) {
    cleanPostQuote();
    throw std::runtime_error(e.what());
  }
  cleanPostQuote();
}

void FtpClient::renameFile(const std::string& url, const std::string& from, const std::string& to) {
  try {
    addPostQuote("RNFR " + from);
    addPostQuote("RNTO " + to);
    perform(url, Direction::None, nullptr, true);
  } catch (...) {
    cleanPostQuote();
    throw;
  }
  cleanPostQuote();
}

void FtpClient::deleteFile(const std::string& url, const std::string& name) {
  try {
    addPostQuote("DELE " + name);
    perform(url, Direction::None, nullptr, true);
  } catch (...) {
    cleanPostQuote();
    throw;
  }
  cleanPostQuote();
}

bool FtpClient::match(const std::string& text, const std::string& pattern) {
  return Utils::match(text, pattern);
}

std::string FtpClient::combinePath(const std::string& first, const std::string& second) {
  std::string combined = first;
  if (!combined.empty() && combined.back() != '/') combined += '/';
  combined += (!second.empty() && second.front() == '/') ? second.substr(1) : second;
  return combined;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path) {
  return Utils::getFilenameFromFilepath(path);
}

std::string FtpClient::changeFilenameExt(const std::string& path, const std::string& extension) {
  return Utils::changeFileExt(path, extension);
}

void FtpClient::perform(const std::string& url, Direction direction, Transfer* transfer, bool withBody) {
  refuseControlCharacters(url);
  curl_easy_setopt(m_handle, CURLOPT_NOBODY, withBody ? 0L : 1L);
  curl_easy_setopt(m_handle, CURLOPT_UPLOAD, direction == Direction::Upload ? 1L : 0L);
  curl_easy_setopt(m_handle, CURLOPT_FTP_CREATE_MISSING_DIRS,
                   direction == Direction::Upload ? static_cast<long>(CURLFTP_CREATE_DIR)
                                                  : static_cast<long>(CURLFTP_CREATE_DIR_NONE));
  if (direction != Direction::Upload)
    curl_easy_setopt(m_handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &FtpClient::writeData);
  curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(m_handle, CURLOPT_READFUNCTION, &FtpClient::readData);
  curl_easy_setopt(m_handle, CURLOPT_READDATA, transfer);
  curl_easy_setopt(m_handle, CURLOPT_POSTQUOTE, m_postQuote);
  CURLcode result = curl_easy_perform(m_handle);
  // The context lives on the caller's stack: the handle must not keep pointing at it.
  curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(m_handle, CURLOPT_READDATA, nullptr);
  if (transfer && transfer->error) std::rethrow_exception(transfer->error);
  check(result);
}

size_t FtpClient::writeData(char* data, size_t size, size_t count, void* userData) {
  size_t bytes = size * count;
  auto* transfer = static_cast<Transfer*>(userData);
  if (!transfer || !transfer->out) return bytes;
  if (transfer->totalFromTransfer) {
    transfer->totalFromTransfer = false;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->client.m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) transfer->total = static_cast<unsigned>(length);
  }
  transfer->out->write(data, static_cast<std::streamsize>(bytes));
  if (!*transfer->out) return 0;
  transfer->done += static_cast<unsigned>(bytes);
  return transfer->reportProgress() ? bytes : 0;
}

size_t FtpClient::readData(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  if (!transfer || !transfer->in) return 0;
  transfer->in->read(data, static_cast<std::streamsize>(size * count));
  auto bytes = static_cast<size_t>(transfer->in->gcount());
  if (bytes == 0 && transfer->in->bad()) return CURL_READFUNC_ABORT;
  transfer->done += static_cast<unsigned>(bytes);
  return transfer->reportProgress() ? bytes : CURL_READFUNC_ABORT;
}

int FtpClient::debugOutput(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* direction = type == CURLINFO_TEXT         ? "* "
                          : type == CURLINFO_HEADER_IN  ? "< "
                          : type == CURLINFO_HEADER_OUT ? "> "
                                                        : nullptr;
  if (!direction) return 0;  // data and TLS records stay out of the log
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (type == CURLINFO_HEADER_OUT && text.compare(0, 5, "PASS ") == 0) text = "PASS ****";
  Log::debug("[FtpClient] %s%s", direction, text.c_str());
  return 0;
}

}  // namespace LinuxLib
