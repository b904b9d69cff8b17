// The facade's probe over the product's table of reader families, each against its device
// model: the family that answers is the one the facade keeps, and a device nobody answers on
// is reported.
// ctest-labels: drivers monet

#include <gtest/gtest.h>

#include "NFC/Drivers/Monet/Settings.h"
#include "NFC/Reader/Reader.h"
#include "sim/models/readers/PtyPort.h"
#include "tests/support/ElatecFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MonetBench.h"

namespace {
namespace reader_probe_test {

// The terminal settings the product's table uses, for one test.
class DefaultMonetSettings {
 public:
  explicit DefaultMonetSettings(const Monet::Settings& settings) : m_saved(Monet::Settings::defaults()) {
    Monet::Settings::setDefaults(settings);
  }
  ~DefaultMonetSettings() { Monet::Settings::setDefaults(m_saved); }

 private:
  Monet::Settings m_saved;
};

TEST(ReaderProbe, FindsTheDesktopReaderAndLeavesThePaymentTerminalUntried) {
  MonetTest::TerminalBench terminal;
  MonetTest::LinkStubs stubs(true);
  DefaultMonetSettings monet(stubs.settings(terminal.settings()));
  ElatecTest::ReaderOnPty elatec;
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(elatec.device->devicePath(), 115200));
  EXPECT_EQ(reader.model(), "Elatec");
  EXPECT_EQ(stubs.recorded("pppd.args"), "");
}

TEST(ReaderProbe, FindsThePaymentTerminalBehindItsLine) {
  MonetTest::TerminalBench terminal;
  MonetTest::LinkStubs stubs(true);
  DefaultMonetSettings monet(stubs.settings(terminal.settings()));
  Sim::PtyPort line;  // the terminal's serial line: nothing but PPP answers on it
  TestSupport::LogCapture log;
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(line.devicePath(), 115200));
  EXPECT_EQ(reader.manufacturer(), "Terminal Technologies");
  EXPECT_EQ(reader.model(), "Monet");
  EXPECT_EQ(reader.numberOfSlots(), 4);
  EXPECT_EQ(stubs.recorded("pppd.args"), line.devicePath() + " 115200\n");
  EXPECT_NE(log.text().find("Found 'Terminal Technologies' device : MONET-APP 4.2.1"), std::string::npos);
}

TEST(ReaderProbe, ADeviceNoFamilyAnswersOnIsReported) {
  MonetTest::TerminalBench terminal;
  MonetTest::LinkStubs stubs(false);  // the link never comes up
  DefaultMonetSettings monet(stubs.settings(terminal.settings()));
  Sim::PtyPort line;
  NFC::Reader reader;
  EXPECT_FALSE(reader.open(line.devicePath(), 115200));
  EXPECT_EQ(reader.error().operation(), "makeDevice");
  EXPECT_EQ(reader.error().what(), "NFC device not found");
  EXPECT_NE(stubs.recorded("pppd.args"), "");
}

}  // namespace reader_probe_test
}  // namespace
