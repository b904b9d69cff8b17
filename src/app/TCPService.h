#pragma once
// The TCP front-end for OrvoDESv1 cards: one host at a time (a new connection replaces the
// old), one frame per turn, and the card found by the card manager's automatic reading
// reported from the manager's thread. It remembers the last OrvoDESv1 card read and acts on
// the card present through it.
//
// The service's thread alone reads and writes the host's socket; the manager's thread only
// posts its report (HostConnection). The one lock the manager's thread takes here guards the
// current card and is never held across socket I/O or a card-manager request. While a host
// is connected the loop waits for its frames only; with none it idles between accepts.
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
#include "src/app/TCPServiceHost.h"

namespace IPC::TCP {

class Service : public LinuxLib::MsgService<Service> {
 public:
  static constexpr int IdleMs = 100;  // between accepts, while no host is connected
  static constexpr int ListenRetryMs = 1000;

  Service(const Config& config, RFID::Manager& manager);
  ~Service() override;

  // The port listened on, 0 while not listening.
  uint16_t listeningPort() const { return m_port; }

  void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
  void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
  void onRFIDStateChanged(RFID::Manager::State state);

  // Serves a host connected by other means (one end of a socket pair) as if it had just been
  // accepted. False when the service is not running.
  bool adopt(LinuxLib::TCPClient host);

  // The message that carries an adopted connection to the service's thread (messages are
  // copied; the connection is not).
  struct AdoptedHost {
    std::shared_ptr<LinuxLib::TCPClient> host;
  };
  void onMessage(const AdoptedHost& message);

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
  void attachHost(LinuxLib::TCPClient host);
  void handleClient();
  void handleError(int code);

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

  // The current card is the one the card manager watches in its field, as last read or
  // written: it is dropped once the manager no longer watches it (the card removed, the reader
  // lost, the field off or searched anew), so the host is never answered a card that may be gone.
  std::shared_ptr<OrvoDESv1::Card> currentCard();
  void setCurrentCard(std::shared_ptr<OrvoDESv1::Card> card);
  // Writes `current` changed by `change` and makes the result the current card; false when
  // the card manager refused. The card is the one the handler checked: the manager's thread
  // may clear the current card meanwhile.
  template <typename Change>
  bool writeChange(const OrvoDESv1::Card& current, Change change);
  static Protocol::CardInfo cardInfo(const OrvoDESv1::Card& card);

  Config m_config;
  RFID::Manager& m_manager;
  std::vector<std::function<void()>> m_detach;
  LinuxLib::TCPServer m_server;
  std::atomic<uint16_t> m_port{0};
  double m_nextListen = 0;

  HostConnection m_host;
  std::mutex m_cardLock;  // guards m_card only
  std::shared_ptr<OrvoDESv1::Card> m_card;
};

}  // namespace IPC::TCP
