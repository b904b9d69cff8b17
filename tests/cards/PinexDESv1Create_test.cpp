// PinexDESv1 create, all three ways, on the DESFire and MIFARE SAM models: pre-personalisation
// of a new card, of one a pre-personalisation left cut short, and the refusal of a card that
// is personalised already or holds a holder's data (and of the card whose master key neither
// opens); the development card without a SAM, and the production reset, which is refused
// before anything is written. What the card holds afterwards is checked against the layout's
// tables written out here, and create's result is the card read back.
// ctest-labels: pinex desfire

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/cards/PinexRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace PinexDESv1Create_test {

using namespace PinexTest;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

constexpr uint8_t Standard = 0, Backup = 1, Value = 2, Linear = 3, Cyclic = 4;

struct ExpectedFile {
  unsigned number;
  uint8_t type;
  unsigned size;  // data files; record files: the record size
  uint16_t access;
};

// The application pre-personalisation creates, in creation order.
const std::vector<ExpectedFile>& prePersonalisedTable() {
  static const std::vector<ExpectedFile> table{
      {0, Backup, 29, 0xE11F},  {1, Linear, 1, 0xE31F},   {2, Backup, 29, 0xE32F},  {3, Backup, 29, 0xE32F},
      {4, Backup, 29, 0xE32F},  {5, Backup, 29, 0xE32F},  {6, Backup, 29, 0xE32F},  {8, Standard, 32, 0xEFFF},
      {9, Backup, 29, 0xE32F},  {10, Backup, 29, 0xE32F}, {11, Backup, 29, 0xE32F}, {12, Value, 0, 0x332F},
      {13, Value, 0, 0x332F},   {14, Value, 0, 0x332F},   {15, Value, 0, 0x332F},   {16, Backup, 29, 0xE22F},
      {17, Backup, 29, 0xE22F}, {18, Backup, 29, 0xE22F}, {19, Backup, 29, 0xE22F}, {20, Backup, 29, 0xE22F},
      {21, Backup, 29, 0xE22F}, {22, Backup, 29, 0xE22F}, {23, Backup, 29, 0xE22F}, {24, Backup, 31, 0xE32F},
      {25, Backup, 30, 0xE32F}, {27, Backup, 32, 0x344F}, {28, Backup, 32, 0x344F}, {29, Linear, 1, 0xE34F},
      {30, Standard, 2, 0xE32F}};
  return table;
}

// The development card's application: the same files, in the same order, free for every right.
std::vector<ExpectedFile> developmentTable() {
  std::vector<ExpectedFile> table = prePersonalisedTable();
  for (ExpectedFile& file : table) file.access = 0xEEEE;
  return table;
}

bool writes(uint8_t code) {
  // Data, record and value changes, clears, commits, formats, creations and key changes.
  static const std::vector<uint8_t> codes{0x3D, 0x3B, 0x0C, 0xDC, 0x1C, 0xEB, 0xC7, 0xFC,
                                          0xCA, 0xCD, 0xCB, 0xCC, 0xC1, 0xC0, 0xC4, 0x54};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class PinexCreate : public PinexRig {
 protected:
  // The file numbers of the card's create-file commands, in order.
  std::vector<unsigned> filesCreated() const {
    std::vector<unsigned> files;
    for (const auto& command : m_card->journal().commands())
      if (command.size() > 1 && (command[0] == 0xCD || command[0] == 0xCB || command[0] == 0xCC ||
                                 command[0] == 0xC1 || command[0] == 0xC0))
        files.push_back(command[1]);
    return files;
  }

  Json application() const { return m_card->saveState()["applications"][kAidText]; }

  void expectFiles(const std::vector<ExpectedFile>& table, unsigned commSet) {
    const Json app = application();
    ASSERT_EQ(app["files"].size(), table.size());
    std::vector<unsigned> order;
    for (const ExpectedFile& f : table) {
      order.push_back(f.number);
      SCOPED_TRACE("file " + std::to_string(f.number));
      const Json& file = app["files"][std::to_string(f.number)];
      EXPECT_EQ(file["type"], f.type);
      EXPECT_EQ(file["commSet"], commSet);
      EXPECT_EQ(file["access"], f.access);
      if (f.type == Standard || f.type == Backup) {
        EXPECT_EQ(file["data"], Sim::bytesToJson(Bytes(f.size, 0)));
      }
      if (f.type == Linear || f.type == Cyclic) {
        EXPECT_EQ(file["recordSize"], f.size);
        EXPECT_EQ(file["maxRecords"], 10u);
      }
    }
    EXPECT_EQ(filesCreated(), order);
  }
};

TEST_F(PinexCreate, PrePersonalisationBuildsTheWholeApplicationThenReadsTheCardBack) {
  auto reader = makeReader(insertSam());
  m_samModel->journal().clear();
  TestSupport::LogCapture log;
  const auto card = reader->create(true);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_NE(log.text().find("Successful authentication with fixed zeros key ===> This is an empty card!"),
            std::string::npos);

  const Json app = application();
  EXPECT_EQ(app["keySettings2"].get<unsigned>() & 0x0F, 6u);
  EXPECT_EQ(app["keySettings"].get<unsigned>() & 0x04, 0u) << "free create and delete";
  expectFiles(prePersonalisedTable(), 1);
  for (const char* counter : {"12", "13", "14", "15"}) {
    const Json& file = app["files"][counter];
    EXPECT_EQ(file["lower"], 0u);
    EXPECT_EQ(file["upper"], 0x7FFFFFFFu);
    EXPECT_EQ(file["value"], 0u);
    EXPECT_EQ(file["limitedCreditEnabled"], false);
    EXPECT_EQ(file["freeGetValue"], false);
  }
  const auto codes = commandCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), uint8_t{0xC4}), 0) << "a key changed";
  // No key is changed, so the read that ends create opens the counters with card key 3's
  // default key (the SAM's counter key fits a personalised card only), and reads the card.
  std::vector<Bytes> authentications;
  for (const auto& command : m_card->journal().commands())
    if (!command.empty() && (command[0] == 0x0A || command[0] == 0x1A || command[0] == 0xAA))
      authentications.push_back(command);
  ASSERT_FALSE(authentications.empty());
  EXPECT_EQ(authentications.back().at(1), 0x03);
  EXPECT_EQ(m_samModel->journal().size(), 0u) << "the SAM asked";
  EXPECT_EQ(filesRead().size(), 21u);
  EXPECT_EQ(card->data()["env/applicationVersionNumber"].toString(), "0");
  EXPECT_EQ(card->data()["activeContracts/contractsNr"].toString(), "0");
  for (const char* counter : {"counter1", "counter2", "counter3", "counter4"})
    EXPECT_EQ(card->data()[counter].toString(), "0") << counter;
}

