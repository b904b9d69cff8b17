#pragma once
// The two message formats of the Monet payment terminal: the B/N-protocol body (one-character
// field ids with text values, then an optional block of sub-fields) carried in UDP datagrams,
// and the side-channel frame body (command byte, status byte in answers, data) carried over TCP.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace MonetReader {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FS = 0x1C;
constexpr uint8_t GS = 0x1D;

// Field ids of the B/N-protocol body.
enum FID : uint8_t {
  CommandCode = 'T',
  ResultCode = 'R',
  FreeText = 'g',
  TapModeParameter = 'k',
  ParameterDownload = 'V',
  EMVtoken = '1',
  ExpiryDate = 'E',
  MaskedPAN = 'P',
  CardBrand = 'J',
  SubFieldMarker = '9',
};

// Sub-field ids.
enum sFID : uint8_t {
  AntennaSelection = 'c',
  TripData = 'F',
  CardUID = 'u',
};

// Commands carried in field 'T'.
enum class Command : uint8_t {
  TermCless = 0x45,
  GetAppInfo = 0x80,
  TapModeStart = 0x85,
  TapModeStop = 0x86,
  TapModePoll = 0x87,
  TapModePeek = 0x88,
  CallParams = 0x90,
  SyncTime = 0x91,
  handshake = 0x95,
};

// Requests go out as type 1 (the closing CallParams acknowledgement as 0); from the terminal,
// type 0 is an interim message and any other its closing one.
using MessageType = int;
constexpr MessageType Interim = 0;
constexpr MessageType Request = 1;

class BprotocolMsg {
 public:
  struct FIDandValue {
    uint8_t id = 0;
    Bytes value;
  };

  BprotocolMsg() = default;
  explicit BprotocolMsg(const Bytes& body) { deserialize(body); }
  static std::shared_ptr<BprotocolMsg> make() { return std::make_shared<BprotocolMsg>(); }
  static std::shared_ptr<BprotocolMsg> make(const Bytes& body) {
    return std::make_shared<BprotocolMsg>(body);
  }

  bool isNprotocol() const { return m_isNprotocol; }
  void setNprotocol(bool on) { m_isNprotocol = on; }
  MessageType messageType() const { return m_messageType; }
  void setMessageType(MessageType type) { m_messageType = type; }

  void pushFID(uint8_t id, const std::string& text);
  void pushsFID(uint8_t id, const std::string& text);
  // The first value under the id; empty text when there is none.
  std::string popFID(uint8_t id) const;
  std::string popsFID(uint8_t id) const;

  const std::vector<FIDandValue>& fields() const { return m_fields; }
  const std::vector<FIDandValue>& subFields() const { return m_subFields; }

  Bytes serialize() const;
  void deserialize(const Bytes& body);
  bool valid() const { return m_valid; }

 private:
  bool m_isNprotocol = false;
  MessageType m_messageType = Request;
  std::vector<FIDandValue> m_fields;
  std::vector<FIDandValue> m_subFields;
  bool m_valid = true;
};

enum TAGs : uint8_t { Cmd = 1, Status = 2, Data = 3 };

class SideChannelMsg {
 public:
  struct TAGandValue {
    TAGs tag = Cmd;
    Bytes value;
  };

  SideChannelMsg() = default;
  explicit SideChannelMsg(const Bytes& body) { deserialize(body); }
  static std::shared_ptr<SideChannelMsg> make() { return std::make_shared<SideChannelMsg>(); }
  static std::shared_ptr<SideChannelMsg> make(const Bytes& body) {
    return std::make_shared<SideChannelMsg>(body);
  }

  void pushTAG(TAGs tag, const Bytes& value) { m_entries.push_back({tag, value}); }
  // The first value under the tag; empty when there is none.
  Bytes popTAG(TAGs tag) const;
  bool has(TAGs tag) const;

  // The values in the order pushed (a request: command byte, then data).
  Bytes serialize() const;
  // Parses a frame body: the command (bit 7, the answer flag, cleared), the status when the
  // answer flag was set, the data.
  void deserialize(const Bytes& body);
  bool valid() const { return m_valid; }

 private:
  std::vector<TAGandValue> m_entries;
  bool m_valid = false;
};

}  // namespace MonetReader
