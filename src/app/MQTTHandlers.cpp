#include "src/app/MQTTHandlers.h"

#include <stdexcept>
#include <type_traits>

#include "Korvel/Values/Card.h"
#include "Korvel/Values/SecretMask.h"
#include "core/JsonNumber.h"
#include "core/Log.h"
#include "core/LogText.h"
#include "core/VariantMap.h"

namespace IPC::MQTT {

namespace {

using json = nlohmann::json;

// One member as a T. A number that an integer member cannot hold (1e300 as a slot, -1 as a
// count) is refused rather than converted.
template <typename T>
T convert(const json& value, const char* member) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    return LinuxLib::integerOf<T>(value, member);
  else
    return value.get<T>();
}

// A member the payload must have: a missing one reads as null and fails the conversion.
template <typename T>
T required(const json& payload, const char* member) {
  return convert<T>(payload.is_object() && payload.contains(member) ? payload.at(member) : json(nullptr), member);
}

template <typename T>
T optional(const json& payload, const char* member, T fallback) {
  return payload.is_object() && payload.contains(member) ? convert<T>(payload.at(member), member) : fallback;
}

// A card record from outside: an object, bounded in values as well as in bytes, since each
// value becomes an entry of the record and of its copies on the way to the card.
json cardPayload(const std::string& text) {
  json payload = parseJson(text, Handlers::CardItemLimit);
  if (!payload.is_object()) throw std::invalid_argument("The payload must be a JSON object");
  return payload;
}

// Adds the bytes the keys of `value` take once flat, under a key of `prefix` bytes, to `total`;
// stops counting past `limit`. Every key repeats the names above it, so a record of long names
// nested deep grows with the square of its size.
void addFlatKeyBytes(const json& value, std::size_t prefix, std::size_t limit, std::size_t& total) {
  if (total > limit) return;
  if (value.is_object()) {
    if (value.empty()) total += prefix;  // kept as an empty group
    for (const auto& [name, member] : value.items())
      addFlatKeyBytes(member, prefix + name.size() + 1, limit, total);
  } else if (value.is_array()) {
    total += prefix + 5;  // "_size"
    for (std::size_t i = 0; i < value.size(); ++i)
      addFlatKeyBytes(value[i], prefix + std::to_string(i).size() + 1, limit, total);
  } else {
    total += prefix;
  }
}

// The record to write: "data", an object. A create may go without one (missing or null:
// nothing); a write may not, since a record given beside "data" would be answered as written
// while nothing was.
enum class Data { Optional, Required };
LinuxLib::VariantMap dataOf(const json& payload, Data need) {
  const auto member = payload.find("data");
  const bool none = member == payload.end() || member->is_null();
  if (none && need == Data::Optional) return {};
  if (none || !member->is_object()) throw std::invalid_argument("\"data\" must be a JSON object");
  std::size_t keyBytes = 0;
  addFlatKeyBytes(*member, 0, Handlers::CardKeyBytesLimit, keyBytes);
  if (keyBytes > Handlers::CardKeyBytesLimit)
    throw std::length_error("The keys of \"data\" take more than " +
                            std::to_string(Handlers::CardKeyBytesLimit) + " bytes");
  return RFID::cardDataFromJson(*member);
}

// The layout a create makes the card of: "template", required, a text. Refused by its name, as
// the JSON library's own words ("type must be string, but is null") name no member.
std::string templateToCreate(const json& payload) {
  const auto member = payload.find("template");
  if (member == payload.end() || member->is_null())
    throw std::invalid_argument("\"template\" is required: the name of the layout to create");
  if (!member->is_string())
    throw std::invalid_argument("\"template\" must be a text: the name of the layout to create");
  return member->get<std::string>();
}

// A failure of "led/set" that is reported as "error" rather than through the dispatcher.
struct LedFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void log(LinuxLib::Log::Level level, const char* text) { LinuxLib::Log::print(level, std::string("[MQTT] ") + text); }

}  // namespace

