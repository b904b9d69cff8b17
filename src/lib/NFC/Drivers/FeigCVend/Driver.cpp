#include "NFC/Drivers/FeigCVend/Driver.h"

#include <arpa/inet.h>

#include <charconv>
#include <exception>

#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;
using RemoteReader::Reader;

namespace CVendRemote {

namespace {

constexpr int kConnectTimeoutMs = 3000;
// The firmware command's fixed arguments.
constexpr int kFirmwareValue = 10000;
constexpr int kFirmwareFlag = 1;
// A live receiver answers within seconds; longer silence is a terminal gone.
constexpr int kFirmwareReadWaitSeconds = 60;
constexpr int kFirmwareReplyWaitMs = 90000;

bool numericIPv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

const RemoteReader::Family& Driver::family() {
  static const RemoteReader::Family family{"[cvend]", 2000, 200, RemoteReader::Family::MissingItem::Fails};
  return family;
}

RemoteReader::FirmwareSettings Driver::defaultFirmwareSettings() {
  RemoteReader::FirmwareSettings settings;
  settings.readWait = std::chrono::seconds(kFirmwareReadWaitSeconds);
  settings.replyWait = std::chrono::milliseconds(kFirmwareReplyWaitMs);
  return settings;
}

std::optional<Driver::Address> Driver::parseDevice(const std::string& device) {
  const size_t colon = device.rfind(':');
  if (colon == std::string::npos) return Address{device, kDefaultPort};
  const std::string text = device.substr(colon + 1);
  if (text.empty()) return Address{device.substr(0, colon), kDefaultPort};
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 0xFFFF)
    return std::nullopt;
  return Address{device.substr(0, colon), static_cast<uint16_t>(port)};
}

Driver::Driver()
    : RemoteReader::Driver(std::make_unique<RemoteReader::TcpLink>(), family(), defaultFirmwareSettings()),
      m_client(static_cast<RemoteReader::TcpLink&>(link()).client()) {}

Driver::~Driver() {
  close();
}

void Driver::closeLine() {
  m_client.close();
}

bool Driver::connect(const std::string& host, int port, std::string* errorText) {
  if (!numericIPv4(host)) return false;
  // A port outside the 16-bit range is refused rather than wrapped onto another port.
  if (port <= 0 || port > 0xFFFF) {
    if (errorText) *errorText = "Bad port " + std::to_string(port);
    return false;
  }
  m_client.setConnectTimeout(kConnectTimeoutMs);
  try {
    m_client.connect(host, static_cast<unsigned>(port));
  } catch (const std::exception& e) {
    if (errorText) *errorText = e.what();
    return false;
  }
  link().reopened();
  if (!ping()) {
    m_client.close();
    return false;
  }
  return true;
}

bool Driver::open(const std::string& host, int port, std::string* errorText) {
  close();
  if (!connect(LinuxLib::String::replace(host, "localhost", "127.0.0.1"), port, errorText)) return false;
  if (!readInfo()) {
    m_client.close();
    return false;
  }
  return true;
}

NFC::Driver::Info Driver::info() const {
  Info info = commonInfo();
  info.appUpdateResult = terminalInfo().appUpdateResult;
  info.sysUpdateResult = terminalInfo().sysUpdateResult;
  return info;
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) {
  return runFirmwareUpdate(file, rebootRequired, [&] {
    auto command = Reader::makeCommand(Reader::FirmwareTransfer);
    command->pushInt(Reader::TagValue, 4, kFirmwareValue).pushInt(Reader::TagReboot, 2, kFirmwareFlag);
    // The terminal starts its receiver on this command and answers only after the transfer.
    return transport().transmit(*command) &&
           RemoteReader::FirmwareFile::send(link(), file, firmwareSettings(), progress);
  });
}

}  // namespace CVendRemote