TEST_F(PinexCreate, ACardPersonalisedAlreadyIsNotFormatted) {
  // Opened by the SAM's card master key, or by the default key with a holder's data in its
  // application: formatting either would lose what is on it.
  const struct {
    const char* name;
    Bytes piccKey;
    const char* error;
  } cases[] = {
      {"SAM master key", piccCardKey(), "create: The card is personalised already; it was not formatted"},
      {"holder's data", Bytes(16, 0),
       "create: The card holds a holder's data already; it was not formatted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placeCard();
    PinexImage old;
    old.files[0] = bitStream({{6, 9}});
    loadImage(old, c.piccKey);
    const Json before = m_card->saveState();
    auto reader = makeReader(insertSam());
    EXPECT_FALSE(reader->create(true));
    EXPECT_EQ(reader->error().what(), c.error);
    for (const uint8_t code : commandCodes()) EXPECT_FALSE(writes(code)) << std::hex << int(code);
    EXPECT_EQ(m_card->saveState(), before);
  }
}

TEST_F(PinexCreate, AnApplicationAPrePersonalisationLeftCutShortIsBuiltAgain) {
  // The application is there, its files partly created and empty.
  Json state = m_card->saveState();
  state["applications"][kAidText] = {{"keySettings", 0x0Bu},
                                     {"keySettings2", 0x06u},
                                     {"keys", Json::array()},
                                     {"files", {{"0", dataFile(1, 0xE11F, Bytes(29, 0))}}}};
  for (int k = 0; k < 6; ++k) state["applications"][kAidText]["keys"].push_back(CardsTest::zeroKey());
  m_card->loadState(state);
  auto reader = makeReader(insertSam());
  ASSERT_TRUE(reader->create(true)) << reader->error().what();
  expectFiles(prePersonalisedTable(), 1);
}

// A pre-personalisation cut at any of its file creations (the command lost before the card, or
// its answer lost once the card made the file) is answered by the card read back with the key a
// pre-personalisation leaves: done when every file is there, else "not the new card".
TEST_F(PinexCreate, APrePersonalisationCutAtAFileCreationIsAnsweredByTheCardItLeft) {
  const Json blank = m_card->saveState();
  std::vector<size_t> creations;  // the exchanges of the file creations
  {
    auto reader = makeReader(insertSam());
    ASSERT_TRUE(reader->create(true)) << reader->error().what();
    const auto codes = commandCodes();
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == 0xCD || codes[i] == 0xCB || codes[i] == 0xCC || codes[i] == 0xC1 || codes[i] == 0xC0)
        creations.push_back(i);
  }
  ASSERT_EQ(creations.size(), prePersonalisedTable().size());
  for (size_t k = 0; k < creations.size(); ++k)
    for (const bool answerLost : {false, true}) {
      SCOPED_TRACE("file creation " + std::to_string(k + 1) + (answerLost ? ", answer lost" : ", lost"));
      m_card->loadState(blank);
      tapAgain();
      auto reader = makeReader(insertSam());
      m_card->faults().inject(answerLost ? Sim::Fault::lostAnswer() : Sim::Fault::silence(), creations[k]);
      const auto card = reader->create(true);
      const size_t made = k + (answerLost ? 1 : 0);
      EXPECT_EQ(application()["files"].size(), made);
      if (made == creations.size()) {
        EXPECT_TRUE(card) << reader->error().what();
        continue;
      }
      ASSERT_FALSE(card);
      EXPECT_NE(reader->error().what().find("not the new card"), std::string::npos) << reader->error().what();
      EXPECT_TRUE(reader->settledFromTheCard());
    }
}

