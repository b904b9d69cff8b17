// Personalisation of MIFARE SAM models from key stores: the exact command sequence of each
// starting state, a stop at every failing step, and the key entries, template and lock state
// the SAM holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Korvel/SAM/SAM.h"
#include "tests/sam/SamSlots.h"
#include "tests/support/LogCapture.h"

namespace {
namespace SAMPersonalisation_test {

using RFID::Key;
using RFID::KeyStore;
using RFID::SAM;
using SamTest::Bytes;
using SamTest::storeKey;
using Headers = std::vector<std::string>;

// Fill bytes of the two master keys. Store keys at position p are filled with 0xC0 + p, so
// position 2 gives 0xC2, and a key that ends up in the wrong entry can be told from both masters
// at once.
constexpr uint8_t kOldMaster = 0xA0;
constexpr uint8_t kNewMaster = 0xB0;
// The number form of the status bytes 6F 00 that the failing-step test injects: personalize hands
// the SAM's own status back as its error code.
constexpr int kForced = 0x6F00;

// Stands for the passes of one exchange, which look alike in the journal because the header stays
// the same. The count must not be negative, since the cast would turn it into a huge size.
Headers times(int count, const std::string& header) {
  return Headers(static_cast<size_t>(count), header);
}

// Headers is only an alias of a std::vector, so argument-dependent lookup does not search this
// namespace. The operator is found because it is declared here ahead of the expressions that use
// it.
Headers operator+(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The description read again at the end of every personalisation; reading the template stops
// at a KUC entry never written.
const Headers kDescription{"806C0C00", "806C0D00", "806C0E00", "806C0F00", "80600000"};
// The read that meets an unwritten entry is itself sent, so n written entries give n + 1 reads:
// with 2 written these are 0C, 0D and 0E, then GetVersion. The cap at 3 keeps four written entries
// from adding a read of entry 16.
Headers descriptionAfter(int templateEntriesWritten) {
  Headers reads;
  for (int i = 0; i <= std::min(templateEntriesWritten, 3); ++i)
    reads.push_back("806C" + TestSupport::toHex({uint8_t(12 + i)}) + "00");
  reads.push_back("80600000");
  return reads;
}
// AuthenticateHost in three passes. An AV2 still in AV1 mode takes two passes instead, which its
// scenario spells out with times(2, ...).
const Headers kAuthenticate = times(3, "80A40000");
const Headers kTemplate{"80CC0C80", "80CC0D80", "80CC0E80", "80CC0F80"};

// Reading the entry comes before changing it because the entry names the key it is changed with.
// When that is another key than the one authenticated, an authentication goes between the two
// commands, and the scenarios then write both headers out instead of calling this.
Headers change(int position) {
  const std::string p = TestSupport::toHex({uint8_t(position)});
  return {"8064" + p + "00", "80C1" + p + "FF"};
}

// Loading empty content under a file name is what names the store; the name is the part before
// ".csv", and it becomes the template string the tests look for.
KeyStore named(const std::string& name, const std::vector<std::shared_ptr<Key>>& keys) {
  KeyStore store;
  store.loadContent(name + ".csv", "");
  for (const auto& key : keys) store.add(key);
  return store;
}

// Sits at position 0 in the host class. The id matters as much as the value: "MSK" is the key the
// SAM should hold afterwards, while "cur/MSK" is the key it holds now and is used to authenticate
// only.
std::shared_ptr<Key> master(uint8_t fill, const std::string& id = "MSK") {
  return storeKey(id, 0, fill, SamTest::kSetAes128, SamTest::kClassHost);
}
std::shared_ptr<Key> piccDes(int position) {
  return storeKey("PICC" + std::to_string(position), position, uint8_t(0xC0 + position),
                  SamTest::kSetDesfireNative, SamTest::kClassPicc);
}
// keyNoCEK names the key that must be authenticated for later changes of this entry. It is the
// value the entry gets, not the one in force while it is being written.
std::shared_ptr<Key> piccAes(int position, uint8_t keyNoCEK = 0) {
  return storeKey("PICC" + std::to_string(position), position, uint8_t(0xC0 + position), SamTest::kSetAes128,
                  SamTest::kClassPicc, keyNoCEK);
}
// A host-class key can be authenticated with, so at position 3 it can serve as the change key of
// other entries.
std::shared_ptr<Key> hostAes(int position) {
  return storeKey("CEK" + std::to_string(position), position, uint8_t(0xC0 + position), SamTest::kSetAes128,
                  SamTest::kClassHost);
}

// A starting state of the SAM, a key store and what personalising should do.
struct Scenario {
  // More than a label: both looping tests compare this text, or its start "active AV3", to choose
  // what they expect. Renaming a scenario can silently switch such a branch off.
  std::string what;
  // A maker instead of a model, because personalising alters the SAM; the failing-step test needs
  // a fresh one for each step.
  std::function<std::shared_ptr<Sim::MifareSam>()> model;
  KeyStore keys;
  Headers sequence;  // without the description read at the end
  bool lockedAfter;
  bool factoryTemplate;  // KUC entries never written before
};

std::shared_ptr<Sim::MifareSam> factory(Sim::MifareSam::Generation generation) {
  return std::make_shared<Sim::MifareSam>(generation);
}

// An AV2 personalised before with `masterFill` as master key; entries 4 and 5 are changed with key 3.
std::shared_ptr<Sim::MifareSam> av2Holding(uint8_t masterFill) {
  auto model = factory(Sim::MifareSam::Generation::AV2);
  // With key 3 as change key, the store "TMPL-002" must write entry 3 first. Entry 4 is then read,
  // key 3 is authenticated and entry 4 is changed; entry 5 wants the same key and follows without
  // a new authentication. The master key is authenticated again before the template.
  Sim::SamKeyEntry changedWithThree;
  changedWithThree.keyNoCek = 3;
  model->personalise({{0, SamTest::modelHostEntry(masterFill)}, {4, changedWithThree}, {5, changedWithThree}},
                     "OLD", true);
  return model;
}

std::shared_ptr<Sim::MifareSam> av3Holding(uint8_t masterFill) {
  auto model = factory(Sim::MifareSam::Generation::AV3);
  // Being personalised already makes this SAM refuse the activation at the start of an AV3
  // sequence, which is how it differs from a new one.
  model->personalise({{0, SamTest::modelHostEntry(masterFill)}}, "OLD", true);
  return model;
}

std::vector<Scenario> scenarios() {
  // LockUnlock names its mode in the first pass only.
  const Headers activate{"80100300", "80100000", "80100000"};
  // Only the scenarios that start from a factory SAM end with this. The others are expected to be
  // locked as well, but that lock stems from their earlier personalisation.
  const Headers lock{"80100100", "80100000", "80100000"};
  // An AV2 in AV1 mode changes key 0 first and activates afterwards; a new AV3 activates first and
  // changes key 0 afterwards. Once key 0 has been changed, each sequence authenticates again
  // before it touches another entry. On an AV3 one more authentication falls between the read and
  // the change of entry 1, but not for entry 2. An AV2 that already accepts the new master key
  // leaves entry 0 alone.
  return {
      {"AV2 in AV1 mode", [] { return factory(Sim::MifareSam::Generation::AV2); },
       named("TMPL-001", {master(kNewMaster), piccDes(1), piccAes(2)}),
       times(2, "80A40000") + Headers{"80C100FF"} + activate + kAuthenticate + change(1) + change(2) +
           kTemplate + lock,
       true, true},
      {"AV2 holding the new master key", [] { return av2Holding(kNewMaster); },
       named("TMPL-002", {master(kNewMaster), piccDes(1), piccAes(2), hostAes(3), piccAes(4, 3), piccAes(5)}),
       kAuthenticate + change(1) + change(2) + change(3) + Headers{"80640400"} + kAuthenticate +
           Headers{"80C104FF"} + change(5) + kAuthenticate + kTemplate,
       true, false},
      {"AV2 holding the current master key", [] { return av2Holding(kOldMaster); },
       named("TMPL-003", {master(kOldMaster, "cur/MSK"), master(kNewMaster), piccDes(1)}),
       kAuthenticate + Headers{"80C100FF"} + kAuthenticate + change(1) + kTemplate, true, false},
      {"new AV3", [] { return factory(Sim::MifareSam::Generation::AV3); },
       named("TMPL-004", {master(kNewMaster), piccDes(1), piccAes(2)}),
       activate + kAuthenticate + Headers{"80C100FF"} + kAuthenticate + Headers{"80640100"} + kAuthenticate +
           Headers{"80C101FF"} + change(2) + kTemplate + lock,
       true, true},
      {"active AV3", [] { return av3Holding(kOldMaster); },
       named("TMPL-005", {master(kOldMaster, "cur/MSK"), master(kNewMaster), piccDes(1)}),
       Headers{"80100300"} + kAuthenticate + Headers{"80C100FF"} + kAuthenticate + Headers{"80640100"} +
           kAuthenticate + Headers{"80C101FF"} + kTemplate,
       true, false},
      {"active AV3 holding the new master key", [] { return av3Holding(kNewMaster); },
       named("TMPL-013", {master(kNewMaster), piccDes(1)}),
       Headers{"80100300"} + kAuthenticate + Headers{"80C100FF"} + kAuthenticate + Headers{"80640100"} +
           kAuthenticate + Headers{"80C101FF"} + kTemplate,
       true, false},
  };
}

struct Personalising : testing::Test {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<Sim::MifareSam> model;
  std::shared_ptr<SAM> sam;

  // May be called repeatedly in one test; model and sam then refer to the newest SAM in slot 0.
  void insert(std::shared_ptr<Sim::MifareSam> samModel) {
    model = std::move(samModel);
    driver->insertSam(0, model);
    sam = std::make_shared<SAM>(SamTest::powerOn(driver, 0));
    // Must come after the wrapper is built, because its constructor reads the description. Without
    // the clearing, those reads would stand in front of the sequence under test.
    model->journal().clear();
  }
};

// The SAM's form of a SET held first byte high.
uint16_t modelSet(uint16_t set) {
  // Swaps the two bytes: 0x2000 becomes 0x0020. The left shift happens in int and leaves 0x200000,
  // whose upper part the final cast drops.
  return uint16_t((set >> 8) | (set << 8));
}

void expectEntriesOf(const Sim::MifareSam& model, const KeyStore& keys) {
  for (const auto& key : keys.keys()) {
    // Both master keys have position 0, and entry 0 must hold the new one, so comparing the
    // current one would fail on a correct SAM.
    if (key->id() == "cur/MSK") continue;
    SCOPED_TRACE(key->id());
    const Sim::SamKeyEntry& entry = model.keyStore().entry(uint8_t(key->position()));
    const auto e = key->entry();
    EXPECT_EQ(entry.keys, SamTest::concat3(e.keyA, e.keyB, e.keyC));
    EXPECT_EQ(entry.versions, (std::array<uint8_t, 3>{e.verA, e.verB, e.verC}));
    EXPECT_EQ(entry.set, modelSet(e.SET));
    EXPECT_EQ(entry.extSet, e.extSET);
    EXPECT_EQ(entry.keyNoCek, e.keyNoCEK);
  }
}

// Rebuilds the 16 characters from the limits of KUC entries 12 to 15, lowest byte first. For
// "TMPL-001" entry 12 holds 0x4C504D54, which gives T, M, P, L; entry 13 gives "-001", and the
// last two entries are zero.
void expectTemplate(const Sim::MifareSam& model, const std::string& name) {
  std::string held;
  for (uint8_t i = 12; i < 16; ++i)
    for (int byte = 0; byte < 4; ++byte) held += char(model.keyStore().kuc(i).limit >> (8 * byte));
  std::string padded = name;
  // Pads a short name with zero bytes and cuts a long one to 16, just what the four entries can
  // hold.
  padded.resize(16, '\0');
  EXPECT_EQ(held, padded);
}

TEST_F(Personalising, EachStartingStateRunsItsSequenceAndLeavesTheTemplate) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.what);
    insert(s.model());
    // Started after insert, so that the text searched below comes from the personalisation and not
    // from the first description.
    TestSupport::LogCapture log;
    const RFID::Error result = sam->personalize(0, s.keys);
    EXPECT_EQ(result.code(), 0) << result.what();
    EXPECT_EQ(SamTest::headers(*model), s.sequence + kDescription);
    expectEntriesOf(*model, s.keys);
    expectTemplate(*model, s.keys.name());
    EXPECT_EQ(model->locked(), s.lockedAfter);
    EXPECT_TRUE(model->activated());
    const SAM::Info info = sam->info();
    EXPECT_EQ(info.templ, s.keys.name());
    // For the AV2 that started in AV1 mode this also proves that the wrapper read its description
    // again after the activation.
    EXPECT_EQ(info.mode, model->generation() == Sim::MifareSam::Generation::AV2 ? "AV2" : "AV3");
    EXPECT_TRUE(info.enabled);
    // No key value reaches the log, and the current master key went into no entry.
    const std::string text = log.text();
    // Matches both scenarios whose name starts with "active AV3". There the refused activation is
    // a warning and the run goes on; in the others the warning must be absent.
    const bool wasActive = s.what.rfind("active AV3", 0) == 0;
    EXPECT_EQ(
        text.find("[SAM-0] WARN: SAM activation failed. Assuming already activated.") != std::string::npos,
        wasActive);
    if (model->generation() == Sim::MifareSam::Generation::AV2) {
      // The store's attribute table is logged whole, however long: a row for each key.
      size_t rows = 0;
      for (size_t at = text.find("| 01 | 02 | 03 |"); at != std::string::npos;
           at = text.find("| 01 | 02 | 03 |", at + 1))
        ++rows;
      // Rows are counted by their three version columns, which the keys of these stores share.
      // "TMPL-003" has three keys and gives two rows.
      EXPECT_EQ(rows, s.keys.size() - (s.keys.find("cur/MSK") ? 1 : 0)) << "\"cur/MSK\" is taken out first";
    }
    for (const auto& key : s.keys.keys()) {
      const std::string value = TestSupport::toHex(key->data(Key::A));
      EXPECT_EQ(text.find(value), std::string::npos) << key->id();
    }
    // Covers all 128 entries, including entry 0, which held this value at the start where the
    // scenario supplies "cur/MSK".
    for (int n = 0; n < 128; ++n)
      EXPECT_NE(model->keyStore().entry(uint8_t(n)).keys, Bytes(48, kOldMaster)) << n;
  }
}

