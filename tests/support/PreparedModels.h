#pragma once
// Card and SAM models set up as a transit device would find them: a personalised MIFARE SAM
// AV3 and a DESFire EV1 card with one application whose data file holds prepared content,
// readable after an authentication with a key the SAM holds. For end-to-end tests and
// benchmarks.

#include <algorithm>
#include <stdexcept>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"

namespace TestSupport::Prepared {

inline const Sim::Bytes& hostKey() {
  static const Sim::Bytes key = Sim::fromHex("404142434445464748494A4B4C4D4E4F");
  return key;
}
// Two-key DES: the halves differ.
inline const Sim::Bytes& cardKey() {
  static const Sim::Bytes key = Sim::fromHex("0123456789ABCDEFFEDCBA9876543210");
  return key;
}
constexpr uint8_t kHostKeyNo = 0x00;
constexpr uint8_t kSamCardKeyNo = 0x10;  // the SAM entry holding the card key
constexpr uint32_t kAid = 0x000001;
constexpr uint8_t kCardKeyNo = 1;
constexpr uint8_t kFileNo = 1;

// Personalised, and so locked until the host authenticates with hostKey().
inline Sim::MifareSam mifareSam() {
  Sim::MifareSam sam(Sim::MifareSam::Generation::AV3);
  sam.personalise(
      {{kHostKeyNo, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey())},
       {kSamCardKeyNo,
        Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, cardKey())}},
      "TEST");
  return sam;
}

// Application kAid with two DES keys (key kCardKeyNo is cardKey()) and the standard data file
// kFileNo holding `content`: plain communication, read and read-write with key 1, write free.
inline Sim::DesfireCard desfire(const Sim::Bytes& content) {
  Sim::DesfireCard card(Sim::DesfireCard::Generation::Ev1);
  Sim::Bytes create = Sim::fromHex("CD0100101E");
  Sim::appendLE(create, static_cast<uint32_t>(content.size()), 3);
  Sim::Bytes write = Sim::fromHex("3D01000000");
  Sim::appendLE(write, static_cast<uint32_t>(content.size()), 3);
  write.insert(write.end(), content.begin(), content.end());
  for (const Sim::Bytes& command : {Sim::fromHex("CA0100000F02"), Sim::fromHex("5A010000"), create, write}) {
    // Long commands continue in AF frames of at most 59 more bytes, as on the air.
    for (size_t offset = 0; offset < command.size(); offset += 59) {
      Sim::Bytes frame = offset == 0 ? Sim::Bytes() : Sim::Bytes{0xAF};
      frame.insert(frame.end(), command.begin() + offset,
                   command.begin() + std::min(command.size(), offset + 59));
      Sim::Reply reply = card.exchange(frame);
      if (!reply.frame || (reply.frame->at(0) != 0x00 && reply.frame->at(0) != 0xAF))
        throw std::runtime_error("preparing the card: " + Sim::toHex(frame));
    }
  }
  Sim::Json state = card.saveState();
  state.at("applications").at("000001").at("keys").at(kCardKeyNo)["value"] = Sim::toHex(cardKey());
  card.loadState(state);
  return card;
}

}  // namespace TestSupport::Prepared
