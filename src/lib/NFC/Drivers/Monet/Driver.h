#pragma once
// NFC::Driver for the Terminal Technologies Monet payment terminal. The terminal hangs on a
// serial line running PPP; the driver brings the link up and talks to the terminal over three
// connections: the B- and N-protocol over UDP and the side channel over TCP. The terminal runs
// payments itself and reports taps: payment cards come back as EMV tags with a token and a
// result, other cards are served through the side channel's relays.
//
// Two timers act on their own threads (the delayed first enable and the end of a payment
// transaction nobody completed); one lock, taken by every operation and both timer handlers,
// keeps them from running into a call of the card manager.

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/PppLink.h"
#include "NFC/Drivers/Monet/Processes.h"
#include "NFC/Drivers/Monet/Settings.h"
#include "NFC/Drivers/Monet/SideChannelReader.h"
#include "core/Timer.h"
#include "net/TCPClient.h"
#include "net/UDPClient.h"
#include "net/UDPServer.h"

namespace Monet {

class Driver : public NFC::Driver {
 public:
  static constexpr int kSlots = 4;
  static constexpr int kSearchStepMs = 20;

  // With the process-wide default settings and the system's programs.
  Driver();
  Driver(Settings settings, std::shared_ptr<Processes> processes);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool open(const std::string& device, int baudRate, std::string* errorText) override;
  bool close() override;
  bool isOpen() const override;
  Info info() const override;
  bool status() override;
  bool reset() override { return true; }
  bool setLEDs(uint8_t mask) override;
  bool setScreen(Screen) override { return true; }
  bool beep(uint8_t, uint16_t, uint16_t, uint16_t) override { return true; }
  bool setTagTypes(uint32_t, uint32_t) override { return false; }
  bool enableRF() override;
  bool disableRF() override;
  Search searchCard(NFC::Selection& card, int timeout) override;
  // The terminal reports a tap as it happens: a step waits briefly for its report and needs no
  // rest after it, so a tap is seen as soon as it is reported and a request waits at most one
  // such step.
  SearchStep searchStep() const override { return {kSearchStepMs, 0}; }

  Presence ISO14443_checkPresence() override;
  bool ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO14443_getATS(NFC::Bytes&) override { return false; }
  bool ISO14443_getATQA(uint16_t&) override { return false; }
  bool ISO14443_getSAK(uint8_t&) override { return false; }
  bool ISO14443_getATQB(NFC::Bytes&) override { return false; }

  int ISO7816_slots() const override { return kSlots; }
  int ISO7816_slotState(int slot) override;
  bool ISO7816_powerOn(int slot, NFC::Bytes* atr) override;
  bool ISO7816_powerOff(int slot) override;
  // The terminal sets up the SAM line itself (the configure command of the power-on).
  bool ISO7816_setCommSettings(int, const CommSettings&) override { return true; }
  // Only a PPS request is answered: the terminal has already chosen the line's parameters, so it
  // is confirmed as a SAM that takes it would confirm it.
  bool ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override;
  bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override;

  // Starts the terminal's own download from its management system; `file` is not used.
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
  bool EMV_getToken(std::vector<std::string>& tokens, int& error) override;
  bool EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& tokens,
                               int& error) override;
  bool EMV_checkPresence() override;

  // The pppd this driver started, while it runs (for tests and diagnostics).
  pid_t pppDaemon() const { return m_ppp.daemon(); }

 private:
  bool connectListenUDP(LinuxLib::UDPClient& client, LinuxLib::UDPServer& server, uint16_t port,
                        uint16_t listenPort);
  bool connectBprotocol();
  bool connectNprotocol();
  bool connectSideChannel();
  void closeConnections();
  bool samExchange(int slot, const NFC::Bytes& apdu, NFC::Bytes* response, int& sw);
  bool validSlot(int slot) const { return slot >= 0 && slot < kSlots; }
  void EMV_enableReader();
  void EMV_terminateTransaction();

  const Settings m_settings;
  std::shared_ptr<Processes> m_processes;
  PppLink m_ppp;
  mutable std::recursive_mutex m_lock;

  LinuxLib::UDPClient m_bClient;
  LinuxLib::UDPClient m_nClient;
  LinuxLib::UDPServer m_bServer;
  LinuxLib::UDPServer m_nServer;
  LinuxLib::TCPClient m_sideClient;
  MonetReader::BprotocolTransport m_bTransport;
  MonetReader::BprotocolTransport m_nTransport;
  MonetReader::SideChannelTransport m_sideTransport;
  MonetReader::BprotocolReader m_bReader;
  MonetReader::BprotocolReader m_nReader;
  MonetReader::SideChannelReader m_sideReader;

  MonetReader::Info m_info;
  bool m_opened = false;
  bool m_nonEMVcardPresent = false;
  bool m_EMVcardPresent = false;
  int m_storedType = 0;
  NFC::Bytes m_storedUID;
  std::array<int, kSlots> m_slotStates{};
  bool m_isEV1 = false;
  MonetReader::Result m_tapResult;
  std::string m_token;
  bool m_idleMessagesPending = false;
  bool m_initialEnableReceived = false;
  // The first enable waits for its timer; a disable meanwhile cancels it.
  bool m_enablePending = false;
  bool m_failedToEnableReader = false;
  bool m_fwDownloadInProgress = false;
  bool m_suppressAttachAnother = false;

  // Last, so that they are gone (their threads ended) before anything their handlers use.
  LinuxLib::Timer m_terminateTimer{LinuxLib::Timer::SingleShot};
  LinuxLib::Timer m_enableTimer{LinuxLib::Timer::SingleShot};
};

}  // namespace Monet
