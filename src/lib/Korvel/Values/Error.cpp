#include "Korvel/Values/Error.h"

#include <map>
#include <mutex>

#include "NFC/Protocols/QJsam.h"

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
  };
  return table;
}

constexpr Error::Code UnknownError = 900;

// what() hands out a reference, so each SAM text it has given is kept for the process; the
// map's entries never move, and the lock makes the first look-ups from several threads safe.
const std::string* samText(Error::Code code) {
  static std::mutex lock;
  static std::map<Error::Code, std::string> given;
  const std::lock_guard<std::mutex> guard(lock);
  if (const auto entry = given.find(code); entry != given.end()) return &entry->second;
  const char* meaning =
      code > 0 ? NFC::QJsam::errorMeaning(static_cast<NFC::QJsam::ErrorCode>(code)) : nullptr;
  return meaning ? &given.emplace(code, meaning).first->second : nullptr;
}

// The application's own codes from its table; SAM status words and link codes from the NFC
// layer's SAM texts (the QJ SAM's, which include every meaning the MIFARE SAM shares).
const std::string* tableText(Error::Code code) {
  const auto entry = texts().find(code);
  if (entry != texts().end()) return &entry->second;
  return samText(code);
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
