#include "sim/models/readers/ElatecDevice.h"

namespace Sim {

namespace {
constexpr std::chrono::milliseconds kIdlePoll{500};
}

ElatecDevice::ElatecDevice(ElatecFraming::Kind framing, std::shared_ptr<ElatecTwn> reader)
    : m_framing(framing), m_reader(std::move(reader)), m_thread([this] { run(); }) {}

ElatecDevice::~ElatecDevice() {
  m_stop = true;
  m_port.wake();
  m_thread.join();
}

void ElatecDevice::spoilNextAnswer(Fault fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_spoil = std::move(fault);
}

void ElatecDevice::resume() {
  m_stall.resume();
  m_port.wake();
}

void ElatecDevice::run() {
  while (!m_stop) {
    for (const Bytes& frame : m_stall.released()) answer(frame);
    const bool midFrame = m_framing.midFrame();
    Bytes bytes = m_port.read(midFrame ? kFramePause : kIdlePoll);
    if (bytes.empty()) {
      if (midFrame) m_framing.dropPartial();
      continue;
    }
    m_lineBytes += bytes.size();
    if (m_port.lineSpeed() != kLineSpeed) {
      m_framing.dropPartial();
      continue;
    }
    for (uint8_t byte : bytes)
      if (std::optional<Bytes> frame = m_framing.feed(byte))
        for (const Bytes& due : m_stall.take(std::move(*frame))) answer(due);
  }
}

void ElatecDevice::answer(const Bytes& frame) {
  Bytes wire;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reply reply = m_reader->exchange(frame);
    delay = reply.delay + m_reader->takeDelay();
    if (!reply.frame) return;
    std::optional<Fault> spoil = std::exchange(m_spoil, std::nullopt);
    wire = m_framing.frame(*reply.frame, spoil && spoil->kind == Fault::Kind::BadCrc);
    if (spoil && spoil->kind == Fault::Kind::Short && wire.size() > spoil->keep) wire.resize(spoil->keep);
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  m_lineBytes += wire.size();
  m_port.write(wire);
}

}  // namespace Sim
