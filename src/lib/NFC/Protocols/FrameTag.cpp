#include "NFC/Protocols/FrameTag.h"

#include <map>

#include "NFC/Common/Crypto.h"
#include "core/ByteStream.h"

namespace NFC {

std::string FrameTag::errorToStr(int error) {
  static const std::map<int, std::string> names{
      {None, "None"},
      {InvalidArgument, "InvalidArgument"},
      {InvalidCrc, "InvalidCrc"},
      {CounterOverflow, "CounterOverflow"},
      {EEPROMWriteError, "EEPROMWriteError"},
      {OtherError, "OtherError"},
      {Timeout, "Timeout"},
      {InvalidResponseSize, "InvalidResponseSize"},
      {Unknown, "Unknown"},
  };
  const auto name = names.find(error);
  // The misspelling is the name callers and logs have always seen for unlisted codes.
  return name != names.end() ? name->second : "Unkown";
}

FrameTag::Error FrameTag::checkACK(uint8_t answer) {
  switch (answer) {
    case ACK:
      return None;
    case 0x00:
      return InvalidArgument;
    case 0x01:
      return InvalidCrc;
    case 0x02:
      return EEPROMWriteError;
    case 0x04:
      return CounterOverflow;
    case 0x05:
      return EEPROMWriteError;
    case 0x06:
      return OtherError;
    case 0x07:
      return EEPROMWriteError;
    case 0x09:
      return OtherError;
    default:
      return Unknown;
  }
}

uint16_t FrameTag::CRC(const Bytes& data) {
  return Crypto::crc16(data);
}

FrameTag::Error FrameTag::checkResponse(const Bytes& answer, size_t dataLength) {
  if (answer.empty()) return InvalidResponseSize;
  if (answer.size() == 1) return checkACK(answer[0]);
  if (answer.size() == dataLength + 2) return crcValid(answer) ? None : InvalidCrc;
  return InvalidResponseSize;
}

Bytes FrameTag::withCrc(Bytes command) {
  const uint16_t crc = CRC(command);
  return LinuxLib::ByteBuilder(std::move(command)).le16(crc).take();
}

bool FrameTag::transmit(const Bytes& command, Bytes& answer, const Log::Secrets& secrets) {
  answer.clear();
  if (m_mayBeIdle) {
    if (!m_iso14443->reactivate(m_uid)) return false;
    m_mayBeIdle = false;
  }
  const bool answered = m_iso14443->TDX3(withCrc(command), answer, secrets);
  // Any 4-bit answer but an ACK is a NAK.
  m_mayBeIdle = m_reactivates && (!answered || (answer.size() == 1 && answer[0] != ACK));
  return answered;
}

FrameTag::Error FrameTag::sendExpectingAck(const Bytes& command, size_t dataLength,
                                           const Log::Secrets& secrets) {
  Bytes answer;
  if (!transmit(command, answer, secrets)) return Timeout;
  return checkResponse(answer, dataLength);
}

FrameTag::Error FrameTag::checkDataAnswer(bool exchanged, const Bytes& answer, size_t length, Bytes& data,
                                          bool ackIsAnswer) {
  if (!exchanged) return Timeout;
  if (answer.empty()) return InvalidResponseSize;
  if (answer.size() == 1) {
    const Error ack = checkACK(answer[0]);
    if (ack != None) return ack;
    if (!ackIsAnswer) return InvalidResponseSize;  // an ACK carries no data
    data = answer;
    return None;
  }
  if (answer.size() != length + 2) return InvalidResponseSize;
  if (!crcValid(answer)) return InvalidCrc;
  data.assign(answer.begin(), answer.end() - 2);
  return None;
}

FrameTag::Error FrameTag::sendExpectingData(const Bytes& command, size_t length, Bytes& data,
                                            bool ackIsAnswer, const Log::Secrets& secrets) {
  Bytes answer;
  const bool exchanged = transmit(command, answer, secrets);
  return checkDataAnswer(exchanged, answer, length, data, ackIsAnswer);
}

}  // namespace NFC