TEST_F(Personalising, AFailingStepStopsTheSequenceThere) {
  for (const Scenario& s : scenarios()) {
    for (size_t step = 0; step < s.sequence.size(); ++step) {
      SCOPED_TRACE(s.what + ", step " + std::to_string(step) + " " + s.sequence[step]);
      insert(s.model());
      // The index counts commands from here on, so 0 hits the first command personalize sends. The
      // wrapper must therefore exist already, with its description read.
      model->faults().inject(Sim::Fault::forcedStatus({0x6F, 0x00}), step);
      const RFID::Error result = sam->personalize(0, s.keys);
      // Includes the failing command, which still reaches the SAM and its journal; hence the + 1.
      const Headers done(s.sequence.begin(), s.sequence.begin() + static_cast<std::ptrdiff_t>(step) + 1);
      // The template reads up to the first KUC entry still never written.
      const auto writes = std::count_if(done.begin(), done.end() - 1,
                                        [](const std::string& h) { return h.rfind("80CC", 0) == 0; });
      // The count leaves out the last header because that write failed. If the third template
      // write fails, two entries are written and the description reads 0C, 0D and 0E. On a SAM
      // personalised before, all four entries are readable whatever happens.
      const Headers description =
          s.factoryTemplate ? descriptionAfter(static_cast<int>(writes)) : kDescription;
      // Steps 0 to 2 are the three passes of the activation. An AV2 has no such tolerance: its
      // activation, at steps 3 to 5, stops the run with the forced status.
      if (s.what == "new AV3" && step < 3) {
        // A failed activation is taken for an active SAM; a factory AV3 refuses to authenticate.
        EXPECT_EQ(result.code(), 0x6986);
        EXPECT_EQ(SamTest::headers(*model), done + Headers{"80A40000"} + description);
      } else if (s.what.rfind("active AV3", 0) == 0 && step == 0) {
        EXPECT_EQ(result.code(), 0) << "the activation fails anyway";
        EXPECT_EQ(SamTest::headers(*model), s.sequence + kDescription);
      } else {
        EXPECT_EQ(result.code(), kForced);
        EXPECT_EQ(SamTest::headers(*model), done + description);
      }
    }
  }
}

