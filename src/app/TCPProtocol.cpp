#include "src/app/TCPProtocol.h"

#include <algorithm>

#include "Korvel/Cards/OrvoDESv1/LogRecords.h"
#include "core/Log.h"

namespace IPC::TCP {

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Log;
using LinuxLib::Time;

namespace {

constexpr int MaxLength = 254;  // a length byte of 255 is refused

class FrameBuilder {
 public:
  explicit FrameBuilder(uint8_t opcode) : m_bytes{0, opcode, Protocol::FromService} {}
  FrameBuilder& u8(unsigned value) {
    m_bytes.push_back(uint8_t(value));
    return *this;
  }
  FrameBuilder& u16(unsigned value) { return u8(value >> 8).u8(value); }
  FrameBuilder& u32(uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
  // Cut or padded with zero bytes to `width`.
  FrameBuilder& fixed(const std::string& text, size_t width) { return fixed(Bytes(text.begin(), text.end()), width); }
  FrameBuilder& fixed(const Bytes& bytes, size_t width) {
    for (size_t i = 0; i < width; ++i) m_bytes.push_back(i < bytes.size() ? bytes[i] : 0);
    return *this;
  }
  FrameBuilder& date(const std::optional<Date>& date) {
    if (!date) return fixed(Bytes{}, 4);
    return u8(date->day()).u8(date->month()).u16(date->year());
  }
  FrameBuilder& zeros(size_t n) { return fixed(Bytes{}, n); }
  Bytes frame() {
    m_bytes[0] = uint8_t(m_bytes.size());
    const uint16_t sum = Protocol::checksum(m_bytes);
    m_bytes.push_back(uint8_t(sum >> 8));
    m_bytes.push_back(uint8_t(sum));
    return m_bytes;
  }

 private:
  Bytes m_bytes;
};

void cardBlock(FrameBuilder& out, const Protocol::CardInfo& info) {
  out.fixed(info.uid, 7)
      .u8(0x03)
      .u32(info.balance)
      .u8(unsigned(info.passengerType))
      .date(info.expiryDate)
      .u8(info.blocked ? 1 : 0)
      .fixed(info.passengerName, 30)
      .fixed(info.studentSN, 20);
}

unsigned u16(const Bytes& b, size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }
uint32_t u32(const Bytes& b, size_t at) { return uint32_t(u16(b, at)) << 16 | u16(b, at + 2); }
Date dateAt(const Bytes& b, size_t at) { return OrvoDESv1::cardDate(b[at], b[at + 1], u16(b, at + 2)); }
DateTime timeAt(const Bytes& b, size_t at) {
  return DateTime(dateAt(b, at), Time(b[at + 4], b[at + 5], b[at + 6]));
}
// Up to the first zero byte.
std::string textAt(const Bytes& b, size_t at, size_t width) {
  const auto begin = b.begin() + static_cast<std::ptrdiff_t>(at);
  return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(width), 0));
}

bool reject(FrameSink& sink) {
  Log::error("[Protocol] Packet validation failed.");
  sendNACK(sink);
  return false;
}

}  // namespace

uint16_t Protocol::checksum(const Bytes& bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return uint16_t((0x10000 - (sum & 0xFF)) & 0xFFFF);
}

Bytes Protocol::frame(uint8_t opcode, const Bytes& data) {
  FrameBuilder out(opcode);
  out.fixed(data, data.size());
  return out.frame();
}

bool Protocol::receive(LinuxLib::TCPClient& client, FrameSink& sink, Packet& packet) {
  client.setReadTimeout(ReadTimeoutMs);
  const int length = client.read();
  if (length < 0) return false;
  // The whole frame within the time-out: a host that trickles its bytes would otherwise hold
  // the service, and every other host, for as long as it likes.
  Bytes rest;
  const int received = client.readWithin(rest, unsigned(length) + 1, ReadTimeoutMs);
  if (received < length + 1) {
    Log::error("[Protocol] Incomplete packet received (exp=%d, rcv=%d).", length + 1, received);
    sendNACK(sink);
    return false;
  }
  Bytes frame{uint8_t(length)};
  frame.insert(frame.end(), rest.begin(), rest.end());
  if (length > MaxLength) {
    Log::debug("[Protocol] Packet too large (cur=%d, max=%d).", length, MaxLength);
    return reject(sink);
  }
  const uint16_t got = uint16_t(frame[size_t(length)] << 8 | frame[size_t(length) + 1]);
  const uint16_t expected = checksum(Bytes(frame.begin(), frame.begin() + length));
  if (got != expected) {
    Log::debug("[Protocol] Wrong checksum (recv=0x%04x, exp=0x%04x).", got, expected);
    return reject(sink);
  }
  if (length < 3) return reject(sink);
  const uint8_t opcode = frame[1];
  if (opcode == Ack) {
    Log::debug("[Protocol] ACK received.");
  } else if (opcode == Nack) {
    Log::debug("[Protocol] NACK received.");
  } else if (opcode < Reset) {
    Log::debug("[Protocol] Opcode not supported (0x%02x).", opcode);
    return reject(sink);
  }
  if (frame[2] != FromHost) {
    Log::debug("[Protocol] Packet received with wrong direction.");
    return reject(sink);
  }
  packet.length = length;
  packet.opcode = opcode;
  packet.direction = frame[2];
  packet.data.assign(frame.begin() + 3, frame.begin() + length);
  packet.checksum = got;
  sendAck(sink);

  std::string data = "[Protocol] Data     = (" + std::to_string(packet.data.size()) + ") ";
  for (uint8_t b : packet.data) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", b);
    data += hex;
  }
  Log::debug("[Protocol] Packet Received!");
  Log::debug("[Protocol] Length   = %d", packet.length);
  Log::debug("[Protocol] Opcode   = 0x%02x", packet.opcode);
  Log::debug("[Protocol] Source   = 0x%02x", packet.direction);
  Log::debug("%s", data.c_str());
  Log::debug("[Protocol] Checksum = 0x%04x", packet.checksum);
  return true;
}