const std::map<std::string, Handlers::Command> Handlers::Commands = {
    {"beep", &Handlers::beep},
    {"beep/invalid", &Handlers::beepInvalid},
    {"beep/valid", &Handlers::beepValid},
    {"card/create", &Handlers::cardCreate},
    {"card/read", &Handlers::cardRead},
    {"card/write", &Handlers::cardWrite},
    {"config/get", &Handlers::configGet},
    {"config/set", &Handlers::configSet},
    {"disable", &Handlers::disable},
    {"enable", &Handlers::enable},
    {"info/get", &Handlers::infoGet},
    {"led/set", &Handlers::ledSet},
    {"sam/disable", &Handlers::samDisable},
    {"sam/enable", &Handlers::samEnable},
    {"status/get", &Handlers::statusGet},
};

const std::map<std::string, Handlers::Request> Handlers::Requests = {
    {"beep", &Handlers::beepRequest},
    {"card/create", &Handlers::cardCreateRequest},
    {"card/read", &Handlers::cardReadRequest},
    {"card/write", &Handlers::cardWriteRequest},
    {"config/get", &Handlers::configGetRequest},
    {"config/set", &Handlers::configSetRequest},
    {"disable", &Handlers::disableRequest},
    {"enable", &Handlers::enableRequest},
    {"info/get", &Handlers::infoGetRequest},
    {"led/set", &Handlers::ledSetRequest},
    {"sam/+", &Handlers::samRequest},
    // Reached by nobody: "sam/+" sorts first and serves it. The key adds the subscription.
    {"sam/unlock", &Handlers::samRequest},
    {"status/get", &Handlers::statusGetRequest},
};

std::size_t Handlers::payloadLimit(const std::string& command) {
  if (command == "card/write" || command == "card/create") return CardPayloadLimit;
  if (command.rfind("sam/", 0) == 0) return SamPayloadLimit;
  return SmallPayloadLimit;
}

json Handlers::publishedSettings(const Config& config) { return RFID::maskedSecrets(config.toJson()); }

Message Handlers::outcome(bool ok, const std::string& command) {
  return ok ? Message{} : makeErrorMessage(command, m_manager.error());
}

Message Handlers::response(bool ok, const std::string& command, const std::string& id, const json& data) {
  return ok ? makeRPCResponseOK(command, id, data) : makeRPCResponseError(command, id, m_manager.error());
}

Message Handlers::cardReply(const std::shared_ptr<RFID::Card>& card, const char* topic, const char* command) {
  return card ? makeCardMessage(topic, card, RFID::Error()) : makeErrorMessage(command, m_manager.error());
}

Message Handlers::cardResponse(const std::shared_ptr<RFID::Card>& card, const std::string& command,
                               const std::string& id) {
  return card ? makeRPCResponseOK(command, id, cardToJson(card)) : makeRPCResponseError(command, id, m_manager.error());
}

// --- calls shared by commands and requests

bool Handlers::callBeep(const json& payload) {
  return m_manager.beep(required<int>(payload, "volume"), required<int>(payload, "frequency"),
                        required<int>(payload, "on_msec"), required<int>(payload, "off_msec"));
}

std::shared_ptr<RFID::Card> Handlers::callReadCard(const json& payload) {
  return m_manager.readCard(optional<std::string>(payload, "template", "auto"), optional<unsigned>(payload, "usageLogs", 1),
                            optional<unsigned>(payload, "topupLogs", 0));
}

std::shared_ptr<RFID::Card> Handlers::callWriteCard(const json& payload) {
  const auto data = dataOf(payload, Data::Required);
  return m_manager.writeCard(data, optional<std::string>(payload, "template", "auto"),
                             optional<std::string>(payload, "uid", ""));
}

bool Handlers::callEnableRF(const json& payload) {
  return m_manager.enableRF(optional<bool>(payload, "autoread", false), optional<unsigned>(payload, "usageLogs", 1),
                            optional<unsigned>(payload, "topupLogs", 0));
}

