#pragma once
// The coded fields of the Irva card and their texts. Irva's own tables: Zel's cards use the
// same values, but their readers convert some texts differently, so each keeps its own.

#include <cstdint>
#include <string>

namespace IrvaDESv1 {

enum MediaType : uint8_t {
  MediaNone, SmartCard, MifareClassic, MifarePlus, MifareULStandard, MifareULC, MifareULEV148, MifareULEV128,
  MifareDESFire, MediaNFC
};
enum StaffType : uint8_t {
  StaffNone, CashOperator, Inspector, BusDriver, CitOperator, Supervisor, StationStaff, Administrator,
  MaintenanceMan
};
enum CardState : uint8_t { Issued, Active, Deactivated, Disposed };
enum IssueStatus : uint8_t {
  FirstIssued, ReIssuedNoCharge, ReIssuedCharged, Terminated, AnonymousIssuedFree, AnonymousIssuedCharged
};
enum ProfileLanguage : uint8_t {
  LanguageNone = 0, English = 44, France = 51, Korean = 88, Greek = 113, Russian = 138, Spanish = 155
};
enum ProfileCode : uint8_t { ProfileNone, Adult, Children, Teenagers, Senior, Disabled, Student, Beneficiary };

// Value to text; a value the table lacks is "unknown".
std::string mediaTypeToStr(uint8_t value);
std::string staffTypeToStr(uint8_t value);
std::string cardStateToStr(uint8_t value);
std::string issueStatusToStr(uint8_t value);
std::string profileLanguageToStr(uint8_t value);
std::string profileCodeToStr(uint8_t value);
// 0x1A "3DES", 0x01 "AES", anything else "unknown".
std::string algorithmToStr(uint8_t value);
// 0 "no sale", 1 "sale", anything else "unknown".
std::string saleStatusToStr(uint8_t value);

// Text to value, exact and case-sensitive. An unknown text is 0xFF for the issue status and
// the sale status, 0 ("none") for the language and the profile code.
uint8_t issueStatusFromStr(const std::string& text);
uint8_t profileLanguageFromStr(const std::string& text);
uint8_t profileCodeFromStr(const std::string& text);
uint8_t saleStatusFromStr(const std::string& text);

}  // namespace IrvaDESv1
