#include "Korvel/Values/Error.h"

#include <map>

namespace RFID {

namespace {

// Built once, at the first look-up (a thread-safe static), and never changed afterwards.
const std::map<Error::Code, std::string>& texts() {
  static const std::map<Error::Code, std::string> table{
      // Application codes.
      {0, "No error"},
      {100, "Device I/O error"},
      {101, "Device not initialized"},
      {102, "Device RF not enabled"},
      {103, "Cannot execute in current state"},
      {104, "Command timeout"},
      {200, "Card not present"},
      {201, "Unknown card template"},
      {202, "Card read/write error"},
      {301, "No active SAM"},
      {305, "SAM Command is not supported"},
      {306, "Invalid or missing command parameter"},
      {307, "Invalid key size"},
      {900, "Unknown error"},
      // MIFARE SAM status words; the texts are those of the NFC layer's SAM tables.
      {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
      {0x6401, "RC52x/RC663 interface error."},
      {0x6502, "SAM Key reference invalid."},
      {0x6503, "SAM Key usage counter number invalid."},
      {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
      {0x6700, "Wrong length of the APDU or wrong Lc byte."},
      {0x6883, "Final chained command expected; running command aborted, new command ignored."},
      {0x6981, "Command incompatible with file structure."},
      {0x6982, "Security status not satisfied (cryptogram incorrect)."},
      {0x6983, "Authentication method blocked."},
      {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
      {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
      {0x6986, "Command not allowed in current conditions."},
      {0x6988, "MAC Error."},
      {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
      {0x6A81, "Function not supported."},
      {0x6A82, "File not found."},
      {0x6A83, "Record not found."},
      {0x6A84, "There is insufficient memory space in record or file."},
      {0x6A85, "Lc inconsistent with TLV structure."},
      {0x6A86, "Incorrect value for parameter P1 and/or P2."},
      {0x6C00, "Incorrect Le value."},
      {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
      {0x6E00, "Class not supported."},
      {0x6F00, "No precise diagnosis."},
      {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
      // QJ SAM application status words.
      {0x9101, "Incorrect data."},
      {0x9103, "Command order error."},
      {0x9104, "Transaction count exceeded."},
      {0x9105, "Duplication process error(Parameter update, PIN Update)."},
      {0x910B, "Chargeable amount exceeded."},
      {0x910C, "LSAM balance is insufficient."},
      {0x910D, "Transaction amount error."},
      {0x9110, "Unregistered algorithm."},
      {0x9111, "Key version inconsistence."},
      {0x9112, "Algorithm error."},
      {0x9113, "Encrypted/Decrypted data length."},
      {0x9114, "TRT value error by transaction type."},
      {0x9120, "Transaction status error"},
      {0x9131, "CERTISSUE error"},
      {0x9132, "CERTTRANS error"},
      {0x9133, "CERTLOAD error"},
      {0x9141, "Inconsistence between TYPESAM and command use"},
      {0x9151, "Pass applicable Zone error"},
      {0x9152, "Pass remaining count error"},
      {0x9153, "Pass in use"},
      {0x9154, "Error in amount before UL"},
      {0x9155, "Error in transaction count before UL"},
      {0x9156, "UL transaction amount error"},
      {0x9157, "UL EV1 PACK verification error"},
      {0x9158, "CSN inconsistent error"},
      {0x9159, "UL128 remaining count integrity error"},
      {0x915A, "UL128 remaining balance integrity error"},
      {0x915B, "Inconsistence error between UL128 data and card data"},
      {0x915C, "UL128 pass remained data error"},
      {0x91A1, "IDCENTER error"},
      {0x91A2, "IDCENTER is not exist in the LSAM"},
      {0x91A3, "Data element over flow error"},
      // The NFC layer's own failures on the SAM channel.
      {0xFF01, "APDU transmit failed or no response received."},
      {0xFF02, "Received APDU data has wrong size."},
      {0xFF03, "ICC not present in selected slot."},
      {0xFF04, "ICC power on/off failed."},
      {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
      {0xFF06, "Set Communication settings failed."},
      {0xFF07, "Unexpected Answer-to-Reset received."},
      {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
  };
  return table;
}

constexpr Error::Code UnknownError = 900;

const std::string* tableText(Error::Code code) {
  const auto entry = texts().find(code);
  return entry == texts().end() ? nullptr : &entry->second;
}

}  // namespace

Error::Error(Code code, const std::string& message, const nlohmann::json& samMetadata)
    : m_code(code), m_message(message), m_samMetadata(samMetadata) {}

const std::string& Error::what() const {
  if (!m_message.empty()) return m_message;
  const std::string* text = tableText(m_code);
  return text ? *text : *tableText(UnknownError);
}

nlohmann::json Error::toJson() const {
  return {{"code", m_code}, {"what", what()}};
}

}  // namespace RFID
