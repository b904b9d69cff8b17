// Both remote terminals through the reader facade, with a personalised SAM and a DESFire card
// behind the device models: the facade finds the family, and a DESFire authentication through
// the SAM and a read go over the terminal's protocol.
// ctest-labels: remotereaders

#include <gtest/gtest.h>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "sim/models/readers/CVendDevice.h"
#include "sim/models/readers/T2151Device.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/TestSupport.h"

using Sim::RemoteTerminal;
using TestSupport::fromHex;
using TestSupport::toHex;
namespace Prepared = TestSupport::Prepared;

namespace {
namespace remote_facade_test {

const Sim::Bytes kContent = fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");

std::shared_ptr<RemoteTerminal> preparedTerminal(RemoteTerminal::Family family) {
  auto terminal = std::make_shared<RemoteTerminal>(family, RemoteTerminal::defaultIdentity(family));
  terminal->addCard(std::make_shared<Sim::DesfireCard>(Prepared::desfire(kContent)));
  auto sam = std::make_shared<Sim::MifareSam>(Prepared::mifareSam());
  terminal->insertSam(0, sam, sam->atr());
  return terminal;
}

void authenticateAndRead(NFC::Reader& reader) {
  auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(0));
  ASSERT_TRUE(sam);
  ASSERT_EQ(sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0), 0u);
  auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(0));
  ASSERT_TRUE(desfire);
  desfire->assignMifareSAM(sam);
  ASSERT_EQ(desfire->selectApplication(Prepared::kAid), NFC::DESFire::Success);
  ASSERT_EQ(desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0),
            NFC::DESFire::Success);
  Sim::Bytes data;
  ASSERT_EQ(desfire->readData(Prepared::kFileNo, 0, 32, data, false), NFC::DESFire::Success);
  EXPECT_EQ(toHex(data), toHex(kContent));
}

TEST(RemoteTerminalsThroughTheFacade, T2151AuthenticatesToADesfireCardThroughItsSamAndReads) {
  Sim::T2151Device device(preparedTerminal(RemoteTerminal::Family::T2151), 115200);
  TestSupport::LogCapture log;  // the SAM exchanges carry keys: their frames must not show
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(device.devicePath(), 115200)) << reader.error().what();
  EXPECT_EQ(reader.manufacturer(), "T21xx");
  EXPECT_EQ(reader.model(), "T2151");
  EXPECT_EQ(reader.type(), "local");
  authenticateAndRead(reader);
  // Every SAM command (54) and card block (34) shows its header and length, never its data.
  int traced = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("[T2151] TX") == std::string::npos) continue;
    if (line.find("01000136") == std::string::npos && line.find("01000122") == std::string::npos) continue;
    ++traced;
    EXPECT_NE(line.find(" + "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 6), " bytes") << line;
  }
  EXPECT_GT(traced, 4);
}

TEST(RemoteTerminalsThroughTheFacade, CVendAuthenticatesToADesfireCardThroughItsSamAndReads) {
  Sim::CVendDevice device(preparedTerminal(RemoteTerminal::Family::CVend));
  NFC::Reader reader;
  ASSERT_TRUE(reader.open("localhost:" + std::to_string(device.port()), 0)) << reader.error().what();
  EXPECT_EQ(reader.manufacturer(), "FEIG");
  EXPECT_EQ(reader.appUpdateResult(), "app: none");
  authenticateAndRead(reader);
}

}  // namespace remote_facade_test
}  // namespace
