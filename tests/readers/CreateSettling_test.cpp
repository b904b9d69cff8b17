// How a create that broke off settles its answer: before any change of its own reached the card
// it stays the create's failure, and nothing is read back; after one, the card is read back in a
// new session and decides (the new card, with the data given and what the create writes beside
// them; not the new card; or it may hold it, when the card cannot tell). The counts of changes
// sent and refused that decide it are the reader's own, kept across all it did: each create
// takes them anew, so the rows run after each kind of create the same reader made before.
//
// A small DESFire layout on the card model makes a new card as the maker's layouts do (format,
// application, files, data, key changed last) and settles through the base reader. The expected
// answers come from the card model (its state, its journal) and the faults armed.
// ctest-labels: desfire

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Korvel/Readers/DESFireCardReader.h"
#include "tests/readers/DesfireRig.h"

namespace {
namespace CreateSettling_test {

using namespace ManagerTest;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Sim::Fault;

constexpr uint32_t kAid = 0x00C0DE;
constexpr uint32_t kOtherAid = 0x00A1B2;
constexpr uint8_t kNameFile = 1, kMarkFile = 2;
constexpr unsigned kNameSize = 16, kMarkSize = 4;
// Read freely, written and changed under key 0.
constexpr uint16_t kFreeRead = 0xE000;
const Bytes kTransportKey(16, 0x00);
const Bytes kMadeKey = fromHex("00112233445566778899AABBCCDDEEFF");

// The card's command codes.
constexpr uint8_t kSelect = 0x5A, kAuthenticate = 0x1A, kFormat = 0xFC, kCreateApplication = 0xCA,
                  kCreateFile = 0xCD, kWriteData = 0x3D, kChangeKey = 0xC4;
const std::set<uint8_t> kChanges{kFormat, kCreateApplication, kCreateFile, kWriteData, kChangeKey};

// Statuses the card answers with: its refusals.
const Bytes kPermissionDenied{0x9D};
const Bytes kAuthenticationError{0xAE};
const Bytes kApplicationNotFound{0xA0};
// Every status a DESFire card refuses a command with; any other first byte of an answer is none
// of its own.
const std::set<uint8_t> kRefusals{0x0E, 0x1C, 0x1E, 0x40, 0x7E, 0x9D, 0x9E, 0xA0, 0xA1, 0xAE,
                                  0xBE, 0xC1, 0xCA, 0xCD, 0xCE, 0xDE, 0xEE, 0xF0, 0xF1};

std::string textOf(const Bytes& bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  return text;
}

Bytes bytesOf(const std::string& text, size_t size) {
  Bytes bytes(text.begin(), text.end());
  bytes.resize(size, 0);
  return bytes;
}

// A layout that makes a new card holding a name (its data) and a mark the create writes itself
// ("PREP" pre-personalised, else "MADE"), in one application whose key is changed last: broken
// off anywhere before, the card does not open with the new key.
class MadeCardLayout : public RFID::DESFireCardReader {
 public:
  explicit MadeCardLayout(std::shared_ptr<NFC::Tag> tag) : DESFireCardReader("Settling", std::move(tag), nullptr) {}

  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
    // A read asks the card, never the images of what this reader wrote.
    clearCache();
    Bytes name, mark;
    if (!selectApplication(kAid) || !readDataFile(kNameFile, kNameSize, name, 0, false) ||
        !readDataFile(kMarkFile, kMarkSize, mark, 0, false))
      return nullptr;
    auto card = RFID::Card::make(m_tag, m_name);
    card->data()["name"] = textOf(name);
    card->data()["mark"] = textOf(mark);
    m_activeCard = card;
    return card->clone();
  }

  bool settled() const { return settledFromTheCard(); }

 protected:
  RFID::DataKeys dataKeys() const override {
    return RFID::DataKeys().add("name", RFID::DataKeys::asGiven([](const Variant& value) {
      if (value.toString().size() > kNameSize) throw std::invalid_argument("longer than its file");
    }));
  }

  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const VariantMap& data) override {
    const std::string mark = prePerso ? "PREP" : "MADE";
    // What the new card holds beside the data: the mark, and a name left blank.
    VariantMap shown;
    shown["mark"] = mark;
    if (!data.exists("name")) shown["name"] = "";
    madeCardShows(shown);
    if (!makeCard(bytesOf(data.get("name").toString(), kNameSize), bytesOf(mark, kMarkSize)))
      return settleMade(data);
    return madeWith(read(0, 0), data);
  }

