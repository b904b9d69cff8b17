#pragma once
// The binary card protocol of port 1415: frames of a length byte (the bytes before the
// checksum), an opcode, a direction (0x00 from the host, 0x04 from the service), data and a
// 16-bit checksum that completes the byte sum to a multiple of 256. Every number is
// big-endian. No state: the service owns the connection and hands in where frames go.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "net/TCPClient.h"

namespace IPC::TCP {

using Bytes = std::vector<uint8_t>;

// Where whole response frames go: each is written whole, so frames never interleave.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void sendFrame(const Bytes& frame) = 0;
};

class Protocol {
 public:
  static constexpr int ReadTimeoutMs = 200;
  static constexpr uint8_t FromHost = 0x00, FromService = 0x04;

  enum Opcode : uint8_t {
    Reset = 0xE0, Search = 0xE1, Debit = 0xE2, Credit = 0xE5, GetInfo = 0xE6, GetLogEntry = 0xE7,
    Personalize = 0xE8, BlockCard = 0xE9, GetVersion = 0xEA, BeepBuzzer = 0xEC, Format = 0xED,
    Ack = 0xD0, Nack = 0xD1,
    ErrorResp = 0xC0, CardFoundResp = 0xC1, DebitOK = 0xC2, CreditOK = 0xC3, CardInfoResp = 0xC4,
    LogEntryResp = 0xC5, PersonalizeOK = 0xC6, BlockOK = 0xC7, VersionResp = 0xC8, FormatOK = 0xC9,
    UnlockSamOK = 0xCA,
  };

  struct Packet {
    int length = 0;
    int opcode = 0;
    int direction = 0;
    Bytes data;
    uint16_t checksum = 0;
  };

  // What the card responses carry. A date the card does not hold goes as zero bytes.
  struct CardInfo {
    Bytes uid;
    int passengerType = 0;
    std::string passengerName;
    std::string studentSN;
    std::optional<LinuxLib::Date> expiryDate;
    uint32_t balance = 0;
    uint8_t blocked = 0;
    std::optional<LinuxLib::Date> blockDate;
    uint16_t logSize = 0;
    uint16_t logCapacity = 0;
  };

  struct CardLogEntry {
    int32_t amount = 0;
    std::string terminalId;
    LinuxLib::DateTime time;
  };

  static uint16_t checksum(const Bytes& bytes);
  // A complete frame from the service: header, data and checksum.
  static Bytes frame(uint8_t opcode, const Bytes& data);

  // Reads one frame (its first byte waited for at most 200 ms, the rest within 200 ms of
  // it), checks it and answers ACK or NACK through `sink`. True when `packet` holds an
  // accepted frame. Never reads more than 256 bytes after the length byte.
  static bool receive(LinuxLib::TCPClient& client, FrameSink& sink, Packet& packet);

  // Decoders: false when the data are shorter than the command's minimum.
  static bool readDebitCmd(const Packet& packet, LinuxLib::DateTime& time, uint8_t& tickets, uint32_t& valuePerTicket,
                           std::string& terminalId, uint32_t& routeId);
  static bool readCreditCmd(const Packet& packet, LinuxLib::DateTime& time, LinuxLib::Date& expiry, uint32_t& amount,
                            std::string& terminalId);
  static bool readPersonalizeCmd(const Packet& packet, int& type, std::string& name, std::string& studentSN,
                                 LinuxLib::Date& expiry);
  static bool readBlockCmd(const Packet& packet, LinuxLib::Date& date, int& reason);
  static bool readBuzzerCmd(const Packet& packet, int& kind);
  static bool readLogEntryCmd(const Packet& packet, unsigned& index);

  // Encoders, each sending one complete response.
  static void sendAck(FrameSink& sink);
  static void sendOk(FrameSink& sink, Opcode response);
  static void sendErrorResp(FrameSink& sink, int code, const Bytes& uid);
  static void sendCardFoundResp(FrameSink& sink, const CardInfo& info);
  static void sendCardInfoResp(FrameSink& sink, const CardInfo& info);
  static void sendVersionResp(FrameSink& sink, const std::string& version);
  static void sendLogEntryResp(FrameSink& sink, const CardLogEntry& entry, unsigned index);
};

void sendNACK(FrameSink& sink);

}  // namespace IPC::TCP
