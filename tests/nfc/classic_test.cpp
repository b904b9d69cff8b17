// Classic data blocks and value blocks: frames, ACK handling and the unanswered operand frame.
#include "NFC/Protocols/Classic.h"

#include <gtest/gtest.h>

#include "sim/models/cards/ClassicCard.h"
#include "tests/nfc/CardFixture.h"
#include "tests/support/LogCapture.h"

using namespace NfcTest;
using NFC::Classic;

namespace {
namespace classic_test {

// Each queued answer serves one frame, and sent() lists the frames in order, so a test queues its
// answers before the call and compares the frames after it.
class ClassicFrames : public ScriptedCardTest {
 protected:
  ClassicFrames() : ScriptedCardTest({fromHex("A1B2C3D4"), 0x0004, 0x08, {}}) {}

  // m_channel belongs to the base class, which is constructed before this member, so the
  // initializer may use it. The tag is made directly, without a search, hence the repeated type
  // and UID.
  std::shared_ptr<Classic> m_tag = Classic::make(m_channel, 0x0004, fromHex("A1B2C3D4"), {});
};

// std::nullopt means the card stays silent, which is not the same as an empty answer: in
// FirstFrameAnswers silence gives 253 and zero bytes give 254.
struct AnswerCase {
  std::optional<Bytes> answer;
  int result;
};

TEST_F(ClassicFrames, ReadDataBlock) {
  Bytes badCrc = withCrc("000102030405060708090A0B0C0D0E0F");
  // Flipping a data bit after the CRC was appended keeps the frame at 18 bytes, so the checksum is
  // the one thing that can fail.
  badCrc[0] ^= 0x01;
  const AnswerCase cases[] = {
      {withCrc("000102030405060708090A0B0C0D0E0F"), 0},
      {fromHex("0A"), 254},
      {fromHex("04"), 3},
      {badCrc, 2},
      {withCrc("0001020304050607"), 254},
      {std::nullopt, 253},
  };
  for (const AnswerCase& c : cases) {
    m_card->answer(c.answer);
    Bytes out;
    EXPECT_EQ(m_tag->readDataBlock(9, out), c.result);
    // On failure out must stay empty, even for the bad CRC, where sixteen data bytes did arrive. A
    // lone 0A, the ACK of a write, is no valid answer to a read.
    EXPECT_EQ(out, c.result == 0 ? fromHex("000102030405060708090A0B0C0D0E0F") : Bytes{});
    EXPECT_EQ(sent().back(), withCrc("3009"));
  }
}

// A write takes two frames, the command and then the data, and each needs its own ACK.
TEST_F(ClassicFrames, WriteDataBlockPadsOrCutsToSixteenBytes) {
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(m_tag->writeDataBlock(4, fromHex("01020304")), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("A004"), withCrc("01020304000000000000000000000000")}));

  m_card->journal().clear();
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("05"));
  // Of these 21 bytes the first 16 are sent. The 05 answers the data frame and gives 4, so the
  // second ACK is examined too.
  EXPECT_EQ(m_tag->writeDataBlock(4, fromHex("000102030405060708090A0B0C0D0E0F1011121314")), 4);
  EXPECT_EQ(sent().back(), withCrc("000102030405060708090A0B0C0D0E0F"));
}

// The ACK counts with or without a CRC behind it, but a CRC that is present has to match.
TEST_F(ClassicFrames, FirstFrameAnswers) {
  Bytes badCrc = withCrc("0A");
  // Index 1 is the first CRC byte, so the 0A itself stays intact and the result 2 comes from the
  // checksum.
  badCrc[1] ^= 0x10;
  const AnswerCase cases[] = {
      {fromHex("0A"), 0},     {fromHex("00"), 1}, {withCrc("0A"), 0},  {badCrc, 2},
      {fromHex("0A0A"), 254}, {fromHex(""), 254}, {std::nullopt, 253},
  };
  for (const AnswerCase& c : cases) {
    m_card->answer(c.answer);
    EXPECT_EQ(m_tag->transferValueBlock(6), c.result);
    EXPECT_EQ(sent().back(), withCrc("B006"));
  }
}

