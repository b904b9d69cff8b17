#include "net/SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "net/SerialSettings.h"

namespace LinuxLib {

using namespace SerialSettings;

namespace {

constexpr size_t kReadChunk = 250;

}  // namespace

struct SerialPort::Impl {
  int m_fd = -1;
  termios m_saved{};
  int m_lastError = 0;
  bool m_lost = false;
  // A byte getline() read ahead and did not use; every read delivers it first.
  std::optional<uint8_t> m_readAhead;
  // The second half of the CR LF or LF CR pair that ended the last line, when it had not
  // arrived yet; the next getline() skips it if it comes first.
  char m_pendingPairHalf = 0;

  bool fail() {
    m_lastError = errno;
    if (m_lastError == EIO || m_lastError == ENXIO || m_lastError == ENODEV) m_lost = true;
    return false;
  }

  // read(2) resumed after signals: the count, 0 on a time-out, -1 on failure (error kept).
  ssize_t readRaw(uint8_t* buffer, size_t length) {
    ssize_t count;
    do {
      count = ::read(m_fd, buffer, length);
    } while (count < 0 && errno == EINTR);
    if (count < 0) fail();
    return count;
  }

  // The next byte, or -1 when none came within the read timeout or the read failed.
  int nextByte() {
    if (m_readAhead) return std::exchange(m_readAhead, std::nullopt).value();
    uint8_t byte;
    return readRaw(&byte, 1) == 1 ? byte : -1;
  }

  int queued() {
    int count = 0;
    if (::ioctl(m_fd, FIONREAD, &count) != 0) return fail(), -1;
    return count;
  }

  // After a line's CR or LF: take the other half of the pair if it is already there,
  // keep any other byte for the next read, or remember to skip the half when it is late.
  void completePair(char end) {
    const char otherHalf = end == '\r' ? '\n' : '\r';
    if (queued() > 0) {
      uint8_t byte;
      if (readRaw(&byte, 1) == 1 && byte != otherHalf) m_readAhead = byte;
    } else {
      m_pendingPairHalf = otherHalf;
    }
  }

  void forgetInput() {
    m_readAhead.reset();
    m_pendingPairHalf = 0;
  }

  bool update(void (*change)(termios&, int), int value) {
    termios settings{};
    if (::tcgetattr(m_fd, &settings) != 0) return fail();
    change(settings, value);
    return ::tcsetattr(m_fd, TCSANOW, &settings) == 0 || fail();
  }

