// Downloads of one 32 MiB file from pyftpdlib on loopback: FtpClient against the curl
// program on the same server, in pairs (each pair in alternating order), so both see the
// same machine load. Prints both throughputs and their ratio after the benchmark table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/Runs.h"
#include "core/Log.h"
#include "net/FtpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr size_t FileSize = 32 * 1024 * 1024;
using TestSupport::FtpServer;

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
  std::filesystem::remove(target);
  auto start = std::chrono::steady_clock::now();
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
  TestSupport::ChildProcess curl({"curl", "-s", "-S", "-o", target.string(), "--user", std::string(FtpServer::User) + ":" + FtpServer::Password,
                                  s.url() + "firmware.bin"});
  int exit = curl.wait();
  double took = seconds(start);
  if (exit != 0 || std::filesystem::file_size(target) != FileSize) throw std::runtime_error("curl failed");
  return took;
}

double totalSeconds[2];
int runs;
std::vector<double> pairRatios;  // ours over curl's time, per pair: the median resists load spikes

void BM_FtpClientAgainstCurl(benchmark::State& state) {
  static Setup s;
  for (auto _ : state) {
    try {
      double ours, theirs;
      if (runs % 2 == 0) {
        ours = ftpClientDownload(s);
        theirs = curlDownload(s);
      } else {
        theirs = curlDownload(s);
        ours = ftpClientDownload(s);
      }
      state.SetIterationTime(ours);
      totalSeconds[0] += ours;
      totalSeconds[1] += theirs;
      pairRatios.push_back(ours / theirs);
      ++runs;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}

BENCHMARK(BM_FtpClientAgainstCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchRuns::count(20));

}  // namespace

int main(int argc, char** argv) {
  LinuxLib::Log::setLevel(LinuxLib::Log::Info);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (runs > 0) {
    double mib = runs * (FileSize / double(1 << 20));
    std::sort(pairRatios.begin(), pairRatios.end());
    std::printf("FtpClient %.1f MiB/s, curl %.1f MiB/s, time ratio %.2f, median of pairs %.2f\n",
                mib / totalSeconds[0], mib / totalSeconds[1], totalSeconds[0] / totalSeconds[1],
                pairRatios[pairRatios.size() / 2]);
  }
  return 0;
}
