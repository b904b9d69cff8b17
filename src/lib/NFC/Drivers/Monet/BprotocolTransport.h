#pragma once
// One B- or N-protocol link: datagrams to the terminal's port through the client, answers from
// the terminal's address on the local listening socket. Datagrams from any other sender are
// dropped, so nothing else on the network can answer for the terminal or set its id.

#include <functional>
#include <memory>
#include <string>

#include "NFC/Drivers/Monet/Messages.h"
#include "net/UDPClient.h"
#include "net/UDPServer.h"

namespace MonetReader {

class BprotocolTransport {
 public:
  // The local date and time of sending as YYMMDDhhmmss.
  using TimeText = std::function<std::string()>;
  static std::string localTime();

  BprotocolTransport(LinuxLib::UDPClient& client, LinuxLib::UDPServer& server, std::string terminalAddress,
                     TimeText clock = &localTime);

  bool transmit(const std::shared_ptr<BprotocolMsg>& message);
  std::shared_ptr<BprotocolMsg> receive(int timeoutMs);
  std::shared_ptr<BprotocolMsg> transceive(const std::shared_ptr<BprotocolMsg>& message, int timeoutMs);
  void getTerminalId(std::string& text) const { text = m_terminalId; }

  bool writeBytes(const Bytes& bytes);
  // One datagram from the terminal; empty on time-out or error.
  Bytes readBytes(int timeoutMs);
  std::string prepareHeader(const BprotocolMsg& message, size_t bodyLength) const;
  static void printBprotocolMsg(const Bytes& bytes, const std::string& label);

 private:
  LinuxLib::UDPClient& m_client;
  LinuxLib::UDPServer& m_server;
  std::string m_terminalAddress;
  TimeText m_clock;
  std::string m_terminalId = std::string(8, ' ');
};

}  // namespace MonetReader
