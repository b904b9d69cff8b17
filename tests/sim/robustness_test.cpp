// Malformed frames must never crash a model: the reader simulator feeds them whatever a
// faulty reader or service sends. Seeded random frames built around each model's commands.
#include <gtest/gtest.h>

#include <random>

#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Crypto.h"

namespace {
namespace robustness_test {

void feed(Sim::CardModel& card, const std::vector<uint8_t>& commands, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    Sim::Bytes frame(rng() % 72);
    for (auto& b : frame) b = uint8_t(rng());
    if (!frame.empty() && rng() % 4) frame[0] = commands[rng() % commands.size()];
    if (frame.size() > 1 && rng() % 2) frame[1] = uint8_t(rng() % 8);
    // Raw ISO 14443-3 frames mostly carry a good CRC, so the commands themselves get parsed.
    if (card.link() == Sim::CardLink::Iso14443_3 && rng() % 8)
      frame = Sim::concat(frame, Sim::Crypto::crcA(frame));
    ASSERT_NO_THROW(card.exchange(frame)) << Sim::toHex(frame);
    if (rng() % 64 == 0) card.activate();
  }
}

TEST(ModelRobustness, RandomFramesNeverCrashAModel) {
  const std::vector<uint8_t> desfire = {0x60, 0x6A, 0x6E, 0x51, 0xCA, 0xDA, 0x5A, 0xFC, 0x45, 0x54,
                                        0x64, 0xC4, 0x0A, 0x1A, 0xAA, 0x71, 0x6F, 0xF5, 0x5F, 0xCD,
                                        0xCB, 0xCC, 0xC1, 0xC0, 0xDF, 0xBD, 0x3D, 0x6C, 0x0C, 0xDC,
                                        0x1C, 0x3B, 0xBB, 0xEB, 0xC7, 0xA7, 0xAF};
  for (auto generation : {Sim::DesfireCard::Generation::Ev1, Sim::DesfireCard::Generation::Ev2}) {
    Sim::DesfireCard card(generation);
    // Something to work on: an open application with one file of each kind.
    for (const Sim::Bytes& setup :
         {Sim::Bytes{0xCA, 1, 0, 0, 0x0F, 0x84}, Sim::Bytes{0x5A, 1, 0, 0},
          Sim::Bytes{0xCD, 1, 0, 0xEE, 0xEE, 32, 0, 0}, Sim::Bytes{0xCB, 2, 1, 0xEE, 0xEE, 32, 0, 0},
          Sim::Bytes{0xCC, 3, 0, 0xEE, 0xEE, 0, 0, 0, 0, 100, 0, 0, 0, 5, 0, 0, 0, 1},
          Sim::Bytes{0xC0, 4, 3, 0xEE, 0xEE, 4, 0, 0, 3, 0, 0}})
      card.exchange(setup);
    feed(card, desfire, 11);
  }
  const std::vector<uint8_t> ultralight = {0x30, 0x3A, 0xA2, 0xA0, 0x60, 0x39, 0xA5,
                                           0x3E, 0x3C, 0x1B, 0x4B, 0x1A, 0xAF, 0x50};
  for (auto variant : {Sim::UltralightCard::Variant::Ultralight, Sim::UltralightCard::Variant::UltralightC,
                       Sim::UltralightCard::Variant::Ev1Mf0ul11, Sim::UltralightCard::Variant::Ev1Mf0ul21}) {
    Sim::UltralightCard card(variant);
    feed(card, ultralight, 12);
  }
  Sim::ClassicCard classic(Sim::ClassicCard::Size::FourK);
  feed(classic, {0x30, 0xA0, 0xC0, 0xC1, 0xC2, 0xB0, 0x50}, 13);
}

}  // namespace robustness_test
}  // namespace
