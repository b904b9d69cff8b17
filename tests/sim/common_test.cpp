// ctest-labels: crypto
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/models/common/Crypto.h"
#include "sim/models/common/Json.h"
#include "sim/models/common/Model.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using Sim::Fault;
using TestSupport::fromHex;

namespace {
namespace common_test {

std::string hexAt(const nlohmann::json& j, const char* key) {
  return j.at(key).get<std::string>();
}

// A chip with one non-volatile byte: command 01 v writes it (one write unit), anything else reads it.
class Cell : public Sim::Model {
 public:
  uint8_t value = 0;
  int powerOffs = 0;
  Sim::Json saveState() const override { return {{"value", value}}; }
  void loadState(const Sim::Json& s) override { value = uint8_t(Sim::numberAt(s, "value", 255)); }

 protected:
  std::optional<Bytes> respond(const Bytes& command) override {
    if (command.size() == 2 && command[0] == 0x01) {
      nvWrite([&] { value = command[1] & 0xF0; });  // a torn write leaves half the bits
      value = command[1];
      return Bytes{0x00};
    }
    return Bytes{0x00, value, 0xAA, 0xBB};
  }
  void powerOff() override { ++powerOffs; }
};

TEST(SimRandom, SeedRepeatsAndQueuedBytesComeFirst) {
  Sim::Random a(7), b(7);
  EXPECT_EQ(a.bytes(16), b.bytes(16));
  a.queue({1, 2, 3});
  Bytes got = a.bytes(2);
  EXPECT_EQ(got, (Bytes{1, 2}));
  got = a.bytes(4);
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(Bytes(got.begin() + 1, got.end()), b.bytes(3));  // then the seeded stream goes on
}

// A fault armed for a command's code waits for that command, wherever it falls; an ISO 7816
// wrapping (0x90, the code) is the same command.
TEST(SimModel, AFaultArmedForACommandCodeMeetsTheNextCommandOfThatCode) {
  Cell cell;
  cell.faults().injectAtCommand(Fault::lostAnswer(), 0x01);
  EXPECT_TRUE(cell.exchange({0x02}).frame);
  EXPECT_FALSE(cell.exchange({0x01, 0x5A}).frame);
  EXPECT_EQ(cell.value, 0x5A);
  EXPECT_TRUE(cell.exchange({0x01, 0x33}).frame) << "once only";
  cell.faults().injectAtCommand(Fault::silence(), 0x01);
  EXPECT_FALSE(cell.exchange({0x90, 0x01, 0x00, 0x00, 0x00}).frame);
  EXPECT_EQ(cell.journal().last().fault, "silence");
}

// Armed for the nth command of a code, the fault lets the ones before it pass.
TEST(SimModel, AFaultArmedForTheNthCommandOfACodeLetsTheOnesBeforePass) {
  Cell cell;
  cell.faults().injectAtCommand(Fault::lostAnswer(), 0x01, 3);
  EXPECT_TRUE(cell.exchange({0x01, 0x11}).frame);
  EXPECT_TRUE(cell.exchange({0x02}).frame);
  EXPECT_TRUE(cell.exchange({0x01, 0x22}).frame);
  EXPECT_FALSE(cell.exchange({0x01, 0x33}).frame);
  EXPECT_EQ(cell.value, 0x33);
  EXPECT_TRUE(cell.exchange({0x01, 0x44}).frame) << "once only";
}

TEST(SimModel, FaultsShapeOneExchangeEach) {
  struct Case {
    Fault fault;
    std::optional<Bytes> answer;
    uint8_t valueAfterWrite;
  };
  const std::vector<Case> cases = {
      {Fault::silence(), std::nullopt, 0x00},
      {Fault::lostAnswer(), std::nullopt, 0x5A},
      {Fault::late(std::chrono::milliseconds(300)), Bytes{0x00}, 0x5A},
      {Fault::forcedStatus({0x9E}), Bytes{0x9E}, 0x00},
      {Fault::removal(), std::nullopt, 0x00},
      {Fault::goneAfter(), std::nullopt, 0x5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.name());
    Cell cell;
    cell.faults().inject(c.fault);
    Sim::Reply reply = cell.exchange({0x01, 0x5A});
    EXPECT_EQ(reply.frame, c.answer);
    EXPECT_EQ(cell.value, c.valueAfterWrite);
    EXPECT_EQ(reply.delay.count(), c.fault.kind == Fault::Kind::Late ? 300 : 0);
    EXPECT_EQ(cell.present(), c.fault.kind != Fault::Kind::Removal && c.fault.kind != Fault::Kind::GoneAfter);
    EXPECT_EQ(cell.journal().last().fault, c.fault.name());
    // The fault was for one exchange only.
    if (!cell.present()) cell.place();
    EXPECT_EQ(cell.exchange({0x02}).frame->size(), 4u);
  }
}

TEST(SimModel, AnswerCorruptionsAndLaterExchanges) {
  Cell cell;
  cell.faults().inject(Fault::shortAnswer(2), 0);
  cell.faults().inject(Fault::badMac(), 1);
  cell.faults().inject(Fault::badCrc(), 3);
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0x00}));
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0x00, 0xAA, 0xBA}));
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0x00, 0xAA, 0xBB}));
  // Without a visible CRC the reader drops the broken frame.
  EXPECT_EQ(cell.exchange({0x02}).frame, std::nullopt);
  EXPECT_EQ(cell.journal().size(), 4u);
}

