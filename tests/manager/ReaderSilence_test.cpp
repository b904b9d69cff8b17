// The card in the field through what the reader may do meanwhile, on the in-process driver: a
// reader that answers, one silent for less than the reader check takes, one silent beyond it and
// one whose line goes away; with a DESFire card (watched by the presence check), an Ultralight
// ticket and a Classic card (watched by searches), each lying still, taken away during the
// silence, or taken away and put back. Each row gives what the manager tells, in order, with
// the host enabling the field again once the reader is back.
// ctest-labels: cards

#include <gtest/gtest.h>

#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/CardInField.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"

namespace ManagerTest {
namespace {
namespace ReaderSilence_test {

using namespace CardInField;
using Op = Sim::Driver::Op;

struct Row {
  Chip chip;
  ReaderDoes reader;
  CardDoes card;
  std::vector<std::string> told;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << nameOf(row.chip) << "/" << nameOf(row.reader) << "/" << nameOf(row.card);
}

std::shared_ptr<Sim::CardModel> cardOf(Chip chip) {
  switch (chip) {
    case Chip::Desfire:
      return std::make_shared<Sim::DesfireCard>(TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A)));
    case Chip::Ultralight:
      return std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11,
                                                   Sim::Bytes{0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80});
    case Chip::Classic:
      return std::make_shared<Sim::ClassicCard>();
  }
  return nullptr;
}

class SilenceRig : public Rig {
 protected:
  SilenceRig() {
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    // The reader check as the service makes it, at each step it is due in; the untimed driver's
    // silences outlast the grace a card watched by searches gets.
    options.readerCheckInterval = std::chrono::milliseconds(0);
    options.removalAfter = std::chrono::milliseconds(0);
    options.idlePeriods[RFID::Manager::CardFound] = 5;
    options.idlePeriods[RFID::Manager::Error] = 10;
  }

  // The checks of the card in the field and the searches for one.
  size_t looks() {
    return driver->with(
        [](Sim::Driver& d) { return d.callCount(Op::CheckPresence) + d.callCount(Op::SearchTag); });
  }

  // Starts with the card in the field, found, read and watched.
  void startWatching(const std::shared_ptr<Sim::CardModel>& card) {
    startIdle();
    ASSERT_TRUE(manager->enableRF(true, 1, 0));
    driver->with([&](Sim::Driver& d) { d.placeCard(card); });
    ASSERT_TRUE(events->waitForPrefix("autoread "));
    const size_t found = looks();
    ASSERT_TRUE(TestSupport::eventually([&] { return looks() > found; })) << "the card is watched";
    events->clear();
  }

  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC"}, script};
};

class ReaderSilence : public SilenceRig, public testing::WithParamInterface<Row> {};

TEST_P(ReaderSilence, TellsTheCardOnlyAsTheReaderSeesIt) {
  const Row row = GetParam();
  const std::shared_ptr<Sim::CardModel> card = cardOf(row.chip);
  startWatching(card);
  TestSupport::LogCapture log;

  driver->with([&](Sim::Driver& d) { happens(d, *card, row.reader, row.card); });
  if (row.reader == ReaderDoes::SilentLong || row.reader == ReaderDoes::LineLost) {
    ASSERT_TRUE(events->waitFor("error 100 Device I/O error")) << testing::PrintToString(events->events());
    driver->with([](Sim::Driver& d) {
      d.answerAgain();
      d.plug();
    });
    ASSERT_TRUE(events->waitFor("state Idle"));
    ASSERT_TRUE(manager->enableRF(true, 1, 0));
  }
  // Whatever is still to be told is told within a few looks at the field.
  ASSERT_TRUE(TestSupport::eventually([&] { return told(events->events()).size() >= row.told.size(); }))
      << testing::PrintToString(events->events());
  const size_t looked = looks();
  ASSERT_TRUE(TestSupport::eventually([&] { return looks() >= looked + 5; }));
  EXPECT_EQ(told(events->events()), row.told) << testing::PrintToString(events->events());
  // A Classic card has no layout here: its automatic read reads nothing.
  const int taps = 1 + static_cast<int>(std::count(row.told.begin(), row.told.end(), "read"));
  EXPECT_EQ(script->reads, row.chip == Chip::Classic ? 0 : taps) << "one automatic read a tap";

  // A silence is logged once, whatever the number of looks it lasted.
  const std::string text = log.text();
  const size_t silence = text.find("The reader did not answer the ");
  EXPECT_EQ(silence == std::string::npos, row.reader == ReaderDoes::Answers) << text;
  if (silence != std::string::npos) {
    EXPECT_EQ(text.find("The reader did not answer the ", silence + 1), std::string::npos) << text;
  }
}

const std::vector<std::string> Nothing{};
const std::vector<std::string> Removed{"removed"};
const std::vector<std::string> ANewTap{"removed", "found", "read"};
const std::vector<std::string> LostWithTheCard{"removed", "lost", "back", "found", "read"};
const std::vector<std::string> LostWithoutTheCard{"removed", "lost", "back"};

