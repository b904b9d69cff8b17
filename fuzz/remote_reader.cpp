// The remote-terminal driver of both families on a line whose every answer comes from the
// fuzzer: the hunt for a frame's start, its length and CRC, the item list, how each command
// reads its reply under the family's policy, every driver operation, the configuration
// commands and the terminal's word after a firmware transfer must turn any bytes into a result.
// The input's first byte chooses the family; then the operations and the line's answers take
// turns: each operation is drawn with its parameters, and each frame the host writes is
// answered with the next answer drawn (mostly a well-formed frame around the fuzzer's payload).
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/RemoteReader/Driver.h"
#include "NFC/Drivers/YarusT2151/Driver.h"
#include "fuzz/support/ChannelOperations.h"
#include "net/ZModem.h"

namespace {
namespace remote_reader_fuzz {

using NFC::Bytes;
using RemoteReader::Transport;

constexpr int kMaxOperations = 32;

// Answers each write with the next answer drawn; a read finds only what that answer left.
class FedLink : public RemoteReader::Link {
 public:
  explicit FedLink(Fuzz::Input& in) : m_in(in) {}

  void setReadTimeout(int) override {}
  std::optional<uint8_t> read() override {
    if (m_incoming.empty()) return std::nullopt;
    const uint8_t byte = m_incoming.front();
    m_incoming.pop_front();
    return byte;
  }
  Bytes readSome(size_t most) override {
    Bytes bytes;
    while (bytes.size() < most && !m_incoming.empty()) bytes.push_back(*read());
    return bytes;
  }
  bool write(const Bytes&) override {
    const uint8_t form = m_in.byte();
    if (form == 0xFF) return false;  // the line refuses the write
    answer(form);
    return true;
  }
  void reopened() override {}
  std::unique_ptr<LinuxLib::ZModem> zmodem() override { return nullptr; }

  // The terminal's word after a transfer, which no write of the host asks for.
  void answerUnasked() { answer(m_in.byte()); }

 private:
  void answer(uint8_t form) {
    m_incoming.clear();
    Bytes payload = m_in.chunk();
    if (form & 0x40) {  // a longer payload: a second chunk follows
      const Bytes more = m_in.chunk();
      payload.insert(payload.end(), more.begin(), more.end());
    }
    Bytes wire;
    switch (form % 8) {
      case 4:  // raw bytes: noise, or a frame of the fuzzer's own making
        wire = payload;
        break;
      case 5:  // a frame whose CRC is off
        wire = Transport::frame(payload);
        wire.back() ^= 0x01;
        break;
      case 6: {  // noise (an "rz" perhaps) before a frame
        wire = m_in.chunk();
        const Bytes frame = Transport::frame(payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
        break;
      }
      case 7:  // silence
        break;
      default:
        wire = Transport::frame(payload);
    }
    if (form & 0x80 && !wire.empty()) wire.pop_back();  // cut short
    m_incoming.assign(wire.begin(), wire.end());
  }

  Fuzz::Input& m_in;
  std::deque<uint8_t> m_incoming;
};

// The driver both families share, on the fed line; the family's open, without a line to open.
class FedDriver : public RemoteReader::Driver {
 public:
  FedDriver(std::unique_ptr<FedLink> link, const RemoteReader::Family& family,
            RemoteReader::FirmwareSettings firmware)
      : RemoteReader::Driver(std::move(link), family, std::move(firmware)) {}

  bool open(const std::string&, int, std::string*) override { return ping() && readInfo(); }
  Info info() const override { return commonInfo(); }
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress&) override {
    // The transfer itself is ZMODEM's (fuzzed on its own); here it went through.
    return runFirmwareUpdate(file, rebootRequired, [this] {
      static_cast<FedLink&>(link()).answerUnasked();
      return true;
    });
  }
  RemoteReader::Reader& commands() { return reader(); }

 protected:
  void closeLine() override {}
};

// A firmware file inside a firmware directory of its own, made once.
const RemoteReader::FirmwareSettings& firmwareSettings() {
  static const RemoteReader::FirmwareSettings settings = [] {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("fuzz_remote_reader." + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "firmware.bin") << "firmware";
    RemoteReader::FirmwareSettings firmware;
    firmware.directory = directory.string();
    return firmware;
  }();
  return settings;
}

std::string firmwareFile() {
  return (std::filesystem::path(*firmwareSettings().directory) / "firmware.bin").string();
}

void operate(Fuzz::Input& in, FedDriver& driver) {
  RemoteReader::Reader& reader = driver.commands();
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    const int slot = a % 5 - 1;  // -1 and 4 are refused without a word to the terminal
    Bytes rx;
    int sw = 0;
    switch (operation % 20) {
      case 0:
        driver.status();
        break;
      case 1:
        driver.reset();
        driver.setLEDs(a);
        break;
      case 2:
        driver.beep(a, static_cast<uint16_t>(a << 8 | b), b, a);
        driver.setTagTypes(a, b);
        break;
      case 3:
        driver.enableRF();
        driver.disableRF();
        break;
      case 4: {
        NFC::Selection card;
        driver.searchCard(card, b);
        break;
      }
      case 5:
        driver.ISO14443_checkPresence();
        driver.removeTag(a);
        break;
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        Fuzz::channelOperation(in, driver, operation % 20 - 6, slot, b & 1);
        break;
      case 11: {
        NFC::Driver::CommSettings settings;
        settings.parameter = b;
        driver.ISO7816_setCommSettings(slot, settings);
        break;
      }
      case 12:
        driver.ISO7816_transceive(slot, in.chunk(), rx);
        break;
      case 13: {
        const NFC::Driver::TPDUHeader header{0x00, b, 0x00, 0x00, a};
        const Bytes data = in.chunk();
        driver.ISO7816_exchangeTPDU(slot, header, b & 1 ? &data : nullptr, b & 2 ? &rx : nullptr, sw);
        break;
      }
      case 14: {
        NFC::Driver::APDUHeader header;
        header.cla = 0x80;
        header.ins = b;
        header.lc = a;
        header.le = in.u16();
        header.sendLe = b & 1;
        const Bytes data = in.chunk();
        driver.ISO7816_exchangeAPDU(slot, header, &data, b & 2 ? &rx : nullptr, sw);
        break;
      }
      case 15: {
        RemoteReader::LineConfig line;
        RemoteReader::TextConfig text;
        reader.getConfig(line);
        reader.getConfig(text);
        break;
      }
      case 16: {
        reader.setConfig(RemoteReader::LineConfig{static_cast<int>(in.u32()), a});
        reader.setConfig(RemoteReader::TextConfig{in.text(), b});
        break;
      }
      case 17: {
        bool reboot = b & 1;
        driver.updateFirmware(firmwareFile(), reboot, nullptr);
        break;
      }
      case 18: {
        RemoteReader::Info info;
        reader.getInfo(info);
        driver.info();
        break;
      }
      default:
        reader.ping(in.chunk(), 1);
    }
  }
}

}  // namespace remote_reader_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace remote_reader_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  const bool cvend = in.byte() & 1;
  const RemoteReader::Family& family = cvend ? CVendRemote::Driver::family() : YarusRemote::Driver::family();
  FedDriver driver(std::make_unique<FedLink>(in), family, firmwareSettings());
  // Opened or not, every operation must hold (a closed driver sends nothing).
  driver.open("fed", 0, nullptr);
  operate(in, driver);
  return 0;
}