// A SAM answer whose data come one byte short or long: the status stays the last two bytes.
TEST(SimModel, AnswerDataShortOrLongKeepTheirStatus) {
  Cell cell;
  cell.faults().inject(Fault::dataLength(-1), 0);
  cell.faults().inject(Fault::dataLength(1), 1);
  cell.faults().inject(Fault::dataLength(-5), 2);
  cell.faults().inject(Fault::dataLength(1), 3);
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0xAA, 0xBB}));
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0x00, 0xA5, 0xAA, 0xBB}));
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0xAA, 0xBB}));
  // An answer of its status alone has no data to change.
  EXPECT_EQ(cell.exchange({0x01, 0x5A}).frame, (Bytes{0x00}));
  EXPECT_EQ(cell.journal().entries()[1].fault, "answer data long");
}
TEST(SimModel, TornWriteLeavesTheTornEffectAndPowersDown) {
  Cell cell;
  cell.faults().tearAtWrite(2);
  EXPECT_TRUE(cell.exchange({0x01, 0x11}).frame);
  EXPECT_EQ(cell.exchange({0x01, 0x5A}).frame, std::nullopt);
  EXPECT_EQ(cell.value, 0x50);
  EXPECT_FALSE(cell.present());
  EXPECT_EQ(cell.journal().last().fault, "torn write");
  EXPECT_EQ(cell.exchange({0x02}).frame, std::nullopt);  // out of the field: silent
  cell.place();
  EXPECT_EQ(cell.exchange({0x02}).frame, (Bytes{0x00, 0x50, 0xAA, 0xBB}));
}

