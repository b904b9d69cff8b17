// The multi-application card against the card and SAM models: the name table, preparing a
// card with and without its master key, listing, adding layouts through their readers with a
// result per entry, and the master key kept out of every log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <ostream>

#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Cards/PXW/CardReader.h"
#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Cards/PXW/Register.h"
#include "Korvel/Values/Card.h"
#include "MakerCardRig.h"
#include "NFC/Protocols/DESFire.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace PXW_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

// Both keys are 16 bytes written as 32 upper-case digits. piccKey() is compared with them as text,
// so the case has to match what the card model reports.
const std::string MasterKeyHex = "C0CEFE1DB2251AE9CA96241B24871873";
const std::string OtherKeyHex = "E0E1E2E3E4E5E6E7F0F1F2F3F4F5F6F7";

// Puts text and key in one case, so that a search of the log finds the key in either. The unsigned
// char parameter matters: std::tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One row of the name table: an application identifier as a number, and the exact name expected
// for it.
struct NameCase {
  uint32_t aid;
  const char* name;
};

// The case's application identifier in the test's name: printed as raw bytes, the name held an
// address and changed from one build to the next.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << std::hex << std::uppercase << std::setw(6) << std::setfill('0') << c.aid;
}

class PXWNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PXWNames, FollowTheTableInOrder) {
  EXPECT_EQ(PXW::CardReader::applicationName(GetParam().aid), GetParam().name) << std::hex << GetParam().aid;
}

// The ZIRT number is the low twelve bits of the identifier in decimal: 0xAADE01 ends in 0xE01,
// which is 3585, and 0x001000 ends in 0x000, which is 0. Identifiers with a name of their own must
// keep it: 0xA9C002 to 0xA9C004 are named, while their neighbour 0xA9C005 gets the numbered form.
INSTANTIATE_TEST_SUITE_P(Table, PXWNames,
                         ::testing::Values(NameCase{0xA9C002, "OrvoDESv2"}, NameCase{0xA9C003, "OrvoDESv3"},
                                           NameCase{0xA9C004, "OrvoDESv4"}, NameCase{0xF01010, "IrvaDESv1"},
                                           NameCase{0x415431, "IrvaDESv1-Dummy"},
                                           NameCase{0xA9D00C, "ZIRT#12"}, NameCase{0xA9C005, "ZIRT#5"},
                                           NameCase{0xAADE01, "ZIRT#3585"}, NameCase{0xF0EEF0, "ZIRT#3824"},
                                           NameCase{0x001000, "ZIRT#0"}, NameCase{0x000003, "Unknown"},
                                           NameCase{0x000000, "Unknown"}, NameCase{0x562FFF, "Unknown"}));

