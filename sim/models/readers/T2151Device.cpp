#include "sim/models/readers/T2151Device.h"

#include <algorithm>

namespace Sim {

namespace {
constexpr std::chrono::milliseconds kIdlePoll{500};
// ZPAD ZPAD ZDLE 'B': a hex header, with which every ZMODEM sender opens.
const Bytes kSenderHeader = {'*', '*', 0x18, 'B'};
}  // namespace

T2151Device::T2151Device(std::shared_ptr<RemoteTerminal> terminal, unsigned lineSpeed)
    : RemoteDevice(std::move(terminal)) {
  m_terminal->setSpeed(lineSpeed);
  m_thread = std::thread([this] { run(); });
}

T2151Device::~T2151Device() {
  m_stop = true;
  m_port.wake();
  m_thread.join();
}

bool T2151Device::heard() {
  return m_port.lineSpeed() == lineSpeed();
}

bool T2151Device::senderStarted() const {
  const Bytes& noise = m_frames.noise();
  return noise.size() >= kSenderHeader.size() &&
         std::equal(kSenderHeader.begin(), kSenderHeader.end(), noise.end() - kSenderHeader.size());
}

void T2151Device::resume() {
  m_stall.resume();
  m_port.wake();
}

void T2151Device::run() {
  while (!m_stop) {
    for (const Bytes& payload : m_stall.released()) answer(payload);
    const bool midFrame = m_frames.midFrame();
    Bytes bytes = m_port.read(midFrame ? kFramePause : kIdlePoll);
    if (bytes.empty()) {
      if (midFrame) m_frames.dropPartial();
      continue;
    }
    m_lineBytes += bytes.size();
    if (!heard()) {
      m_frames.dropPartial();
      m_frames.clearNoise();
      continue;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (std::optional<Bytes> payload = m_frames.feed(bytes[i])) {
        for (const Bytes& due : m_stall.take(std::move(*payload))) answer(due);
        continue;
      }
      m_badFrames = m_frames.badFrames();
      if (!senderStarted()) continue;
      const Bytes rest =
          concat(kSenderHeader, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i + 1), bytes.end()));
      m_frames.clearNoise();
      const Bytes word = download(m_port.descriptor(), rest);
      m_lineBytes += word.size();
      m_port.write(word);
      break;
    }
  }
}

void T2151Device::answer(const Bytes& payload) {
  std::optional<Bytes> reply = handle(payload);
  if (!reply) return;
  const Bytes wire = tlvFrame(*reply);
  m_lineBytes += wire.size();
  m_port.write(wire);
  locked([](RemoteTerminal& t) { t.applySpeedChange(); });
}

}  // namespace Sim
