#pragma once
// The byte line under the remote terminals' frames: a serial port or a TCP connection. The
// transport sees only this; the ZMODEM transfer of a firmware file runs on the same line.

#include <memory>
#include <optional>

#include "NFC/Common/Bytes.h"
#include "net/SerialPort.h"
#include "net/TCPClient.h"

namespace LinuxLib {
class ZModem;
}

namespace RemoteReader {

using NFC::Bytes;

class Link {
 public:
  virtual ~Link() = default;

  // Every later read waits at most `ms` for its first byte.
  virtual void setReadTimeout(int ms) = 0;
  // One byte, or nothing when none came within the read time-out.
  virtual std::optional<uint8_t> read() = 0;
  // Up to `most` bytes: waits for the first as long as the read time-out allows, then takes
  // those already there without waiting for more. Empty when none came.
  virtual Bytes readSome(size_t most) = 0;
  // True when every byte was written.
  virtual bool write(const Bytes& bytes) = 0;
  // The first read after the line was opened again applies its time-out anew.
  virtual void reopened() = 0;
  // A ZMODEM session on this line.
  virtual std::unique_ptr<LinuxLib::ZModem> zmodem() = 0;
};

// A serial port; pending input and output are discarded before each write, so a late answer
// to an earlier command cannot be taken for the answer to the next one.
class SerialLink : public Link {
 public:
  LinuxLib::SerialPort& port() { return m_port; }
  void setReadTimeout(int ms) override;
  std::optional<uint8_t> read() override;
  Bytes readSome(size_t most) override;
  bool write(const Bytes& bytes) override;
  void reopened() override { m_timeout.reset(); }
  std::unique_ptr<LinuxLib::ZModem> zmodem() override;

 private:
  LinuxLib::SerialPort m_port;
  std::optional<int> m_timeout;  // in tenths of a second, as the line counts it
};

// A TCP connection; what waits unread is dropped before each write, as on the serial port.
class TcpLink : public Link {
 public:
  LinuxLib::TCPClient& client() { return m_client; }
  void setReadTimeout(int ms) override;
  std::optional<uint8_t> read() override;
  Bytes readSome(size_t most) override;
  bool write(const Bytes& bytes) override;
  void reopened() override { m_timeout.reset(); }
  std::unique_ptr<LinuxLib::ZModem> zmodem() override;

 private:
  LinuxLib::TCPClient m_client;
  std::optional<int> m_timeout;
};

}  // namespace RemoteReader
