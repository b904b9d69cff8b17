#pragma once
// The TCP front-end for OrvoDESv1 cards: one host at a time (a new connection replaces the
// old), one frame per turn, and the card found by the card manager's automatic reading
// reported on the manager's thread. It remembers the last OrvoDESv1 card read and acts on
// the card present through it.
//
// One lock guards the current card, the host connection and every frame written, so frames
// of the two threads never interleave; it is never held while a card-manager request is
// outstanding, since the manager's thread may need it to report a card first.
//
// Failing to listen or to accept is logged and retried; it never ends the program.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Korvel/Cards/OrvoDESv1/Card.h"
#include "Korvel/Manager/Manager.h"
#include "core/MsgService.h"
#include "net/TCPServer.h"
#include "src/app/TCPConfig.h"
#include "src/app/TCPError.h"
#include "src/app/TCPProtocol.h"

namespace IPC::TCP {

class Service : public LinuxLib::MsgService<Service>, private FrameSink {
 public:
  static constexpr int IdleMs = 100;
  static constexpr int ListenRetryMs = 1000;

  Service(const Config& config, RFID::Manager& manager);
  ~Service() override;

  // The port listened on, 0 while not listening.
  uint16_t listeningPort() const { return m_port; }

  void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
  void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);

 protected:
  void onStart() override;
  void onStop() override;
  void onIdle() override;

 private:
  using Packet = Protocol::Packet;
  using Handler = void (Service::*)(const Packet&);
  // A handler with the code the host gets when it fails on an exception.
  struct Command {
    Handler handler;
    int failure;
  };

  bool listen();
  void acceptHost();
  void handleClient();
  void handleError(int code);
  void sendFrame(const Bytes& frame) override;

  void handleResetCmd(const Packet&);
  void handleSearchCmd(const Packet&);
  void handleDebitCmd(const Packet&);
  void handleCreditCmd(const Packet&);
  void handleGetInfoCmd(const Packet&);
  void handleGetLogEntryCmd(const Packet&);
  void handlePersonalizeCmd(const Packet&);
  void handleBlockCmd(const Packet&);
  void handleGetVersionCmd(const Packet&);
  void handleBuzzerCmd(const Packet&);
  void handleFormatCmd(const Packet&);
  static const std::map<int, Command>& commands();
  void runCommand(const Command& command, const Packet& packet);

  std::shared_ptr<OrvoDESv1::Card> currentCard();
  void setCurrentCard(std::shared_ptr<OrvoDESv1::Card> card);
  // Writes the current card changed by `change`; false when the card manager refused.
  template <typename Change>
  bool writeChange(Change change);
  static Protocol::CardInfo cardInfo(const OrvoDESv1::Card& card);

  Config m_config;
  RFID::Manager& m_manager;
  std::vector<std::function<void()>> m_detach;
  LinuxLib::TCPServer m_server;
  std::atomic<uint16_t> m_port{0};
  double m_nextListen = 0;

  std::recursive_mutex m_lock;  // a receive holds it and acknowledges through sendFrame
  LinuxLib::TCPClient m_client;  // written under m_lock; replaced only on the service's thread
  std::shared_ptr<OrvoDESv1::Card> m_card;
};

}  // namespace IPC::TCP