  // One read of up to kReadChunk bytes: the count, 0 on a time-out, -1 on failure.
  int chunk(uint8_t* buffer) {
    if (m_readAhead) {
      // A blocking read here could wait for more than the caller asked for, so only what
      // already waits behind the kept byte is taken. A failure keeps its error but still
      // delivers the kept byte.
      buffer[0] = std::exchange(m_readAhead, std::nullopt).value();
      int waiting = queued();
      if (waiting <= 0) return 1;
      ssize_t count = readRaw(buffer + 1, std::min<size_t>(waiting, kReadChunk - 1));
      return 1 + static_cast<int>(std::max<ssize_t>(count, 0));
    }
    return static_cast<int>(readRaw(buffer, kReadChunk));
  }
};

SerialPort::SerialPort() : m_impl(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() {
  close();
}

bool SerialPort::open(const std::string& device, int baudRate, int readTimeoutMs, int dataBits, int stopBits,
                      int parity) {
  if (!close()) return false;
  Impl& port = *m_impl;
  port.m_lost = false;
  port.m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port.m_fd < 0) return port.fail();
  if (::tcgetattr(port.m_fd, &port.m_saved) != 0) {
    port.fail();
  } else if (configure(baudRate, readTimeoutMs, dataBits, stopBits, parity)) {
    return true;
  }
  ::close(port.m_fd);
  port.m_fd = -1;
  return false;
}

bool SerialPort::configure(int baudRate, int readTimeoutMs, int dataBits, int stopBits, int parity) {
  Impl& port = *m_impl;
  termios settings = line(baudRate, readTimeoutMs, dataBits, stopBits, parity);
  if (::tcflush(port.m_fd, TCIFLUSH) != 0 || ::tcsetattr(port.m_fd, TCSANOW, &settings) != 0)
    return port.fail();
  port.forgetInput();
  return true;
}

bool SerialPort::close() {
  Impl& port = *m_impl;
  if (port.m_fd < 0) return true;
  ::tcsetattr(port.m_fd, TCSANOW, &port.m_saved);
  int result = ::close(port.m_fd);
  port.m_fd = -1;
  port.forgetInput();
  return result == 0 || port.fail();
}

bool SerialPort::setBaudrate(unsigned baudRate) {
  return m_impl->update([](termios& settings, int rate) { setSpeed(settings, speedCode(rate)); },
                        static_cast<int>(baudRate));
}

bool SerialPort::getBaudrate(unsigned& baudRate) {
  termios settings{};
  if (::tcgetattr(m_impl->m_fd, &settings) != 0) return m_impl->fail();
  baudRate = baudRateOf(settings.c_cflag & CBAUD);
  return true;
}

bool SerialPort::setReadTimeout(int ms) {
  return m_impl->update(SerialSettings::setReadTimeout, ms);
}

bool SerialPort::getReadTimeout(int* ms) {
  termios settings{};
  if (::tcgetattr(m_impl->m_fd, &settings) != 0) return m_impl->fail();
  readTimeoutOf(settings, *ms);
  return true;
}

bool SerialPort::setLowLatency(bool on) {
  serial_struct info{};
  if (::ioctl(m_impl->m_fd, TIOCGSERIAL, &info) != 0) return m_impl->fail();
  info.flags = on ? (info.flags | ASYNC_LOW_LATENCY) : (info.flags & ~ASYNC_LOW_LATENCY);
  return ::ioctl(m_impl->m_fd, TIOCSSERIAL, &info) == 0 || m_impl->fail();
}

bool SerialPort::getLowLatency(bool& on) {
  serial_struct info{};
  if (::ioctl(m_impl->m_fd, TIOCGSERIAL, &info) != 0) return m_impl->fail();
  on = (info.flags & ASYNC_LOW_LATENCY) != 0;
  return true;
}

int SerialPort::read() {
  m_impl->m_pendingPairHalf = 0;
  return m_impl->nextByte();
}

std::vector<uint8_t> SerialPort::readBytes(unsigned count) {
  Impl& port = *m_impl;
  port.m_pendingPairHalf = 0;
  std::vector<uint8_t> bytes(count);
  size_t got = 0;
  if (count > 0 && port.m_readAhead) bytes[got++] = std::exchange(port.m_readAhead, std::nullopt).value();
  while (got < count) {
    ssize_t received = port.readRaw(bytes.data() + got, count - got);
    if (received < 0) return {};
    if (received == 0) break;
    got += received;
  }
  bytes.resize(got);
  return bytes;
}

int SerialPort::readBytes(std::vector<uint8_t>& buffer) {
  m_impl->m_pendingPairHalf = 0;
  buffer.resize(kReadChunk);
  int count = m_impl->chunk(buffer.data());
  buffer.resize(std::max(count, 0));
  return std::max(count, 0);
}

int SerialPort::readBytes(std::string& buffer) {
  m_impl->m_pendingPairHalf = 0;
  buffer.resize(kReadChunk);
  int count = m_impl->chunk(reinterpret_cast<uint8_t*>(buffer.data()));
  buffer.resize(std::max(count, 0));
  return std::max(count, 0);
}

bool SerialPort::getline(std::string& line, char delimiter) {
  m_impl->m_pendingPairHalf = 0;
  for (;;) {
    int byte = m_impl->nextByte();
    if (byte < 0) return false;
    if (byte == static_cast<uint8_t>(delimiter)) return true;
    if (byte != '\r' && byte != '\n') line += static_cast<char>(byte);
  }
}

std::string SerialPort::getline() {
  Impl& port = *m_impl;
  std::string line;
  for (;;) {
    int byte = port.nextByte();
    if (byte < 0) return line;
    char half = std::exchange(port.m_pendingPairHalf, 0);
    if (half != 0 && byte == half) continue;
    if (byte == '\r' || byte == '\n') {
      port.completePair(static_cast<char>(byte));
      return line;
    }
    line += static_cast<char>(byte);
  }
}

int SerialPort::write(uint8_t byte) {
  ssize_t count;
  do {
    count = ::write(m_impl->m_fd, &byte, 1);
  } while (count < 0 && errno == EINTR);
  return count == 1 ? 1 : (m_impl->fail(), 0);
}

int SerialPort::writeBytes(const std::string& bytes) {
  return writeBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

int SerialPort::writeBytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return 0;
  ssize_t count;
  do {
    count = ::write(m_impl->m_fd, bytes.data(), bytes.size());
  } while (count < 0 && errno == EINTR);
  return count > 0 ? static_cast<int>(count) : (m_impl->fail(), 0);
}

int SerialPort::available() {
  int waiting = m_impl->queued();
  if (waiting < 0) return 0;
  return waiting + (m_impl->m_readAhead ? 1 : 0);
}

bool SerialPort::flush() {
  if (::tcflush(m_impl->m_fd, TCIOFLUSH) != 0) return m_impl->fail();
  m_impl->forgetInput();
  return true;
}

bool SerialPort::drain() {
  return ::tcdrain(m_impl->m_fd) == 0 || m_impl->fail();
}

bool SerialPort::SetRTS(bool on) {
  Impl& port = *m_impl;
  int lines = 0;
  if (::ioctl(port.m_fd, TIOCMGET, &lines) != 0) return port.fail();
  if (!on) {
    int rts = TIOCM_RTS;
    if (::ioctl(port.m_fd, TIOCMBIS, &rts) != 0) return port.fail();
    for (unsigned status = 0; !(status & TIOCSER_TEMT);) {
      if (::ioctl(port.m_fd, TIOCSERGETLSR, &status) != 0) return port.fail();
    }
  }
  lines = on ? (lines | TIOCM_RTS) : (lines & ~TIOCM_RTS);
  return ::ioctl(port.m_fd, TIOCMSET, &lines) == 0 || port.fail();
}

int SerialPort::getUnderlying() const {
  return m_impl->m_fd;
}

int SerialPort::error() const {
  return m_impl->m_lastError;
}

std::string SerialPort::errorStr() const {
  return std::system_category().message(m_impl->m_lastError);
}

bool SerialPort::lost() const {
  return m_impl->m_lost;
}

}  // namespace LinuxLib
