#pragma once
// The coded fields of the Zel card. The values and their texts are the Irva card family's;
// Zel's conversions differ: text to value takes the lowest value whose text matches and gives
// 0 for a text that matches none, and the key algorithm has Zel's own names.

#include <cstdint>
#include <string>

#include "Korvel/Cards/IrvaDESv1/Enumerations.h"

namespace ZelDES {

using IrvaDESv1::CardState;
using IrvaDESv1::IssueStatus;
using IrvaDESv1::MediaType;
using IrvaDESv1::ProfileCode;
using IrvaDESv1::ProfileLanguage;
using IrvaDESv1::StaffType;

std::string mediaTypeToStr(uint8_t value);
uint8_t mediaTypeFromStr(const std::string& text);
std::string staffTypeToStr(uint8_t value);
uint8_t staffTypeFromStr(const std::string& text);
std::string cardStateToStr(uint8_t value);
uint8_t cardStateFromStr(const std::string& text);
std::string issueStatusToStr(uint8_t value);
uint8_t issueStatusFromStr(const std::string& text);
std::string profileLanguageToStr(uint8_t value);
uint8_t profileLanguageFromStr(const std::string& text);
std::string profileCodeToStr(uint8_t value);
uint8_t profileCodeFromStr(const std::string& text);
// 0x00 "3DES", 0x01 "AES", 0x1A "3DES_Test", 0xAA "AES_Test".
std::string algorithmToStr(uint8_t value);
uint8_t algorithmFromStr(const std::string& text);

}  // namespace ZelDES
