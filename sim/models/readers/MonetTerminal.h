#pragma once
// A Monet payment terminal as its host sees it, without the network: B- and N-protocol
// datagrams in, the datagrams it answers out; side-channel frame bodies in, answer bodies out;
// and the notifications it sends unasked (taps, screens, idle signals) queued for the device
// to send. Payment cards are scripted taps (token, result, card data); other cards are card
// models the terminal relays DESFire and ISO 14443-3 frames to; SAMs sit in slots 1 to 4.
//
// Written from the terminal's published message formats only: it shares no code with the
// product's driver.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/cards/CardModel.h"
#include "sim/models/common/Journal.h"
#include "sim/models/common/Model.h"

namespace Sim {

class MonetTerminal {
 public:
  static constexpr int kSlots = 4;

  enum class Channel { B, N, Side };

  // One B/N message: the header's type digit, fields and sub-fields as (id, text).
  struct Message {
    int type = 1;
    std::vector<std::pair<char, std::string>> fields;
    std::vector<std::pair<char, std::string>> subFields;
    // The value of the first field (sub-field) with this id; empty when there is none.
    std::string field(char id) const;
    std::string subField(char id) const;
  };

  // What the host sent, in order of arrival.
  struct Received {
    Channel channel = Channel::B;
    Message message;  // B and N
    Bytes frame;      // side channel: the frame body
  };

  struct PaymentTap {
    std::string token = "A1B2C3D4";  // as hex text: the token's bytes
    uint8_t errorNumber = 0;         // 0: the tap succeeded
    std::string uid = "04112233445566";
    std::string brand = "VISA";
    std::string maskedPan = "476173******0119";
    std::string expiry = "2812";
  };

  MonetTerminal();

  std::string terminalId() const { return m_terminalId; }
  void setTerminalId(const std::string& id) { m_terminalId = id; }
  std::string version() const { return m_version; }
  void setVersion(const std::string& version) { m_version = version; }

  // One datagram from the host; the datagrams the terminal sends back, in order.
  std::vector<Bytes> onDatagram(Channel channel, const Bytes& datagram);
  // One side-channel frame body; the answer bodies.
  std::vector<Bytes> onFrame(const Bytes& body);
  // Notifications due to the host, oldest first; taking them empties the queue.
  std::vector<Bytes> takeNotifications();

  // Cards in the field: taps report them to the host and relays reach them.
  void addCard(std::shared_ptr<CardModel> card);
  const std::vector<std::shared_ptr<CardModel>>& cards() const { return m_cards; }
  // The card is tapped: activated and announced with NonEMVcardPresent; false when there is no such card.
  bool tapCard(size_t index);
  // A payment card is tapped: EMV card detected, then its Tap Result, then the idle signal.
  void tapPaymentCard(const PaymentTap& tap);
  // Any notification, command byte first.
  void notify(const Bytes& body);

  void insertSam(int terminalSlot, std::shared_ptr<Model> sam, Bytes atr);

  // The next answers to a B/N command (its 'T' text) replace the terminal's own, one each;
  // an answer with no fields at all is silence.
  void scriptAnswers(const std::string& command, std::vector<Message> answers);
  // The next answers to a side-channel command replace the terminal's own (empty: silence).
  void scriptFrames(uint8_t command, std::vector<Bytes> bodies);
  // Notifications the terminal sends during the next CallParams exchange, before its closing answer.
  void setDownloadNotices(std::vector<std::string> texts) { m_downloadNotices = std::move(texts); }
  // AddAID answers one result byte per identifier; these identifiers are refused.
  void refuseAid(const Bytes& aid) { m_refusedAids.push_back(aid); }
  // The bytes InitAIDlist and AddAID must start with (01 02 03 04 unless set).
  void setAidListPrefix(Bytes prefix) { m_aidListPrefix = std::move(prefix); }

  bool tapMode() const { return m_tapMode; }
  uint8_t leds() const { return m_leds; }
  const std::vector<Bytes>& aids() const { return m_aids; }
  // The last trip data as it arrived in 'F' (Base64 text).
  const std::string& tripData() const { return m_tripData; }

  const std::vector<Received>& journal() const { return m_journal.entries(); }
  void clearJournal() { m_journal.clear(); }
  // The B/N messages of one channel whose 'T' is `command`.
  std::vector<Message> received(Channel channel, const std::string& command) const;
  // The side-channel requests with this command byte.
  std::vector<Bytes> receivedFrames(uint8_t command) const;

 private:
  struct Slot {
    std::shared_ptr<Model> sam;
    Bytes atr;
    bool powered = false;
  };

  Bytes datagram(Channel channel, const Message& message) const;
  static std::optional<Message> parse(const Bytes& datagram);
  std::vector<Message> answer(Channel channel, const Message& request);
  Message result(const std::string& command, const std::string& code, int type = 1) const;

  Bytes sideAnswer(uint8_t command, const Bytes& data);
  Bytes relayDesfire(const Bytes& data);
  Bytes relayIso14443_3(const Bytes& data);
  Bytes samCommand(uint8_t command, const Bytes& data);
  Bytes addAids(const Bytes& data);
  std::shared_ptr<CardModel> tappedCard() const;

  std::string m_terminalId = "MON00001";
  std::string m_version = "MONET-APP 4.2.1";
  bool m_tapMode = false;
  uint8_t m_leds = 0;
  std::vector<Bytes> m_aids;
  std::vector<Bytes> m_refusedAids;
  Bytes m_aidListPrefix = {0x01, 0x02, 0x03, 0x04};
  std::string m_tripData;
  std::optional<PaymentTap> m_lastTap;
  std::vector<std::string> m_downloadNotices;
  std::map<std::string, std::deque<Message>> m_scripted;
  std::map<uint8_t, std::deque<Bytes>> m_scriptedFrames;
  std::vector<std::shared_ptr<CardModel>> m_cards;
  std::optional<size_t> m_tapped;
  std::vector<Slot> m_slots = std::vector<Slot>(kSlots);
  std::deque<Bytes> m_notifications;
  RecentEntries<Received> m_journal;
};

}  // namespace Sim