// A chip kept in a file is given to its keeper after each exchange that changed it, as the
// exchange ends (before its answer can reach the reader), and after no other: not for a read, a
// write of what it holds, a command that never reached it or one sent while it is away. A write
// carried out whose answer was lost, or torn half-way, changed it.
TEST(SimModel, AKeptChipIsGivenToItsKeeperAtEachChangeAndNoOther) {
  struct Step {
    const char* what;
    Bytes command;
    std::optional<Fault> fault;
    bool tear = false;
    std::optional<int> kept;  // the value the keeper is given; nothing: not called
  };
  const std::vector<Step> steps = {
      {"a read", {0x02}, std::nullopt, false, std::nullopt},
      {"a write", {0x01, 0x11}, std::nullopt, false, 0x11},
      {"a write of what it holds", {0x01, 0x11}, std::nullopt, false, std::nullopt},
      {"a write whose answer is lost", {0x01, 0x22}, Fault::lostAnswer(), false, 0x22},
      {"a write that never reached it", {0x01, 0x33}, Fault::silence(), false, std::nullopt},
      {"a write refused with a status", {0x01, 0x33}, Fault::forcedStatus({0x9E}), false, std::nullopt},
      {"a write, then it leaves unanswered", {0x01, 0x44}, Fault::goneAfter(), false, 0x44},
      {"a write while it is away", {0x01, 0x55}, std::nullopt, false, std::nullopt},
      {"a torn write", {0x01, 0x5A}, std::nullopt, true, 0x50},
  };
  Cell cell;
  std::vector<Sim::Json> given;
  cell.keepStateWith([&](const Sim::Json& state) { given.push_back(state); });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!cell.present() && step.kept) cell.place();
    if (step.fault) cell.faults().inject(*step.fault);
    if (step.tear) cell.faults().tearAtWrite(1);
    given.clear();
    cell.exchange(step.command);
    if (step.kept) {
      EXPECT_EQ(given, std::vector<Sim::Json>{Sim::Json({{"value", *step.kept}})});
    } else {
      EXPECT_EQ(given, std::vector<Sim::Json>{});
    }
  }
  cell.keepStateWith({});
  cell.place();
  given.clear();
  cell.exchange({0x01, 0x66});
  EXPECT_EQ(given, std::vector<Sim::Json>{}) << "kept after the keeper was taken away";
}

TEST(SimJson, StateErrorsNameTheKey) {
  Cell cell;
  EXPECT_THROW(cell.loadState(Sim::Json::parse(R"({"value": 300})")), Sim::StateError);
  EXPECT_THROW(cell.loadState(Sim::Json::parse(R"([1])")), Sim::StateError);
  try {
    Sim::bytesAt(Sim::Json::parse(R"({"uid": "0G"})"), "uid");
    FAIL();
  } catch (const Sim::StateError& e) {
    EXPECT_NE(std::string(e.what()).find("uid"), std::string::npos);
  }
  EXPECT_THROW(Sim::bytesAt(Sim::Json::parse(R"({"uid": "00"})"), "uid", 7), Sim::StateError);
  TestSupport::TempDir dir;
  Sim::saveJsonFile(dir.path() / "s.json", {{"uid", "0411"}});
  EXPECT_EQ(Sim::bytesAt(Sim::loadJsonFile(dir.path() / "s.json"), "uid"), (Bytes{0x04, 0x11}));
  EXPECT_THROW(Sim::loadJsonFile(dir.path() / "missing.json"), Sim::StateError);
}

