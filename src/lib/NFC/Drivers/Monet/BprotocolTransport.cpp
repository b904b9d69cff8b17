#include "NFC/Drivers/Monet/BprotocolTransport.h"

#include <algorithm>

#include "NFC/Drivers/Monet/Masking.h"
#include "core/Clock.h"
#include "core/DateTime.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;

namespace MonetReader {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr size_t kHeaderEnd = 37;  // STX and the 36-character header
constexpr size_t kTerminalIdOffset = 5;
constexpr size_t kTerminalIdLength = 8;
constexpr unsigned kLargestDatagram = 4096;

bool isCardData(uint8_t id, bool subField) {
  return subField ? id == TripData : (id == EMVtoken || id == MaskedPAN || id == ExpiryDate);
}

std::string describeList(const std::vector<BprotocolMsg::FIDandValue>& list, bool subField) {
  std::string text;
  for (const auto& entry : list) {
    const std::string value(entry.value.begin(), entry.value.end());
    text += " " + String::escape(std::string(1, static_cast<char>(entry.id))) + "=" +
            String::escape(isCardData(entry.id, subField) ? masked(value) : value);
  }
  return text;
}

std::string describeBody(const BprotocolMsg& body) {
  std::string text = describeList(body.fields(), false);
  if (!body.subFields().empty()) text += " |" + describeList(body.subFields(), true);
  return text;
}

}  // namespace

std::string BprotocolTransport::localTime() {
  return LinuxLib::DateTime::currentDateTime().toString("%Y%m%d%H%M%S").substr(2);
}

BprotocolTransport::BprotocolTransport(LinuxLib::UDPClient& client, LinuxLib::UDPServer& server,
                                       std::string terminalAddress, TimeText clock)
    : m_client(client),
      m_server(server),
      m_terminalAddress(std::move(terminalAddress)),
      m_clock(std::move(clock)) {}

std::string BprotocolTransport::prepareHeader(const BprotocolMsg& message, size_t bodyLength) const {
  std::string time = m_clock();
  if (time.size() > 12) time = time.substr(time.size() - 12);
  return std::string(1, message.isNprotocol() ? 'N' : 'B') + static_cast<char>('0' + message.messageType()) +
         "01" + m_terminalId + time + "0000" +
         String::format("%04X", static_cast<unsigned>(bodyLength & 0xFFFF)) + "A5A5";
}

bool BprotocolTransport::transmit(const std::shared_ptr<BprotocolMsg>& message) {
  const Bytes body = message->serialize();
  const std::string header = prepareHeader(*message, body.size());
  Bytes datagram;
  datagram.reserve(1 + header.size() + body.size() + 1);
  datagram.push_back(STX);
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.push_back(ETX);
  return writeBytes(datagram);
}

bool BprotocolTransport::writeBytes(const Bytes& bytes) {
  printBprotocolMsg(bytes, "TX");
  if (!m_client.send(bytes)) {
    Log::error("[Monet] UDP send() returned error: %s", m_client.error().c_str());
    return false;
  }
  return true;
}

Bytes BprotocolTransport::readBytes(int timeoutMs) {
  const double start = Clock::monotonicMillis();
  for (;;) {
    const int left = std::max(0, timeoutMs - static_cast<int>(Clock::elapsedMonotonicMillis(start)));
    if (!m_server.available(left)) {
      Log::error("[Monet] UDP timeout occurred");
      return {};
    }
    Bytes datagram;
    std::string sender;
    uint16_t port = 0;
    if (!m_server.receive(datagram, sender, port, kLargestDatagram)) {
      Log::error("[Monet] UDP receive() returned error: %s", m_server.error().c_str());
      return {};
    }
    if (sender == m_terminalAddress) {
      printBprotocolMsg(datagram, "RX");
      return datagram;
    }
    Log::warning("[Monet] Datagram from %s:%u dropped: not the terminal", sender.c_str(), port);
  }
}

std::shared_ptr<BprotocolMsg> BprotocolTransport::receive(int timeoutMs) {
  const Bytes datagram = readBytes(timeoutMs);
  if (datagram.size() <= kHeaderEnd) return nullptr;
  m_terminalId.assign(datagram.begin() + kTerminalIdOffset,
                      datagram.begin() + kTerminalIdOffset + kTerminalIdLength);
  auto message = BprotocolMsg::make(Bytes(datagram.begin() + kHeaderEnd, datagram.end() - 1));
  message->setMessageType(datagram[2] - '0');
  return message;
}

std::shared_ptr<BprotocolMsg> BprotocolTransport::transceive(const std::shared_ptr<BprotocolMsg>& message,
                                                             int timeoutMs) {
  if (!transmit(message)) return nullptr;
  return receive(timeoutMs);
}

void BprotocolTransport::printBprotocolMsg(const Bytes& bytes, const std::string& label) {
  // Card data never reach the log in clear: the header goes out as it is, the body as its
  // fields with tokens, card numbers, expiry dates and trip data masked.
  Log::debug(
      "================================================== %s "
      "==================================================",
      label.c_str());
  const size_t headerLength = std::min(bytes.size(), kHeaderEnd);
  Log::debug("[Monet] (% 5d): %s", static_cast<int>(bytes.size()),
             String::toHex(bytes.data(), headerLength).c_str());
  std::string text = String::escape(
      std::string(bytes.begin() + std::min<size_t>(1, headerLength), bytes.begin() + headerLength));
  if (bytes.size() > kHeaderEnd)
    text += " " + describeBody(BprotocolMsg(Bytes(bytes.begin() + kHeaderEnd, bytes.end() - 1)));
  Log::debug("[Monet] (ASCII): %s", text.c_str());
  Log::debug("%s", std::string(104, '=').c_str());
}

}  // namespace MonetReader
