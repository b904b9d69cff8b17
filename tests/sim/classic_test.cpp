// The Classic model's block and value operations, and the unknown card.
#include <gtest/gtest.h>

#include "sim/models/cards/CardFactory.h"
#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/UnknownCard.h"
#include "tests/sim/DesfirePcd.h"
#include "tests/support/TestSupport.h"

using Sim::ClassicCard;
using TestPcd::Bytes;
using TestPcd::cat;
using TestPcd::crcA;

namespace {
namespace classic_test {

std::optional<Bytes> send(Sim::CardModel& card, const Bytes& command) {
  return card.exchange(cat(command, crcA(command))).frame;
}

const Bytes Ack{0x0A};

TEST(Classic, BlocksAndTheirTwoPartWrite) {
  ClassicCard card;
  EXPECT_EQ(card.identity().sak, 0x08);
  EXPECT_EQ(ClassicCard(ClassicCard::Size::FourK).identity().sak, 0x18);
  Bytes data(16);
  for (size_t i = 0; i < 16; ++i) data[i] = uint8_t(0xA0 + i);
  EXPECT_EQ(send(card, {0xA0, 0x05}), Ack);
  EXPECT_EQ(send(card, data), Ack);
  EXPECT_EQ(send(card, {0x30, 0x05}), cat(data, crcA(data)));
  // Key A of a trailer reads as zeros; the manufacturer block takes no write.
  Bytes trailer = *send(card, {0x30, 0x07});
  EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 10), (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69}));
  EXPECT_EQ(send(card, {0xA0, 0x00}), Bytes{0x04});
  EXPECT_EQ(send(card, {0x30, 0x05}), std::nullopt) << "idle after a NAK";
  ASSERT_TRUE(card.activate());
  EXPECT_EQ(send(card, {0x30, 64}), Bytes{0x04});
}

TEST(Classic, ValueOperationsGoThroughTheTransferBuffer) {
  ClassicCard card;
  ASSERT_EQ(send(card, {0xA0, 0x04}), Ack);
  ASSERT_EQ(send(card, ClassicCard::valueBlock(100, 0x04)), Ack);
  struct Step {
    uint8_t command;
    int32_t amount;
    int32_t expected;
  };
  for (const auto& s : std::vector<Step>{{0xC0, 1, 99}, {0xC1, 51, 150}, {0xC2, 0, 150}}) {
    EXPECT_EQ(send(card, {s.command, 0x04}), Ack);
    EXPECT_EQ(send(card, TestPcd::le(uint32_t(s.amount), 4)), std::nullopt)
        << "the second part is not answered";
    EXPECT_EQ(send(card, {0xB0, 0x04}), Ack);
    EXPECT_EQ(card.block(4), ClassicCard::valueBlock(s.expected, 0x04));
  }
  // Copy: restore block 4, transfer into block 6 (the target keeps its own address byte).
  ASSERT_EQ(send(card, {0xA0, 0x06}), Ack);
  ASSERT_EQ(send(card, ClassicCard::valueBlock(0, 0x06)), Ack);
  ASSERT_EQ(send(card, {0xC2, 0x04}), Ack);
  send(card, Bytes(4, 0));
  ASSERT_EQ(send(card, {0xB0, 0x06}), Ack);
  EXPECT_EQ(card.block(6), ClassicCard::valueBlock(150, 0x06));
  // No value block there, or nothing in the buffer: refused.
  EXPECT_EQ(send(card, {0xC0, 0x05}), Bytes{0x04});
  ASSERT_TRUE(card.activate());
  EXPECT_EQ(send(card, {0xB0, 0x04}), Bytes{0x04});
}

TEST(Classic, TornWriteAndSavedState) {
  ClassicCard card;
  ASSERT_EQ(send(card, {0xA0, 0x01}), Ack);
  card.faults().tearAtWrite(1);
  EXPECT_EQ(send(card, Bytes(16, 0x55)), std::nullopt);
  card.place();
  EXPECT_EQ(card.block(1), cat(Bytes(8, 0x55), Bytes(8, 0)));
  auto copy = Sim::loadCard(card.saveState());
  EXPECT_EQ(copy->saveState(), card.saveState());
  EXPECT_EQ(copy->identity().uid, card.identity().uid);
  EXPECT_THROW(Sim::loadCard({{"kind", "classic"}, {"size", "2K"}}), Sim::StateError);
  EXPECT_THROW(Sim::loadCard({{"kind", "felica"}}), Sim::StateError);
}

TEST(UnknownCard, RandomIdentityAndNoAnswerToGetVersion) {
  Sim::UnknownCard a(7), b(7), c(8);
  EXPECT_EQ(a.identity().ats, b.identity().ats);
  EXPECT_NE(a.identity().uid, c.identity().uid);
  EXPECT_EQ(a.identity().ats[0], a.identity().ats.size());
  EXPECT_EQ(a.identity().uid[0], 0x08);
  EXPECT_EQ(a.exchange({0x60}).frame, std::nullopt);
  EXPECT_EQ(a.exchange({0x90, 0x60, 0x00, 0x00, 0x00}).frame, (Bytes{0x6D, 0x00}));
  EXPECT_EQ(a.journal().size(), 2u);
  auto copy = Sim::loadCard(a.saveState());
  EXPECT_EQ(copy->identity().ats, a.identity().ats);
  EXPECT_EQ(copy->link(), Sim::CardLink::Iso14443_4);
}

}  // namespace classic_test
}  // namespace