TEST_F(Personalising, RunsOnTheCallersChannelAndGivesTheSamsBack) {
  insert(av2Holding(kNewMaster));
  // Channel 2 differs both from channel 1 passed below and from the default 0, so neither can be
  // mistaken for the other.
  sam->nfcSam()->setLogicalChannel(2);
  const RFID::Error result = sam->personalize(1, named("TMPL-006", {master(kNewMaster), piccDes(1)}));
  EXPECT_EQ(result.code(), 0) << result.what();
  const Headers seen = SamTest::headers(*model);
  // Three passes of authentication, two commands for entry 1, four template writes and five
  // description reads. The loops below index by these counts, so a wrong size has to end the test
  // here.
  ASSERT_EQ(seen.size(), 3 + 2 + 4 + 5u);
  // The low digit of the class byte is the logical channel. The nine personalising commands run on
  // channel 1, while the description is read after the SAM's own channel 2 has been restored.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(seen[i].substr(0, 2), "81") << seen[i];
  for (size_t i = 9; i < seen.size(); ++i) EXPECT_EQ(seen[i].substr(0, 2), "82") << seen[i];
  EXPECT_EQ(sam->nfcSam()->logicalChannel(), 2);
}

TEST_F(Personalising, StoreWithoutMasterKey) {
  // An AV2 needs "MSK" and says so before talking to the SAM.
  insert(av2Holding(kNewMaster));
  TestSupport::LogCapture log;
  EXPECT_EQ(sam->personalize(0, named("TMPL-007", {master(kNewMaster, "MASTER"), piccDes(1)})).code(), 306);
  // The description is read again even when the store is refused before the first command.
  EXPECT_EQ(SamTest::headers(*model), kDescription);
  EXPECT_NE(log.text().find("[SAM-0] ERROR: Master Key not found at position 0"), std::string::npos);

  // An AV3 takes the key at position 0, whatever its id, also for the template.
  insert(factory(Sim::MifareSam::Generation::AV3));
  const KeyStore keys = named("TMPL-008", {master(kNewMaster, "MASTER"), piccDes(1)});
  const RFID::Error result = sam->personalize(0, keys);
  EXPECT_EQ(result.code(), 0) << result.what();
  expectEntriesOf(*model, keys);
  expectTemplate(*model, "TMPL-008");
  EXPECT_TRUE(model->locked());
}