// The answer to the first frame alone decides the result. The operand follows as four bytes,
// lowest first: 0x01020304 goes out as 04 03 02 01.
TEST_F(ClassicFrames, ValueOperationsSendTheOperandAndIgnoreItsAnswer) {
  m_card->answer(fromHex("0A"));  // the operand frame stays unanswered
  EXPECT_EQ(m_tag->decrementValueBlock(5, 1), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("C005"), withCrc("01000000")}));

  // sent() is compared as a whole below, so the frames of the previous operation have to go first.
  m_card->journal().clear();
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("04"));  // whatever comes back for the operand is not examined
  EXPECT_EQ(m_tag->incrementValueBlock(5, 0x01020304), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("C105"), withCrc("04030201")}));

  m_card->journal().clear();
  m_card->answer(fromHex("0A"));
  // Restore has no operand of its own, yet the second frame is still sent, filled with zeros.
  EXPECT_EQ(m_tag->restoreValueBlock(5), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("C205"), withCrc("00000000")}));

  m_card->journal().clear();
  // A refusal of the first frame (06 gives 5) ends the operation before the operand is sent.
  m_card->answer(fromHex("06"));
  EXPECT_EQ(m_tag->decrementValueBlock(5, 1), 5);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ClassicFrames, CopyRestoresThenTransfers) {
  m_card->answer(fromHex("0A"));
  // The silence needs its own entry in the queue. Without it the operand frame would use up the 0A
  // meant for the transfer.
  m_card->answer(std::nullopt);
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(m_tag->copyValueBlock(5, 6), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("C205"), withCrc("00000000"), withCrc("B006")}));

  m_card->journal().clear();
  m_card->answer(fromHex("04"));
  EXPECT_EQ(m_tag->copyValueBlock(5, 6), 3);
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("C205")})) << "no transfer after a refused restore";
}

// These calls return 255 without sending a frame, so no answers are queued here.
TEST_F(ClassicFrames, LoginAndValueBlockAccessAreNotOffered) {
  int32_t value = 0;
  EXPECT_EQ(m_tag->login(fromHex("FFFFFFFFFFFF"), Classic::KeyA, 4), 255);
  EXPECT_EQ(m_tag->readValueBlock(4, value), 255);
  EXPECT_EQ(m_tag->writeValueBlock(4, 7), 255);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClassicFrames, SectorTrailerContentsNeverReachTheTrace) {
  TestSupport::LogCapture log;
  // All five are sector trailers: 3, 7 and 63 end sectors of four blocks, 143 and 255 end the
  // sectors of sixteen blocks that start at block 128.
  for (int block : {3, 7, 63, 143, 255}) {
    m_card->answer(fromHex("0A"));
    m_card->answer(fromHex("0A"));
    EXPECT_EQ(m_tag->writeDataBlock(block, fromHex("A0A1A2A3A4A5FF078069B0B1B2B3B4B5")), 0);
  }
  EXPECT_EQ(log.text().find("A0A1A2A3A4A5"), std::string::npos) << log.text();
  // Block 127 ends the last small sector. From 128 on a trailer comes every sixteen blocks, so 128
  // + 15 = 143 is one and 128 + 3 = 131 is not.
  EXPECT_TRUE(Classic::isSectorTrailer(3) && Classic::isSectorTrailer(127) && Classic::isSectorTrailer(143));
  EXPECT_FALSE(Classic::isSectorTrailer(4) || Classic::isSectorTrailer(131) || Classic::isSectorTrailer(0));
}

