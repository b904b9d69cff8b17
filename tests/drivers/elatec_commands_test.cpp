// The Elatec TWN command set over a scripted line: the parameter bytes each function sends and
// how its answer is read, above all the answers a well-behaved reader never gives (too short,
// too long, flag cleared, an error status), and what is left in the outputs when a function fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "NFC/Drivers/ElatecTWN/Elatec.h"
#include "tests/support/ScriptedLine.h"
#include "tests/support/TestSupport.h"

using ElatecTWN::Bytes;
using ElatecTWN::Elatec;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace elatec_commands_test {

// Hex written in groups for reading: the spaces carry no meaning.
Bytes bytesOf(std::string hex) {
  std::erase(hex, ' ');
  return fromHex(hex);
}

// What a function returned and its outputs, written as text so one table can hold them all.
struct Outcome {
  bool ok;
  std::string outputs;
};

std::string hexByte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string hexWord(int value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// Every output starts out holding a value no answer below produces, so that an output the
// function left alone, one it cleared and one it wrote can be told apart.
const Bytes kStale = {0xEE};
constexpr uint8_t kStaleByte = 0xEE;
constexpr int kStaleWord = 0xEEEE;

using Call = std::function<Outcome(Elatec&)>;

Call searchTag() {
  return [](Elatec& e) {
    bool found = false;
    Bytes uid = kStale;
    uint8_t type = kStaleByte;
    const bool answered = e.searchTag(found, uid, type);
    const std::string field = answered ? (found ? "found " : "empty ") : "";
    return Outcome{answered, field + "uid=" + toHex(uid) + " type=" + hexByte(type)};
  };
}

// A function whose only output is one byte string.
Call bytesOut(bool (Elatec::*function)(Bytes*)) {
  return [function](Elatec& e) {
    Bytes out = kStale;
    const bool ok = (e.*function)(&out);
    return Outcome{ok, toHex(out)};
  };
}

Call tdx(bool (Elatec::*function)(const Bytes*, Bytes*), const std::string& tx) {
  return [function, tx](Elatec& e) {
    const Bytes sent = bytesOf(tx);
    Bytes rx = kStale;
    const bool ok = (e.*function)(&sent, &rx);
    return Outcome{ok, toHex(rx)};
  };
}

Call powerOn(int slot) {
  return [slot](Elatec& e) {
    Bytes atr = kStale;
    uint8_t status1 = kStaleByte;
    uint8_t status2 = kStaleByte;
    const bool ok = e.ISO7816_IccPowerOn(slot, &atr, status1, status2);
    return Outcome{ok, "atr=" + toHex(atr) + " status=" + hexByte(status1) + hexByte(status2)};
  };
}

Call powerOff(int slot) {
  return [slot](Elatec& e) {
    Bytes status = kStale;
    const bool ok = e.ISO7816_IccPowerOff(slot, &status);
    return Outcome{ok, toHex(status)};
  };
}

Call transceive(int slot, const std::string& tx) {
  return [slot, tx](Elatec& e) {
    const Bytes sent = bytesOf(tx);
    Bytes rx = kStale;
    const bool ok = e.ISO7816_transceive(slot, &sent, &rx);
    return Outcome{ok, toHex(rx)};
  };
}

using PduFunction = bool (Elatec::*)(int, const Bytes*, const Bytes*, Bytes*, int&);

Call pdu(PduFunction function, int slot, const std::string& header, const std::string& data) {
  return [function, slot, header, data](Elatec& e) {
    const Bytes headerBytes = bytesOf(header);
    const Bytes dataBytes = bytesOf(data);
    Bytes response = kStale;
    int sw = kStaleWord;
    const bool ok = (e.*function)(slot, &headerBytes, data.empty() ? nullptr : &dataBytes, &response, sw);
    return Outcome{ok, "data=" + toHex(response) + " sw=" + hexWord(sw)};
  };
}

Call presence() {
  return [](Elatec& e) {
    bool present = false;
    const bool answered = e.ISO14443_4_checkPresence(present);
    return Outcome{answered, answered ? (present ? "present" : "absent") : ""};
  };
}

Call version() {
  return [](Elatec& e) {
    std::string text = "stale";
    const bool ok = e.getVersionString(text);
    return Outcome{ok, text};
  };
}

Call usbType() {
  return [](Elatec& e) {
    Elatec::USBType_t type = static_cast<Elatec::USBType_t>(kStaleByte);
    const bool ok = e.getUSBType(type);
    return Outcome{ok, hexByte(type)};
  };
}

struct CommandCase {
  const char* name;
  Call call;
  std::string sent;    // the function frame on the line: command code, then the parameters
  std::string answer;  // the reader's answer: status byte, then the answer payload
  bool ok;
  std::string outputs;
};

// Binary framing without CRC: the length, little-endian, then the bytes.
Bytes framed(const Bytes& bytes) {
  Bytes wire(bytes.size() + 2);
  wire[0] = static_cast<uint8_t>(bytes.size());
  wire[1] = static_cast<uint8_t>(bytes.size() >> 8);
  std::copy(bytes.begin(), bytes.end(), wire.begin() + 2);
  return wire;
}

TEST(ElatecCommands, EncodeParametersAndReadEachAnswerShape) {
  const CommandCase cases[] = {
      // Tag search: found flag, type, ID length in bits, one unused byte, then the ID.
      // Answered: a card, or the reader's word that its field is empty; an answer cut short or
      // without the flag is no word on the field.
      {"search, 7-byte ID", searchTag(), "0500FF", "00018038 07 04A1B2C3D4E5F6", true,
       "found uid=04A1B2C3D4E5F6 type=80"},
      {"search, one ID byte short", searchTag(), "0500FF", "00018038 07 04A1B2C3D4E5", false,
       "uid=EE type=EE"},
      {"search, nothing found", searchTag(), "0500FF", "00 00 00 00", true, "empty uid=EE type=EE"},
      {"search, too short for the ID length", searchTag(), "0500FF", "00 01 80", false, "uid=EE type=EE"},
      {"search, empty payload", searchTag(), "0500FF", "00", false, "uid=EE type=EE"},
      {"search, reader error status", searchTag(), "0500FF", "02 00", false, "uid=EE type=EE"},
      {"search, 4-byte ID", searchTag(), "0500FF", "00 01 20 20 00 A1B2C3D4", true,
       "found uid=A1B2C3D4 type=20"},

      // ATQA and SAK answers have one exact length.
      {"ATQA", bytesOut(&Elatec::ISO14443A_getATQA), "1204", "00 01 4403", true, "4403"},
      {"ATQA answer of 4 bytes", bytesOut(&Elatec::ISO14443A_getATQA), "1204", "00 01 440300", false, "EE"},
      {"ATQA answer of 2 bytes", bytesOut(&Elatec::ISO14443A_getATQA), "1204", "00 01 44", false, "EE"},
      {"ATQA flag cleared", bytesOut(&Elatec::ISO14443A_getATQA), "1204", "00 00 4403", false, "EE"},
      {"SAK", bytesOut(&Elatec::ISO14443A_getSAK), "1205", "00 01 20", true, "20"},
      {"SAK answer of 3 bytes", bytesOut(&Elatec::ISO14443A_getSAK), "1205", "00 01 2000", false, "EE"},

      // ATS and ATQB need the flag and at least one byte after it.
      {"ATS", bytesOut(&Elatec::ISO14443A_getATS), "1200FF", "00 01 067577810280", true, "067577810280"},
      {"ATS answer of the flag alone", bytesOut(&Elatec::ISO14443A_getATS), "1200FF", "00 01", false, "EE"},
      {"ATQB", bytesOut(&Elatec::ISO14443B_getATQB), "1201FF", "00 01 50A1B2", true, "50A1B2"},

      // Frame exchanges: flag, an unused byte, then the frame. Only the layer-3 exchange
      // clears its output before it asks.
      {"layer-4 exchange", tdx(&Elatec::ISO14443_4_TDX, "0A00"), "1203 02 0A00 FF", "00 01 03 0A0090", true,
       "0A0090"},
      {"layer-4 exchange, flag cleared", tdx(&Elatec::ISO14443_4_TDX, "0A00"), "1203 02 0A00 FF", "00 00 00",
       false, "EE"},
      {"layer-3 exchange", tdx(&Elatec::ISO14443_3_TDX, "3004"), "1207 02 3004 FF 3000", "00 01 02 AABB",
       true, "AABB"},
      {"layer-3 exchange, flag alone", tdx(&Elatec::ISO14443_3_TDX, "3004"), "1207 02 3004 FF 3000", "00 01",
       false, ""},

      // SAM power-on: flag, an unused byte, the ATR, then two status values.
      {"power-on with ATR", powerOn(0), "1001 20 FF 00", "00 01 07 3B7218000AADD0 0000", true,
       "atr=3B7218000AADD0 status=0000"},
      {"power-on answer of 4 bytes", powerOn(1), "1001 21 FF 00", "00 01 00 0506", true, "atr= status=0506"},
      {"power-on answer of 3 bytes", powerOn(0), "1001 20 FF 00", "00 01 00 05", false, "atr= status=EEEE"},
      {"power-on flag cleared", powerOn(0), "1001 20 FF 00", "00 00 00 0000", false, "atr= status=EEEE"},

      // SAM power-off: flag, then at least three slot status bytes.
      {"power-off", powerOff(1), "1002 21", "00 01 000000", true, "000000"},
      {"power-off answer of 3 bytes", powerOff(0), "1002 20", "00 01 0000", false, "EE"},

      // Raw SAM exchange: flag, length L, then L bytes; L may not reach past the answer.
      {"SAM exchange", transceive(0, "0084000008"), "1004 20 0500 0084000008 FF", "00 01 0200 9000 77", true,
       "9000"},
      {"SAM exchange, length past the answer", transceive(0, "0084000008"), "1004 20 0500 0084000008 FF",
       "00 01 0300 9000", false, ""},
      {"SAM exchange, no length", transceive(0, "0084000008"), "1004 20 0500 0084000008 FF", "00 01 02",
       false, ""},

      // APDU and TPDU: flag, two unused bytes, the response data, then the status word with
      // its low-order byte first.
      {"APDU without response data", pdu(&Elatec::ISO7816_exchangeAPDU, 0, "80600000 0000 0001 01", ""),
       "1005 20 80600000 0000 0001 01 0000 FF00", "00 01 0200 9000", true, "data= sw=0090"},
      {"APDU with response data", pdu(&Elatec::ISO7816_exchangeAPDU, 1, "80AF0000 0200 0001 01", "A1B2"),
       "1005 21 80AF0000 0200 0001 01 0200 A1B2 FF00", "00 01 0200 AA 0090", true, "data=AA sw=9000"},
      {"APDU answer of 4 bytes", pdu(&Elatec::ISO7816_exchangeAPDU, 0, "80600000 0000 0001 01", ""),
       "1005 20 80600000 0000 0001 01 0000 FF00", "00 01 0200 90", false, "data= sw=EEEE"},
      {"APDU flag cleared", pdu(&Elatec::ISO7816_exchangeAPDU, 0, "80600000 0000 0001 01", ""),
       "1005 20 80600000 0000 0001 01 0000 FF00", "00 00 0200 0090", false, "data= sw=EEEE"},
      {"TPDU", pdu(&Elatec::ISO7816_exchangeTPDU, 0, "0084000008", ""), "1006 20 0084000008 0000 8000",
       "00 01 0A00 0102030405060708 0090", true, "data=0102030405060708 sw=9000"},

      // A reader status other than 0 fails the function whatever the payload says.
      {"reader error status", bytesOut(&Elatec::ISO14443A_getSAK), "1205", "02 01 20", false, "EE"},

      // Functions whose answer is only a flag, or nothing.
      {"presence", presence(), "1202", "00 01", true, "present"},
      {"presence, flag cleared: the reader says the card is gone", presence(), "1202", "00 00", true, "absent"},
      {"presence, empty payload: no answer to go by", presence(), "1202", "00", false, ""},
      {"comm settings",
       [](Elatec& e) {
         const Bytes data = bytesOf("0105000000001800004300FE00");
         return Outcome{e.ISO7816_setCommSettings(1, &data), ""};
       },
       "1003 21 0105000000001800004300FE00", "00 01", true, ""},
      {"tag types",
       [](Elatec& e) {
         return Outcome{e.setTagTypes(0x1, 0x80), ""};
       },
       "0502 01000000 80000000", "00", true, ""},
      {"beep",
       [](Elatec& e) {
         return Outcome{e.beep(0x32, 0x0A28, 0x0046, 0), ""};
       },
       "0407 32 280A 4600 0000", "00", true, ""},

      // System functions.
      {"version", version(), "0004FF", "00 04 54574E34", true, "TWN4"},
      {"version of one byte", version(), "0004FF", "00 00", true, ""},
      {"USB type", usbType(), "0005", "00 04", true, "04"},
      {"USB type, empty payload", usbType(), "0005", "00", false, "EE"},
      {"device UID",
       [](Elatec& e) {
         Bytes uid = kStale;
         const bool ok = e.getDeviceUID(uid);
         return Outcome{ok, toHex(uid)};
       },
       "0008", "00 0102A0B0", true, "0102A0B0"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScriptedLine line;
    line.reply(framed(bytesOf("0001")));  // answers the first framing probe: binary, no CRC
    Elatec elatec(line.devicePath());
    ASSERT_EQ(elatec.transport().mode(), ElatecTWN::PRS::Binary);
    line.takeReceived();

    line.reply(framed(bytesOf(c.answer)));
    const Outcome outcome = c.call(elatec);
    EXPECT_EQ(toHex(line.takeReceived()), toHex(framed(bytesOf(c.sent))));
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.outputs, c.outputs);
  }
}

}  // namespace elatec_commands_test
}  // namespace
