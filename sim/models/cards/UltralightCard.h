#pragma once
// MIFARE Ultralight (MF0ICU1), Ultralight C (MF0ICU2) and Ultralight EV1 (MF0UL11, MF0UL21)
// at the level of raw ISO 14443-3 frames with CRC_A: pages, OTP and lock bits that only gain
// bits, the EV1 one-way counters with their tearing flags, password and 3DES protection.
// Like the chips, the model answers an error with a NAK and then ignores everything until the
// reader activates it again. Before authentication a READ below a read-protected area rolls
// over to page 0 just before it; a FAST_READ that reaches into it is refused.

#include <array>
#include <optional>

#include "sim/models/cards/CardModel.h"

namespace Sim {

class UltralightCard : public CardModel {
 public:
  enum class Variant { Ultralight, UltralightC, Ev1Mf0ul11, Ev1Mf0ul21 };

  explicit UltralightCard(Variant variant = Variant::UltralightC,
                          Bytes uid = {0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80});

  CardIdentity identity() const override;
  CardLink link() const override { return CardLink::Iso14443_3; }
  Json saveState() const override;
  void loadState(const Json& state) override;

  Variant variant() const { return m_variant; }
  size_t pageCount() const { return m_pages.size() / 4; }
  Bytes page(size_t number) const;
  uint32_t counter(size_t number) const { return m_counters.at(number); }

  static constexpr uint8_t Ack = 0x0A;

 protected:
  std::optional<Bytes> respond(const Bytes& frame) override;
  void powerOff() override;
  // A NAK forced in place of the answer leaves the chip as its own NAK does.
  void afterForcedStatus(const Bytes& status) override;

 private:
  struct Refusal {
    uint8_t nak;
  };

  // After a NAK the chip resets to its waiting state: silent, its session gone, until the
  // next activation.
  void fallBack();
  Bytes dispatch(const Bytes& command);
  Bytes read(uint8_t address);
  Bytes fastRead(uint8_t first, uint8_t last);
  Bytes write(uint8_t address, const Bytes& data);
  Bytes readCounter(uint8_t number);
  Bytes incrementCounter(uint8_t number, uint32_t amount);
  Bytes passwordAuth(const Bytes& password);
  Bytes authenticateStart();
  Bytes authenticateFinish(const Bytes& token);

  bool isEv1() const { return m_variant == Variant::Ev1Mf0ul11 || m_variant == Variant::Ev1Mf0ul21; }
  // First page that needs authentication, and whether reading needs it too.
  size_t protectedFrom() const;
  bool readProtected() const;
  size_t configPage() const;  // EV1: CFG0
  size_t readablePages() const;
  bool locked(size_t page) const;
  void checkRead(size_t page) const;
  Bytes pageForReading(size_t page) const;
  Bytes key() const;

  Variant m_variant;
  Bytes m_pages;
  std::array<uint32_t, 3> m_counters{};
  std::array<bool, 3> m_torn{};
  Bytes m_signature = Bytes(32, 0);
  uint32_t m_failedPasswords = 0;

  // Volatile state.
  bool m_idle = false;  // after a NAK or HALT until the next activation
  bool m_authenticated = false;
  std::optional<std::pair<Bytes, Bytes>> m_challenge;  // RndB and the chaining value
  std::optional<uint8_t> m_compatibilityWrite;
};

}  // namespace Sim
