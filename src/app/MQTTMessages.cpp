/*
 * Turns the card manager's values into messages ready to publish, and payload text into JSON. The
 * builders shape a JSON object and pass it to one helper that dumps it into a QoS 0 message; the
 * info and status messages are the retained ones. In the other direction the parser checks depth
 * and number of values while it reads, so a document over a limit is abandoned midway. Failures
 * leave as exceptions, whose text can be stripped of quoted input before it is shown. Nothing is
 * kept between calls.
 */
#include "src/app/MQTTMessages.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/Log.h"
#include "core/LogText.h"
#include "core/String.h"
#include "src/app/Version.h"

namespace IPC::MQTT {

namespace {

Message event(const std::string& topic, const nlohmann::json& payload, bool retained = false) {
  return {topic, compact(payload), 0, retained};
}

// Command "card/read" with id "7" answers on "card/read/response/7"; the id goes back unchanged,
// so the requester can match the answer to its request.
std::string responseTopic(const std::string& command, const std::string& id) { return command + "/response/" + id; }

nlohmann::json deviceInfo(const RFID::Info& info) {
  return {{"path", info.path()},
          {"manufacturer", info.manufacturer()},
          {"model", info.model()},
          {"type", info.type()},
          {"firmware", info.firmware()}};
}

// The card's data as JSON. A card operation may have changed the card when its answer is
// built: the answer says what the card holds whatever its data are, never that the operation
// failed. What has no place in the JSON form is left out, and logged.
nlohmann::json cardData(const RFID::Card& card) {
  std::vector<std::string> left;
  nlohmann::json data = card.data().toJson(left);
  for (const std::string& key : left)
    LinuxLib::Log::print(LinuxLib::Log::Warning, "[MQTT] Card data left out of the answer: " +
                                                      LinuxLib::LogText::excerpt(key));
  return data;
}

}  // namespace

std::string compact(const nlohmann::json& json) {
  // An indent of -1 gives a single line. With the library's default handler a byte that is not
  // UTF-8 would throw here; replace puts U+FFFD in its place.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseJsonStrict(const std::string& text, std::size_t maxItems) {
  using Event = nlohmann::json::parse_event_t;
  // 101 is the library's own id for a syntax error, so text over a limit reaches callers as the
  // same exception type as malformed text.
  const auto refuse = [](const std::string& why) {
    return nlohmann::json::parse_error::create(101, 0, why, nullptr);
  };
  std::size_t items = 0;
  // The members being read, outermost first: a number no double holds is refused naming them.
  std::vector<std::string> members;
  try {
    // The library's parser keeps its own stack; the limits are for what reads the result.
    return nlohmann::json::parse(text, [&](int depth, Event event, const nlohmann::json& parsed) {
      // The outermost container reports depth 0: 64 nested levels pass, and one opening at depth
      // 64 is refused.
      const bool opens = event == Event::object_start || event == Event::array_start;
      if (opens && depth >= MaxPayloadDepth)
        throw refuse("JSON nested deeper than " + std::to_string(MaxPayloadDepth) + " levels");
      // Keys and closing brackets are not counted: {"a":[1,2]} makes 4 items, the object, the
      // array and two numbers.
      if ((opens || event == Event::value) && ++items > maxItems)
        throw refuse("JSON of more than " + std::to_string(maxItems) + " values");
      if (event == Event::key) {
        // A key drops the names at its own level and below before it is added. In
        // {"a":{"b":1,"c":1e999}} the list goes [a], [a,b], [a,c], and the error names "a/c". An
        // array adds depth without a name, so {"a":[{"b":1e999}]} gives "a//b".
        members.resize(static_cast<std::size_t>(std::max(depth - 1, 0)));
        members.push_back(parsed.get<std::string>());
      }
      // True keeps the value in the result; false would discard it.
      return true;
    });
  } catch (const nlohmann::json::out_of_range& e) {
    std::string key;
    for (const std::string& member : members) key += (key.empty() ? "" : "/") + member;
    // A bare 1e999, or one in an array outside any object, has no member to name, so the library's
    // own error goes on.
    if (key.empty()) throw;
    throw std::out_of_range(LinuxLib::LogText::excerpt(key) + ": a number beyond every field: " +
                            LinuxLib::LogText::excerpt(e.what()));
  }
}

nlohmann::json parseJson(const std::string& text, std::size_t maxItems) {
  if (text.empty()) return nullptr;
  return parseJsonStrict(text, maxItems);
}

bool payloadIsSecret(const std::string& relativeTopic) {
  // A prefix test, so that the request form "config/set/request/7" counts as secret like the plain
  // command.
  return relativeTopic.rfind("sam/", 0) == 0 || relativeTopic.rfind("config/set", 0) == 0;
}

std::string errorText(const std::exception& error, bool payloadSecret) {
  std::string text = error.what();
  if (payloadSecret && dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr) {
    // All from the quote to the end goes; the position of the error stands ahead of it and stays.
    // The limit errors raised above hold no such quote and pass unchanged.
    const auto quote = text.find("; last read:");
    if (quote != std::string::npos) text.erase(quote);
  }
  return text;
}

// The card must not be null. One without data gives a null "data" here, while makeCardMessage
// leaves the member out.
nlohmann::json cardToJson(const std::shared_ptr<RFID::Card>& card) {
  return {{"uid", card->uidstr()},
          {"type", card->type()},
          {"template", card->name()},
          {"data", card->data().empty() ? nlohmann::json(nullptr) : cardData(*card)}};
}

nlohmann::json infoToJson(const RFID::Info& info) {
  return {{"device", deviceInfo(info)}, {"service", {{"version", Version}, {"type", "rfid"}}}};
}

nlohmann::json statusToJson(const RFID::Manager::Status& status) {
  nlohmann::json sams = nlohmann::json::array();
  // Null entries are skipped, so a position in "sams" need not match the one in status.sams.
  for (const auto& sam : status.sams)
    if (sam) sams.push_back(sam->info().toJson());
  nlohmann::json slots = nlohmann::json::array();
  for (const bool slot : status.slots) slots.push_back(slot);
  // The counterpart of the last will, which puts "service": false on the same topic.
  return {{"service", true},
          {"device",
           {{"active", status.active},
            {"state", int(status.state)},
            {"error", status.error.code() != 0 ? status.error.toJson() : nlohmann::json(nullptr)},
            {"slots", slots},
            {"sams", sams}}}};
}

Message makeCardMessage(const std::string& topic, const std::shared_ptr<RFID::Card>& card, const RFID::Error& error) {
  nlohmann::json payload = {{"uid", card->uidstr()}, {"type", card->type()}, {"template", card->name()}};
  // Code 0 means no error and leaves the member out. A card may carry "error" and "data" together.
  if (error.code() != 0) payload["error"] = {{"code", error.code()}, {"what", error.what()}};
  if (!card->data().empty()) payload["data"] = cardData(*card);
  return event(topic, payload);
}

Message makeNFCTagMessage(const std::string& topic, const std::shared_ptr<NFC::Tag>& tag) {
  return event(topic, {{"uid", LinuxLib::String::toHex(tag->uid())}, {"type", int(tag->type())}});
}

Message makeInfoMessage(const RFID::Info& info) {
  nlohmann::json payload = infoToJson(info);
  // infoToJson leaves the device's uid out; it is added for this message.
  payload["device"]["uid"] = info.deviceUID();
  return event("info", payload, true);
}

Message makeStatusMessage(const RFID::Manager::Status& status) { return event("status", statusToJson(status), true); }

Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info) { return event(topic, info.toJson()); }