// A state file is written back into the folder it was in, wherever that folder was moved
// meanwhile; once the folder is deleted, to its path (into a folder made there again); and when
// neither is there, the save fails naming the file, leaving no scratch file.
TEST(SimJson, AStateFileKeepsToItsFolder) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> meanwhile;
    const char* savedIn;  // nullptr: the save fails
  };
  const Case cases[] = {
      {"left where it was", [](const fs::path&) {}, "cards"},
      {"renamed", [](const fs::path& folder) { fs::rename(folder, folder.parent_path() / "moved"); }, "moved"},
      {"deleted and made again",
       [](const fs::path& folder) {
         fs::remove_all(folder);
         fs::create_directory(folder);
       },
       "cards"},
      {"deleted", [](const fs::path& folder) { fs::remove_all(folder); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path folder = top.path() / "cards";
    fs::create_directory(folder);
    TestSupport::writeFile(folder / "card.json", "{}");
    const Sim::StateFile file(folder / "card.json");
    c.meanwhile(folder);
    if (c.savedIn) {
      EXPECT_NO_THROW(file.save({{"uid", "0411"}}));
      EXPECT_EQ(TestSupport::readFile(top.path() / c.savedIn / "card.json"), "{\n  \"uid\": \"0411\"\n}\n");
      EXPECT_EQ(TestSupport::entries(top.path() / c.savedIn), std::vector<std::string>{"card.json"});
    } else {
      try {
        file.save({{"uid", "0411"}});
        ADD_FAILURE() << "saved nowhere without an error";
      } catch (const Sim::StateError& e) {
        EXPECT_NE(std::string(e.what()).find((folder / "card.json").string()), std::string::npos) << e.what();
      }
      EXPECT_EQ(TestSupport::entries(top.path()), std::vector<std::string>{});
    }
  }
}

// A state file that is a symbolic link stays one: the file it names is written (through a link
// relative to its folder, an absolute one, a link to a link, one naming a file still to be made),
// whether the state file keeps to its folder or is written by its path; a chain of links without
// an end fails naming the file, and leaves everything as it was.
TEST(SimJson, AStateFileThatIsALinkIsWrittenThroughIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& cards, const fs::path& elsewhere)> link;
    bool saved;
  };
  const Case cases[] = {
      {"a relative link",
       [](const fs::path& cards, const fs::path&) {
         fs::create_symlink("../elsewhere/mine.json", cards / "card.json");
       },
       true},
      {"an absolute link",
       [](const fs::path& cards, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "mine.json", cards / "card.json");
       },
       true},
      {"a link to a link",
       [](const fs::path& cards, const fs::path&) {
         fs::create_symlink("between.json", cards / "card.json");
         fs::create_symlink("../elsewhere/mine.json", cards / "between.json");
       },
       true},
      {"a link to a file still to be made",
       [](const fs::path& cards, const fs::path& elsewhere) {
         fs::remove(elsewhere / "mine.json");
         fs::create_symlink("../elsewhere/mine.json", cards / "card.json");
       },
       true},
      {"a chain of links without an end",
       [](const fs::path& cards, const fs::path&) {
         fs::create_symlink("loop.json", cards / "card.json");
         fs::create_symlink("card.json", cards / "loop.json");
       },
       false},
  };
  for (const bool byPath : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (byPath ? ", written by its path" : ", kept to its folder"));
      TestSupport::TempDir top;
      const fs::path cards = top.path() / "cards", elsewhere = top.path() / "elsewhere";
      fs::create_directory(cards);
      fs::create_directory(elsewhere);
      TestSupport::writeFile(elsewhere / "mine.json", "{}");
      c.link(cards, elsewhere);
      const auto linksBefore = TestSupport::entries(cards);
      const fs::path target = fs::read_symlink(cards / "card.json");
      const Sim::Json state = {{"uid", "0411"}};
      const auto save = [&] {
        if (byPath)
          Sim::saveJsonFile(cards / "card.json", state);
        else
          Sim::StateFile(cards / "card.json").save(state);
      };
      if (c.saved) {
        EXPECT_NO_THROW(save());
        EXPECT_EQ(TestSupport::readFile(elsewhere / "mine.json"), "{\n  \"uid\": \"0411\"\n}\n");
        EXPECT_EQ(Sim::Json::parse(TestSupport::readFile(cards / "card.json"), nullptr, false), state);
      } else {
        try {
          save();
          ADD_FAILURE() << "saved without an error";
        } catch (const Sim::StateError& e) {
          EXPECT_NE(std::string(e.what()).find((cards / "card.json").string()), std::string::npos)
              << e.what();
        }
        EXPECT_EQ(TestSupport::readFile(elsewhere / "mine.json"), "{}");
      }
      EXPECT_TRUE(fs::is_symlink(cards / "card.json"));
      EXPECT_EQ(fs::read_symlink(cards / "card.json"), target);
      EXPECT_EQ(TestSupport::entries(cards), linksBefore);
      EXPECT_EQ(TestSupport::entries(elsewhere), std::vector<std::string>{"mine.json"});
    }
  }
}