  std::shared_ptr<RFID::Card> writeChecked(const VariantMap&) override {
    setError("write", "this layout only creates");
    return nullptr;
  }

  MadeShown showsMade() override {
    if (selectApplication(kAid) && authenticate(0, kMadeKey)) return MadeShown::Whole;
    return keyRefusedByCard() ? MadeShown::NotWhole : MadeShown::Unknown;
  }

 private:
  bool makeCard(const Bytes& name, const Bytes& mark) {
    return selectApplication(0) && authenticate(0, kTransportKey) && format() &&
           createApplication(kAid, 1, false) && selectApplication(kAid) && authenticate(0, kTransportKey) &&
           createDataFile(kNameFile, kNameSize, NFC::DESFire::Plain, kFreeRead) &&
           createDataFile(kMarkFile, kMarkSize, NFC::DESFire::Plain, kFreeRead) &&
           writeDataFile(kNameFile, kNameSize, name, 0, false, false, {}) &&
           writeDataFile(kMarkFile, kMarkSize, mark, 0, false, false, {}) && changeKeyPICC(0, kMadeKey, {});
  }
};

struct Create {
  std::optional<std::string> name;  // none: the create is given no data
  bool prePerso = false;

  VariantMap data() const {
    VariantMap data;
    if (name) data["name"] = *name;
    return data;
  }
};

const Create kAlice{"ALICE", false};

class CreateSettling : public DesfireRig {
 public:
  Sim::DesfireCard& card() { return *m_card; }

 protected:
  void SetUp() override {
    placeCard(Sim::DesfireCard::Generation::Ev1);
    // A card in use: an application of another scheme, which a create formats away.
    ASSERT_EQ(m_setup->selectApplication(0), 0);
    ASSERT_EQ(m_setup->createApplication(kOtherAid, {1, 1, 1, 1, 0}, {1}), 0);
    m_inUse = m_card->saveState();
  }

  // The card as `state` in the field, just found, and a new reader for it.
  std::shared_ptr<MadeCardLayout> readerOn(const Sim::Json& state) {
    m_card->faults().clear();
    m_card->loadState(state);
    if (!m_card->present()) m_card->place();
    int type = 0;
    Bytes uid, ats;
    EXPECT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
    auto reader = std::make_shared<MadeCardLayout>(m_tag);
    clearJournal();
    return reader;
  }

  // The card a create makes whole, from the card in use.
  Sim::Json madeBy(const Create& create) {
    auto reader = readerOn(m_inUse);
    EXPECT_NE(reader->create(create.prePerso, create.data()), nullptr) << reader->error().what();
    return m_card->saveState();
  }

  // Whether a change this create sent the card went without the card's refusal (answered done,
  // not answered, or answered with what is none of its statuses): the card may hold it.
  bool aChangeWasNotRefused() const {
    for (const auto& exchange : m_card->journal().entries()) {
      if (exchange.command.empty() || !kChanges.count(exchange.command[0])) continue;
      if (!exchange.answer || exchange.answer->empty() || !kRefusals.count((*exchange.answer)[0])) return true;
    }
    return false;
  }

  // Whether the card was asked for the new card's application: a read back, unless the create
  // made the application.
  bool askedForTheNewApplication() const {
    const Bytes select{kSelect, kAid & 0xFF, kAid >> 8 & 0xFF, kAid >> 16 & 0xFF};
    for (const auto& exchange : m_card->journal().entries())
      if (exchange.command == select) return true;
    return false;
  }

  size_t faultsStruck() const {
    size_t struck = 0;
    for (const auto& exchange : m_card->journal().entries()) struck += !exchange.fault.empty();
    return struck;
  }

  Sim::Json m_inUse;
};

// ---- What the same reader did before ----

struct History {
  const char* what;
  std::function<void(CreateSettling&, MadeCardLayout&)> run;
};