Message makeProgressMessage(int percent, int minutes, int seconds) {
  char eta[32];
  // 3 minutes 7 seconds give "03:07". Two digits are a minimum, so 120 minutes show in full, and
  // snprintf keeps within the buffer.
  std::snprintf(eta, sizeof eta, "%02d:%02d", minutes, seconds);
  return event("update/progress", {{"percent", percent}, {"eta", eta}});
}

Message makeRFIDPowerSetMessage(const std::string& topic, bool on) { return event(topic, {{"rfidReader", on}}); }

Message makeErrorMessage(const std::string& command, int code, const std::string& what) {
  return event("error", {{"command", command}, {"what", what}, {"code", code}});
}

Message makeErrorMessage(const std::string& command, const RFID::Error& error) {
  return makeErrorMessage(command, error.code(), error.what());
}

Message makeRPCResponseOK(const std::string& command, const std::string& id, const nlohmann::json& data) {
  return event(responseTopic(command, id), {{"completed", true}, {"data", data}});
}

Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const nlohmann::json& samMetadata) {
  // Success and failure share one response topic; "completed" tells them apart. Without SAM
  // metadata the member is present as null.
  return event(responseTopic(command, id),
               {{"completed", false},
                {"error", {{"command", command}, {"code", code}, {"what", what}, {"samMetadata", samMetadata}}}});
}

Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error) {
  return makeRPCResponseError(command, id, error.code(), error.what(), error.samMetadata());
}

}  // namespace IPC::MQTT
