#include "NFC/Drivers/RemoteReader/Link.h"

#include "net/SerialPort.h"
#include "net/TCPClient.h"
#include "net/ZModem.h"

namespace RemoteReader {

void SerialLink::setReadTimeout(int ms) {
  if (m_timeout == ms) return;
  m_port.setReadTimeout(ms);
  m_timeout = ms;
}

std::optional<uint8_t> SerialLink::read() {
  const int byte = m_port.read();
  if (byte < 0) return std::nullopt;
  return static_cast<uint8_t>(byte);
}

Bytes SerialLink::read(size_t count) {
  return m_port.readBytes(static_cast<unsigned>(count));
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

Bytes TcpLink::read(size_t count) {
  Bytes bytes;
  if (count > 0) m_client.read(bytes, static_cast<unsigned>(count));
  return bytes;
}

bool TcpLink::write(const Bytes& bytes) {
  return m_client.write(bytes) == static_cast<int>(bytes.size());
}

std::unique_ptr<LinuxLib::ZModem> TcpLink::zmodem() {
  return std::make_unique<LinuxLib::ZModem>(m_client);
}

}  // namespace RemoteReader
