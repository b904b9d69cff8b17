#pragma once
// A contactless card as the reader meets it: its ISO 14443-A identity, the link its commands
// travel on, and the exchanges of the common model.

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/models/common/Model.h"

namespace Sim {

struct CardIdentity {
  Bytes uid;
  uint16_t atqa = 0;  // second byte in the high half, as the reader reports it
  uint8_t sak = 0;
  Bytes ats;  // empty for cards without ISO 14443-4
};

// Where the card's frames travel: raw ISO 14443-3 frames that carry their CRC_A (the reader
// passes them through), or ISO 14443-4 blocks whose framing and CRC the reader handles.
enum class CardLink { Iso14443_3, Iso14443_4 };

class CardModel : public Model {
 public:
  virtual CardIdentity identity() const = 0;
  virtual CardLink link() const = 0;

  // The reader's activation (request, anticollision, select and, for ISO 14443-4, RATS): a
  // fresh power-up of the card. Empty when no card is in the field.
  std::optional<CardIdentity> activate();
  // Whether the card is still in the session of its last activation: in the field with no
  // power cycle since. A card taken away loses its power and its session: placed again, however
  // quickly, it answers nothing (a presence check, a command of the old session) until it is
  // activated anew. A model just made counts as activated, for tests that speak to it directly.
  bool inSession() const { return present() && m_activatedAt == powerCycles(); }

  // How many data writes (a file's bytes, a user page) carried bytes the card held already:
  // writes sent without need, each one more point a tear can strike.
  size_t idleWrites() const { return m_idleWrites; }

 protected:
  void countIdleWrite() { ++m_idleWrites; }

  bool answersCarryCrc() const override { return link() == CardLink::Iso14443_3; }
  bool listens() const override { return inSession(); }

  // ISO 14443-3 frames carry their CRC_A.
  static Bytes withCrc(Bytes data);
  // The command inside a frame; nothing when the frame is too short or its CRC_A is wrong.
  static std::optional<Bytes> commandOf(const Bytes& frame);
  static bool isHalt(const Bytes& command) { return command == Bytes{0x50, 0x00}; }

 private:
  size_t m_idleWrites = 0;
  uint64_t m_activatedAt = 0;  // powerCycles() at the last activation
};

}  // namespace Sim
