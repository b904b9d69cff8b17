#pragma once
// Everything the MQTT service publishes: the record of one message and the free functions
// that build the replies and events. Payloads are compact JSON with members in byte order of
// their keys; topics are relative to the base topic.

#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Korvel/Manager/Manager.h"
#include "Korvel/SAM/SAM.h"
#include "Korvel/Values/Card.h"
#include "Korvel/Values/Error.h"
#include "Korvel/Values/Info.h"
#include "NFC/Common/Tag.h"

namespace IPC::MQTT {

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// Compact text of a JSON value; text that is not UTF-8 is made valid rather than refused.
std::string compact(const nlohmann::json& json);

// Nesting a payload may have: far beyond any real request, and shallow enough that nothing
// that copies or walks a document recursively can exhaust the stack.
inline constexpr int MaxPayloadDepth = 64;
// Empty text: null; anything else strict JSON. Text that is not JSON, JSON nested deeper
// than MaxPayloadDepth, or JSON of more than `maxItems` values (objects, arrays and the values
// in them, each counted once), raises the library's parse_error.
nlohmann::json parseJson(const std::string& text, std::size_t maxItems = SIZE_MAX);
// As parseJson, with an empty text a parse_error too.
nlohmann::json parseJsonStrict(const std::string& text, std::size_t maxItems = SIZE_MAX);

// What the last will publishes on "status" when the connection is lost without a goodbye.
inline constexpr const char* LastWillPayload = "{ \"service\": false }";

// Payloads of these topics may hold keys or passwords ("sam/..." and "config/set").
bool payloadIsSecret(const std::string& relativeTopic);
// The text of an error met while handling a payload. The JSON parser quotes the text it read
// last; for a secret payload that quote is left out.
std::string errorText(const std::exception& error, bool payloadSecret);

nlohmann::json cardToJson(const std::shared_ptr<RFID::Card>& card);
nlohmann::json infoToJson(const RFID::Info& info);
nlohmann::json statusToJson(const RFID::Manager::Status& status);

Message makeCardMessage(const std::string& topic, const std::shared_ptr<RFID::Card>& card, const RFID::Error& error);
Message makeNFCTagMessage(const std::string& topic, const std::shared_ptr<NFC::Tag>& tag);
Message makeInfoMessage(const RFID::Info& info);
Message makeStatusMessage(const RFID::Manager::Status& status);
Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info);
Message makeProgressMessage(int percent, int minutes, int seconds);
Message makeRFIDPowerSetMessage(const std::string& topic, bool on);
Message makeErrorMessage(const std::string& command, int code, const std::string& what);
Message makeErrorMessage(const std::string& command, const RFID::Error& error);
Message makeRPCResponseOK(const std::string& command, const std::string& id, const nlohmann::json& data);
Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const nlohmann::json& samMetadata = nullptr);
Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error);

}  // namespace IPC::MQTT
