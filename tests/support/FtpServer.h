#pragma once
// pyftpdlib serving one folder on a free loopback port, plain or FTPS, and the self-signed
// certificates FTPS tests serve with.

#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace TestSupport {

class FtpServer {
 public:
  static constexpr const char* User = "keys";
  static constexpr const char* Password = "s3cret-Pa55";

  struct Options {
    std::filesystem::path certificate;  // serve FTPS with this PEM (certificate and key)
    int bytesPerSecond = 0;             // throttle downloads
  };

  // The server binds a port of its own and names it in a file once it listens: a port picked
  // here and bound there later may meanwhile be taken by another test's server, which the client
  // would then talk to (a download answered "file not found" by a stranger's folder).
  FtpServer(const std::filesystem::path& root, const Options& options) {
    const std::filesystem::path portFile = root.parent_path() / "server.port";
    std::filesystem::remove(portFile);
    std::vector<std::string> argv{systemPython(), (sourceDir() / "tests/net/ftp_server.py").string(),
                                  "--port-file",  portFile.string(),
                                  "--dir",        root.string(),
                                  "--user",       User,
                                  "--password",   Password};
    if (!options.certificate.empty()) argv.insert(argv.end(), {"--cert", options.certificate.string()});
    if (options.bytesPerSecond) argv.insert(argv.end(), {"--rate", std::to_string(options.bytesPerSecond)});
    m_process = std::make_unique<ChildProcess>(argv, -1, std::filesystem::path{}, root.parent_path() / "server.log");
    if (!eventually([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(60)))
      throw std::runtime_error("FTP server did not start");
    m_port = static_cast<uint16_t>(std::stoul(readFile(portFile)));
  }

  uint16_t port() const { return m_port; }
  std::string url(const std::string& path = "") const {
    return "ftp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  void stop() { m_process->kill(SIGKILL); }

 private:
  uint16_t m_port = 0;
  std::unique_ptr<ChildProcess> m_process;
};

// A self-signed certificate for `name` made by `openssl req` in `directory`; gives the
// certificate file and leaves beside it "<name>.pem" (certificate and key) for the server.
inline std::filesystem::path makeCertificate(const std::filesystem::path& directory, const std::string& name,
                                             const std::string& altName) {
  auto pem = directory / (name + ".pem");
  auto key = directory / (name + ".key");
  auto crt = directory / (name + ".crt");
  ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + altName,
                        "-keyout", key.string(), "-out", crt.string()},
                       -1, {}, directory / "openssl.log");
  if (openssl.wait() != 0) throw std::runtime_error("openssl failed");
  writeFile(pem, readFile(crt) + readFile(key));
  return crt;
}

}  // namespace TestSupport