const std::vector<History>& histories() {
  static const std::vector<History> all{
      {"a new reader", [](CreateSettling&, MadeCardLayout&) {}},
      {"after a create the card refused at its first change",
       [](CreateSettling& rig, MadeCardLayout& reader) {
         rig.card().faults().injectAtCommand(Fault::forcedStatus(kPermissionDenied), kFormat);
         EXPECT_EQ(reader.create(false, Create{"BOB", false}.data()), nullptr);
         EXPECT_FALSE(reader.settled()) << reader.error().what();
       }},
      {"after a create that made the card",
       [](CreateSettling&, MadeCardLayout& reader) {
         EXPECT_NE(reader.create(true, Create{"OTHER", true}.data()), nullptr) << reader.error().what();
       }},
      {"after a create settled from the card",
       [](CreateSettling& rig, MadeCardLayout& reader) {
         rig.card().faults().injectAtCommand(Fault::lostAnswer(), kWriteData);
         EXPECT_EQ(reader.create(false, Create{"BOB", false}.data()), nullptr);
         EXPECT_TRUE(reader.settled()) << reader.error().what();
       }},
  };
  return all;
}

// ---- A table of named cuts ----

enum class Outcome {
  Made,     // the new card, answered done
  Failed,   // the create's own failure: nothing read back, the card as it was
  NotNew,   // settled: the card read back is not the new card
  MayHold,  // settled: the card could not tell, it may hold the new card
};

struct ArmedFault {
  uint8_t command;
  size_t nth;  // counted from the create's start
  Fault fault;
};

struct Cut {
  const char* what;
  size_t history;  // index into histories()
  std::vector<ArmedFault> faults;
  Create create;
  Outcome outcome;
  std::string errorShows;  // for a failure
};

std::ostream& operator<<(std::ostream& out, const Cut& cut) {
  return out << cut.what;
}

constexpr size_t kNewReader = 0, kAfterRefused = 1, kAfterMade = 2, kAfterSettled = 3;