// The refused values are too short, too long, of the right length with one character that is no
// hex digit, and empty. The third gets past a check of the length alone, so the digits must be
// checked too.
TEST(PXWMasterKey, IsThirtyTwoHexDigitsNeverEchoedAndPrintedMasked) {
  for (const std::string& bad :
       {std::string("C0C1"), MasterKeyHex + "00", std::string(31, 'A') + "G", std::string()}) {
    try {
      PXW::MasterKey::set(bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      // An empty string is found at position 0 of any text, so the search below would fail for it
      // whatever the message says.
      if (!bad.empty()) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
  // Lower-case digits are accepted and give the same bytes as the upper-case constant.
  PXW::MasterKey::set(lower(MasterKeyHex));
  EXPECT_EQ(PXW::MasterKey::get(), fromHex(MasterKeyHex));
  EXPECT_EQ(PXW::MasterKey::printable(), "********");
}

// Fixture for the card tests. A test places a card, builds a reader with makeReader() and then
// judges the result twice: by the reader's answer, and by the card model's own state and the
// commands it was sent.
class PXWCard : public MakerCardRig {
 protected:
  // The master key is set through a static call and belongs to no reader, so it outlives a test:
  // it is set here before each one and replaced in TearDown. OrvoDESv2 is registered as well
  // because the write tests ask for that layout by name.
  void SetUp() override {
    PXW::MasterKey::set(MasterKeyHex);
    PXW::registerLayout();
    OrvoDESv2::registerLayout();
  }
  void TearDown() override { PXW::MasterKey::set(std::string(32, '0')); }

  // Needs a card placed before, as the reader is built on m_tag. The journals are cleared after
  // the construction, so sent() and commandCodes() tell of the test's own calls.
  std::shared_ptr<PXW::CardReader> makeReader(const RFID::CardReaderFactory::Sams& sams = {}) {
    auto reader = std::make_shared<PXW::CardReader>(m_tag, sams);
    clearJournals();
    return reader;
  }
  // Builds a new DESFire object on the channel, so the answer does not rest on what a reader under
  // test remembers.
  bool identified() {
    return PXW::CardReader::identify(std::make_shared<NFC::DESFire>(m_channel, m_tag->uid(), m_tag->ats()));
  }
  // Takes the card's master key from the model's state, not through a reader, so a key change is
  // seen even if the reader reports it wrongly.
  std::string piccKey() const { return cardState()["picc"]["keys"][0]["value"]; }
};

TEST_F(PXWCard, PreparingABlankCardPutsTheMasterKeyOnAndNeverLogsIt) {
  placeCard();
  auto reader = makeReader();
  TestSupport::LogCapture log;
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("templates/_size"), Variant(0));
  EXPECT_EQ(card->name(), "PXW");
  EXPECT_EQ(piccKey(), MasterKeyHex);
  // Other tests pass this same value to cardImage() for a card that is already prepared, so their
  // images agree with what create leaves here.
  EXPECT_EQ(cardState()["picc"]["keySettings"], 0x0F);
  EXPECT_TRUE(sent(0xFC));
  // Both sides are lowered, so the key is found in the log whichever case it was printed in.
  EXPECT_EQ(lower(log.text()).find(lower(MasterKeyHex)), std::string::npos);
  EXPECT_NE(log.text().find("[PXW] Target key length : 16"), std::string::npos) << log.text();
  EXPECT_TRUE(identified());
}

TEST_F(PXWCard, PreparingForPersonalisationKeepsTheDefaultKey) {
  placeCard();
  auto reader = makeReader();
  ASSERT_TRUE(reader->create(true)) << reader->error().what();
  EXPECT_EQ(piccKey(), std::string(32, '0'));
  // 0xC4 is the DESFire ChangeKey command. With create(true) a blank card already has the key it
  // should end with, so none is sent.
  EXPECT_FALSE(sent(0xC4));
  EXPECT_FALSE(identified());
}

TEST_F(PXWCard, APreparedCardIsFormattedAndGivenTheDefaultKeyBack) {
  // The image starts under the master key and holds one application, so the test can see both
  // effects of create(true): the application erased and the key changed back.
  placeCard(cardImage(MasterKeyHex, 0x0F,
                      {{"A9C002",
                        {{"keySettings", 0x0Fu},
                         {"keySettings2", 0x01u},
                         {"keys", {zeroKey()}},
                         {"files", Json::object()}}}}));
  auto reader = makeReader();
  TestSupport::LogCapture log;
  auto card = reader->create(true);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_NE(log.text().find("WARN: Card has already been initialized"), std::string::npos);
  EXPECT_EQ(piccKey(), std::string(32, '0'));
  EXPECT_TRUE(cardState()["applications"].empty());
  EXPECT_EQ(card->data().get("templates/_size"), Variant(0));
}

TEST_F(PXWCard, ACardOfAnotherKeyIsLeftAlone) {
  placeCard(cardImage(OtherKeyHex, 0x0F, Json::object()));
  auto reader = makeReader();
  EXPECT_FALSE(reader->create(false));
  // rfind with position 0 tests for a prefix: the error must begin with the step that failed.
  EXPECT_EQ(reader->error().what().rfind("authenticate: ", 0), 0u) << reader->error().what();
  // 0xFC is the DESFire FormatPICC command, which erases the applications. The failed
  // authentication has to stop create before it.
  EXPECT_FALSE(sent(0xFC));
  EXPECT_EQ(piccKey(), OtherKeyHex);
}

TEST_F(PXWCard, ReadListsTheApplicationsWithTheirTemplates) {
  const Json app{
      {"keySettings", 0x0Fu}, {"keySettings2", 0x01u}, {"keys", {zeroKey()}}, {"files", Json::object()}};
  placeCard(cardImage(MasterKeyHex, 0x0F, {{"A9C002", app}, {"415431", app}}));
  auto reader = makeReader();
  auto card = reader->read(3, 3);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  EXPECT_EQ(d.get("templates/_size"), Variant(2));
  // Collected in a map by identifier, so the test does not depend on the order in which the card
  // lists its applications. The identifiers come back in lower case, though the image spells them
  // in upper case.
  std::map<std::string, std::string> listed{
      {d.get("templates/0/aid").toString(), d.get("templates/0/name").toString()},
      {d.get("templates/1/aid").toString(), d.get("templates/1/name").toString()}};
  EXPECT_EQ(listed,
            (std::map<std::string, std::string>{{"a9c002", "OrvoDESv2"}, {"415431", "IrvaDESv1-Dummy"}}));
  // A prepared card lists freely: no authentication.
  EXPECT_FALSE(sent(0x0A));
}

TEST_F(PXWCard, AFailedFirstSelectIsTheReadsError) {
  placeCard();
  auto reader = makeReader();
  // The card goes after the reader is built, so it is the first command of the read that finds no
  // card.
  m_driver->removeCard();
  EXPECT_FALSE(reader->read(0, 0));
  EXPECT_EQ(reader->error().code(), 202);
  EXPECT_EQ(reader->error().what().rfind("selectApplication: ", 0), 0u) << reader->error().what();
}

TEST_F(PXWCard, WriteWithoutTemplatesAddsNothing) {
  placeCard();
  auto reader = makeReader();
  ASSERT_TRUE(reader->create(false));
  // Two ways to ask for nothing, a request without the count and one with a count of zero. Both
  // succeed, and the answer carries no data at all, not even a count.
  for (const VariantMap& request : {VariantMap(), [] {
                                      VariantMap m;
                                      m.set("templates/_size", Variant(0));
                                      return m;
                                    }()}) {
    auto card = reader->write(request);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_TRUE(card->data().empty());
  }
}

TEST_F(PXWCard, AnAbsurdNumberOfTemplatesIsRefusedBeforeAnyIsTried) {
  placeCard();
  auto reader = makeReader();
  ASSERT_TRUE(reader->read(0, 0));
  VariantMap request;
  // The request holds a count and no entries. The refusal must name the count, which shows it
  // comes before a search for entry 0.
  request.set("templates/_size", Variant(1000000000));
  EXPECT_FALSE(reader->write(request));
  EXPECT_EQ(reader->error().what(), "write: Too many templates (templates/_size): 1000000000");
}

// What the request alone decides (a SAM slot, a template, an AID) is checked for every entry
// before the first application is added: one entry it keeps out refuses the write by name,
// nothing added; the entries that may be added are, each answered on its own.
TEST_F(PXWCard, WriteRefusesAnEntryItsDataKeepOutBeforeAddingAnyAndAnswersPerEntry) {
  placeCard();
  auto sam = insertMakerSam(0);
  auto reader = makeReader({sam});
  ASSERT_TRUE(reader->create(false));
  // Sets the two keys each entry here has. The SAM slot is left out, and the test adds it where it
  // matters.
  const auto entry = [](VariantMap& request, int i, const char* name, const char* aid) {
    request.set("templates/" + std::to_string(i) + "/name", Variant(name));
    request.set("templates/" + std::to_string(i) + "/aid", Variant(aid));
  };
  // Entry 1 is the one that can be added. Entry 0 has the same name and identifier and is kept out
  // by its slot alone, entry 2 by an unknown layout, entry 3 by an identifier with characters that
  // are not hex digits.
  VariantMap mixed;
  mixed.set("templates/_size", Variant(4));
  entry(mixed, 0, "OrvoDESv2", "a9c002");
  mixed.set("templates/0/sam", Variant(7));  // no SAM there
  entry(mixed, 1, "OrvoDESv2", "a9c002");
  entry(mixed, 2, "NoSuchLayout", "123456");
  entry(mixed, 3, "OrvoDESv2", "a9c0zz");
  struct Refused {
    VariantMap request;
    std::string error;
  };
  // Makes a request of entry i alone, renumbered to 0, so that each fault can be met without an
  // earlier one hiding it.
  const auto alone = [&](int i) {
    VariantMap request;
    request.set("templates/_size", Variant(1));
    // "templates/" is ten characters long, so the search from position 10 finds the slash after
    // the index: "templates/2/name" gives "/name" and becomes "templates/0/name".
    for (const auto& [key, value] : mixed)
      if (key.rfind("templates/" + std::to_string(i) + "/", 0) == 0)
        request.set("templates/0" + key.substr(key.find('/', 10)), value);
    return request;
  };
  // The mixed request has three bad entries, and the error names the first of them, entry 0.
  for (const Refused& c :
       {Refused{mixed, "write: templates/0/sam: No active SAM in slot : 7; nothing was written"},
        Refused{alone(2), "write: templates/0/name: Could not find template : NoSuchLayout; nothing was written"},
        Refused{alone(3), "write: templates/0/aid: Invalid aid; nothing was written"}}) {
    SCOPED_TRACE(c.error);
    // Cleared for each request, so that the check for 0xCA, the CreateApplication command, speaks
    // of this write alone.
    clearJournals();
    EXPECT_FALSE(reader->write(c.request));
    EXPECT_EQ(reader->error().what(), c.error);
    EXPECT_FALSE(sent(0xCA)) << "an application was created";
  }
  // Asks the card as well: after all three refusals it still lists no application.
  auto listed = reader->read(0, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->data().get("templates/_size"), Variant(0));

  auto card = reader->write(alone(1));
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("templates/_size"), Variant(1ll));
  EXPECT_EQ(card->data().get("templates/0/result"), Variant("OK"));
  EXPECT_EQ(card->data().get("templates/0/aid"), Variant("a9c002"));

  // The layout was added without touching the card level, and reads as initialised.
  EXPECT_EQ(piccKey(), MasterKeyHex);
  listed = reader->read(0, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->data().get("templates/_size"), Variant(1));
  EXPECT_EQ(listed->data().get("templates/0/name"), Variant("OrvoDESv2"));
  // Reads the new application through the layout's own reader, which shows that it is usable and
  // not merely listed.
  auto orvo = RFID::CardReaderFactory::createFromTemplateName("OrvoDESv2", m_tag, {sam}, 0);
  auto read = orvo->read(0, 0);
  ASSERT_TRUE(read) << orvo->error().what();
  EXPECT_EQ(read->data().get("state/status"), Variant(1u));
}

// The card leaves once it has taken a write of an application being added (each WriteData
// the addition sends): the application the card then holds is
// not in use, and no rollback can reach it. The answer says the card may hold it unfinished;
// the same request at the next tap makes it, in use.
TEST_F(PXWCard, AnApplicationWhoseCardLeftAtOneOfItsWritesIsAnsweredAsTheCardMayHoldIt) {
  placeCard();
  auto sam = insertMakerSam(0);
  VariantMap add;
  add.set("templates/_size", Variant(1));
  add.set("templates/0/name", Variant("OrvoDESv2"));
  add.set("templates/0/aid", Variant("a9c002"));
  // Each call starts from a newly placed and prepared card with empty journals, so exchange 0 is
  // the first one of the write that follows. The check is an EXPECT because a fatal assertion
  // returns without a value, which a lambda returning a reader cannot do.
  const auto prepared = [&] {
    placeCard();
    auto reader = makeReader({sam});
    EXPECT_TRUE(reader->create(false)) << reader->error().what();
    clearJournals();
    return reader;
  };
  // Where the addition's WriteData commands end among its exchanges.
  std::vector<size_t> writes;
  {
    // A first run without a fault records the commands. The later runs repeat the same request on
    // a card prepared the same way, so these positions hold for them too.
    auto reader = prepared();
    ASSERT_TRUE(reader->write(add)) << reader->error().what();
    const auto codes = commandCodes();
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == 0x3D) {
        // 0x3D starts a WriteData and 0xAF carries its further frames. With 0x3D at 4 and 0xAF at
        // 5 and 6 the position kept is 6, where the card has the whole write; a write of one frame
        // keeps its own position.
        size_t last = i;
        while (last + 1 < codes.size() && codes[last + 1] == 0xAF) ++last;
        writes.push_back(last);
      }
  }
  // With no position found, the loop below would run no case and the test would pass without
  // checking anything.
  ASSERT_FALSE(writes.empty()) << "the addition sends no WriteData";
  for (const size_t at : writes) {
    SCOPED_TRACE("gone after exchange " + std::to_string(at));
    auto reader = prepared();
    m_card->faults().inject(Sim::Fault::goneAfter(), at);
    EXPECT_FALSE(reader->write(add));
    const std::string error = reader->error().what();
    // The card being gone proves that the fault struck; otherwise the checks below would judge
    // some other failure.
    ASSERT_FALSE(m_card->present()) << "the fault was not reached: " << error;
    tapAgain();
    // The card model: the application is there, not in use.
    ASSERT_TRUE(cardState()["applications"].contains("A9C002")) << cardState().dump();
    auto orvo = RFID::CardReaderFactory::createFromTemplateName("OrvoDESv2", m_tag, {sam}, 0);
    const auto held = orvo->read(0, 0);
    // Two outcomes are right here: the layout's reader cannot read the application, or it reads a
    // status other than 1, the value a finished one has.
    EXPECT_TRUE(!held || held->data().get("state/status") != Variant(1u)) << "the card holds it in use";
    EXPECT_NE(error.find("may hold the application unfinished"), std::string::npos) << error;
    tapAgain();
    // A new reader with no create before it: the write itself has to cope with the unfinished
    // application already on the card.
    auto next = makeReader({sam});
    const auto card = next->write(add);
    ASSERT_TRUE(card) << next->error().what();
    EXPECT_EQ(card->data().get("templates/0/result"), Variant("OK"));
    tapAgain();
    orvo = RFID::CardReaderFactory::createFromTemplateName("OrvoDESv2", m_tag, {sam}, 0);
    const auto finished = orvo->read(0, 0);
    ASSERT_TRUE(finished) << orvo->error().what();
    EXPECT_EQ(finished->data().get("state/status"), Variant(1u));
  }
}

