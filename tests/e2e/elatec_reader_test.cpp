// End to end: the reader facade opens the pseudo terminal of a running tessan-readersim with an
// Elatec TWN reader, and works the SAMs and cards behind it as the service would.

#include <gtest/gtest.h>

#include "NFC/Reader/Reader.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/Ultralight.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using TestSupport::toHex;
namespace Prepared = TestSupport::Prepared;

namespace {
namespace elatec_reader_test {

// Each test builds its models in memory, saves them as state files and hands the paths to a
// simulator process. The test's own model or constants then supply the values expected back
// through the reader.
class ElatecEndToEnd : public ::testing::Test {
 protected:
  // Returns the path as a string so that a call can stand directly in the simulator's argument
  // list.
  std::string save(const std::string& name, const Sim::Model& model) {
    const std::filesystem::path path = dir.path() / name;
    Sim::saveJsonFile(path, model.saveState());
    return path.string();
  }

  // A fixture member, so it outlives the simulator and the reader, which are locals of each test
  // body.
  TestSupport::TempDir dir;
};

TEST_F(ElatecEndToEnd, OpensTheReaderAndPowersTheSamsInBothSlots) {
  Sim::MifareSam mifare(Sim::MifareSam::Generation::AV3);
  Sim::QjSam qj;
  // The order of the --sam options decides the slots: the MIFARE SAM lands in slot 0, the QJ SAM
  // in slot 1.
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

  // No --card was given, so the search must come back empty, and the simulator and the open reader
  // must both survive it.
  EXPECT_FALSE(reader.searchTag(0));
  EXPECT_EQ(sim.command("cards"), "ok");
  EXPECT_TRUE(reader.isOpen());
}

TEST_F(ElatecEndToEnd, AuthenticatesToADesfireCardThroughTheSamThenFindsAnUltralightTicket) {
  const Sim::Bytes content = fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
  Sim::UltralightCard ticket(Sim::UltralightCard::Variant::Ev1Mf0ul11);
  // Cards are numbered in option order: the DESFire card is 0, which the remove and place commands
  // below rely on, and the ticket is 1.
  TestSupport::ReaderSimProcess sim(
      {"elatec", "--framing", "18", "--card", save("desfire.json", Prepared::desfire(content)), "--card",
       save("ticket.json", ticket), "--sam", save("sam.json", Prepared::mifareSam())});
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(sim.devicePath(), 115200)) << reader.error().what();

  auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(0));
  ASSERT_TRUE(sam);
  ASSERT_EQ(sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0), 0u);

  auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(0));
  ASSERT_TRUE(desfire);
  EXPECT_EQ(desfire->type(), NFC::Tag::MifareDESFire);
  EXPECT_EQ(toHex(desfire->uid()), "04522C926B1D80");
  // Must precede authenticate, which names the card key only by its number in the SAM.
  desfire->assignMifareSAM(sam);
  ASSERT_EQ(desfire->selectApplication(Prepared::kAid), NFC::DESFire::Success);
  Sim::Bytes data;
  // The refusal shows that the file needs authentication, so the later success can be credited to
  // the SAM.
  EXPECT_EQ(desfire->readData(Prepared::kFileNo, 0, 32, data, false), NFC::DESFire::AuthenticationError);
  ASSERT_EQ(desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0),
            NFC::DESFire::Success);
  // Drops anything the refused read may have left, so the comparison sees only the second read: 64
  // hex digits, 32 bytes.
  data.clear();
  ASSERT_EQ(desfire->readData(Prepared::kFileNo, 0, 32, data, false), NFC::DESFire::Success);
  EXPECT_EQ(toHex(data), toHex(content));

  // The DESFire card leaves; the ticket behind it is found next.
  EXPECT_EQ(sim.command("remove 0"), "ok");
  EXPECT_EQ(desfire->iso14443()->checkPresence(), NFC::Driver::Presence::Absent);
  auto ultralight = std::dynamic_pointer_cast<NFC::Ultralight>(reader.searchTag(0));
  ASSERT_TRUE(ultralight);
  EXPECT_EQ(toHex(ultralight->uid()), "041D6E528A3C80");
  Sim::Bytes version;
  ASSERT_EQ(ultralight->getVersion(version), NFC::Ultralight::None);
  EXPECT_EQ(toHex(version), "0004030101000B03");  // MF0UL11

  // The ticket was never removed, so both cards are in the field again and the search must return
  // the DESFire card.
  EXPECT_EQ(sim.command("place 0"), "ok");
  EXPECT_TRUE(std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(100)));
}

}  // namespace elatec_reader_test
}  // namespace
