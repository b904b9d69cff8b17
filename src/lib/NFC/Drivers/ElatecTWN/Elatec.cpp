#include "NFC/Drivers/ElatecTWN/Elatec.h"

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

void appendLE(Bytes& bytes, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append(Bytes& bytes, const Bytes* more) {
  if (more) bytes.insert(bytes.end(), more->begin(), more->end());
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
  Bytes parameters = {volume};
  appendLE(parameters, frequency, 2);
  appendLE(parameters, onTime, 2);
  appendLE(parameters, offTime, 2);
  return call(Beep, parameters);
}

bool Elatec::searchTag(Bytes& uid, uint8_t& type) {
  Bytes answer;
  if (!callFlagged(SearchTag, {kLongest}, answer, 3)) return false;
  const size_t idBytes = answer[2] / 8;
  if (answer.size() < 4 + idBytes) return false;
  uid.assign(answer.begin() + 4, answer.begin() + 4 + idBytes);
  type = answer[1];
  return true;
}

bool Elatec::setRFOff() {
  return call(SetRFOff, {});
}

bool Elatec::setTagTypes(uint32_t lfTypes, uint32_t hfTypes) {
  Bytes parameters;
  appendLE(parameters, lfTypes, 4);
  appendLE(parameters, hfTypes, 4);
  return call(SetTagTypes, parameters);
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

bool Elatec::ISO14443_4_checkPresence() {
  Bytes answer;
  return callFlagged(CheckPresence, {}, answer);
}

bool Elatec::ISO14443_4_TDX(const Bytes* tx, Bytes* rx) {
  Bytes parameters = {static_cast<uint8_t>(tx ? tx->size() : 0)};
  append(parameters, tx);
  parameters.push_back(kLongest);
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
  Bytes parameters = {static_cast<uint8_t>(tx ? tx->size() : 0)};
  append(parameters, tx);
  parameters.push_back(kLongest);
  appendLE(parameters, 48, 2);  // time-out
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
  Bytes parameters = {slotByte(slot)};
  append(parameters, data);
  Bytes answer;
  return callFlagged(SetCommSettings, parameters, answer);
}

bool Elatec::ISO7816_transceive(int slot, const Bytes* tx, Bytes* rx) {
  Bytes parameters = {slotByte(slot)};
  appendLE(parameters, tx ? tx->size() : 0, 2);
  append(parameters, tx);
  parameters.push_back(kLongest);
  if (rx) rx->clear();
  Bytes answer;
  if (!callFlagged(Transceive, parameters, answer, 3)) return false;
  const size_t length = answer[1] | (answer[2] << 8);
  if (length > answer.size() - 3) return false;
  if (rx) rx->assign(answer.begin() + 3, answer.begin() + 3 + length);
  return true;
}

bool Elatec::exchangePDU(uint16_t command, int slot, const Bytes* header, const Bytes* data,
                         uint16_t maxAnswer, Bytes* response, int& sw) {
  Bytes parameters = {slotByte(slot)};
  append(parameters, header);
  appendLE(parameters, data ? data->size() : 0, 2);
  append(parameters, data);
  appendLE(parameters, maxAnswer, 2);
  if (response) response->clear();
  Bytes answer;
  if (!callFlagged(command, parameters, answer, 5, kCardFrames)) return false;
  if (response) response->assign(answer.begin() + 3, answer.end() - 2);
  sw = answer[answer.size() - 1] * 256 + answer[answer.size() - 2];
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