const std::vector<Cut>& cuts() {
  const Fault lost = Fault::lostAnswer(), silent = Fault::silence(), gone = Fault::goneAfter();
  const Fault denied = Fault::forcedStatus(kPermissionDenied);
  static const std::vector<Cut> all{
      // Nothing of the create reached the card: its own failure.
      {"first authentication refused", kNewReader, {{kAuthenticate, 1, Fault::forcedStatus(kAuthenticationError)}},
       kAlice, Outcome::Failed, "authenticate: "},
      {"format refused", kNewReader, {{kFormat, 1, denied}}, kAlice, Outcome::Failed, "format: "},
      // The first change went unanswered, carried out or not: the card decides.
      {"format unanswered", kNewReader, {{kFormat, 1, silent}}, kAlice, Outcome::NotNew, "selectApplication: "},
      {"format answer lost", kNewReader, {{kFormat, 1, lost}}, kAlice, Outcome::NotNew, "selectApplication: "},
      // An answer that is none of the card's own is no refusal: a MAC that does not match, a status
      // no card sends (the status of a format carried out, read 01).
      {"format answer's MAC broken", kNewReader, {{kFormat, 1, Fault::badMac()}}, kAlice, Outcome::NotNew,
       "selectApplication: "},
      {"format answered with a status no card sends", kNewReader, {{kFormat, 1, Fault::forcedStatus({0x01})}},
       kAlice, Outcome::NotNew, "selectApplication: "},
      {"name written, its answer lost", kNewReader, {{kWriteData, 1, lost}}, kAlice, Outcome::NotNew,
       "authenticate: "},
      {"mark refused after the name was written", kNewReader, {{kWriteData, 2, denied}}, kAlice, Outcome::NotNew,
       "authenticate: "},
      {"key change answer lost", kNewReader, {{kChangeKey, 1, lost}}, kAlice, Outcome::Made, ""},
      {"key change answer lost, no data", kNewReader, {{kChangeKey, 1, lost}}, Create{}, Outcome::Made, ""},
      {"key change unanswered", kNewReader, {{kChangeKey, 1, silent}}, kAlice, Outcome::NotNew, "authenticate: "},
      {"key change refused", kNewReader, {{kChangeKey, 1, denied}}, kAlice, Outcome::NotNew, "authenticate: "},
      {"card gone after the key change", kNewReader, {{kChangeKey, 1, gone}}, kAlice, Outcome::MayHold,
       "the card could not be read back"},
      // The read back itself fails: the card's refusal says it is not the new card; silence tells
      // nothing. Counted from the create's start, the read back's select of the application is the
      // third select, and the new key's authentication the third authentication.
      {"read back refused", kNewReader,
       {{kChangeKey, 1, lost}, {kSelect, 3, Fault::forcedStatus(kApplicationNotFound)}}, kAlice,
       Outcome::NotNew, "selectApplication: "},
      {"read back unanswered", kNewReader, {{kChangeKey, 1, lost}, {kSelect, 3, silent}}, kAlice,
       Outcome::MayHold, "the card could not be read back"},
      {"new key refused on the read back", kNewReader,
       {{kChangeKey, 1, lost}, {kAuthenticate, 3, Fault::forcedStatus(kAuthenticationError)}}, kAlice,
       Outcome::NotNew, "authenticate: "},
      {"new key unanswered on the read back", kNewReader, {{kChangeKey, 1, lost}, {kAuthenticate, 3, silent}},
       kAlice, Outcome::MayHold, "did not show whether it is made"},
      // The counts are this create's, whatever the reader's earlier creates sent or had refused.
      {"after a refused create: format answer lost", kAfterRefused, {{kFormat, 1, lost}}, kAlice,
       Outcome::NotNew, "selectApplication: "},
      {"after a refused create: format unanswered", kAfterRefused, {{kFormat, 1, silent}}, kAlice,
       Outcome::NotNew, "selectApplication: "},
      {"after a refused create: key change answer lost", kAfterRefused, {{kChangeKey, 1, lost}}, kAlice,
       Outcome::Made, ""},
      {"after a made card: first authentication refused", kAfterMade,
       {{kAuthenticate, 1, Fault::forcedStatus(kAuthenticationError)}}, kAlice, Outcome::Failed, "authenticate: "},
      {"after a made card: format refused", kAfterMade, {{kFormat, 1, denied}}, kAlice, Outcome::Failed,
       "format: "},
      {"after a settled create: format refused", kAfterSettled, {{kFormat, 1, denied}}, kAlice, Outcome::Failed,
       "format: "},
      {"after a settled create: nothing cut", kAfterSettled, {}, kAlice, Outcome::Made, ""},
      // Read back whole, the card holds another create's card: judged by all this one writes.
      {"after a made card: format unanswered, another name", kAfterMade, {{kFormat, 1, silent}}, kAlice,
       Outcome::NotNew, "name reads OTHER"},
      {"after a made card: format unanswered, its mark not this create's", kAfterMade, {{kFormat, 1, silent}},
       Create{"OTHER", false}, Outcome::NotNew, "mark reads PREP"},
      {"after a made card: format unanswered, no data, the name not blank", kAfterMade, {{kFormat, 1, silent}},
       Create{std::nullopt, true}, Outcome::NotNew, "name reads OTHER"},
      {"after a made card: format unanswered, the same create", kAfterMade, {{kFormat, 1, silent}},
       Create{"OTHER", true}, Outcome::Made, ""},
  };
  return all;
}

class CreateCuts : public CreateSettling, public ::testing::WithParamInterface<Cut> {};

