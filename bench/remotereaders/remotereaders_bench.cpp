// The remote terminals over their device models: one command exchange on each transport (the
// T2151's pseudo terminal, the cVEND's loopback TCP), a DESFire authentication through the SAM
// plus a 1 KiB read through the reader facade, each with the bytes it puts on the line; and a
// 4 MiB firmware file to the terminal's rz through the driver beside lrzsz's sz to the same rz
// over the same kind of link, in alternating pairs; the facade's probe finding the T2151 on its
// line beside the terminal's own driver opening it. A transfer is timed until the sender is
// done. References: on the T2151's line, the time its bytes take at 115200 baud; on the cVEND's
// TCP, the same exchange on the T2151's line; for the firmware, sz's time (bench/Pairs.h).
// Run: build/release/bench/bench_remotereaders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/YarusT2151/Driver.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "bench/LinkTime.h"
#include "bench/Pairs.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "sim/models/readers/CVendDevice.h"
#include "sim/models/readers/T2151Device.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/TestSupport.h"

namespace {

namespace Prepared = TestSupport::Prepared;
using Sim::RemoteTerminal;
using Clock = std::chrono::steady_clock;

constexpr size_t kFirmwareSize = 4 * 1024 * 1024;
enum Link { Serial = 0, Tcp = 1 };

std::shared_ptr<RemoteTerminal> preparedTerminal(RemoteTerminal::Family family, const Sim::Bytes& content) {
  auto terminal = std::make_shared<RemoteTerminal>(family, RemoteTerminal::defaultIdentity(family));
  terminal->addCard(std::make_shared<Sim::DesfireCard>(Prepared::desfire(content)));
  auto sam = std::make_shared<Sim::MifareSam>(Prepared::mifareSam());
  terminal->insertSam(0, sam, sam->atr());
  return terminal;
}

// One terminal model and its driver, on either link.
struct Terminal {
  explicit Terminal(Link link, const Sim::Bytes& content = Sim::Bytes(32)) {
    if (link == Serial) {
      auto model = std::make_unique<Sim::T2151Device>(
          preparedTerminal(RemoteTerminal::Family::T2151, content), 115200);
      device = model->devicePath();
      auto t2151 = std::make_shared<YarusRemote::Driver>();
      if (!t2151->open(device, 115200, nullptr)) throw std::runtime_error("T2151 model not found");
      driver = t2151;
      serial = std::move(model);
    } else {
      auto model =
          std::make_unique<Sim::CVendDevice>(preparedTerminal(RemoteTerminal::Family::CVend, content));
      port = model->port();
      device = "127.0.0.1:" + std::to_string(port);
      auto cvend = std::make_shared<CVendRemote::Driver>();
      if (!cvend->open("127.0.0.1", port, nullptr)) throw std::runtime_error("cVEND model not found");
      driver = cvend;
      tcp = std::move(model);
    }
  }
  Sim::RemoteDevice& model() { return serial ? static_cast<Sim::RemoteDevice&>(*serial) : *tcp; }