bool Protocol::readDebitCmd(const Packet& packet, DateTime& time, uint8_t& tickets, uint32_t& valuePerTicket,
                            std::string& terminalId, uint32_t& routeId) {
  const Bytes& d = packet.data;
  if (d.size() < 21) return false;
  time = timeAt(d, 0);
  tickets = d[7];
  valuePerTicket = u32(d, 8);
  terminalId.assign(d.begin() + 12, d.begin() + 17);
  routeId = u32(d, 17);
  return true;
}

bool Protocol::readCreditCmd(const Packet& packet, DateTime& time, Date& expiry, uint32_t& amount,
                             std::string& terminalId) {
  const Bytes& d = packet.data;
  if (d.size() < 20) return false;
  time = timeAt(d, 0);
  expiry = dateAt(d, 7);
  amount = u32(d, 11);
  terminalId.assign(d.begin() + 15, d.begin() + 20);
  return true;
}

bool Protocol::readPersonalizeCmd(const Packet& packet, int& type, std::string& name, std::string& studentSN,
                                  Date& expiry) {
  const Bytes& d = packet.data;
  if (d.size() < 55) return false;
  type = d[0];
  name = textAt(d, 1, 30);
  studentSN = textAt(d, 31, 20);
  expiry = dateAt(d, 51);
  return true;
}

bool Protocol::readBlockCmd(const Packet& packet, Date& date, int& reason) {
  if (packet.data.size() < 5) return false;
  date = dateAt(packet.data, 0);
  reason = packet.data[4];
  return true;
}

bool Protocol::readBuzzerCmd(const Packet& packet, int& kind) {
  if (packet.data.empty()) return false;
  kind = packet.data[0];
  return true;
}

bool Protocol::readLogEntryCmd(const Packet& packet, unsigned& index) {
  if (packet.data.size() < 2) return false;
  index = u16(packet.data, 0);
  return true;
}

void Protocol::sendAck(FrameSink& sink) { sink.sendFrame(FrameBuilder(Ack).frame()); }

void sendNACK(FrameSink& sink) { sink.sendFrame(FrameBuilder(Protocol::Nack).frame()); }

void Protocol::sendOk(FrameSink& sink, Opcode response) { sink.sendFrame(FrameBuilder(response).frame()); }

void Protocol::sendErrorResp(FrameSink& sink, int code, const Bytes& uid) {
  FrameBuilder out(ErrorResp);
  out.u8(unsigned(code) & 0xFF).fixed(uid, 7);
  sink.sendFrame(out.frame());
}

void Protocol::sendCardFoundResp(FrameSink& sink, const CardInfo& info) {
  FrameBuilder out(CardFoundResp);
  cardBlock(out, info);
  sink.sendFrame(out.frame());
}

void Protocol::sendCardInfoResp(FrameSink& sink, const CardInfo& info) {
  FrameBuilder out(CardInfoResp);
  cardBlock(out, info);
  out.u16(info.logCapacity).u16(info.logSize).date(info.blockDate).zeros(30);
  sink.sendFrame(out.frame());
}

void Protocol::sendVersionResp(FrameSink& sink, const std::string& version) {
  FrameBuilder out(VersionResp);
  out.fixed(version, 10).zeros(31);
  sink.sendFrame(out.frame());
}

void Protocol::sendLogEntryResp(FrameSink& sink, const CardLogEntry& entry, unsigned index) {
  const Date date = entry.time.date();
  const Time time = entry.time.time();
  FrameBuilder out(LogEntryResp);
  out.u16(index & 0xFFFF)
      .fixed(entry.terminalId, 5)
      .u8(date.day())
      .u8(date.month())
      .u16(date.year())
      .u8(time.hour())
      .u8(time.minute())
      .u8(time.second())
      .u32(static_cast<uint32_t>(entry.amount));
  sink.sendFrame(out.frame());
}

}  // namespace IPC::TCP