TEST_P(CreateCuts, AnswerAsTheCardDecides) {
  const Cut& cut = GetParam();
  const Sim::Json made = madeBy(cut.create);
  auto reader = readerOn(m_inUse);
  histories()[cut.history].run(*this, *reader);
  const Sim::Json before = m_card->saveState();
  clearJournal();
  for (const ArmedFault& armed : cut.faults) m_card->faults().injectAtCommand(armed.fault, armed.command, armed.nth);

  const auto answer = reader->create(cut.create.prePerso, cut.create.data());
  const std::string error = answer ? "" : reader->error().what();
  ASSERT_EQ(faultsStruck(), cut.faults.size()) << "a fault armed did not strike";
  switch (cut.outcome) {
    case Outcome::Made:
      ASSERT_NE(answer, nullptr) << error;
      EXPECT_EQ(answer->data().get("name").toString(), cut.create.name.value_or(""));
      EXPECT_EQ(answer->data().get("mark").toString(), cut.create.prePerso ? "PREP" : "MADE");
      EXPECT_EQ(m_card->saveState(), made);
      break;
    case Outcome::Failed:
      ASSERT_EQ(answer, nullptr);
      EXPECT_FALSE(reader->settled()) << error;
      EXPECT_EQ(error.find("new card"), std::string::npos) << error;
      EXPECT_EQ(error.rfind(cut.errorShows, 0), 0u) << error;
      EXPECT_FALSE(askedForTheNewApplication()) << "read back";
      EXPECT_EQ(m_card->saveState(), before);
      break;
    case Outcome::NotNew:
      ASSERT_EQ(answer, nullptr);
      EXPECT_TRUE(reader->settled()) << error;
      EXPECT_NE(error.find("the card read back is not the new card (" + cut.errorShows), std::string::npos)
          << error;
      break;
    case Outcome::MayHold:
      ASSERT_EQ(answer, nullptr);
      EXPECT_TRUE(reader->settled()) << error;
      EXPECT_NE(error.find(cut.errorShows), std::string::npos) << error;
      EXPECT_NE(error.find("so it may hold the new card"), std::string::npos) << error;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CreateCuts, ::testing::ValuesIn(cuts()),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// ---- Every exchange cut ----

// A create cut at each of its exchanges by each kind of fault, after each kind of create the
// same reader made before. Whatever the cut: answered done only when the card holds the new
// card, and the card holding it and answering is answered done; a failure before any change
// reached the card (each refused, or none sent) is the create's own, nothing read back and the
// card as it was; after one, the card decides: read back, it is not the new card, and a card
// gone from the field may hold it.
class EveryCut : public CreateSettling, public ::testing::WithParamInterface<size_t> {};

TEST_P(EveryCut, IsAnsweredAsTheCardDecides) {
  const History& history = histories()[GetParam()];
  const Sim::Json made = madeBy(kAlice);
  auto whole = readerOn(m_inUse);
  history.run(*this, *whole);
  clearJournal();
  ASSERT_NE(whole->create(false, kAlice.data()), nullptr) << whole->error().what();
  ASSERT_EQ(m_card->saveState(), made);
  const size_t exchanges = cardExchanges();

  const std::vector<std::pair<const char*, Fault>> faults{
      {"refused", Fault::forcedStatus(kPermissionDenied)},
      {"unanswered", Fault::silence()},
      {"answer lost", Fault::lostAnswer()},
      {"answer's last bit flipped", Fault::badMac()},
      {"answered with a status no card sends", Fault::forcedStatus({0x01})},
      {"card taken away", Fault::removal()},
      {"card gone after it", Fault::goneAfter()},
  };
  for (size_t at = 0; at < exchanges; ++at) {
    for (const auto& [kind, fault] : faults) {
      auto reader = readerOn(m_inUse);
      history.run(*this, *reader);
      const Sim::Json before = m_card->saveState();
      clearJournal();
      m_card->faults().inject(fault, at);
      const auto answer = reader->create(false, kAlice.data());
      const auto& journal = m_card->journal().entries();
      ASSERT_GT(journal.size(), at);
      SCOPED_TRACE(std::string(kind) + " at exchange " + std::to_string(at) + " (command " +
                   toHex(Bytes(journal[at].command.begin(), journal[at].command.begin() + 1)) + ")");
      ASSERT_FALSE(journal[at].fault.empty());
      const std::string error = answer ? "" : reader->error().what();
      const bool present = m_card->present();
      const bool holdsTheNewCard = m_card->saveState() == made;
      if (answer) {
        EXPECT_TRUE(holdsTheNewCard);
        EXPECT_EQ(answer->data().get("name").toString(), "ALICE");
        continue;
      }
      EXPECT_FALSE(present && holdsTheNewCard) << "the card holds the new card and answers: " << error;
      if (!aChangeWasNotRefused()) {
        EXPECT_FALSE(reader->settled()) << error;
        EXPECT_EQ(error.find("new card"), std::string::npos) << error;
        EXPECT_FALSE(askedForTheNewApplication()) << "read back: " << error;
        EXPECT_EQ(m_card->saveState(), before);
      } else if (present) {
        EXPECT_TRUE(reader->settled()) << error;
        EXPECT_NE(error.find("the card read back is not the new card"), std::string::npos) << error;
      } else {
        EXPECT_NE(error.find("so it may hold the new card"), std::string::npos) << error;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, EveryCut, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char* c = histories()[info.param].what; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace CreateSettling_test
}  // namespace
