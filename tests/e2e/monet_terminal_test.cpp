// End to end: the Monet driver opens a running `tessan-readersim monet` over loopback, with
// stand-in programs for the PPP link, and serves a card tapped on the terminal.
// ctest-labels: drivers monet

#include <gtest/gtest.h>

#include <sstream>

#include "NFC/Common/Tag.h"
#include "NFC/Drivers/Monet/Driver.h"
#include "tests/support/MonetBench.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

namespace {
namespace monet_terminal_test {

TEST(MonetEndToEnd, TheDriverOpensTheSimulatedTerminalAndFindsATappedCard) {
  // The host's ports are chosen before the simulator starts because its command line must name
  // them; the same pair goes into the driver's settings below, so both ends agree.
  const auto [hostB, hostN] = MonetTest::freeUdpPortPair();
  const std::string address = Sim::secondLoopbackAddressUsable() ? "127.0.0.2" : "127.0.0.1";
  const std::string examples = (TestSupport::sourceDir() / "sim/examples").string();
  // Port 0 leaves the choice of the terminal's own three ports to the system, so the numbers
  // actually bound are known only from the line parsed below.
  TestSupport::ReaderSimProcess sim(
      {"monet", "--address", address, "--b-port", "0", "--n-port", "0", "--side-port", "0", "--host-b-port",
       std::to_string(hostB), "--host-n-port", std::to_string(hostN), "--card",
       examples + "/desfire-ev1.json", "--sam", examples + "/mifare-sam-av2.json", "--version", "SIM 1.0"});
  // "ADDRESS b=P n=P side=P"
  std::istringstream words(sim.devicePath());
  std::string bound, b, n, side;
  words >> bound >> b >> n >> side;
  ASSERT_EQ(bound, address);

  MonetTest::LinkStubs stubs(true);
  Monet::Settings settings = stubs.settings({});
  settings.terminalAddress = address;
  // substr(2) drops the "b=" or "n=" prefix and substr(5) drops "side=", so "side=40001" gives
  // 40001; a missing word would make substr throw.
  settings.bProtocolPort = static_cast<uint16_t>(std::stoi(b.substr(2)));
  settings.nProtocolPort = static_cast<uint16_t>(std::stoi(n.substr(2)));
  settings.sideChannelPort = static_cast<uint16_t>(std::stoi(side.substr(5)));
  settings.bProtocolListenPort = hostB;
  settings.nProtocolListenPort = hostN;

  // Declared after the simulator and the stubs, the driver is destroyed before them, while both
  // still exist.
  Monet::Driver driver(settings, Monet::Processes::system());
  ASSERT_TRUE(driver.open("/dev/null", 115200, nullptr));
  EXPECT_EQ(driver.info().firmware, "SIM 1.0");
  NFC::Bytes atr;
  EXPECT_TRUE(driver.ISO7816_powerOn(0, &atr));

  // The card is tapped only once the driver is open, so the search below has card 0 to find.
  EXPECT_EQ(sim.command("tap 0"), "ok");
  NFC::Selection card;
  ASSERT_EQ(driver.searchCard(card, 3000), NFC::Driver::Search::Found);
  EXPECT_EQ(card.type, NFC::Tag::MifareDESFire);
  EXPECT_EQ(TestSupport::toHex(card.uid), "04522C926B1D80");
  // One --card was given, so 0 is the only valid index and 7 must be refused.
  EXPECT_EQ(sim.command("tap 7"), "error: no card 7 in the field");
}

}  // namespace monet_terminal_test
}  // namespace
