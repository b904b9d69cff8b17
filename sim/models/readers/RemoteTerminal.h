#pragma once
// The command side of a remote card terminal (Yarus T2151 or FEIG cVEND): one request payload
// of tag-length-value items in, one reply payload out. It has a contactless field with cards,
// four SAM slots, LEDs and a beeper. Item 1 of a request names the command, item 2 of the
// reply carries the result. Line, speed and firmware download belong to the device classes.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/cards/CardModel.h"
#include "sim/models/common/Model.h"
#include "sim/models/readers/TlvFrames.h"

namespace Sim {

class RemoteTerminal : public Model {
 public:
  enum class Family { T2151, CVend };

  // Results the terminal puts in item 2.
  enum Result : uint8_t { Ok = 0, Failed = 1, NotSupported = 3, NoTag = 4 };

  // Tag type codes of item 18.
  static constexpr uint32_t TypeIso14443A = 0x0001;
  static constexpr uint32_t TypeClassic1K = 0x0004;
  static constexpr uint32_t TypeClassic4K = 0x0008;
  static constexpr uint32_t TypeUltralight = 0x0040;
  static constexpr uint32_t TypeDesfire = 0x0100;

  static constexpr int kSlots = 4;

  struct Identity {
    int slots = kSlots;
    int leds = 4;
    std::string firmware = "2.14.3";
    std::string manufacturer;
    std::string model;
    // The two update outcome texts (cVEND); none sent when both are empty.
    std::string appUpdateResult;
    std::string sysUpdateResult;
    // Leaves the model text (item 7) out of the info reply.
    bool omitModel = false;
  };

  struct Slot {
    std::shared_ptr<Model> sam;
    Bytes atr;
    bool powered = false;
    int commParameter = -1;
  };

  RemoteTerminal(Family family, Identity identity);
  static Identity defaultIdentity(Family family);

  Family family() const { return m_family; }
  const Identity& identity() const { return m_identity; }
  void setIdentity(Identity identity) { m_identity = std::move(identity); }

  void addCard(std::shared_ptr<CardModel> card) { m_cards.push_back(std::move(card)); }
  const std::vector<std::shared_ptr<CardModel>>& cards() const { return m_cards; }
  void insertSam(int slot, std::shared_ptr<Model> sam, Bytes atr);
  const Slot& slot(int slot) const { return m_slots.at(slot); }

  void setHardwareStatus(int status) { m_hardware = status; }
  // The line speed the terminal runs at (T2151).
  unsigned speed() const { return m_speed; }
  void setSpeed(unsigned speed) { m_speed = speed; }
  // setConfig of a line speed: accepted or refused. An accepted speed applies once the reply
  // has gone out at the old one.
  void setAcceptsSpeedChange(bool accepts) { m_acceptsSpeedChange = accepts; }
  void applySpeedChange();

  uint8_t leds() const { return m_leds; }
  int beeps() const { return m_beeps; }
  bool rfOn() const { return m_rfOn; }
  int reboots() const { return m_reboots; }

  // How long a request may wait for a card before the terminal answers, in ms: the time-out of
  // a search, 0 for anything else.
  static uint32_t searchTimeout(const Bytes& request);
  bool cardInField() const;

  Json saveState() const override;
  void loadState(const Json& state) override;

 protected:
  std::optional<Bytes> respond(const Bytes& request) override;
  void powerOff() override;

 private:
  TlvItems info() const;
  TlvItems config() const;
  TlvItems setConfig(const TlvItems& request);
  TlvItems search();
  TlvItems cardExchange(CardLink link, const TlvItems& request);
  Slot* slotOf(const TlvItems& request, bool powered);
  TlvItems samExchange(Slot& slot, const Bytes& command);
  TlvItems slotCommand(uint8_t command, const TlvItems& request);

  Family m_family;
  Identity m_identity;
  std::vector<std::shared_ptr<CardModel>> m_cards;
  std::shared_ptr<CardModel> m_selected;
  std::array<Slot, kSlots> m_slots;
  int m_hardware = 0;
  bool m_acceptsSpeedChange = true;
  std::optional<unsigned> m_speedChange;
  unsigned m_speed = 115200;
  uint32_t m_lineOption = 0;
  uint8_t m_leds = 0;
  int m_beeps = 0;
  int m_reboots = 0;
  bool m_rfOn = false;
  std::string m_configText = "default";
  uint32_t m_configValue = 0;
};

}  // namespace Sim