TEST_F(PinexCreate, ACardThatNeitherKeyOpensIsLeftAlone) {
  PinexImage old;
  old.files[0] = bitStream({{6, 9}});
  loadImage(old, fromHex("1122334455667788990011223344556F"));
  const Json before = m_card->saveState();
  auto reader = makeReader(insertSam());
  TestSupport::LogCapture log;
  EXPECT_FALSE(reader->create(true));
  EXPECT_NE(log.text().find("Authentication failed ===> Pre-personalization aborted!"), std::string::npos);
  for (const uint8_t code : commandCodes()) EXPECT_FALSE(writes(code)) << std::hex << int(code);
  EXPECT_EQ(m_card->saveState(), before);
}

// Without a SAM the prePerso flag chooses nothing.
class PinexDevelopmentCard : public PinexCreate, public ::testing::WithParamInterface<bool> {};

TEST_P(PinexDevelopmentCard, HasTheLayoutsFilesPlainAndFreeAndReadsBack) {
  PinexImage old;
  loadImage(old);
  auto reader = makeReader(nullptr);
  const auto card = reader->create(GetParam());
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(filesRead().size(), 21u);
  EXPECT_EQ(card->data()["counter4"].toString(), "0");

  const Json app = application();
  EXPECT_EQ(app["keySettings2"].get<unsigned>() & 0x0F, 1u);
  EXPECT_NE(app["keySettings"].get<unsigned>() & 0x04, 0u) << "free create and delete";
  expectFiles(developmentTable(), 0);
}