Config Handlers::replaceSettings(const std::string& payload) {
  const json settings = parseJson(payload);
  if (!settings.is_object()) throw std::invalid_argument("The settings must be a JSON object");
  Config config(settings);
  // Checked before it replaces the running settings: a wrong type would otherwise break
  // every later publish.
  config.check();
  m_settings.set(config);
  return config;
}

void Handlers::callSetLed(const std::string& payload) {
  json led;
  try {
    led = parseJson(payload);
  } catch (const json::parse_error&) {
    log(LinuxLib::Log::Error, "ERROR : Malformed json");
    throw LedFailure("Malformed json");
  }
  unsigned char mask = 0;
  if (led.is_object() && led.contains("mask")) {
    const auto text = led.at("mask").get<std::string>();
    // Hexadecimal digits alone after an optional "0x", read whole: text that only starts with
    // digits, a sign or a blank would light LEDs nobody asked for.
    const bool prefixed = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      const std::string why = "mask: not a hexadecimal number: '" + LinuxLib::LogText::excerpt(text) + "'";
      LinuxLib::Log::error("[MQTT] ERROR : Mask value not a hex string : %s ", why.c_str());
      throw LedFailure(why);
    }
    mask = static_cast<unsigned char>(std::stoull(digits, nullptr, 16) & 0xFF);
  } else {
    for (const auto& [colour, bit] : {std::pair{"red", 0x08}, {"green", 0x04}, {"yellow", 0x02}, {"blue", 0x01}})
      if (led.is_object() && led.contains(colour) && led.at(colour) == true) mask |= bit;
  }
  if (!m_manager.setLed(mask)) throw LedFailure("Failed to set Led");
}

// --- commands

Message Handlers::beep(const std::string& payload) {
  callBeep(parseJsonStrict(payload));
  return {};
}

Message Handlers::beepInvalid(const std::string&) {
  m_manager.beepError();
  return {};
}

Message Handlers::beepValid(const std::string&) {
  m_manager.beepOK();
  return {};
}

Message Handlers::cardCreate(const std::string& text) {
  const json payload = cardPayload(text);
  const auto templateName = templateToCreate(payload);
  bool prePerso = optional<bool>(payload, "prePersoCard", false);
  prePerso = optional<bool>(payload, "prePerso", prePerso);
  const auto card = m_manager.createCard(templateName, prePerso, dataOf(payload, Data::Optional));
  return cardReply(card, "card/created", "card/create");
}

Message Handlers::cardRead(const std::string& text) {
  const auto card = callReadCard(parseJson(text));
  return cardReply(card, "card/readResp", "card/read");
}

Message Handlers::cardWrite(const std::string& text) {
  const auto card = callWriteCard(cardPayload(text));
  return cardReply(card, "card/written", "card/write");
}

Message Handlers::configGet(const std::string&) {
  return {"config", compact(publishedSettings(m_settings.get())), 0, true};
}

Message Handlers::configSet(const std::string& payload) {
  try {
    return {"config", compact(publishedSettings(replaceSettings(payload))), 0, true};
  } catch (const std::exception& e) {
    return makeErrorMessage("error", -1, errorText(e, true));
  }
}

Message Handlers::disable(const std::string&) { return outcome(m_manager.disableRF(), "disable"); }

Message Handlers::enable(const std::string& text) {
  bool ok = false;
  try {
    ok = callEnableRF(parseJson(text));
  } catch (const std::exception& e) {
    return makeErrorMessage("enable", -1, e.what());
  }
  return outcome(ok, "enable");
}

Message Handlers::infoGet(const std::string&) {
  m_retained.publishInfo();
  return {};
}

Message Handlers::ledSet(const std::string& payload) {
  try {
    callSetLed(payload);
  } catch (const LedFailure& e) {
    return makeErrorMessage("error", -1, e.what());
  }
  return {};
}

Message Handlers::samDisable(const std::string& text) { return onSlot(text, "sam/disable", &RFID::Manager::disableSam); }

