#pragma once
// The requests the card manager's thread serves. Each carries the reply signal of its one
// request: the handler emits it exactly once, with an error (code 0 on success) and the
// answer, while the requester waits on its semaphore.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Korvel/SAM/Key.h"
#include "Korvel/SAM/SAM.h"
#include "Korvel/Values/Card.h"
#include "Korvel/Values/Error.h"
#include "core/Signal.h"
#include "core/VariantMap.h"

namespace RFID {

using CardReply = LinuxLib::Signal<Error const&, std::shared_ptr<Card>>;
using SamReply = LinuxLib::Signal<Error const&, std::shared_ptr<SAM>>;
using JsonReply = LinuxLib::Signal<Error const&, nlohmann::json>;

// The base of the requests answered with a card (or nothing but the error).
struct SignalMessage {
  std::shared_ptr<CardReply> reply = std::make_shared<CardReply>();
};

struct EnableRFMessage : SignalMessage {
  bool autoRead = false;
  unsigned int usageLogs = 1;
  unsigned int topupLogs = 0;
};

struct DisableRFMessage : SignalMessage {};

struct CreateCardMessage : SignalMessage {
  std::string templateName;
  bool prePerso = false;
  LinuxLib::VariantMap data;
};

struct ReadCardMessage : SignalMessage {
  std::string templateName;
  unsigned int usageLogs = 1;
  unsigned int topupLogs = 0;
};

struct WriteCardMessage : SignalMessage {
  std::string templateName;
  std::string uid;  // may be empty: no UID check
  LinuxLib::VariantMap data;
};

struct UnlockSamMessage {
  int slot = 0;
  std::shared_ptr<Key> key;
  std::shared_ptr<SamReply> reply = std::make_shared<SamReply>();
};

struct SetSamEnableMessage {
  int slot = 0;
  std::shared_ptr<SamReply> reply = std::make_shared<SamReply>();
};

struct SetSamDisableMessage {
  int slot = 0;
  std::shared_ptr<SamReply> reply = std::make_shared<SamReply>();
};

struct BeepMessage : SignalMessage {
  int volume = 0;
  int frequency = 0;  // Hz
  int onTime = 0;     // ms
  int offTime = 0;    // ms
};

struct SetLedMessage : SignalMessage {
  unsigned char mask = 0;
};

struct SamCommandMessage {
  int slot = 0;
  int channel = 0;
  std::string command;
  nlohmann::json args;
  std::shared_ptr<JsonReply> reply = std::make_shared<JsonReply>();
};

struct StopMessage {};

// A SAM came or changed (a SAM server's news) while the initialisation waits for SAMs: it may
// go on at once.
struct SamsChangedMessage {};

}  // namespace RFID
