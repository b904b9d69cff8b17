// A card taken away loses its power and its session: placed again, however quickly, it answers
// nothing of the old session, neither a command nor a reader's presence check, until a search
// activates it anew. The card models on their own, then behind the Elatec reader model.

#include <gtest/gtest.h>

#include <functional>

#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/readers/ElatecTwn.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace card_session_test {

// A command each card answers in its session, whatever the answer (a Classic card refuses a READ
// before authentication with a NAK, an answer all the same).
struct CardCase {
  std::string name;
  std::function<std::shared_ptr<Sim::CardModel>()> make;
  Bytes command;
};

Bytes withCrc(const Bytes& data) {
  return Sim::concat(data, Sim::Crypto::crcA(data));
}

std::vector<CardCase> cardCases() {
  return {
      {"DESFire", [] { return std::make_shared<Sim::DesfireCard>(); }, {0x60}},
      {"Ultralight C",
       [] { return std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::UltralightC); },
       withCrc({0x30, 0x00})},
      {"Classic", [] { return std::make_shared<Sim::ClassicCard>(); }, withCrc({0x30, 0x00})},
  };
}

// Whether the card gives any answer to `command`.
bool answers(Sim::CardModel& card, const Bytes& command) {
  return card.exchange(command).frame.has_value();
}

TEST(CardSession, ACardPlacedAgainAnswersNothingUntilActivatedAnew) {
  for (const CardCase& c : cardCases()) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Sim::CardModel> card = c.make();
    ASSERT_TRUE(card->activate());
    EXPECT_TRUE(card->inSession());
    ASSERT_TRUE(answers(*card, c.command));

    card->remove();
    card->place();
    EXPECT_TRUE(card->present());
    EXPECT_FALSE(card->inSession());
    EXPECT_FALSE(answers(*card, c.command)) << "a command of the old session";
    EXPECT_FALSE(answers(*card, c.command)) << "and the next one";

    ASSERT_TRUE(card->activate());
    EXPECT_TRUE(card->inSession());
    EXPECT_TRUE(answers(*card, c.command));
  }
}

TEST(CardSession, ACardTakenAwayIsActivatedOnlyOnceBackInTheField) {
  Sim::DesfireCard card;
  card.remove();
  EXPECT_FALSE(card.activate());
  EXPECT_FALSE(card.inSession());
  card.place();
  EXPECT_TRUE(card.activate());
  EXPECT_TRUE(card.inSession());
}

// The reader's functions as the host calls them: code and parameters in, status and return
// values out.
class ElatecField : public testing::Test {
 protected:
  ElatecField() { reader.addCard(card); }

  std::string call(const std::string& hex) {
    const Sim::Reply reply = reader.exchange(fromHex(hex));
    return reply.frame ? toHex(*reply.frame) : "silence";
  }
  std::string search() { return call("0500FF"); }
  std::string presence() { return call("1202"); }
  std::string getVersion() { return call("12030160FF"); }

  Sim::ElatecTwn reader;
  std::shared_ptr<Sim::DesfireCard> card = std::make_shared<Sim::DesfireCard>();
};

TEST_F(ElatecField, ACardPlacedAgainFailsThePresenceCheckAndTheOldSessionsCommandsUntilSearched) {
  ASSERT_NE(search(), "0000");
  EXPECT_EQ(presence(), "0001");
  ASSERT_EQ(getVersion().substr(0, 4), "0001");

  // Taken away and put back between two of the reader's exchanges.
  card->remove();
  card->place();
  EXPECT_EQ(presence(), "0000");
  EXPECT_EQ(getVersion(), "0000");
  EXPECT_EQ(presence(), "0000") << "a card placed again stays out of the old session";

  ASSERT_NE(search(), "0000");
  EXPECT_EQ(presence(), "0001");
  EXPECT_EQ(getVersion().substr(0, 4), "0001");
}

TEST_F(ElatecField, ACardLyingStillStaysInItsSession) {
  ASSERT_NE(search(), "0000");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(presence(), "0001");
    EXPECT_EQ(getVersion().substr(0, 4), "0001");
  }
}

}  // namespace card_session_test
}  // namespace