// A SAM slot is the number it is in every JSON form: 0.0 is slot 0 (it was answered "No active
// SAM in slot : 0"), and 0.5 is no slot at all.
TEST_F(PXWCard, ASlotSentAsADoubleIsThatSlot) {
  placeCard();
  auto reader = makeReader({insertMakerSam(0)});
  ASSERT_TRUE(reader->create(false));
  // The slot is pasted into the JSON text as written, so the parser decides its type and "0.0"
  // arrives as a double.
  const auto request = [](const std::string& slot) {
    return RFID::cardDataFromJson(
        nlohmann::json::parse(R"({"templates":[{"name":"OrvoDESv2","aid":"a9c002","sam":)" + slot + "}]}"));
  };
  clearJournals();
  // Cut to a whole number, 0.5 would become slot 0, which does hold a SAM. The refusal shows that
  // the value is not cut.
  EXPECT_FALSE(reader->write(request("0.5")));
  EXPECT_EQ(reader->error().what(),
            "write: templates/0/sam: No active SAM in slot : 0.5; nothing was written");
  EXPECT_FALSE(sent(0xCA)) << "an application was created";
  // The same reader goes on after the refused write, and now the application is added.
  const auto card = reader->write(request("0.0"));
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("templates/0/result"), Variant("OK"));
  EXPECT_EQ(card->data().get("templates/0/sam"), Variant(0));
}

}  // namespace PXW_test
}  // namespace
}  // namespace CardsTest
