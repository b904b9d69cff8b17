// The card in the field through what the Monet payment terminal does meanwhile, on its real
// driver against the terminal's model on loopback: a terminal held as a process stopped by a
// signal (it answers what came meanwhile once it goes on) is asked nothing by the reader check
// while it serves a card, so however long it is silent the card it serves stays; a terminal that
// went away (its side channel closed) shows as the card removed, then the reader's error and the
// terminal's reset.
// ctest-labels: drivers monet

#include <gtest/gtest.h>

#include <sstream>

#include "NFC/Drivers/Monet/Driver.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/CardInField.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MonetBench.h"

namespace ManagerTest {
namespace {
namespace ReaderSilenceOnMonet_test {

using namespace CardInField;
using Sim::MonetTerminal;

enum class TerminalDoes { Stalls, GoesAway };

struct Row {
  TerminalDoes terminal;
  Chip chip;
  CardDoes card;
  std::vector<std::string> told;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << (row.terminal == TerminalDoes::Stalls ? "Stalls" : "GoesAway") << "/"
      << nameOf(row.chip) << "/" << nameOf(row.card);
}

class ReaderSilenceOnMonet : public Rig, public testing::WithParamInterface<Row> {
 protected:
  ReaderSilenceOnMonet() {
    config.setDevice("/dev/null");  // a character device, as the terminal's PPP line is
    config.setDesfireCardTemplates({{0xA1B2C3, "OrvoDESv2"}});
    options.driver = std::make_shared<Monet::Driver>(stubs.settings(bench.settings()), Monet::Processes::system());
    options.readerCheckInterval = std::chrono::milliseconds(0);
    options.idlePeriods[RFID::Manager::CardFound] = 5;
  }

  MonetTest::TerminalBench bench;
  MonetTest::LinkStubs stubs{true};
  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC"}, script};
};

TEST_P(ReaderSilenceOnMonet, TellsTheCardOnlyAsTheTerminalSeesIt) {
  const Row row = GetParam();
  const std::shared_ptr<Sim::CardModel> card =
      row.chip == Chip::Desfire
          ? MonetTest::desfireWithRecordFile(52)
          : Sim::loadCard(Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples/ultralight-ev1.json"));
  bench.locked([&](MonetTerminal& t) { t.addCard(card); });
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  ASSERT_TRUE(TestSupport::eventually([&] { return bench.locked([](MonetTerminal& t) { return t.tapMode(); }); }));
  bench.locked([](MonetTerminal& t) { t.tapCard(0); });
  ASSERT_TRUE(events->waitForPrefix("autoread "));
  events->clear();
  TestSupport::LogCapture log;
  const auto silenceTold = [&] { return log.text().find("The reader did not answer the ") != std::string::npos; };

  if (row.terminal == TerminalDoes::Stalls) {
    MonetTest::HeldTerminal held(bench, [&] {
      if (row.card == CardDoes::TakenAway) card->remove();
    });
    // Held beyond a whole reader check: the manager asked the terminal, got no answer and judged.
    ASSERT_TRUE(TestSupport::eventually(silenceTold));
    const size_t checks = log.lines().size();
    ASSERT_TRUE(TestSupport::eventually([&] { return log.lines().size() > checks + 2; }));
  } else {
    bench.device.reset();
    ASSERT_TRUE(events->waitFor("reset"));
  }
  ASSERT_TRUE(TestSupport::eventually([&] { return told(events->events()).size() >= row.told.size(); }))
      << testing::PrintToString(events->events());
  // A few more looks at the card: nothing more is told.
  const size_t lines = log.lines().size();
  ASSERT_TRUE(TestSupport::eventually([&] { return log.lines().size() > lines + 10; }));
  EXPECT_EQ(told(events->events()), row.told) << testing::PrintToString(events->events());
  const std::string text = log.text();
  const size_t silence = text.find("The reader did not answer the ");
  EXPECT_EQ(text.find("The reader did not answer the ", silence + 1), std::string::npos) << "told once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSilenceOnMonet,
    testing::Values(Row{TerminalDoes::Stalls, Chip::Desfire, CardDoes::LiesStill, {}},
                    Row{TerminalDoes::Stalls, Chip::Desfire, CardDoes::TakenAway, {"removed"}},
                    Row{TerminalDoes::Stalls, Chip::Ultralight, CardDoes::LiesStill, {}},
                    Row{TerminalDoes::GoesAway, Chip::Desfire, CardDoes::LiesStill, {"removed", "lost", "reset"}}),
    [](const testing::TestParamInfo<Row>& info) {
      std::ostringstream name;
      PrintTo(info.param, &name);
      std::string text = name.str();
      std::replace(text.begin(), text.end(), '/', '_');
      return text;
    });

}  // namespace ReaderSilenceOnMonet_test
}  // namespace
}  // namespace ManagerTest
