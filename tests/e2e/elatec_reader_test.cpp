// End to end: the reader facade opens the pseudo terminal of a running tessan-readersim with an
// Elatec TWN reader, and works the SAMs and cards behind it as the service would.

#include <gtest/gtest.h>

#include "NFC/Common/Reader.h"
#include "NFC/Protocols/MifareSAM.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using TestSupport::toHex;

namespace {

class ElatecEndToEnd : public ::testing::Test {
 protected:
  std::string save(const std::string& name, const Sim::Model& model) {
    const std::filesystem::path path = dir.path() / name;
    Sim::saveJsonFile(path, model.saveState());
    return path.string();
  }

  TestSupport::TempDir dir;
};

TEST_F(ElatecEndToEnd, OpensTheReaderAndPowersTheSamsInBothSlots) {
  Sim::MifareSam mifare(Sim::MifareSam::Generation::AV3);
  Sim::QjSam qj;
  TestSupport::ReaderSimProcess sim(
      {"elatec", "--framing", "17", "--sam", save("mifare.json", mifare), "--sam", save("qj.json", qj)});

  NFC::Reader reader;
  ASSERT_TRUE(reader.open(sim.devicePath(), 115200)) << reader.error().what();
  EXPECT_EQ(reader.manufacturer(), "TWN4");
  EXPECT_EQ(reader.type(), "usb");
  EXPECT_FALSE(reader.isSlotEmpty(0));
  EXPECT_FALSE(reader.isSlotEmpty(1));

  std::shared_ptr<NFC::SAM> sam = reader.turnOnSam(0);
  ASSERT_TRUE(sam);
  auto mifareSam = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
  ASSERT_TRUE(mifareSam);
  NFC::MifareSAM::Version version;
  ASSERT_EQ(mifareSam->getVersion(version), 0u);
  EXPECT_EQ(toHex(version.uid), toHex(mifare.uid()));
  EXPECT_EQ(version.mode, 0xA3);

  std::shared_ptr<NFC::SAM> qjSam = reader.turnOnSam(1);
  ASSERT_TRUE(qjSam);
  EXPECT_EQ(qjSam->type(), NFC::SAM::QJLocal);

  EXPECT_FALSE(reader.searchTag(0));
  EXPECT_EQ(sim.command("cards"), "ok");
  EXPECT_TRUE(reader.isOpen());
}

// A DESFire EV1 card with application 000001 (two AES keys, all zero) holding a standard data
// file 1 of 32 bytes: read and read-write with key 1, write free, so the test can fill it.
Sim::DesfireCard preparedDesfire(const Sim::Bytes& content) {
  Sim::DesfireCard card(Sim::DesfireCard::Generation::Ev1);
  Sim::Bytes write = fromHex("3D01000000200000");
  write.insert(write.end(), content.begin(), content.end());
  for (const Sim::Bytes& command :
       {fromHex("CA0100000F82"), fromHex("5A010000"), fromHex("CD0100101E200000"), write}) {
    Sim::Reply reply = card.exchange(command);
    if (!reply.frame || reply.frame->at(0) != 0x00)
      throw std::runtime_error("preparing the card: " + toHex(command));
  }
  return card;
}

TEST_F(ElatecEndToEnd, FindsADesfireCardAndTalksToItAsTheCardsComeAndGo) {
  const Sim::Bytes content = fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
  TestSupport::ReaderSimProcess sim(
      {"elatec", "--framing", "2", "--card", save("desfire.json", preparedDesfire(content))});
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(sim.devicePath(), 115200)) << reader.error().what();

  std::shared_ptr<NFC::Tag> tag = reader.searchTag(0);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->type(), NFC::Tag::MifareDESFire);
  EXPECT_EQ(toHex(tag->uid()), "04522C926B1D80");
  EXPECT_EQ(toHex(tag->ats()), "067577810280");

  // The prepared file is there, and guarded by key 1.
  Sim::Bytes rx;
  ASSERT_TRUE(tag->iso14443()->TDX4(fromHex("5A010000"), rx));
  EXPECT_EQ(toHex(rx), "00");
  ASSERT_TRUE(tag->iso14443()->TDX4(fromHex("F501"), rx));
  EXPECT_EQ(toHex(rx), "000000101E200000");  // status, standard file, plain, keys, 32 bytes
  ASSERT_TRUE(tag->iso14443()->TDX4(fromHex("BD01000000200000"), rx));
  EXPECT_EQ(toHex(rx), "AE");

  EXPECT_EQ(sim.command("remove 0"), "ok");
  EXPECT_FALSE(tag->iso14443()->checkPresence());
  EXPECT_FALSE(reader.searchTag(0));
  EXPECT_EQ(sim.command("place 0"), "ok");
  EXPECT_TRUE(reader.searchTag(100));
}

}  // namespace
