// Downloads of one 32 MiB file from pyftpdlib on loopback: FtpClient against the curl
// program on the same server, in pairs (each pair in alternating order), so both see the
// same machine load. The reference line after the table gives the ratio of their times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bench/Pairs.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/FtpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr size_t FileSize = 32 * 1024 * 1024;
using TestSupport::FtpServer;

// The directories and the file are made before the server starts on them. Members are destroyed in
// reverse order, so m_server goes before m_temp; keep m_temp first, as both paths are built from
// it.
class Setup {
 public:
  Setup() {
    std::filesystem::create_directories(m_remote);
    std::filesystem::create_directories(m_local);
    TestSupport::writeFile(m_remote / "firmware.bin", TestSupport::randomBytes(FileSize, 42));
    m_server = std::make_unique<FtpServer>(m_remote, FtpServer::Options{});
  }
  std::string url() const { return m_server->url(); }

  TestSupport::TempDir m_temp;
  std::filesystem::path m_remote = m_temp.path() / "remote";
  std::filesystem::path m_local = m_temp.path() / "local";
  std::unique_ptr<FtpServer> m_server;
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ftpClientDownload(Setup& s) {
  auto target = s.m_local / "ours.bin";
  // Done before the clock starts. Without it, the file of an earlier round could pass the size
  // check after a failed download. A missing file is no error here.
  std::filesystem::remove(target);
  auto start = std::chrono::steady_clock::now();
  // Created after the clock starts, so set-up and login count, as the start of the process does
  // for curl.
  LinuxLib::FtpClient client;
  client.setCredentials(FtpServer::User, FtpServer::Password);
  client.download(s.url(), "firmware.bin", target.string());
  double took = seconds(start);
  if (std::filesystem::file_size(target) != FileSize) throw std::runtime_error("short download");
  return took;
}

double curlDownload(Setup& s) {
  auto target = s.m_local / "curl.bin";
  std::filesystem::remove(target);
  auto start = std::chrono::steady_clock::now();
  // The name is appended as it is, so url() has to end in a slash.
  TestSupport::ChildProcess curl({"curl", "-s", "-S", "-o", target.string(), "--user", std::string(FtpServer::User) + ":" + FtpServer::Password,
                                  s.url() + "firmware.bin"});
  int exit = curl.wait();
  double took = seconds(start);
  // The exit code is tested first, so a failed curl that left no file gives this error and not one
  // from file_size.
  if (exit != 0 || std::filesystem::file_size(target) != FileSize) throw std::runtime_error("curl failed");
  return took;
}

void BM_FtpClientAgainstCurl(benchmark::State& state) {
  // Static, so the file and the server are set up once, even if the library calls this function
  // again.
  static Setup s;
  BenchPairs::AlternatingPairs pairs;
  const auto ours = [&] { return ftpClientDownload(s); };
  const auto theirs = [&] { return curlDownload(s); };
  for (auto _ : state) {
    // Both downloads report failure by throwing, and an exception that left this function would
    // end the program. SkipWithError doesn't leave a range-for loop, hence the break.
    try {
      pairs.run(state, ours, theirs);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  pairs.report(state);
  // Counts one download per iteration, although a pair makes two: 20 iterations give 640 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}

// With manual time the library uses what SetIterationTime was given. Nothing here calls it, so
// pairs.run has to.
BENCHMARK(BM_FtpClientAgainstCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchRuns::count(20));

const BenchReference::Rules references{
    {.runs = "BM_FtpClientAgainstCurl",
     .counter = "reference_s",
     .what = "curl downloading the same file from the same server, in alternating pairs"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
