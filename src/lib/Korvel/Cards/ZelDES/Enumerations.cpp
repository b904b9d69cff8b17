#include "Korvel/Cards/ZelDES/Enumerations.h"

#include <map>

namespace ZelDES {

namespace {

// Value to text, visited in ascending value order.
class Table {
 public:
  explicit Table(std::map<uint8_t, std::string> texts) : m_texts(std::move(texts)) {}
  // The values the family's conversion names.
  explicit Table(std::string (*familyText)(uint8_t)) {
    for (unsigned value = 0; value <= 0xFF; ++value) {
      std::string text = familyText(static_cast<uint8_t>(value));
      if (text != "unknown") m_texts.emplace(static_cast<uint8_t>(value), std::move(text));
    }
  }

  std::string text(uint8_t value) const {
    const auto found = m_texts.find(value);
    return found == m_texts.end() ? "unknown" : found->second;
  }
  uint8_t value(const std::string& text) const {
    for (const auto& [value, own] : m_texts)
      if (own == text) return value;
    return 0;
  }

 private:
  std::map<uint8_t, std::string> m_texts;
};

// Built when the program starts; never changed afterwards.
const Table mediaTypes(IrvaDESv1::mediaTypeToStr);
const Table staffTypes(IrvaDESv1::staffTypeToStr);
const Table cardStates(IrvaDESv1::cardStateToStr);
const Table issueStatuses(IrvaDESv1::issueStatusToStr);
const Table languages(IrvaDESv1::profileLanguageToStr);
const Table profileCodes(IrvaDESv1::profileCodeToStr);
const Table algorithms({{0x00, "3DES"}, {0x01, "AES"}, {0x1A, "3DES_Test"}, {0xAA, "AES_Test"}});

}  // namespace

std::string mediaTypeToStr(uint8_t value) { return mediaTypes.text(value); }
uint8_t mediaTypeFromStr(const std::string& text) { return mediaTypes.value(text); }
std::string staffTypeToStr(uint8_t value) { return staffTypes.text(value); }
uint8_t staffTypeFromStr(const std::string& text) { return staffTypes.value(text); }
std::string cardStateToStr(uint8_t value) { return cardStates.text(value); }
uint8_t cardStateFromStr(const std::string& text) { return cardStates.value(text); }
std::string issueStatusToStr(uint8_t value) { return issueStatuses.text(value); }
uint8_t issueStatusFromStr(const std::string& text) { return issueStatuses.value(text); }
std::string profileLanguageToStr(uint8_t value) { return languages.text(value); }
uint8_t profileLanguageFromStr(const std::string& text) { return languages.value(text); }
std::string profileCodeToStr(uint8_t value) { return profileCodes.text(value); }
uint8_t profileCodeFromStr(const std::string& text) { return profileCodes.value(text); }
std::string algorithmToStr(uint8_t value) { return algorithms.text(value); }
uint8_t algorithmFromStr(const std::string& text) { return algorithms.value(text); }

}  // namespace ZelDES