// The save's scratch file is made anew beside the file it replaces: a link or a file standing
// under its name (left by a save cut short, or put there by whoever may write in that folder) is
// never written through, and the save goes on.
TEST(SimJson, WhatStandsUnderTheScratchNameIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to another file" : "a file left by a save cut short");
    TestSupport::TempDir top;
    TestSupport::writeFile(top.path() / "other.json", "theirs");
    TestSupport::writeFile(top.path() / "card.json", "{}");
    if (link)
      fs::create_symlink(top.path() / "other.json", top.path() / "card.json.saving");
    else
      TestSupport::writeFile(top.path() / "card.json.saving", "half");
    const Sim::Json state = {{"uid", "0411"}};
    EXPECT_NO_THROW(Sim::StateFile(top.path() / "card.json").save(state));
    EXPECT_EQ(TestSupport::readFile(top.path() / "other.json"), "theirs");
    EXPECT_EQ(Sim::Json::parse(TestSupport::readFile(top.path() / "card.json"), nullptr, false), state);
    EXPECT_FALSE(fs::is_symlink(top.path() / "card.json"));
    EXPECT_EQ(TestSupport::entries(top.path()), (std::vector<std::string>{"card.json", "other.json"}));
  }
}

TEST(SimCrypto, CmacMatchesPublishedVectors) {
  using Sim::Crypto::Cipher;
  const auto& aes = TestSupport::vectors().at("aes128_cmac");
  for (const auto& c : aes.at("cases"))
    EXPECT_EQ(Sim::Crypto::cmac(Cipher::Aes128, fromHex(hexAt(aes, "key")), fromHex(hexAt(c, "message"))),
              fromHex(hexAt(c, "mac")));
  const auto& tdes = TestSupport::vectors().at("tdes_cmac");
  Bytes message = fromHex(hexAt(tdes, "message_full"));
  for (auto [name, cipher] :
       {std::pair{"three_key", Cipher::ThreeKeyTdes}, {"two_key", Cipher::TwoKeyTdes}}) {
    const auto& set = tdes.at(name);
    for (const auto& c : set.at("cases"))
      EXPECT_EQ(Sim::Crypto::cmac(cipher, fromHex(hexAt(set, "key")),
                                  Sim::slice(message, 0, c.at("message_length").get<size_t>())),
                fromHex(hexAt(c, "mac")))
          << name;
  }
}

TEST(SimCrypto, CmacFromIvChainsLikeCbc) {
  // Expected values: CBC over the padded, subkey-masked message from IV 00..0F, worked out in
  // Python with the published subkeys of NIST SP 800-38B D.1.
  const auto& aes = TestSupport::vectors().at("aes128_cmac");
  Bytes key = fromHex(hexAt(aes, "key")), iv;
  for (int i = 0; i < 16; ++i) iv.push_back(uint8_t(i));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "A1FCE0CEB0A33A8C7DFFFEBA29ACD936"},
      {"6BC1BEE22E", "A009A1848C328BCEE70FCD0CEE3C56F6"},
      {"6BC1BEE22E409F96E93D7E117393172A", "532A47C598F4E024254B31E2148CF08C"},
      {"6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411",
       "B7A18D6AEAD1B97EDA0D576BD555C58A"}};
  for (const auto& [message, mac] : cases)
    EXPECT_EQ(
        TestSupport::toHex(Sim::Crypto::cmacFromIv(Sim::Crypto::Cipher::Aes128, key, iv, fromHex(message))),
        mac)
        << message;
}

TEST(SimCrypto, ChecksumsMatchCatalogue) {
  const auto& c = TestSupport::vectors().at("checksums");
  Bytes input = fromHex(hexAt(c, "input"));
  // Catalogue check values are numbers; the chips send them low byte first.
  EXPECT_EQ(Sim::Crypto::crcA(input), (Bytes{0x05, 0xBF}));
  EXPECT_EQ(hexAt(c.at("crc16_iso14443a"), "check"), "BF05");
  EXPECT_EQ(Sim::Crypto::crc32Desfire(input), (Bytes{0xD9, 0xC6, 0x0B, 0x34}));
  EXPECT_EQ(hexAt(c.at("crc32_jamcrc"), "check"), "340BC6D9");
  EXPECT_EQ(Sim::Crypto::crcA({0x30, 0x04}), (Bytes{0x26, 0xEE}));
}

}  // namespace common_test
}  // namespace
