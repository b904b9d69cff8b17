#include "sim/models/readers/RemoteDevice.h"

#include <thread>

#include "sim/models/readers/ZmodemRelay.h"

namespace Sim {

namespace {
constexpr std::chrono::milliseconds kSearchPoll{20};
}

void RemoteDevice::setFirmware(Firmware firmware) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_firmware = std::move(firmware);
}

std::optional<Bytes> RemoteDevice::handle(const Bytes& request) {
  // A search waits for a card as long as its time-out allows, then answers once.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(RemoteTerminal::searchTimeout(request));
  while (!m_stop && std::chrono::steady_clock::now() < deadline &&
         !locked([](RemoteTerminal& t) { return t.cardInField(); }))
    std::this_thread::sleep_for(kSearchPoll);
  Reply reply = locked([&](RemoteTerminal& t) { return t.exchange(request); });
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  return reply.frame;
}

Bytes RemoteDevice::download(int lineFd, const Bytes& alreadyRead) {
  Firmware firmware;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    firmware = m_firmware;
  }
  const bool received = ZmodemRelay::run(lineFd, alreadyRead, firmware.directory, firmware.bound,
                                         firmware.bytesPerSecond, m_stop);
  if (received) ++m_downloads;
  switch (firmware.answer) {
    case FirmwareAnswer::Silent:
      return {};
    case FirmwareAnswer::ReceiverAgain:
      return {'r', 'z', '\r'};
    case FirmwareAnswer::Confirm:
      break;
  }
  TlvItems word;
  word.addNumber(2, received ? RemoteTerminal::Ok : RemoteTerminal::Failed, 1);
  if (received) word.addNumber(17, firmware.rebootRequired ? 1 : 0, 1);
  return tlvFrame(word.payload());
}

}  // namespace Sim
