#include "NFC/Drivers/ElatecTWN/Elatec.h"

#include "core/ByteStream.h"

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;

namespace ElatecTWN {

namespace {

// Function codes: group in the high byte, function in the low byte.
enum Command : uint16_t {
  Reset = 0x0001,
  GetVersionString = 0x0004,
  GetUSBType = 0x0005,
  GetDeviceUID = 0x0008,
  Beep = 0x0407,
  InitLED = 0x0410,
  TurnOffLED = 0x0412,
  ToggleLED = 0x0413,
  SearchTag = 0x0500,
  SetRFOff = 0x0501,
  SetTagTypes = 0x0502,
  IccPowerOn = 0x1001,
  IccPowerOff = 0x1002,
  SetCommSettings = 0x1003,
  Transceive = 0x1004,
  ExchangeAPDU = 0x1005,
  ExchangeTPDU = 0x1006,
  GetATS = 0x1200,
  GetATQB = 0x1201,
  CheckPresence = 0x1202,
  TDX4 = 0x1203,
  GetATQA = 0x1204,
  GetSAK = 0x1205,
  TDX3 = 0x1207,
};

constexpr uint8_t kLongest = 0xFF;   // longest answer accepted, one-byte form
constexpr uint8_t kSlotBase = 0x20;  // SAM slot n travels as 0x20 + n
// The card and SAM exchanges the NFC layer traces itself, with their secrets masked.
constexpr PRS::Trace kCardFrames = PRS::Trace::CodeOnly;

// The bytes behind an optional argument; none when it is missing.
const Bytes& orNone(const Bytes* bytes) {
  static const Bytes none;
  return bytes ? *bytes : none;
}

uint8_t slotByte(int slot) {
  return static_cast<uint8_t>(kSlotBase + slot);
}

}  // namespace

Elatec::Elatec(const std::string& device) : m_prs(device, PRS::Unknown) {}

bool Elatec::call(uint16_t command, const Bytes& parameters, Bytes* answer, PRS::Trace trace) {
  return m_prs.xfer(command, &parameters, answer, trace) == PRS::Ok;
}

bool Elatec::callFlagged(uint16_t command, const Bytes& parameters, Bytes& answer, size_t minimum,
                         PRS::Trace trace) {
  return call(command, parameters, &answer, trace) && answer.size() >= minimum && answer[0] != 0;
}

bool Elatec::reset() {
  return call(Reset, {});
}

bool Elatec::getVersionString(std::string& text) {
  Bytes answer;
  if (!call(GetVersionString, {kLongest}, &answer)) return false;
  text = answer.size() < 2 ? std::string() : std::string(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::getUSBType(USBType_t& type) {
  Bytes answer;
  if (!call(GetUSBType, {}, &answer) || answer.empty()) return false;
  type = static_cast<USBType_t>(answer[0]);
  return true;
}

bool Elatec::getDeviceUID(Bytes& uid) {
  return call(GetDeviceUID, {}, &uid);
}

bool Elatec::initLED(uint8_t mask) {
  return call(InitLED, {mask});
}
bool Elatec::turnOffLED(uint8_t mask) {
  return call(TurnOffLED, {mask});
}
bool Elatec::toogleLED(uint8_t mask) {
  return call(ToggleLED, {mask});
}

bool Elatec::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) {
  return call(Beep, ByteBuilder().byte(volume).le16(frequency).le16(onTime).le16(offTime).take());
}

bool Elatec::searchTag(bool& found, Bytes& uid, uint8_t& type) {
  Bytes answer;
  if (!call(SearchTag, {kLongest}, &answer) || answer.empty()) return false;
  if (answer[0] == 0) {
    found = false;
    return true;
  }
  // A card reported without the whole of its ID is no answer to go by.
  if (answer.size() < 3) return false;
  const size_t idBytes = answer[2] / 8;
  if (answer.size() < 4 + idBytes) return false;
  uid.assign(answer.begin() + 4, answer.begin() + 4 + idBytes);
  type = answer[1];
  found = true;
  return true;
}

bool Elatec::setRFOff() {
  return call(SetRFOff, {});
}

bool Elatec::setTagTypes(uint32_t lfTypes, uint32_t hfTypes) {
  return call(SetTagTypes, ByteBuilder().le32(lfTypes).le32(hfTypes).take());
}

bool Elatec::ISO14443A_getATS(Bytes* ats) {
  Bytes answer;
  if (!callFlagged(GetATS, {kLongest}, answer, 2)) return false;
  if (ats) ats->assign(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::ISO14443B_getATQB(Bytes* atqb) {
  Bytes answer;
  if (!callFlagged(GetATQB, {kLongest}, answer, 2)) return false;
  if (atqb) atqb->assign(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::ISO14443_4_checkPresence(bool& present) {
  Bytes answer;
  if (!call(CheckPresence, {}, &answer) || answer.empty()) return false;
  present = answer[0] != 0;
  return true;
}

bool Elatec::ISO14443_4_TDX(const Bytes* tx, Bytes* rx) {
  const Bytes& frame = orNone(tx);
  const Bytes parameters =
      ByteBuilder().byte(static_cast<uint8_t>(frame.size())).bytes(frame).byte(kLongest).take();
  Bytes answer;
  if (!callFlagged(TDX4, parameters, answer, 2, kCardFrames)) return false;
  if (rx) rx->assign(answer.begin() + 2, answer.end());
  return true;
}

bool Elatec::ISO14443A_getATQA(Bytes* atqa) {
  Bytes answer;
  if (!callFlagged(GetATQA, {}, answer, 3) || answer.size() != 3) return false;
  if (atqa) atqa->assign(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::ISO14443A_getSAK(Bytes* sak) {
  Bytes answer;
  if (!callFlagged(GetSAK, {}, answer, 2) || answer.size() != 2) return false;
  if (sak) sak->assign(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::ISO14443_3_TDX(const Bytes* tx, Bytes* rx) {
  const Bytes& frame = orNone(tx);
  const Bytes parameters = ByteBuilder()
                               .byte(static_cast<uint8_t>(frame.size()))
                               .bytes(frame)
                               .byte(kLongest)
                               .le16(48)  // time-out
                               .take();
  if (rx) rx->clear();
  Bytes answer;
  if (!callFlagged(TDX3, parameters, answer, 2, kCardFrames)) return false;
  if (rx) rx->assign(answer.begin() + 2, answer.end());
  return true;
}

bool Elatec::ISO7816_IccPowerOn(int slot, Bytes* atr, uint8_t& status1, uint8_t& status2) {
  if (atr) atr->clear();  // a failed power-on leaves no ATR of an earlier one behind
  Bytes answer;
  if (!callFlagged(IccPowerOn, {slotByte(slot), kLongest, 0x00}, answer, 4)) return false;
  if (atr) atr->assign(answer.begin() + 2, answer.end() - 2);
  status1 = answer[answer.size() - 2];
  status2 = answer[answer.size() - 1];
  return true;
}

bool Elatec::ISO7816_IccPowerOff(int slot, Bytes* status) {
  Bytes answer;
  if (!callFlagged(IccPowerOff, {slotByte(slot)}, answer, 4)) return false;
  if (status) status->assign(answer.begin() + 1, answer.end());
  return true;
}

bool Elatec::ISO7816_setCommSettings(int slot, const Bytes* data) {
  Bytes answer;
  return callFlagged(SetCommSettings, ByteBuilder().byte(slotByte(slot)).bytes(orNone(data)).take(), answer);
}

bool Elatec::ISO7816_transceive(int slot, const Bytes* tx, Bytes* rx) {
  const Bytes& frame = orNone(tx);
  const Bytes parameters = ByteBuilder()
                               .byte(slotByte(slot))
                               .le16(static_cast<uint16_t>(frame.size()))
                               .bytes(frame)
                               .byte(kLongest)
                               .take();
  if (rx) rx->clear();
  Bytes answer;
  if (!callFlagged(Transceive, parameters, answer, 3)) return false;
  ByteReader fields(answer);
  fields.skip(1);
  const size_t length = fields.le16();
  if (length > fields.remaining()) return false;
  if (rx) *rx = fields.bytes(length);
  return true;
}

bool Elatec::exchangePDU(uint16_t command, int slot, const Bytes* header, const Bytes* data,
                         uint16_t maxAnswer, Bytes* response, int& sw) {
  const Bytes& body = orNone(data);
  const Bytes parameters = ByteBuilder()
                               .byte(slotByte(slot))
                               .bytes(orNone(header))
                               .le16(static_cast<uint16_t>(body.size()))
                               .bytes(body)
                               .le16(maxAnswer)
                               .take();
  if (response) response->clear();
  Bytes answer;
  if (!callFlagged(command, parameters, answer, 5, kCardFrames)) return false;
  if (response) response->assign(answer.begin() + 3, answer.end() - 2);
  sw = ByteReader(answer.cend() - 2, answer.cend()).le16();
  return true;
}

bool Elatec::ISO7816_exchangeAPDU(int slot, const Bytes* header, const Bytes* data, Bytes* response,
                                  int& sw) {
  return exchangePDU(ExchangeAPDU, slot, header, data, 0x00FF, response, sw);
}

bool Elatec::ISO7816_exchangeTPDU(int slot, const Bytes* header, const Bytes* data, Bytes* response,
                                  int& sw) {
  return exchangePDU(ExchangeTPDU, slot, header, data, 0x0080, response, sw);
}

}  // namespace ElatecTWN
