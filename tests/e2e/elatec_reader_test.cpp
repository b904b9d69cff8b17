// End to end: the reader facade opens the pseudo terminal of a running tessan-readersim with an
// Elatec TWN reader, and works the SAMs and cards behind it as the service would.

#include <gtest/gtest.h>

#include "NFC/Common/Reader.h"
#include "NFC/Protocols/MifareSAM.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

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

}  // namespace