  std::unique_ptr<Sim::T2151Device> serial;
  std::unique_ptr<Sim::CVendDevice> tcp;
  std::shared_ptr<RemoteReader::Driver> driver;
  std::string device;
  uint16_t port = 0;
};

const char* linkName(Link link) {
  return link == Serial ? "T2151, pseudo terminal at 115200 baud" : "cVEND, loopback TCP";
}

// The line's bytes, and their time at 115200 baud where the link is a serial line.
void reportLine(benchmark::State& state, Link link, size_t bytes) {
  if (link == Serial)
    BenchLink::reportSerialLine(state, bytes);
  else
    BenchLink::reportLineBytes(state, bytes);
}

void exchangeRoundTrip(benchmark::State& state) {
  const auto link = static_cast<Link>(state.range(0));
  state.SetLabel(linkName(link));
  Terminal terminal(link);
  const size_t before = terminal.model().lineBytes();
  for (auto _ : state)
    if (!terminal.driver->status()) state.SkipWithError("exchange failed");
  reportLine(state, link, terminal.model().lineBytes() - before);
}

void desfireAuthenticateAndRead1KiB(benchmark::State& state) {
  Sim::Bytes content(1024);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  const auto link = static_cast<Link>(state.range(0));
  state.SetLabel(linkName(link));
  Terminal terminal(link, content);
  terminal.driver->close();
  NFC::Reader facade;
  auto sam = facade.open(terminal.device, 115200)
                 ? std::dynamic_pointer_cast<NFC::MifareSAM>(facade.turnOnSam(0))
                 : nullptr;
  auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(facade.searchTag(0));
  if (!sam || !desfire || sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0) != 0) {
    state.SkipWithError("terminal, SAM or card not found");
    return;
  }
  desfire->assignMifareSAM(sam);
  const size_t before = terminal.model().lineBytes();
  for (auto _ : state) {
    Sim::Bytes data;
    if (desfire->selectApplication(Prepared::kAid) != NFC::DESFire::Success ||
        desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0) !=
            NFC::DESFire::Success ||
        desfire->readData(Prepared::kFileNo, 0, content.size(), data, false) != NFC::DESFire::Success ||
        data != content)
      state.SkipWithError("authentication or read failed");
  }
  reportLine(state, link, terminal.model().lineBytes() - before);
}

class FirmwareRun {
 public:
  explicit FirmwareRun(Link link) : m_link(link), m_terminal(link) {
    m_file = m_dir.path() / "firmware.bin";
    TestSupport::writeFile(m_file, TestSupport::randomBytes(kFirmwareSize, 42));
    std::filesystem::create_directory(m_dir.path() / "inbox");
    Sim::RemoteDevice::Firmware firmware;
    firmware.directory = (m_dir.path() / "inbox").string();
    m_terminal.model().setFirmware(firmware);
    RemoteReader::FirmwareSettings settings = m_terminal.driver->firmwareSettings();
    settings.directory = m_dir.path().string();
    m_terminal.driver->setFirmwareSettings(settings);
  }

  // Until the driver's sender is done (its progress reached 100).
  double driver() {
    Clock::time_point start = Clock::now(), sent{};
    bool reboot = false;
    const bool ok = m_terminal.driver->updateFirmware(m_file.string(), reboot, [&](int percent, int, int) {
      if (percent == 100) sent = Clock::now();
    });
    if (!ok || sent == Clock::time_point{}) throw std::runtime_error("firmware update failed");
    return std::chrono::duration<double>(sent - start).count();
  }

  // sz on a line of the same kind to the same model and rz.
  double sz() {
    const int downloads = m_terminal.model().downloads();
    const int line = openLine();
    const Clock::time_point start = Clock::now();
    TestSupport::ChildProcess sender({"sz", "-q", m_file.string()}, line, {}, m_dir.path() / "sz.log");
    const int exit = sender.wait();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The model counts the download once its rz has ended, which waits up to three times 10 s
    // for the closing "OO" that sz's terminal flush at its exit can swallow on a pty.
    TestSupport::eventually([&] { return m_terminal.model().downloads() > downloads; },
                            std::chrono::seconds(40));
    ::close(line);
    if (exit != 0 || m_terminal.model().downloads() == downloads)
      throw std::runtime_error("sz transfer failed (sz exit status " + std::to_string(exit) + ")");
    reconnectDriver();
    return took;
  }

 private:
  int openLine() {
    if (m_link == Serial) {
      const int fd = ::open(m_terminal.device.c_str(), O_RDWR | O_NOCTTY);
      termios settings{};
      ::tcgetattr(fd, &settings);
      ::cfmakeraw(&settings);
      ::cfsetspeed(&settings, B115200);
      ::tcsetattr(fd, TCSANOW, &settings);
      return fd;
    }
    // A second connection waits until the driver's is closed; the cVEND takes one at a time.
    m_terminal.driver->close();
    LinuxLib::TCPClient client;
    client.connect("127.0.0.1", m_terminal.port);
    const Sim::Bytes command = Sim::tlvFrame(
        Sim::TlvItems().addNumber(1, 7, 1).addNumber(16, 10000, 4).addNumber(17, 1, 2).payload());
    client.write(command);
    const int fd = ::dup(client.getNative());
    client.close();
    return fd;
  }

