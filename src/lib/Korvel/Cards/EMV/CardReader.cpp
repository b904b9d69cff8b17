#include "Korvel/Cards/EMV/CardReader.h"

#include <stdexcept>

#include "core/Clock.h"

namespace EMV {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::VariantMap;

namespace {

constexpr int TerminalIOError = 209;
constexpr int TerminalUnknownError = 999;
constexpr RFID::Error::Code DeviceIOError = 100;
constexpr RFID::Error::Code UnknownError = 900;

std::string brandOf(const std::string& pan) {
  if (pan.empty()) return {};
  if (pan[0] == '4') return "VISA";
  if (pan[0] == '5') return "MASTERCARD";
  return {};
}

std::string tokenAt(const std::vector<std::string>& tokens, size_t index) {
  return index < tokens.size() ? tokens[index] : std::string();
}

std::shared_ptr<NFC::Tag> required(std::shared_ptr<NFC::Tag> tag) {
  if (!tag) throw std::invalid_argument("The EMV card reader needs the tag on the terminal");
  return tag;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : RFID::CardReader(TemplateName, required(tag), std::move(sam)),
      m_terminal(tag->iso14443(), tag->uid(), tag->ats()) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

RFID::Error::Code CardReader::mapEMVerror(int terminalCode) {
  if (terminalCode == TerminalIOError) return DeviceIOError;
  if (terminalCode == TerminalUnknownError) return UnknownError;
  if (terminalCode > 199) return terminalCode + 270;
  return terminalCode + 400;
}

void CardReader::terminalError(const char* operation, int code) {
  setEMVerror(operation, NFC::EMV::errorstr(code), mapEMVerror(code));
}

RFID::DataKeys CardReader::dataKeys() const {
  // The trip data go to the terminal whole; the rest is what a read and a write show.
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    return RFID::DataKeys()
        .add("tripData/*")
        .add(SentTripDataKey)
        .add("EMVtoken")
        .add("expDate")
        .add("PAN")
        .add("cardBrand");
  }();
  return keys;
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const LinuxLib::VariantMap& data) {
  return thenWrite(read(0, 0), data);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Reading EMV Card");
  const double start = Clock::millis();
  std::vector<std::string> tokens;
  if (const int code = m_terminal.read(tokens); code != NFC::EMV::None) {
    log(Log::Error, "Error received while Reading EMV Token: %d", code);
    terminalError("readEMVtoken", code);
    return nullptr;
  }
  VariantMap& data = card->data();
  data["EMVtoken"] = tokenAt(tokens, 0);
  data["expDate"] = tokenAt(tokens, 1);
  data["PAN"] = tokenAt(tokens, 2);
  data["cardBrand"] = brandOf(tokenAt(tokens, 2));
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return m_activeCard->clone();
}

bool CardReader::tripDataOf(const VariantMap& request, std::string& tripData, std::string& tickets) {
  nlohmann::json json;
  try {
    json = request.toJson();
  } catch (const std::exception& e) {
    setError("writeTripData", std::string("The request cannot be read as JSON: ") + e.what());
    return false;
  }
  const auto trip = json.find("tripData");
  if (!json.is_object() || trip == json.end() || !trip->is_object() || !trip->contains("tk")) {
    setError("writeTripData", "The request holds no tickets under 'tripData/tk'");
    return false;
  }
  tickets = (*trip)["tk"].dump();
  tripData = tickets.empty() || tickets == "null" ? std::string() : trip->dump();
  return true;
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& request) {
  std::string tripData, tickets;
  if (!tripDataOf(request, tripData, tickets)) return nullptr;
  if (!m_activeCard) {
    log(Log::Error, "m_activeCard is null ===> Return nullptr");
    setError("writeTripData", "No card was read on the terminal before the write");
    return nullptr;
  }
  log(Log::Info, "Sending Trip Data to Monet Reader");
  const double start = Clock::millis();
  log(Log::Info, "Tickets received: %s", tickets.c_str());
  std::vector<std::string> tokens;
  if (const int code = m_terminal.write(tripData, tokens); code != NFC::EMV::None) {
    log(Log::Error, "Error received while Sending Trip Data: %d", code);
    terminalError("writeTripData", code);
    return nullptr;
  }
  VariantMap data = request;
  if (!tokens.empty()) m_activeCard->setUID(tokens[0]);
  if (tokens.size() > 1) data["EMVtoken"] = tokens[1];
  if (tokens.size() > 2) data["cardBrand"] = tokens[2];
  if (tokens.size() > 3) data["PAN"] = tokens[3];
  data["expDate"] = std::string();
  // Beside the request's own "tripData" entries, so that the record still turns into JSON.
  if (!tripData.empty()) data[SentTripDataKey] = tripData;
  m_activeCard->setData(data);
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return m_activeCard->clone();
}

}  // namespace EMV