TEST_F(Personalising, ChangeKeyMissingFromTheStoreStopsBeforeTheEntryItGuards) {
  insert(av2Holding(kNewMaster));
  // Entries 4 and 5 are changed with key 3, which this store lacks.
  const KeyStore keys =
      named("TMPL-009", {master(kNewMaster), piccDes(1), piccAes(2), piccAes(4), piccAes(5)});
  TestSupport::LogCapture log;
  EXPECT_EQ(sam->personalize(0, keys).code(), 306);
  // The missing position 3 does not end the walk: entry 4 is still read, and that read reveals the
  // change key that cannot be found.
  EXPECT_EQ(SamTest::headers(*model),
            kAuthenticate + change(1) + change(2) + Headers{"80640400"} + kDescription);
  EXPECT_NE(log.text().find("ERROR: Failed to find KeyNoCEK 3 for Key 4 in provided keys"),
            std::string::npos);
  // Nothing is rolled back. Entries changed before the stop keep their new keys, while the
  // template keeps its old text because it is written after the last entry.
  EXPECT_EQ(model->keyStore().entry(2).keys, Bytes(48, 0xC2));
  EXPECT_EQ(model->keyStore().entry(4).keyNoCek, 3) << "entry 4 untouched";
  EXPECT_EQ(sam->info().templ, "OLD");
}

