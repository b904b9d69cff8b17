// The example state files under sim/examples load into their models and hold what their
// README says, read back through each chip's own commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/models/cards/CardFactory.h"
#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/Apdu.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/sim/DesfirePcd.h"
#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

namespace {
namespace examples_test {

using TestPcd::Bytes;
using TestPcd::cat;
using TestPcd::crcA;
using TestSupport::fromHex;

// Paths start at the source tree, so a test finds its file whatever directory it is run from.
Sim::Json example(const std::string& name) {
  return Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples" / name);
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The data of an ISO 14443-3 answer whose CRC_A holds.
Bytes frameData(Sim::CardModel& card, const Bytes& command) {
  // The command goes out with its CRC_A appended, as on the air. Silence, or an answer under three
  // bytes, which cannot hold one data byte and two CRC bytes, fails the test and gives back an
  // empty result. Callers that index into it use at(), which then throws instead of reading past
  // the end.
  auto answer = card.exchange(cat(command, crcA(command))).frame;
  if (!answer || answer->size() < 3) {
    ADD_FAILURE() << "no data answer to " << TestSupport::toHex(command);
    return {};
  }
  Bytes body(answer->begin(), answer->end() - 2);
  // A wrong CRC is reported, but the data is still returned, so the caller's own comparison also
  // shows what came.
  EXPECT_EQ(Bytes(answer->end() - 2, answer->end()), crcA(body));
  return body;
}

// Silence becomes an empty answer, so that a caller's size or content check fails where
// dereferencing the frame would be undefined.
Bytes samAnswer(Sim::Model& sam, const Bytes& apdu) {
  auto answer = sam.exchange(apdu).frame;
  return answer ? *answer : Bytes{};
}

TEST(Examples, EveryFileLoadsIntoItsModel) {
  for (const auto& entry : std::filesystem::directory_iterator(TestSupport::sourceDir() / "sim/examples")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Sim::Json state = Sim::loadJsonFile(entry.path());
    // Card files are told by their "kind" key and MIFARE SAM files by "model". Whatever has
    // neither falls through to the QJ SAM, so an example for a further sort of model needs its own
    // branch here.
    if (state.contains("kind")) {
      EXPECT_NO_THROW(Sim::loadCard(state));
    } else if (state.value("model", "") == "MIFARE SAM") {
      EXPECT_NO_THROW(Sim::MifareSam().loadState(state));
    } else {
      EXPECT_NO_THROW(Sim::QjSam().loadState(state));
    }
  }
}

TEST(Examples, DesfireEv1HasOneApplicationWithOneFreeFile) {
  auto card = Sim::loadCard(example("desfire-ev1.json"));
  auto& desfire = dynamic_cast<Sim::DesfireCard&>(*card);
  EXPECT_EQ(desfire.generation(), Sim::DesfireCard::Generation::Ev1);
  EXPECT_EQ(card->identity().uid, fromHex("04522C926B1D80"));
  ASSERT_TRUE(card->activate());
  TestPcd::Pcd pcd(desfire);
  const TestPcd::Reply ids = pcd.raw({0x6A});
  EXPECT_EQ(ids.status, 0x00);
  // Application numbers travel low byte first: A1B2C3 is answered as C3 B2 A1. One three-byte
  // entry means one application.
  EXPECT_EQ(ids.data, fromHex("C3B2A1")) << "application A1B2C3 alone";
  ASSERT_EQ(pcd.select(0xA1B2C3), 0x00);
  EXPECT_EQ(pcd.raw({0x6F}).data, fromHex("01")) << "file 1 alone";
  // BD reads file 01 from offset 000000 with length 000000, which stands for the whole file. The
  // text has 28 characters and the file 32 bytes, hence the four zeros.
  const TestPcd::Reply read = pcd.raw(fromHex("BD01000000000000"));
  EXPECT_EQ(read.status, 0x00);
  EXPECT_EQ(read.data, cat(text("Hello from tessan-readersim!"), Bytes(4, 0)));
  EXPECT_EQ(pcd.authenticateEv1(1, Bytes(16, 0), true), 0x00) << "key 1: AES zero";
  EXPECT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), true), 0x00) << "key 0: AES zero";
  // Selecting application 0 goes back to the card level. Without it, key 0 below would still be
  // the application's AES key, not the card's DES master key.
  ASSERT_EQ(pcd.select(0), 0x00);
  EXPECT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), false), 0x00) << "PICC master key DES zero";
}