  // The terminal answered sz's connection; the driver's comes back for the next run.
  void reconnectDriver() {
    if (m_link == Tcp && !m_terminal.driver->open("127.0.0.1", m_terminal.port, nullptr))
      throw std::runtime_error("cVEND model gone");
  }

  Link m_link;
  TestSupport::TempDir m_dir;
  std::filesystem::path m_file;
  Terminal m_terminal;
};

void firmwareAgainstSz(benchmark::State& state) {
  const auto link = static_cast<Link>(state.range(0));
  state.SetLabel(linkName(link));
  FirmwareRun run(link);
  BenchPairs::AlternatingPairs pairs;
  const auto ours = [&] { return run.driver(); };
  const auto theirs = [&] { return run.sz(); };
  for (auto _ : state) {
    try {
      pairs.run(state, ours, theirs);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  pairs.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFirmwareSize));
}

constexpr int kRepetitions = 5;

// The T2151 driver opening the terminal on its line: the floor of the facade's probe.
void terminalOpensOnItsLine(benchmark::State& state) {
  state.SetLabel(linkName(Serial));
  Terminal terminal(Serial);
  terminal.driver->close();
  for (auto _ : state) {
    YarusRemote::Driver driver;
    if (!driver.open(terminal.device, 115200, nullptr)) state.SkipWithError("terminal not found");
  }
}

// The facade finding the terminal on its line, as the service opens it and opens it again once
// the terminal came back: the desktop reader's framings are probed first and go unanswered.
void facadeFindsTheTerminalOnItsLine(benchmark::State& state) {
  state.SetLabel(linkName(Serial));
  Terminal terminal(Serial);
  terminal.driver->close();
  for (auto _ : state) {
    NFC::Reader facade;
    if (!facade.open(terminal.device, 115200)) state.SkipWithError("terminal not found");
  }
}

}  // namespace

BENCHMARK(exchangeRoundTrip)
    ->ArgName("link")
    ->Arg(Serial)
    ->Arg(Tcp)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(desfireAuthenticateAndRead1KiB)
    ->ArgName("link")
    ->Arg(Serial)
    ->Arg(Tcp)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(terminalOpensOnItsLine)->Unit(benchmark::kMillisecond)->Iterations(BenchRuns::count(5));
BENCHMARK(facadeFindsTheTerminalOnItsLine)->Unit(benchmark::kMillisecond)->Iterations(BenchRuns::count(5));
BENCHMARK(firmwareAgainstSz)
    ->ArgName("link")
    ->Arg(Serial)
    ->Arg(Tcp)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchRuns::count(6));

const BenchReference::Rules references{
    {.runs = "(exchangeRoundTrip|desfireAuthenticateAndRead1KiB)/link:0",
     .counter = "line_s",
     .what = "the same bytes on a serial line at 115200 baud"},
    {.runs = "(exchangeRoundTrip|desfireAuthenticateAndRead1KiB)/link:1",
     .benchmark = "$1/link:0",
     .what = "the same on the T2151's line"},
    {.runs = "terminalOpensOnItsLine", .isFloor = true, .what = "the facade's probe of the terminal's line"},
    {.runs = "facadeFindsTheTerminalOnItsLine",
     .benchmark = "terminalOpensOnItsLine",
     .what = "the terminal's own driver opening it"},
    {.runs = "firmwareAgainstSz/link:[01]",
     .counter = "reference_s",
     .what = "lrzsz's sz sending the same file to the same rz over a link of the same kind, in alternating "
             "pairs"},
};

TESSAN_BENCHMARK_MAIN();
