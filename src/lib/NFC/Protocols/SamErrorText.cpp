#include "NFC/Protocols/SamErrorText.h"

#include "core/String.h"

namespace NFC {

namespace {

// The meanings the two SAMs agree on; where they differ, each SAM names its own.
const SamErrorTexts& sharedTexts() {
  static const SamErrorTexts texts{
      {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
      {0x6401, "RC52x/RC663 interface error."},
      {0x6502, "SAM Key reference invalid."},
      {0x6503, "SAM Key usage counter number invalid."},
      {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
      {0x6700, "Wrong length of the APDU or wrong Lc byte."},
      {0x6883, "Final chained command expected; running command aborted, new command ignored."},
      {0x6982, "Security status not satisfied (cryptogram incorrect)."},
      {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
      {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
      {0x6986, "Command not allowed in current conditions."},
      {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
      {0x6A86, "Incorrect value for parameter P1 and/or P2."},
      {0x6C00, "Incorrect Le value."},
      {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
      {0x6E00, "Class not supported."},
      {0x6F00, "No precise diagnosis."},
      {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
      {0xFF01, "APDU transmit failed or no response received."},
      {0xFF02, "Received APDU data has wrong size."},
      {0xFF03, "ICC not present in selected slot."},
      {0xFF04, "ICC power on/off failed."},
      {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
      {0xFF06, "Set Communication settings failed."},
      {0xFF07, "Unexpected Answer-to-Reset received."},
      {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
  };
  return texts;
}

const char* textOf(uint32_t code, const SamErrorTexts& texts) {
  const auto entry = texts.find(code);
  return entry == texts.end() ? nullptr : entry->second;
}

}  // namespace

const char* samErrorMeaning(uint32_t code, const SamErrorTexts& own) {
  const char* text = textOf(code, own);
  return text ? text : textOf(code, sharedTexts());
}

std::string samErrorText(uint32_t code, const SamErrorTexts& own) {
  const char* text = samErrorMeaning(code, own);
  return LinuxLib::String::format("(%04x) %s", static_cast<unsigned>(code),
                                  text ? text : "Unknown error code.");
}

}  // namespace NFC
