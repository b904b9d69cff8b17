#pragma once
// The functions of an Elatec TWN desktop reader as its simple protocol offers them: system
// queries, LEDs and beeper, tag search over the cards in its field, ISO 14443-3/-4 exchanges
// with the selected card and two ISO 7816 SAM slots (0x20, 0x21). One exchange is one
// function call: the function code and parameters in, the status byte and return values out.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/models/cards/CardModel.h"
#include "sim/models/common/Model.h"

namespace Sim {

class ElatecTwn : public Model {
 public:
  // Status bytes of the simple protocol.
  enum Status : uint8_t { Ok = 0, UnknownFunction = 1, MissingParameter = 2, UnusedParameters = 3 };

  // Tag types the search reports.
  static constexpr uint8_t TagIso14443A = 0x80;
  static constexpr uint8_t TagIso14443B = 0x81;

  struct Identity {
    // The third field's digits are the firmware's SDK number; above 405 the ISO 7816 line
    // settings take one more byte.
    std::string version = "TWN4/B1.64/NCF4.06/PRS1.04";
    uint8_t usbType = 1;  // 0: attached over its serial port
    Bytes uid = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  };

  struct Slot {
    std::shared_ptr<Model> sam;  // empty slot when null
    Bytes atr;
    bool powered = false;
    Bytes commSettings;  // last line settings the host set
  };

  static constexpr int kSlots = 2;

  ElatecTwn();
  explicit ElatecTwn(Identity identity);

  const Identity& identity() const { return m_identity; }
  void setIdentity(Identity identity) { m_identity = std::move(identity); }
  int sdkNumber() const;

  // The field: cards in it are found in order of insertion; each card's present() says whether
  // it is in the field now. `tagType` is the reader's number for the card's technology; only
  // ISO 14443-A cards answer the ATS, ATQA and SAK queries.
  void addCard(std::shared_ptr<CardModel> card, uint8_t tagType = TagIso14443A);
  const std::vector<std::shared_ptr<CardModel>>& cards() const { return m_cards; }
  void insertSam(int slot, std::shared_ptr<Model> sam, Bytes atr);
  const Slot& slot(int slot) const { return m_slots.at(slot); }

  uint8_t leds() const { return m_leds; }
  int beeps() const { return m_beeps; }
  // The tone of the last beep in Hz, 0 before the first.
  uint32_t lastBeepFrequency() const { return m_lastBeepFrequency; }
  bool rfOn() const { return m_rfOn; }
  uint32_t hfTagTypes() const { return m_hfTypes; }
  int resets() const { return m_resets; }

  // How late the last answer comes (a card or SAM that answered late delays the reader's
  // answer); reading it starts the count again.
  std::chrono::milliseconds takeDelay() { return std::exchange(m_lastDelay, std::chrono::milliseconds(0)); }

  Json saveState() const override;
  void loadState(const Json& state) override;

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override;

 private:
  class Params;
  using Handler = Bytes (ElatecTwn::*)(Params&);

  Bytes versionString(Params&);
  Bytes usbType(Params&);
  Bytes deviceUid(Params&);
  Bytes reset(Params&);
  Bytes beep(Params&);
  Bytes initLed(Params&);
  Bytes turnOnLed(Params&);
  Bytes turnOffLed(Params&);
  Bytes toggleLed(Params&);
  Bytes searchTag(Params&);
  Bytes rfOff(Params&);
  Bytes setTagTypes(Params&);
  Bytes ats(Params&);
  Bytes atqb(Params&);
  Bytes checkPresence(Params&);
  Bytes tdx4(Params&);
  Bytes atqa(Params&);
  Bytes sak(Params&);
  Bytes tdx3(Params&);
  Bytes iccPowerOn(Params&);
  Bytes iccPowerOff(Params&);
  Bytes setCommSettings(Params&);
  Bytes transceive(Params&);
  Bytes exchangeApdu(Params&);
  Bytes exchangeTpdu(Params&);

  std::shared_ptr<CardModel> selectedCard(CardLink link) const;
  // The selected ISO 14443-A card still in the session the search began, or null.
  std::shared_ptr<CardModel> selectedTypeA() const;
  Bytes cardExchange(CardLink link, const Bytes& frame);
  // The powered slot a slot byte names, or null.
  Slot* poweredSlot(uint8_t slotByte);
  Slot* slotOf(uint8_t slotByte);
  Bytes samExchange(Slot& slot, const Bytes& command);

  Identity m_identity;
  std::vector<std::shared_ptr<CardModel>> m_cards;
  std::vector<uint8_t> m_tagTypes;  // per card
  std::shared_ptr<CardModel> m_selected;
  uint8_t m_selectedType = 0;
  std::array<Slot, kSlots> m_slots;
  uint8_t m_leds = 0;
  int m_beeps = 0;
  uint32_t m_lastBeepFrequency = 0;
  int m_resets = 0;
  bool m_rfOn = false;
  uint32_t m_lfTypes = 0xFFFFFFFF;
  uint32_t m_hfTypes = 0xFFFFFFFF;
  std::chrono::milliseconds m_lastDelay{0};
};

}  // namespace Sim