// A card watched by searches is woken anew by each: one taken away and put back between two
// looks holds nothing the manager knew of it, and is the same card lying still. A DESFire card
// put back lost its session with its power: a new tap.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSilence,
    testing::Values(
        Row{Chip::Desfire, ReaderDoes::Answers, CardDoes::LiesStill, Nothing},
        Row{Chip::Desfire, ReaderDoes::Answers, CardDoes::TakenAway, Removed},
        Row{Chip::Desfire, ReaderDoes::Answers, CardDoes::PutBack, ANewTap},
        Row{Chip::Desfire, ReaderDoes::SilentShort, CardDoes::LiesStill, Nothing},
        Row{Chip::Desfire, ReaderDoes::SilentShort, CardDoes::TakenAway, Removed},
        Row{Chip::Desfire, ReaderDoes::SilentShort, CardDoes::PutBack, ANewTap},
        Row{Chip::Desfire, ReaderDoes::SilentLong, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Desfire, ReaderDoes::SilentLong, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Desfire, ReaderDoes::SilentLong, CardDoes::PutBack, LostWithTheCard},
        Row{Chip::Desfire, ReaderDoes::LineLost, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Desfire, ReaderDoes::LineLost, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Desfire, ReaderDoes::LineLost, CardDoes::PutBack, LostWithTheCard},
        Row{Chip::Ultralight, ReaderDoes::Answers, CardDoes::LiesStill, Nothing},
        Row{Chip::Ultralight, ReaderDoes::Answers, CardDoes::TakenAway, Removed},
        Row{Chip::Ultralight, ReaderDoes::Answers, CardDoes::PutBack, Nothing},
        Row{Chip::Ultralight, ReaderDoes::SilentShort, CardDoes::LiesStill, Nothing},
        Row{Chip::Ultralight, ReaderDoes::SilentShort, CardDoes::TakenAway, Removed},
        Row{Chip::Ultralight, ReaderDoes::SilentShort, CardDoes::PutBack, Nothing},
        Row{Chip::Ultralight, ReaderDoes::SilentLong, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Ultralight, ReaderDoes::SilentLong, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Ultralight, ReaderDoes::SilentLong, CardDoes::PutBack, LostWithTheCard},
        Row{Chip::Ultralight, ReaderDoes::LineLost, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Ultralight, ReaderDoes::LineLost, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Ultralight, ReaderDoes::LineLost, CardDoes::PutBack, LostWithTheCard},
        Row{Chip::Classic, ReaderDoes::Answers, CardDoes::LiesStill, Nothing},
        Row{Chip::Classic, ReaderDoes::Answers, CardDoes::TakenAway, Removed},
        Row{Chip::Classic, ReaderDoes::Answers, CardDoes::PutBack, Nothing},
        Row{Chip::Classic, ReaderDoes::SilentShort, CardDoes::LiesStill, Nothing},
        Row{Chip::Classic, ReaderDoes::SilentShort, CardDoes::TakenAway, Removed},
        Row{Chip::Classic, ReaderDoes::SilentShort, CardDoes::PutBack, Nothing},
        Row{Chip::Classic, ReaderDoes::SilentLong, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Classic, ReaderDoes::SilentLong, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Classic, ReaderDoes::SilentLong, CardDoes::PutBack, LostWithTheCard},
        Row{Chip::Classic, ReaderDoes::LineLost, CardDoes::LiesStill, LostWithTheCard},
        Row{Chip::Classic, ReaderDoes::LineLost, CardDoes::TakenAway, LostWithoutTheCard},
        Row{Chip::Classic, ReaderDoes::LineLost, CardDoes::PutBack, LostWithTheCard}),
    [](const testing::TestParamInfo<Row>& info) {
      return nameOf(info.param.chip) + "_" + nameOf(info.param.reader) + "_" + nameOf(info.param.card);
    });

// The reader is asked whether it is still there only once its silence has lasted the reader
// check's period, as in Idle and Searching: however many looks at the card go unanswered before,
// the reader that answers again within the period has told nothing.
class SilenceWithinThePeriod : public SilenceRig, public testing::WithParamInterface<Chip> {};

TEST_P(SilenceWithinThePeriod, IsNotJudgedAndTellsNothing) {
  options.readerCheckInterval = std::chrono::hours(1);
  startWatching(cardOf(GetParam()));
  TestSupport::LogCapture log;
  driver->with([](Sim::Driver& d) {
    d.clearCalls();
    d.fallSilent();
  });
  ASSERT_TRUE(TestSupport::eventually([&] { return looks() >= 20; }));
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.callCount(Op::Status); }), 0u) << "not asked within the period";
  driver->with([](Sim::Driver& d) { d.answerAgain(); });
  const size_t silent = looks();
  ASSERT_TRUE(TestSupport::eventually([&] { return looks() >= silent + 5; }));
  EXPECT_EQ(events->events(), std::vector<std::string>{});
  const std::string text = log.text();
  const size_t silence = text.find("The reader did not answer the ");
  ASSERT_NE(silence, std::string::npos) << text;
  EXPECT_EQ(text.find("The reader did not answer the ", silence + 1), std::string::npos) << "logged once";
  EXPECT_NE(text.find("The reader answers the "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Chips, SilenceWithinThePeriod, testing::Values(Chip::Desfire, Chip::Ultralight),
                         [](const testing::TestParamInfo<Chip>& info) { return nameOf(info.param); });

}  // namespace ReaderSilence_test
}  // namespace
}  // namespace ManagerTest