// A store holding an entry the SAM would refuse is refused before the first command that
// changes the SAM: the SAM keeps its master key, mode and entries whatever state it is in.
TEST_F(Personalising, AnEntryTheSamWouldRefuseStopsItBeforeAnyChange) {
  // Starts as a complete AES key and loses parts B and C, leaving an entry whose other settings
  // are valid.
  auto keyAOnly = piccAes(2);
  keyAOnly->setData({}, Key::B);
  keyAOnly->setData({}, Key::C);
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<Key>> keys;
    int code;
    std::string logged;
  };
  // The codes differ by cause: 307 for missing key data, 306 for a master key that cannot serve as
  // one. A host key of the wrong type and an AES key of the wrong class are refused with the same
  // text.
  const Case cases[] = {
      {"key A alone",
       {master(kNewMaster), piccDes(1), keyAOnly, piccAes(3)},
       307,
       "key entry 'PICC2' (position 2): key B is empty"},
      {"a DES master key",
       {storeKey("MSK", 0, kNewMaster, SamTest::kSetDesfireNative, SamTest::kClassHost), piccDes(1)},
       306,
       "key entry 'MSK' (position 0): the SAM master key authenticates the host"},
      {"a master key of the PICC class",
       {storeKey("MSK", 0, kNewMaster, SamTest::kSetAes128, SamTest::kClassPicc), piccDes(1)},
       306,
       "key entry 'MSK' (position 0): the SAM master key authenticates the host"},
  };
  const std::pair<std::string, std::function<std::shared_ptr<Sim::MifareSam>()>> states[] = {
      {"AV2 in AV1 mode", [] { return factory(Sim::MifareSam::Generation::AV2); }},
      {"AV2 holding the new master key", [] { return av2Holding(kNewMaster); }},
      {"new AV3", [] { return factory(Sim::MifareSam::Generation::AV3); }},
      {"active AV3", [] { return av3Holding(kOldMaster); }},
  };
  for (const auto& [state, makeModel] : states) {
    for (const Case& c : cases) {
      SCOPED_TRACE(state + ", " + c.what);
      insert(makeModel());
      // Taken after insert, so it is the state right before personalize.
      const auto before = model->saveState();
      TestSupport::LogCapture log;
      const RFID::Error result = sam->personalize(0, named("TMPL-014", c.keys));
      EXPECT_EQ(result.code(), c.code);
      EXPECT_NE(result.what().find(c.logged), std::string::npos) << result.what();
      EXPECT_NE(log.text().find("[SAM-0] ERROR: " + c.logged), std::string::npos) << log.text();
      const Headers seen = SamTest::headers(*model);
      // Reading and authenticating would be allowed. Forbidden are the commands that alter the
      // SAM: changing a key entry, LockUnlock and writing a KUC entry.
      EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& h) {
        return h.rfind("80C1", 0) == 0 || h.rfind("8010", 0) == 0 || h.rfind("80CC", 0) == 0;
      })) << testing::PrintToString(seen);
      EXPECT_TRUE(model->saveState() == before) << "the SAM's keys, mode or lock changed";
    }
  }
}

