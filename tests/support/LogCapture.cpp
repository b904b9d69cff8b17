#include "tests/support/LogCapture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace TestSupport {

namespace {
constexpr const char* Ident = "tessan-test";
// "[" + nine characters + "] " in front of each line body.
constexpr size_t StampLength = 12;
}  // namespace

LogCapture::LogCapture() : m_savedLog(LinuxLib::Log::settings()) {
  std::fflush(stderr);
  m_savedStderr = dup(STDERR_FILENO);
  FILE* capture = std::fopen((m_dir.path() / "stderr").c_str(), "w");
  if (capture) {
    dup2(fileno(capture), STDERR_FILENO);
    std::fclose(capture);
  }
  LinuxLib::Log::open(Ident, true, false);
  LinuxLib::Log::setLevel(LinuxLib::Log::Debug);
}

LogCapture::~LogCapture() {
  LinuxLib::Log::restore(m_savedLog);
  std::fflush(stderr);
  dup2(m_savedStderr, STDERR_FILENO);
  close(m_savedStderr);
}

std::vector<std::string> LogCapture::lines() {
  std::fflush(stderr);
  std::ifstream in(m_dir.path() / "stderr");
  const std::string ident = std::string(Ident) + ": ";
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(ident, 0) == 0) line.erase(0, ident.size());
    result.push_back(line.size() >= StampLength ? line.substr(StampLength) : line);
  }
  return result;
}

std::string LogCapture::text() {
  std::ostringstream all;
  for (const std::string& line : lines()) all << line << '\n';
  return all.str();
}

}  // namespace TestSupport
