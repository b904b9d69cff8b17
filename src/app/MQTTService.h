#pragma once
// The MQTT front-end of the card manager: keeps a connection to the broker (retrying every
// 2 s), subscribes to the command and request topics under the base topic at every
// connection, hands each message to its handler on the service's own thread, publishes the
// replies, and publishes the card manager's events as they happen. The retained "status" and
// "info" go out through RetainedTopics, from whichever thread publishes them; "config" is
// published by the service's thread alone.
//
// The MQTT library's callbacks only log and queue; the 2 s waits run on a task thread of
// the service's own, never on the library's threads.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Manager/Manager.h"
#include "core/MsgService.h"
#include "core/Semaphore.h"
#include "core/TaskThread.h"
#include "net/MQTTClient.h"
#include "net/MQTTClientListener.h"
#include "src/app/MQTTConfig.h"
#include "src/app/MQTTHandlers.h"
#include "src/app/MQTTMessages.h"
#include "src/app/MQTTRetainedTopics.h"
#include "src/app/MQTTSettings.h"

namespace IPC::MQTT {

// A message from the broker as the service's queue holds it.
struct Received {
  Message message;
  // Why its payload was refused unread (and dropped); empty when it was not.
  std::string refusal;
};

class Service : public MQTTClientListener, public LinuxLib::MsgService<Service> {
 public:
  static constexpr int RetryMs = 2000;
  // The board-management service switches the reader's power when asked on this topic.
  static constexpr const char* PowerTopic = "orvo/kelmor-lpc/power/set";

  Service(const Config& config, RFID::Manager& manager);
  ~Service() override;

  // -1: without limit; 0: only tries; else up to ms milliseconds. True once connected.
  bool waitConnected(int ms) { return m_connected.Wait(ms); }

  // Under the base topic.
  void publish(const Message& message);
  void subscribe(const std::string& topic);

  // Topic helpers. A request topic is a command, "/request/" and an id (which may hold "/").
  std::string removeBase(const std::string& topic) const;
  static bool isRpc(const std::string& topic);
  static bool matchTopic(const std::string& topic, const std::string& key);
  static std::string extractRpcCommand(const std::string& topic);
  static std::string extractRpcID(const std::string& topic);
  // The handler of the first key in ascending order that matches; none when no key does.
  static Handlers::Request getRpcHandler(const std::string& topic);

  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // What a message from the broker becomes on the service's queue (logged, its payload
  // refused unread when too large); nothing for one that is not served.
  std::optional<Received> received(const std::string& topic, const std::string& payload, int qos,
                                   bool retained) const;
  // One received message, on the service's thread.
  void onMessage(const Received& received);
  void onMessage(const Message& message) { onMessage(Received{message, {}}); }

  // MQTTClientListener
  void onConnected() override;
  void onDisconnected() override;
  void onSubscribed(const std::string& topic) override;
  void onUnsubscribed(const std::string& topic) override;
  void onMessageSent(int id) override;
  void onMessageDelivered(int id) override;
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override;
  void onConnectFailed(const std::string& reason) override;
  void onSubscribeFailed(const std::string& topic) override;
  void onUnsubscribeFailed(const std::string& topic) override;
  void onMessageSendFailed(int id) override;

  // The card manager's events, on the thread that emits them.
  void onRFIDInfoChanged(const RFID::Info& info);
  void onRFIDStateChanged(RFID::Manager::State state);
  void onRFIDError(const RFID::Error& error);
  void onRFIDCardFound(std::shared_ptr<NFC::Tag> tag);
  void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
  void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
  void onRFIDSamFound(const RFID::SAM::Info& info);
  void onRFIDSamRemoved(const RFID::SAM::Info& info);
  void onRFIDSamChanged(const RFID::SAM::Info& info);
  void onRFIDUpdateProgress(int percent, int minutes, int seconds);
  void onRFIDResetRequired();

 protected:
  void onStart() override;
  void onStop() override;

 private:
  void connectWithCurrentSettings();
  void subscribeAll();
  // Logs a message's failure (its topic and reason cut short) and gives the reason to answer.
  std::string failed(const Message& message, const std::exception& error) const;
  void dispatchCommand(const Received& received);
  void dispatchRequest(const Received& received);
  // Runs an event handler's body; what it throws is logged, never passed to the emitter.
  template <typename Body>
  void guarded(const char* event, Body body);
  // A request the queue had no room for is answered at once.
  void refuse(const std::string& topic);
  // Connects a handler to a signal of the card manager, disconnected again by the destructor.
  template <typename Signal, typename Method>
  void attach(Signal& signal, Method method);

  SharedSettings m_settings;
  MQTTClient m_client;
  RetainedTopics m_retained;
  Handlers m_handlers;
  LinuxLib::Semaphore m_connected{"", 0, 1};
  // Retries after 2 s and refusals, off the library's threads.
  LinuxLib::TaskThread m_retries;
  // Refusals posted and not yet published; past the bound a request is dropped unanswered
  // (a flood must not grow the process without end), counted and logged once per run.
  static constexpr int MaxRefusalsPending = 20000;
  std::atomic<int> m_refusalsPending{0};
  std::atomic<int> m_refusalsDropped{0};
  std::string m_clientId;
  std::vector<std::function<void()>> m_detach;
};

}  // namespace IPC::MQTT