Message Handlers::samEnable(const std::string& text) { return onSlot(text, "sam/enable", &RFID::Manager::enableSam); }

Message Handlers::onSlot(const std::string& text, const char* command, bool (RFID::Manager::*operation)(int)) {
  int slot = 0;
  try {
    slot = optional<int>(parseJson(text), "slot", 0);
  } catch (const std::exception& e) {
    return makeErrorMessage(command, -1, e.what());
  }
  return outcome((m_manager.*operation)(slot), command);
}

Message Handlers::statusGet(const std::string&) {
  m_retained.publishStatus();
  return {};
}

// --- requests

Message Handlers::beepRequest(const std::string& command, const std::string& id, const std::string& payload) {
  return response(callBeep(parseJsonStrict(payload)), command, id, nullptr);
}

Message Handlers::cardCreateRequest(const std::string& command, const std::string& id, const std::string& text) {
  const json payload = cardPayload(text);
  const auto templateName = templateToCreate(payload);
  const auto card = m_manager.createCard(templateName, optional<bool>(payload, "prePersoCard", false),
                                         dataOf(payload, Data::Optional));
  return cardResponse(card, command, id);
}

Message Handlers::cardReadRequest(const std::string& command, const std::string& id, const std::string& payload) {
  const auto card = callReadCard(parseJson(payload));
  return cardResponse(card, command, id);
}

Message Handlers::cardWriteRequest(const std::string& command, const std::string& id, const std::string& payload) {
  const auto card = callWriteCard(cardPayload(payload));
  return cardResponse(card, command, id);
}

Message Handlers::configGetRequest(const std::string& command, const std::string& id, const std::string&) {
  return makeRPCResponseOK(command, id, publishedSettings(m_settings.get()));
}

Message Handlers::configSetRequest(const std::string& command, const std::string& id, const std::string& payload) {
  return makeRPCResponseOK(command, id, publishedSettings(replaceSettings(payload)));
}

Message Handlers::disableRequest(const std::string& command, const std::string& id, const std::string&) {
  return response(m_manager.disableRF(), command, id, nullptr);
}

Message Handlers::enableRequest(const std::string& command, const std::string& id, const std::string& payload) {
  return response(callEnableRF(parseJson(payload)), command, id, nullptr);
}

Message Handlers::infoGetRequest(const std::string& command, const std::string& id, const std::string&) {
  return makeRPCResponseOK(command, id, infoToJson(m_manager.info()));
}

Message Handlers::ledSetRequest(const std::string& command, const std::string& id, const std::string& payload) {
  callSetLed(payload);
  return makeRPCResponseOK(command, id, nullptr);
}

Message Handlers::samRequest(const std::string& command, const std::string& id, const std::string& text) {
  const json payload = parseJson(text);
  const int slot = required<int>(payload, "slot");
  const int channel = optional<int>(payload, "channel", 0);
  const std::string name = command == "sam/command" ? required<std::string>(payload, "command") : command.substr(4);
  json args = payload.is_object() && payload.contains("args") ? payload.at("args") : json(nullptr);
  if (command == "sam/unlock" && payload.is_object() && payload.contains("key")) args["key"] = payload.at("key");
  if (command == "sam/generateMac" && payload.is_object() && payload.contains("keyRefPos")) {
    args["key"] = {{"position", payload.at("keyRefPos")}, {"version", optional<json>(payload, "keyRefVer", 0)}};
    for (const auto& [from, to] : {std::pair{"macTruncate", "size"}, {"data", "data"}, {"filename", "filename"}})
      if (payload.contains(from)) args[to] = payload.at(from);
  }
  json result;
  const bool ok = m_manager.samCommand(slot, channel, name, args, result);
  return response(ok, command, id, result);
}

Message Handlers::statusGetRequest(const std::string& command, const std::string& id, const std::string&) {
  return makeRPCResponseOK(command, id, statusToJson(m_manager.status()));
}

}  // namespace IPC::MQTT