TEST_F(Personalising, WalkStartsAtPositionOne) {
  insert(av2Holding(kNewMaster));
  const KeyStore keys = named("TMPL-010", {master(kNewMaster), piccAes(2)});
  EXPECT_EQ(sam->personalize(0, keys).code(), 0);
  // With nothing at position 1 the key at position 2 is not written, yet the run succeeds and the
  // template is still set. A gap further on does not have this effect, as the store without key 3
  // shows.
  EXPECT_EQ(SamTest::headers(*model), kAuthenticate + kTemplate + kDescription);
  EXPECT_NE(model->keyStore().entry(2).keys, Bytes(48, 0xC2));
  EXPECT_EQ(sam->info().templ, "TMPL-010");
}

TEST_F(Personalising, UnnamedStoreWritesNoTemplateAndLongNamesAreCut) {
  insert(av2Holding(kNewMaster));
  // Never loaded from a file, so it has no name; the four template writes are then left out and
  // the old text stays.
  KeyStore unnamed;
  unnamed.add(master(kNewMaster));
  unnamed.add(piccDes(1));
  EXPECT_EQ(sam->personalize(0, unnamed).code(), 0);
  EXPECT_EQ(SamTest::headers(*model), kAuthenticate + change(1) + kDescription);
  EXPECT_EQ(sam->info().templ, "OLD");

  insert(av2Holding(kNewMaster));
  // Twenty letters go in and the first sixteen come back, since four KUC entries hold four
  // characters each.
  EXPECT_EQ(sam->personalize(0, named("ABCDEFGHIJKLMNOPQRST", {master(kNewMaster)})).code(), 0);
  EXPECT_EQ(sam->info().templ, "ABCDEFGHIJKLMNOP");
}

TEST_F(Personalising, PersonalisedSamUnlocksWithItsNewMasterKey) {
  insert(factory(Sim::MifareSam::Generation::AV2));
  ASSERT_EQ(sam->personalize(0, named("TMPL-011", {master(kNewMaster), piccDes(1)})).code(), 0);
  EXPECT_FALSE(sam->info().unlocked) << "locked at the end";
  // Removing and placing the SAM ends the session left by personalize, so the unlock has to work
  // from power-on with the new key alone.
  model->remove();
  model->place();
  EXPECT_EQ(sam->unlock(0, std::make_shared<Key>(0, 1, SamTest::keyValue(kNewMaster))).code(), 0);
  EXPECT_TRUE(sam->info().unlocked);
}

TEST_F(Personalising, FactoryKeyIsASetting) {
  // Hides the fixture's member of the same name until insert stores it there. Entry 0 is altered
  // first, so the default factory key no longer fits this SAM.
  auto model = factory(Sim::MifareSam::Generation::AV3);
  model->keyStore().entry(0).keys = Bytes(48, 0x5A);
  insert(model);
  sam->setFactoryKey(Bytes(16, 0x5A));
  EXPECT_EQ(sam->personalize(0, named("TMPL-012", {master(kNewMaster)})).code(), 0);
  EXPECT_TRUE(model->activated());
  // A key of 8 bytes is refused at once, when it is set, and not at the next personalisation.
  EXPECT_THROW(sam->setFactoryKey(Bytes(8, 0)), std::invalid_argument);
}

}  // namespace SAMPersonalisation_test
}  // namespace
