#pragma once
// The commands and requests of the MQTT service: each reads its payload, calls one operation
// of the card manager (or works on the service's settings) and returns the reply to publish
// (an empty payload: nothing). Failures of reading a payload raise the JSON library's errors;
// the service turns what escapes into an error message or a failure response. "status/get"
// and "info/get" publish through RetainedTopics, in turn with the manager's events, and return
// nothing.

#include <map>
#include <string>

#include "Korvel/Manager/Manager.h"
#include "src/app/MQTTMessages.h"
#include "src/app/MQTTRetainedTopics.h"
#include "src/app/MQTTSettings.h"

namespace IPC::MQTT {

class Handlers {
 public:
  using Command = Message (Handlers::*)(const std::string& payload);
  using Request = Message (Handlers::*)(const std::string& command, const std::string& id, const std::string& payload);

  // Keyed by topic relative to the base, in ascending byte order; request keys may hold "+".
  static const std::map<std::string, Command> Commands;
  static const std::map<std::string, Request> Requests;

  Handlers(RFID::Manager& manager, SharedSettings& settings, RetainedTopics& retained)
      : m_manager(manager), m_settings(settings), m_retained(retained) {}

  // The service's settings as published: a non-empty password masked.
  static nlohmann::json publishedSettings(const Config& config);

  // The largest payload a topic (relative to the base; a request by its command) takes: a
  // card write or create, a card record as large as the largest a layout reads and takes back
  // (IrvaDESv1 with its nine top-up and nine usage records: about 10 KB, 590 values and 12 KB
  // of keys once flat) with room to spare; a SAM command with the data it MACs or ciphers;
  // small objects everywhere else.
  static constexpr std::size_t CardPayloadLimit = 32 * 1024;
  static constexpr std::size_t SamPayloadLimit = 64 * 1024;
  static constexpr std::size_t SmallPayloadLimit = 4 * 1024;
  static std::size_t payloadLimit(const std::string& command);
  // A card record is bounded as well in its values (each becomes an entry of the record, copied
  // on its way to the card) and in the bytes its keys take once flat (each key repeats the
  // names above it).
  static constexpr std::size_t CardItemLimit = 2048;
  static constexpr std::size_t CardKeyBytesLimit = 64 * 1024;

 private:
  Message beep(const std::string& payload);
  Message beepInvalid(const std::string& payload);
  Message beepValid(const std::string& payload);
  Message cardCreate(const std::string& payload);
  Message cardRead(const std::string& payload);
  Message cardWrite(const std::string& payload);
  Message configGet(const std::string& payload);
  Message configSet(const std::string& payload);
  Message disable(const std::string& payload);
  Message enable(const std::string& payload);
  Message infoGet(const std::string& payload);
  Message ledSet(const std::string& payload);
  Message samDisable(const std::string& payload);
  Message samEnable(const std::string& payload);
  Message statusGet(const std::string& payload);

  Message beepRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message cardCreateRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message cardReadRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message cardWriteRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message configGetRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message configSetRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message disableRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message enableRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message infoGetRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message ledSetRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message samRequest(const std::string& command, const std::string& id, const std::string& payload);
  Message statusGetRequest(const std::string& command, const std::string& id, const std::string& payload);

  // The calls shared by a command and its request.
  bool callBeep(const nlohmann::json& payload);
  std::shared_ptr<RFID::Card> callReadCard(const nlohmann::json& payload);
  std::shared_ptr<RFID::Card> callWriteCard(const nlohmann::json& payload);
  bool callEnableRF(const nlohmann::json& payload);
  Config replaceSettings(const std::string& payload);
  void callSetLed(const std::string& payload);

  // "sam/enable" and "sam/disable": the operation on the payload's "slot".
  Message onSlot(const std::string& text, const char* command, bool (RFID::Manager::*operation)(int));

  // A command's reply: nothing on success, else an error message naming the command with
  // the card manager's error.
  Message outcome(bool ok, const std::string& command);
  // A card operation's reply: the card on `topic`, or the error naming `command`.
  Message cardReply(const std::shared_ptr<RFID::Card>& card, const char* topic, const char* command);
  Message cardResponse(const std::shared_ptr<RFID::Card>& card, const std::string& command, const std::string& id);
  Message response(bool ok, const std::string& command, const std::string& id, const nlohmann::json& data);

  RFID::Manager& m_manager;
  SharedSettings& m_settings;
  RetainedTopics& m_retained;
};

}  // namespace IPC::MQTT