TEST(ClassicTypes, KeepTheDetectedType) {
  auto driver = std::make_shared<Sim::Driver>();
  auto channel = std::make_shared<NFC::ISO14443>(driver);
  EXPECT_EQ(Classic::make(channel, 0x0004, fromHex("01020304"), {})->type(), NFC::Tag::MifareClassic1K);
  EXPECT_EQ(Classic::make(channel, 0x0008, fromHex("01020304"), {})->type(), NFC::Tag::MifareClassic4K);

  // A 4K card found by the simulated reader.
  driver->placeCard(
      std::make_shared<Sim::ScriptedCard>(Sim::CardIdentity{fromHex("01020304"), 0x0002, 0x18, {}}));
  int type = 0;
  Bytes uid, ats;
  ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
  // The search has to yield the same type value that make() turned into MifareClassic4K above.
  EXPECT_EQ(type, 0x0008);
}

// Against the Classic model: blocks written and read back, value blocks through the transfer buffer.
class ClassicModel : public ::testing::Test {
 protected:
  // The tag is built from what the search reports, not from fixed values. ASSERT_TRUE needs a
  // function returning void, so the result is left in m_card and m_tag; a second call replaces
  // both.
  void use(Sim::ClassicCard::Size size) {
    m_card = std::make_shared<Sim::ClassicCard>(size);
    m_driver->placeCard(m_card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = Classic::make(std::make_shared<NFC::ISO14443>(m_driver), type, uid, ats);
  }

  // Reads the card's memory directly, without the protocol under test. The value is stored lowest
  // byte first, so 64 00 00 00 is 100; the top byte is widened to unsigned before the shift to
  // keep it out of int's sign bit.
  int32_t valueIn(int block) const {
    const Bytes b = m_card->block(static_cast<size_t>(block));
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>();
  std::shared_ptr<Sim::ClassicCard> m_card;
  std::shared_ptr<Classic> m_tag;
};

TEST_F(ClassicModel, SizesGiveTheirTagTypes) {
  use(Sim::ClassicCard::Size::OneK);
  EXPECT_EQ(m_tag->type(), NFC::Tag::MifareClassic1K);
  use(Sim::ClassicCard::Size::FourK);
  EXPECT_EQ(m_tag->type(), NFC::Tag::MifareClassic4K);
}

TEST_F(ClassicModel, DataBlocksRoundTrip) {
  use(Sim::ClassicCard::Size::OneK);
  ASSERT_EQ(m_tag->writeDataBlock(4, fromHex("01020304")), 0);
  EXPECT_EQ(m_card->block(4), fromHex("01020304000000000000000000000000"));
  Bytes data;
  ASSERT_EQ(m_tag->readDataBlock(4, data), 0);
  EXPECT_EQ(data, fromHex("01020304000000000000000000000000"));
}

TEST_F(ClassicModel, ValueOperationsGoThroughTheTransferBuffer) {
  use(Sim::ClassicCard::Size::OneK);
  // The second argument of valueBlock is the number of the block being written, here and in the
  // next line.
  ASSERT_EQ(m_tag->writeDataBlock(5, Sim::ClassicCard::valueBlock(100, 5)), 0);
  ASSERT_EQ(m_tag->writeDataBlock(6, Sim::ClassicCard::valueBlock(0, 6)), 0);

  EXPECT_EQ(m_tag->decrementValueBlock(5, 30), 0);
  EXPECT_EQ(valueIn(5), 100) << "nothing changes before the transfer";
  EXPECT_EQ(m_tag->transferValueBlock(5), 0);
  EXPECT_EQ(valueIn(5), 70);

  // The transfer may name another block than the operation: 70 + 5 = 75 lands in block 6 while
  // block 5 keeps 70.
  EXPECT_EQ(m_tag->incrementValueBlock(5, 5), 0);
  EXPECT_EQ(m_tag->transferValueBlock(6), 0);
  EXPECT_EQ(valueIn(5), 70);
  EXPECT_EQ(valueIn(6), 75);

  // Copying includes the transfer, so block 5 changes without a further call.
  EXPECT_EQ(m_tag->copyValueBlock(6, 5), 0);
  EXPECT_EQ(valueIn(5), 75);
}

}  // namespace classic_test
}  // namespace