INSTANTIATE_TEST_SUITE_P(EitherFlag, PinexDevelopmentCard, ::testing::Bool());

// This side writes none of the card's bit-packed files: a create given data takes only what the
// new card holds, and refuses anything else by name before its first command, with a SAM (a new
// card pre-personalised) and without (a development card in use, holding a holder's data).
TEST_F(PinexCreate, DataTheNewCardDoesNotHoldAreRefusedBeforeTheFirstCommand) {
  for (const bool withSam : {true, false}) {
    SCOPED_TRACE(withSam ? "pre-personalisation" : "development card");
    const auto start = [&] {
      placeCard();
      if (!withSam) {
        PinexImage holder;
        holder.files[0] = bitStream({{6, 9}});
        loadImage(holder);
      }
      return makeReader(withSam ? insertSam() : nullptr);
    };
    for (const auto& [key, value] : {std::pair{"counter1", Variant(5u)},
                                     {"env/applicationVersionNumber", Variant(9u)},
                                     {"eventLog2/eventCode", Variant(1u)}}) {
      SCOPED_TRACE(key);
      auto reader = start();
      const Json before = m_card->saveState();
      VariantMap data;
      data.set("counter2", Variant(0u));
      data.set(key, value);
      EXPECT_FALSE(reader->create(true, data));
      EXPECT_EQ(reader->error().what(),
                std::string("create: ") + key + ": this layout is read-only here; the card was not changed");
      EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
      EXPECT_EQ(m_card->saveState(), before);
    }
    // What the new card holds is taken: the card is made, and the answer shows it.
    auto reader = start();
    VariantMap data;
    data.set("counter1", Variant(0));
    data.set("env/applicationVersionNumber", Variant(0u));
    data.set("eventLog1/eventDateStamp", Variant("1997-01-01"));
    const auto card = reader->create(true, data);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(card->data()["counter1"].toString(), "0");
    EXPECT_EQ(card->data()["activeContracts/contractsNr"].toString(), "0");
    expectFiles(withSam ? prePersonalisedTable() : developmentTable(), withSam ? 1 : 0);
  }
}

TEST_F(PinexCreate, TheProductionResetIsRefusedBeforeAnythingIsWritten) {
  PinexImage image;
  image.files[0] = bitStream({{6, 9}});
  image.counters = {3, 0, 0, 1};
  loadImage(image);
  const Json before = m_card->saveState();
  auto reader = makeReader(insertSam());
  TestSupport::LogCapture log;
  EXPECT_FALSE(reader->create(false));
  EXPECT_EQ(reader->error().code(), 202);
  EXPECT_EQ(std::string(reader->error().what()),
            "create: Production card reset is not defined for this layout; the card was not changed");
  EXPECT_NE(log.text().find("Production card detected. Resetting card."), std::string::npos);
  // Key 5 was authenticated through the SAM, and nothing else happened.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF}));
  EXPECT_EQ(m_card->saveState(), before);
}

TEST_F(PinexCreate, AProductionResetWhoseKeyIsRefusedEndsWithTheAuthenticationError) {
  PinexImage image;
  image.key5 = Bytes(16, 0x5A);
  loadImage(image);
  auto reader = makeReader(insertSam());
  TestSupport::LogCapture log;
  EXPECT_FALSE(reader->create(false));
  EXPECT_EQ(std::string(reader->error().what()).rfind("authenticate: ", 0), 0u) << reader->error().what();
  EXPECT_EQ(log.text().find("Production card detected"), std::string::npos);
}

}  // namespace PinexDESv1Create_test
}  // namespace
