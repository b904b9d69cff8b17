// A host of the TCP card service sending anything: the service reads the host's bytes from
// one end of a socket pair, against a running card manager with the example OrvoDESv1 card in
// the field and the maker's SAM in slot 0, the card read automatically before each input. The input becomes a
// stream of frames with their checksums (any of the commands, the host's ACK and NACK, opcodes without a
// handler, with any data) and raw bytes between them (broken frames, bad checksums, lengths that swallow what
// follows). Each input starts from the same card and ends when the service has answered the whole stream and
// seen the host leave.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>

#include "Korvel/Manager/Manager.h"
#include "fuzz/support/FuzzInput.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/CardFactory.h"
#include "sim/models/common/Json.h"
#include "sim/models/sams/MifareSam.h"
#include "src/app/Layouts.h"
#include "src/app/TCPService.h"
#include "tests/buildtree/BuildTree.h"

namespace {
namespace tcp_service_fuzz {

using namespace std::chrono_literals;

const uint8_t kOpcodes[] = {0xE0, 0xE1, 0xE2, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9,
                            0xEA, 0xEC, 0xED, 0xD0, 0xD1, 0xE3, 0xFF, 0xC1};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tcp_service: %s\n", what);
  std::abort();
}

// A loopback port nothing listens on, for the service's own listening socket.
int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail("no free port");
  ::close(probe);
  return ntohs(address.sin_port);
}

// The host's byte stream: a choice byte with its top bit set takes a raw chunk, otherwise it
// picks an opcode and the next chunk is the frame's data.
Fuzz::Bytes hostStream(Fuzz::Input& in) {
  Fuzz::Bytes stream;
  while (!in.empty()) {
    const uint8_t choice = in.byte();
    Fuzz::Bytes chunk = in.chunk();
    if (choice & 0x80) {
      stream.insert(stream.end(), chunk.begin(), chunk.end());
      continue;
    }
    if (chunk.size() > 251) chunk.resize(251);  // the longest frame a host may send
    Fuzz::Bytes frame{uint8_t(3 + chunk.size()), kOpcodes[choice % std::size(kOpcodes)], 0x00};
    frame.insert(frame.end(), chunk.begin(), chunk.end());
    const uint16_t sum = IPC::TCP::Protocol::checksum(frame);
    frame.push_back(uint8_t(sum >> 8));
    frame.push_back(uint8_t(sum));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// The manager's files (SAM statuses, key cache), removed when the process ends.
struct ScratchDir {
  ScratchDir() { std::filesystem::create_directories(path / "firmware"); }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_tcp_service." + std::to_string(::getpid()));
};

class Rig {
 public:
  explicit Rig(const std::filesystem::path& dir) : m_dir(dir) {
    IPC::registerLayouts();
    RFID::Config config;
    config.setDevice("sim");
    config.setSamServer({});
    config.setFirmwarePath((m_dir / "firmware").string());
    config.setSamKeyStorePath((m_dir / "keystore").string());
    config.setDesfireCardTemplates({{0x000003, "OrvoDESv1"}});
    RFID::ManagerOptions options;
    options.driver = m_driver;
    options.readerCheckInterval = std::chrono::hours(1);
    options.samCheckInterval = 0ms;
    options.samManager.keyCacheFile = (m_dir / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((m_dir / "SAMstatuses").string());
    const std::filesystem::path examples = BuildTree::sourceDir() / "sim/examples";
    m_image = Sim::loadJsonFile(examples / "orvodesv1-card.json");
    m_card = Sim::loadCard(m_image);
    m_driver->placeCard(m_card);
    auto sam = std::make_shared<Sim::MifareSam>();
    sam->loadState(Sim::loadJsonFile(examples / "mifare-sam-maker.json"));
    m_driver->insertSam(0, sam);
    m_manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    m_manager->onStateChanged.connect([this](RFID::Manager::State state) {
      std::lock_guard lock(m_lock);
      m_state = state;
      m_changedSignal.notify_all();
    });
    m_manager->runAsync();
    waitFor(RFID::Manager::Idle);

    m_service = std::make_unique<IPC::TCP::Service>(
        IPC::TCP::Config({{"enabled", true}, {"listen_port", freePort()}, {"localonly", true}}), *m_manager);
    // After the service's own handler, so the service holds the card when this one runs.
    m_manager->onCardAutoRead.connect([this](std::shared_ptr<RFID::Card>, std::shared_ptr<RFID::Error>) {
      std::lock_guard lock(m_lock);
      m_autoRead = true;
      m_changedSignal.notify_all();
    });
    m_service->run(false);
  }

  // The service's thread makes requests of the manager: it ends first, then the manager's
  // threads, while the members their handlers use are still here.
  ~Rig() {
    m_service.reset();
    m_manager.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void serve(Fuzz::Input& in) {
    // In Idle the manager leaves the card alone: it can be put back as it was.
    m_manager->disableRF();
    m_card->loadState(m_image);
    {
      std::lock_guard lock(m_lock);
      m_autoRead = false;
    }
    m_manager->enableRF(true, 1, 0);
    {
      std::unique_lock lock(m_lock);
      if (!m_changedSignal.wait_for(lock, 30s, [&] { return m_autoRead; })) fail("the card was not read");
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
    if (!m_service->adopt(LinuxLib::TCPClient(pair[0]))) fail("the service is not running");
    const Fuzz::Bytes stream = hostStream(in);
    LinuxLib::TCPClient host(pair[1]);
    host.setReadTimeout(30000);
    if (host.write(stream) != static_cast<int>(stream.size())) fail("the stream was not taken");
    ::shutdown(pair[1], SHUT_WR);
    // Every answer is read until the service, having met the end of the stream, closes.
    uint8_t answers[4096];
    while (host.read(answers, sizeof answers) > 0) {
    }
    host.close();
  }

 private:
  void waitFor(RFID::Manager::State state) {
    std::unique_lock lock(m_lock);
    if (!m_changedSignal.wait_for(lock, 30s, [&] { return m_state == state; })) fail("the manager is stuck");
  }

  std::filesystem::path m_dir;
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  Sim::Json m_image;  // the card's state at the start of every input
  std::shared_ptr<Sim::CardModel> m_card;
  std::unique_ptr<RFID::Manager> m_manager;
  std::unique_ptr<IPC::TCP::Service> m_service;

  std::mutex m_lock;
  std::condition_variable m_changedSignal;
  RFID::Manager::State m_state = RFID::Manager::Initializing;
  bool m_autoRead = false;
};

}  // namespace tcp_service_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tcp_service_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  static ScratchDir scratch;
  // The rig's threads (the card manager's, the service's) read objects with static storage
  // duration: tables of names, the layouts, the models' command tables. Left running, they
  // read them after exit has destroyed them. Held by the thread that runs the inputs and calls
  // exit, the rig is destroyed, and its threads ended, before any of those: exit destroys the
  // calling thread's thread_local objects first.
  static thread_local std::unique_ptr<Rig> rig = std::make_unique<Rig>(scratch.path);
  Fuzz::Input in(data, size);
  rig->serve(in);
  return 0;
}
