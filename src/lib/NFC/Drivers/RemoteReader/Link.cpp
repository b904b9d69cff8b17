#include "NFC/Drivers/RemoteReader/Link.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "net/SerialPort.h"
#include "net/TCPClient.h"
#include "net/ZModem.h"

namespace RemoteReader {

void SerialLink::setReadTimeout(int ms) {
  // The line counts its wait in tenths of a second: waits that come out the same are not
  // applied again.
  const int tenths = std::clamp(ms / 100, 1, 255);
  if (m_timeout == tenths) return;
  m_port.setReadTimeout(ms);
  m_timeout = tenths;
}

std::optional<uint8_t> SerialLink::read() {
  const int byte = m_port.read();
  if (byte < 0) return std::nullopt;
  return static_cast<uint8_t>(byte);
}

Bytes SerialLink::readSome(size_t most) {
  if (most == 0) return {};
  const std::optional<uint8_t> first = read();
  if (!first) return {};
  const size_t waiting = std::min(static_cast<size_t>(std::max(m_port.available(), 0)), most - 1);
  Bytes bytes = waiting > 0 ? m_port.readBytes(static_cast<unsigned>(waiting)) : Bytes();
  bytes.insert(bytes.begin(), *first);
  return bytes;
}

bool SerialLink::write(const Bytes& bytes) {
  m_port.flush();
  return m_port.writeBytes(bytes) == static_cast<int>(bytes.size());
}

std::unique_ptr<LinuxLib::ZModem> SerialLink::zmodem() {
  return std::make_unique<LinuxLib::ZModem>(m_port);
}

void TcpLink::setReadTimeout(int ms) {
  if (m_timeout == ms) return;
  m_client.setReadTimeout(ms);
  m_timeout = ms;
}

std::optional<uint8_t> TcpLink::read() {
  const int byte = m_client.read();
  if (byte < 0) return std::nullopt;
  return static_cast<uint8_t>(byte);
}

Bytes TcpLink::readSome(size_t most) {
  if (most == 0) return {};
  const std::optional<uint8_t> first = read();
  if (!first) return {};
  int waiting = 0;
  if (::ioctl(m_client.getNative(), FIONREAD, &waiting) != 0) waiting = 0;
  Bytes bytes = {*first};
  const size_t more = std::min(static_cast<size_t>(std::max(waiting, 0)), most - 1);
  // What is queued arrives at once; a read of it cannot wait.
  if (more > 0) m_client.read(bytes, static_cast<unsigned>(more));
  return bytes;
}

bool TcpLink::write(const Bytes& bytes) {
  // What waits unread is a late answer to an earlier command: dropped, as the serial line's
  // flush drops it, so that it cannot be taken for the answer to this one.
  int waiting = 0;
  while (m_client.connected() && ::ioctl(m_client.getNative(), FIONREAD, &waiting) == 0 && waiting > 0) {
    Bytes late;
    if (m_client.read(late, static_cast<unsigned>(waiting)) <= 0) break;
  }
  return m_client.write(bytes) == static_cast<int>(bytes.size());
}

std::unique_ptr<LinuxLib::ZModem> TcpLink::zmodem() {
  return std::make_unique<LinuxLib::ZModem>(m_client);
}

}  // namespace RemoteReader
