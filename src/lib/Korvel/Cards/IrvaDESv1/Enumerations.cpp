#include "Korvel/Cards/IrvaDESv1/Enumerations.h"

#include <map>

namespace IrvaDESv1 {

namespace {

using Texts = std::map<uint8_t, std::string>;
using Values = std::map<std::string, uint8_t>;

std::string textOf(const Texts& table, uint8_t value) {
  const auto found = table.find(value);
  return found == table.end() ? "unknown" : found->second;
}

uint8_t valueOf(const Values& table, const std::string& text, uint8_t unknown) {
  const auto found = table.find(text);
  return found == table.end() ? unknown : found->second;
}

// Built on first use; a function-local constant is initialised once even under threads.
const Texts& mediaTypes() {
  static const Texts t{{MediaNone, "none"},           {SmartCard, "smartCard"},
                       {MifareClassic, "mifareClassic"}, {MifarePlus, "mifarePlus"},
                       {MifareULStandard, "mifareULStandard"}, {MifareULC, "mifareULC"},
                       {MifareULEV148, "mifareULEV148"}, {MifareULEV128, "mifareULEV128"},
                       {MifareDESFire, "mifareDESFire"}, {MediaNFC, "NFC"}};
  return t;
}

const Texts& staffTypes() {
  static const Texts t{{StaffNone, "none"},          {CashOperator, "cashOperator"}, {Inspector, "inspector"},
                       {BusDriver, "busDriver"},     {CitOperator, "CIToperator"},   {Supervisor, "supervisor"},
                       {StationStaff, "stationStaff"}, {Administrator, "administrator"},
                       {MaintenanceMan, "maintenanceMan"}};
  return t;
}

const Texts& cardStates() {
  static const Texts t{{Issued, "issued"}, {Active, "active"}, {Deactivated, "deactivated"}, {Disposed, "disposed"}};
  return t;
}

const Texts& issueStatuses() {
  static const Texts t{{FirstIssued, "firstIssued"},
                       {ReIssuedNoCharge, "reIssuedNoCharge"},
                       {ReIssuedCharged, "reIssuedCharged"},
                       {Terminated, "terminated"},
                       {AnonymousIssuedFree, "anonymousIssuedFree"},
                       {AnonymousIssuedCharged, "anonymousIssuedCharged"}};
  return t;
}

const Texts& languages() {
  static const Texts t{{LanguageNone, "none"}, {English, "English"}, {France, "France"}, {Korean, "Korean"},
                       {Greek, "Greek"},       {Russian, "Russian"}, {Spanish, "Spanish"}};
  return t;
}

const Texts& profileCodes() {
  static const Texts t{{ProfileNone, "none"}, {Adult, "adult"},     {Children, "children"},
                       {Teenagers, "teenagers"}, {Senior, "senior"}, {Disabled, "disabled"},
                       {Student, "student"},  {Beneficiary, "beneficiary"}};
  return t;
}

Values invert(const Texts& texts) {
  Values values;
  for (const auto& [value, text] : texts) values.emplace(text, value);
  return values;
}

}  // namespace

std::string mediaTypeToStr(uint8_t value) { return textOf(mediaTypes(), value); }
std::string staffTypeToStr(uint8_t value) { return textOf(staffTypes(), value); }
std::string cardStateToStr(uint8_t value) { return textOf(cardStates(), value); }
std::string issueStatusToStr(uint8_t value) { return textOf(issueStatuses(), value); }
std::string profileLanguageToStr(uint8_t value) { return textOf(languages(), value); }
std::string profileCodeToStr(uint8_t value) { return textOf(profileCodes(), value); }

std::string algorithmToStr(uint8_t value) {
  static const Texts t{{0x1A, "3DES"}, {0x01, "AES"}};
  return textOf(t, value);
}

std::string saleStatusToStr(uint8_t value) {
  static const Texts t{{0, "no sale"}, {1, "sale"}};
  return textOf(t, value);
}

uint8_t issueStatusFromStr(const std::string& text) {
  static const Values v = invert(issueStatuses());
  return valueOf(v, text, 0xFF);
}

uint8_t profileLanguageFromStr(const std::string& text) {
  static const Values v = invert(languages());
  return valueOf(v, text, LanguageNone);
}

uint8_t profileCodeFromStr(const std::string& text) {
  static const Values v = invert(profileCodes());
  return valueOf(v, text, ProfileNone);
}

uint8_t saleStatusFromStr(const std::string& text) {
  static const Values v{{"no sale", 0}, {"sale", 1}};
  return valueOf(v, text, 0xFF);
}

}  // namespace IrvaDESv1