TEST(Examples, UltralightEv1HoldsItsTextAndCounter) {
  auto card = Sim::loadCard(example("ultralight-ev1.json"));
  ASSERT_TRUE(card->activate());
  EXPECT_EQ(card->identity().uid, fromHex("041D6E528A3C80"));
  EXPECT_EQ(frameData(*card, {0x60}).at(6), 0x0B) << "GET_VERSION: MF0UL11 storage size";
  Bytes user;
  // One READ returns four pages of four bytes, so reads at pages 4, 8 and 12 give the 48 user
  // bytes: 29 of text and 19 zeros.
  for (uint8_t page = 4; page < 16; page += 4) user = cat(user, frameData(*card, {0x30, page}));
  const std::string message = "tessan Ultralight EV1 example";
  EXPECT_EQ(user, cat(text(message), Bytes(48 - message.size(), 0)));
  // The three counter bytes come low byte first, so 05 00 00 is a count of 5.
  EXPECT_EQ(frameData(*card, {0x39, 0x00}), fromHex("050000")) << "counter 0";
  EXPECT_EQ(frameData(*card, {0x30, 0x10}).at(3), 0xFF) << "AUTH0: no page protected";
}

TEST(Examples, ClassicHoldsItsTextInBlockOne) {
  auto card = Sim::loadCard(example("classic-1k.json"));
  ASSERT_TRUE(card->activate());
  EXPECT_EQ(card->identity().uid, fromHex("5A3C710E"));
  // The text has exactly 16 characters and so fills the block with no padding.
  EXPECT_EQ(frameData(*card, {0x30, 0x01}), text("tessan Classic1K"));
}

TEST(Examples, UnknownCardHasOnlyAnIdentity) {
  auto card = Sim::loadCard(example("unknown-card.json"));
  ASSERT_TRUE(card->activate());
  EXPECT_EQ(card->link(), Sim::CardLink::Iso14443_4);
  EXPECT_FALSE(card->exchange({0x60}).frame) << "silent to native commands";
}

TEST(Examples, MifareSamsAreFactoryFresh) {
  struct Case {
    const char* file;
    Sim::MifareSam::Generation generation;
    uint8_t mode;  // the last byte of the version: A1 AV1 mode, A3 AV3
  };
  // Both files go through one default-built SAM type, so the generation must come from the loaded
  // state.
  for (const Case& c : {Case{"mifare-sam-av2.json", Sim::MifareSam::Generation::AV2, 0xA1},
                        Case{"mifare-sam-av3.json", Sim::MifareSam::Generation::AV3, 0xA3}}) {
    SCOPED_TRACE(c.file);
    Sim::MifareSam sam;
    sam.loadState(example(c.file));
    EXPECT_EQ(sam.generation(), c.generation);
    const Bytes version = samAnswer(sam, fromHex("8060000000"));
    // 31 bytes of version data and the two status bytes. The UID sits at offsets 14 to 20, and
    // offset 30 is the last data byte.
    ASSERT_EQ(version.size(), 33u);
    EXPECT_EQ(Bytes(version.begin() + 14, version.begin() + 21), fromHex("0453414D000001"));
    EXPECT_EQ(version[30], c.mode);
    EXPECT_EQ(Bytes(version.end() - 2, version.end()), fromHex("9000"));
  }
}

TEST(Examples, QjSamAnswersWithItsId) {
  Sim::QjSam sam;
  sam.loadState(example("qj-sam.json"));
  const Bytes select = samAnswer(sam, cat(fromHex("00A404000A"), Sim::QjSam::DefaultAid));
  // Status 61 51 says that 0x51 (81) bytes wait to be fetched. The GET RESPONSE below asks for
  // just that many and gets 83 with its status.
  ASSERT_EQ(select, fromHex("6151"));
  const Bytes info = samAnswer(sam, fromHex("00C0000051"));
  ASSERT_EQ(info.size(), 0x51u + 2);
  EXPECT_EQ(Bytes(info.begin() + 8, info.begin() + 16), fromHex("514A202612140001"));
}

// A newcomer's first call: the program explains itself and points to these files.
TEST(Examples, ReaderSimHelpPointsToThem) {
  // This runs the built program, so the simulator must have been built into the binary directory
  // before the test starts.
  const std::string help =
      TestSupport::runShell((TestSupport::binaryDir() / "sim/tessan-readersim").string() + " --help");
  EXPECT_NE(help.find("--card FILE"), std::string::npos);
  EXPECT_NE(help.find("sim/examples/"), std::string::npos);
}

}  // namespace examples_test
}  // namespace
