// The DESFire EV1 base reader on the card and SAM models: what a repeated select,
// authentication, read or write sends (exchange counts from the card's journal), what each
// event forgets, value writes by difference, and authentication through the MIFARE SAM with
// diversification, through the QJ SAM and with a key in clear.
// ctest-labels: desfire

#include "Korvel/Readers/DESFireCardReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/QjCardApplication.h"
#include "tests/readers/DesfireRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace DESFireCardReader_test {

using namespace ManagerTest;
using NFC::DESFire;

constexpr uint32_t kAid = 0x00A1B2;
constexpr uint32_t kOtherAid = 0x00C3D4;
constexpr uint8_t kZeroEntry = 10;
constexpr uint8_t kDiversifiedEntry = 11;
constexpr uint8_t kDataFile = 1, kBackupFile = 2, kValueFile = 3, kRecordFile = 4;
const Bytes kSamKey = fromHex("00112233445566778899AABBCCDDEEFF");

// A layout with nothing of its own: the base's steps made callable.
class Reader : public RFID::DESFireCardReader {
 public:
  using DESFireCardReader::DESFireCardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }

  using DESFireCardReader::authenticate;
  using DESFireCardReader::authenticateAES;
  using DESFireCardReader::authForReload;
  using DESFireCardReader::changeKeySettings;
  using DESFireCardReader::clearCache;
  using DESFireCardReader::commitTransaction;
  using DESFireCardReader::commitUnanswered;
  using DESFireCardReader::createApplication;
  using DESFireCardReader::createDataFile;
  using DESFireCardReader::createValueFile;
  using DESFireCardReader::creditValueFile;
  using DESFireCardReader::debitValueFile;
  using DESFireCardReader::deleteApplication;
  using DESFireCardReader::findApplicationId;
  using DESFireCardReader::findFileId;
  using DESFireCardReader::format;
  using DESFireCardReader::getFileSettings;
  using DESFireCardReader::getKeySettings;
  using DESFireCardReader::getSAMbalanceData;
  using DESFireCardReader::lastChangeFailedBeforeTheCard;
  using DESFireCardReader::readDataFile;
  using DESFireCardReader::readRecord;
  using DESFireCardReader::readValueFile;
  using DESFireCardReader::selectApplication;
  using DESFireCardReader::writeDataFile;
  using DESFireCardReader::writeRecord;
  using DESFireCardReader::writeValueFile;

  bool authenticateApp(uint8_t cardKeyNo = 1) {
    return authenticate(cardKeyNo, kZeroEntry, false, 0x00, false, 0);
  }
  bool readData(Bytes& out, unsigned size = 32, unsigned offset = 0) {
    return readDataFile(kDataFile, size, out, offset, false);
  }

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

class DesfireReader : public DesfireRig {
 protected:
  void SetUp() override {
    placeCard(Sim::DesfireCard::Generation::Ev1);
    // Two applications of three zero DES keys; files that need key 1, the value enciphered.
    const DESFire::KeySettings1 open{1, 1, 1, 1, 0};
    for (const uint32_t aid : {kOtherAid, kAid}) {
      ASSERT_EQ(m_setup->selectApplication(0), 0);
      ASSERT_EQ(m_setup->createApplication(aid, open, {3}), 0);
    }
    ASSERT_EQ(m_setup->selectApplication(kAid), 0);
    ASSERT_EQ(m_setup->createDataFile(kDataFile, DESFire::Plain, 0x1110, 32), 0);
    ASSERT_EQ(m_setup->createBackupFile(kBackupFile, DESFire::Plain, 0x1110, 16), 0);
    ASSERT_EQ(m_setup->createValueFile(kValueFile, DESFire::Enciphered, 0x1110, 0, 100000, 500, false, false),
              0);
    ASSERT_EQ(m_setup->createCyclicRecordFile(kRecordFile, DESFire::Plain, 0x1110, 8, 3), 0);
    m_sam = insertMifareSam(
        Sim::MifareSam::Generation::AV2,
        {{kZeroEntry,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, Bytes(16, 0))},
         {kDiversifiedEntry,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, kSamKey)}});
  }

  std::shared_ptr<Reader> makeReader(std::shared_ptr<NFC::SAM> sam, RFID::CardReader::KeyTable keys = {}) {
    auto reader = std::make_shared<Reader>("OrvoDESv2", m_tag, std::move(sam), std::move(keys));
    clearJournal();
    return reader;
  }

  // Exchanges the step sent to the card.
  size_t sent(const std::function<void()>& step) {
    clearJournal();
    step();
    return cardExchanges();
  }

  std::shared_ptr<NFC::MifareSAM> m_sam;
};

// ---- What forgets what ----

struct ForgetCase {
  const char* event;
  std::function<void(Reader&, Sim::DesfireCard&)> run;
  bool selectionKept;
  bool keyPairKept;
  bool dataImageKept;
  bool fileSettingsKept;
};

std::ostream& operator<<(std::ostream& out, const ForgetCase& c) {
  return out << c.event;
}

class WhatForgetsWhat : public DesfireReader, public ::testing::WithParamInterface<ForgetCase> {};

// Fills every memory of the reader, runs the event, then asks each memory in an order where
// one probe cannot disturb the next: the key pair, the file settings, the data image and the
// selection. Whatever is kept answers without a card exchange.
TEST_P(WhatForgetsWhat, AfterTheEvent) {
  const ForgetCase& c = GetParam();
  auto reader = makeReader(m_sam);
  Bytes image;
  DESFire::FileSettings settings;
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  ASSERT_TRUE(reader->readData(image));
  ASSERT_TRUE(reader->getFileSettings(kRecordFile, settings));
  c.run(*reader, *m_card);

  EXPECT_EQ(sent([&] { reader->authenticateApp(); }) == 0, c.keyPairKept) << "key pair";
  EXPECT_EQ(sent([&] { reader->getFileSettings(kRecordFile, settings); }) == 0, c.fileSettingsKept)
      << "file settings";
  EXPECT_EQ(sent([&] {
              Bytes out;
              reader->readData(out);
            }) == 0,
            c.dataImageKept)
      << "data image";
  EXPECT_EQ(sent([&] { reader->selectApplication(kAid); }) == 0, c.selectionKept) << "selection";
}

INSTANTIATE_TEST_SUITE_P(
    Events, WhatForgetsWhat,
    ::testing::Values(
        ForgetCase{"nothing", [](Reader&, Sim::DesfireCard&) {}, true, true, true, true},
        ForgetCase{"select of the selected application",
                   [](Reader& r, Sim::DesfireCard&) { EXPECT_TRUE(r.selectApplication(kAid)); }, true, true,
                   true, true},
        // The card ends any authentication when another application is selected.
        ForgetCase{"select of another application",
                   [](Reader& r, Sim::DesfireCard&) { EXPECT_TRUE(r.selectApplication(kOtherAid)); }, false,
                   false, false, false},
        ForgetCase{"authentication of another pair",
                   [](Reader& r, Sim::DesfireCard&) { EXPECT_TRUE(r.authenticateApp(2)); }, true, false, true,
                   true},
        ForgetCase{"commit answered 0",
                   [](Reader& r, Sim::DesfireCard&) {
                     EXPECT_TRUE(r.writeDataFile(kBackupFile, 4, {1, 2, 3, 4}, 0, false, false, {}));
                     EXPECT_TRUE(r.commitTransaction());
                   },
                   false, false, true, true},
        ForgetCase{"commit answered 0C",
                   [](Reader& r, Sim::DesfireCard&) { EXPECT_TRUE(r.commitTransaction()); }, false, false,
                   true, true},
        ForgetCase{"failed commit",
                   [](Reader& r, Sim::DesfireCard& card) {
                     card.faults().inject(Sim::Fault::forcedStatus({0x9D}));
                     EXPECT_FALSE(r.commitTransaction());
                   },
                   false, false, false, false},
        ForgetCase{"a reported failure",
                   [](Reader& r, Sim::DesfireCard&) {
                     Bytes out;
                     EXPECT_FALSE(r.readDataFile(9, 4, out, 0, false));
                   },
                   false, false, true, true},
        // The card may hold the new bytes, or some of them: the image no longer says what it holds.
        ForgetCase{"a data write whose answer is lost",
                   [](Reader& r, Sim::DesfireCard& card) {
                     card.faults().inject(Sim::Fault::lostAnswer());
                     EXPECT_FALSE(r.writeDataFile(kDataFile, 4, {1, 2, 3, 4}, 0, false, false, {}));
                   },
                   false, false, false, true},
        ForgetCase{"a record that is not there",
                   [](Reader& r, Sim::DesfireCard&) {
                     Bytes out{0xEE};
                     EXPECT_TRUE(r.readRecord(kRecordFile, 0, 8, out, false));
                     EXPECT_TRUE(out.empty());
                   },
                   true, false, true, true},
        ForgetCase{"a record written",
                   [](Reader& r, Sim::DesfireCard&) {
                     EXPECT_TRUE(r.writeRecord(kRecordFile, 8, Bytes(8, 0x42), false, false));
                   },
                   true, true, true, false},
        ForgetCase{"clearCache", [](Reader& r, Sim::DesfireCard&) { r.clearCache(); }, false, false, false,
                   false}),
    [](const ::testing::TestParamInfo<ForgetCase>& info) {
      std::string name;
      for (const char* c = info.param.event; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST_F(DesfireReader, ANewReaderRemembersNothing) {
  auto reader = makeReader(m_sam);
  EXPECT_GT(sent([&] { reader->selectApplication(kAid); }), 0u);
  EXPECT_GT(sent([&] { reader->authenticateApp(); }), 0u);
  EXPECT_GT(sent([&] {
              Bytes out;
              reader->readData(out);
            }),
            0u);
}

TEST_F(DesfireReader, CreatingAnApplicationOrFormattingKeepsSelectionAndKeyPair) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(0));
  ASSERT_TRUE(reader->authenticate(0, kZeroEntry, false, 0x00, false, 0));
  ASSERT_TRUE(reader->createApplication(0x00E5F6, 2, true));
  EXPECT_TRUE(reader->findApplicationId(0x00E5F6));
  EXPECT_EQ(sent([&] { reader->selectApplication(0); }), 0u);
  EXPECT_EQ(sent([&] { reader->authenticate(0, kZeroEntry, false, 0x00, false, 0); }), 0u);
  ASSERT_TRUE(reader->format());
  EXPECT_FALSE(reader->findApplicationId(kAid));
  EXPECT_EQ(sent([&] { reader->authenticate(0, kZeroEntry, false, 0x00, false, 0); }), 0u);
}

TEST_F(DesfireReader, ListingsKeySettingsAndDeletion) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_TRUE(reader->findFileId(kRecordFile));
  EXPECT_FALSE(reader->findFileId(9));
  ASSERT_TRUE(reader->authenticate(0, kZeroEntry, false, 0x00, false, 0));
  DESFire::KeySettings1 settings1;
  DESFire::KeySettings2 settings2;
  ASSERT_TRUE(reader->getKeySettings(settings1, settings2));
  EXPECT_EQ(settings1.toByte(), 0x0F);
  EXPECT_EQ(settings2.numberOfKeys & 0x0F, 3);
  settings1.freeDirectoryList = 0;
  ASSERT_TRUE(reader->changeKeySettings(settings1));
  ASSERT_TRUE(reader->getKeySettings(settings1, settings2));
  EXPECT_EQ(settings1.toByte(), 0x0D);

  ASSERT_TRUE(reader->selectApplication(0));
  ASSERT_TRUE(reader->authenticate(0, kZeroEntry, false, 0x00, false, 0));
  ASSERT_TRUE(reader->deleteApplication(kOtherAid));
  EXPECT_FALSE(reader->findApplicationId(kOtherAid));
  EXPECT_TRUE(reader->findApplicationId(kAid));
  EXPECT_FALSE(reader->deleteApplication(kOtherAid));
  EXPECT_EQ(reader->error().what().rfind("deleteApplication: ", 0), 0u) << reader->error().what();
}

// A failed create or write that sent the card a change is settled from the card and never made
// through another SAM: each command that may change the card marks it, those that only ask it
// do not.
TEST_F(DesfireReader, EachCommandThatMayChangeTheCardMarksAChangeSent) {
  const auto atCardLevel = [](Reader& r) {
    return r.selectApplication(0) && r.authenticate(0, kZeroEntry, false, 0x00, false, 0);
  };
  const auto inApplication = [](Reader& r) {
    return r.selectApplication(kAid) && r.authenticate(0, kZeroEntry, false, 0x00, false, 0);
  };
  const std::vector<std::tuple<const char*, bool, std::function<bool(Reader&)>>> steps{
      // In an order where no step undoes what a later one needs: the format last.
      {"selections, authentications and listings", false,
       [&](Reader& r) {
         DESFire::KeySettings1 settings1;
         DESFire::KeySettings2 settings2;
         return atCardLevel(r) && r.findApplicationId(kAid) && inApplication(r) &&
                r.getKeySettings(settings1, settings2) && r.findFileId(kDataFile);
       }},
      {"reads", false,
       [&](Reader& r) {
         Bytes out;
         return r.selectApplication(kAid) && r.authenticateApp() && r.readData(out);
       }},
      {"changeKeySettings", true,
       [&](Reader& r) {
         DESFire::KeySettings1 settings = DESFire::KeySettings1::fromByte(0x0D);
         return inApplication(r) && r.changeKeySettings(settings);
       }},
      {"writeDataFile", true,
       [&](Reader& r) {
         return r.selectApplication(kAid) && r.authenticateApp() &&
                r.writeDataFile(kDataFile, 4, Bytes{1, 2, 3, 4}, 0, false, false, {});
       }},
      {"createDataFile", true,
       [&](Reader& r) { return inApplication(r) && r.createDataFile(9, 8, DESFire::Plain, 0xEEEE); }},
      {"createApplication", true, [&](Reader& r) { return atCardLevel(r) && r.createApplication(0x00E5F6, 2, true); }},
      {"deleteApplication", true, [&](Reader& r) { return atCardLevel(r) && r.deleteApplication(kOtherAid); }},
      {"format", true, [&](Reader& r) { return atCardLevel(r) && r.format(); }},
  };
  for (const auto& [name, changes, step] : steps) {
    SCOPED_TRACE(name);
    auto reader = makeReader(m_sam);
    ASSERT_TRUE(step(*reader)) << reader->error().what();
    EXPECT_EQ(reader->sentAChange(), changes);
  }
}

// ---- Exchanges a session needs ----

TEST_F(DesfireReader, ASessionSelectsAndAuthenticatesOnceAndReadsEachFileOnce) {
  auto reader = makeReader(m_sam);
  Bytes first, again;
  unsigned value = 0;
  const size_t exchanges = sent([&] {
    for (int step = 0; step < 3; ++step) {
      ASSERT_TRUE(reader->selectApplication(kAid));
      ASSERT_TRUE(reader->authenticateApp());
      Bytes out;
      ASSERT_TRUE(reader->readData(out));
      (step == 0 ? first : again) = out;
      ASSERT_TRUE(reader->readValueFile(kValueFile, value, true));
    }
  });
  // Select 1, authentication 2, ReadData 1, GetValue 1.
  EXPECT_EQ(exchanges, 5u);
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF, 0xBD, 0x6C}));
  EXPECT_EQ(again, first);
  EXPECT_EQ(value, 500u);
}

TEST_F(DesfireReader, ForcedAuthenticationIsSentEveryTime) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_EQ(sent([&] {
              EXPECT_TRUE(reader->authenticate(1, kZeroEntry, true, 0x00, false, 0));
              EXPECT_TRUE(reader->authenticate(1, kZeroEntry, true, 0x00, false, 0));
            }),
            4u);
}

TEST_F(DesfireReader, DataWritesSendOnlyWhatChanges) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  Bytes image;
  ASSERT_TRUE(reader->readData(image));
  // The bytes already there, at the start and further in: nothing goes out.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeDataFile(kDataFile, 32, image, 0, false, false, {})); }), 0u);
  EXPECT_EQ(sent([&] {
              EXPECT_TRUE(reader->writeDataFile(kDataFile, 4, Bytes(image.begin() + 8, image.begin() + 12), 8,
                                                false, false, {}));
            }),
            0u);
  // A change goes out once; written again, it is known.
  const Bytes change{9, 8, 7, 6};
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeDataFile(kDataFile, 4, change, 8, false, false, {})); }), 1u);
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeDataFile(kDataFile, 4, change, 8, false, false, {})); }), 0u);
  // The image keeps all 32 bytes, the change in its place, as the card holds them.
  Bytes whole;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(whole, 32)); }), 0u);
  Bytes expected = image;
  std::copy(change.begin(), change.end(), expected.begin() + 8);
  EXPECT_EQ(whole, expected);
  auto other = makeReader(m_sam);
  ASSERT_TRUE(other->selectApplication(kAid));
  ASSERT_TRUE(other->authenticateApp());
  Bytes onCard;
  ASSERT_TRUE(other->readData(onCard, 32));
  EXPECT_EQ(onCard, expected);
}

TEST_F(DesfireReader, ReadsAtAnOffsetGoToTheCardAndLeaveTheImage) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  ASSERT_TRUE(reader->writeDataFile(kDataFile, 6, {1, 2, 3, 4, 5, 6}, 0, false, false, {}));
  Bytes part;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(part, 4, 2)); }), 1u);
  EXPECT_EQ(part, (Bytes{3, 4, 5, 6}));
  // The image is still the six bytes written: a read of them is served, a longer one is not.
  Bytes six;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(six, 6)); }), 0u);
  EXPECT_EQ(six, (Bytes{1, 2, 3, 4, 5, 6}));
  Bytes sixteen;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(sixteen, 16)); }), 1u);
}

// Size 0 asks the card for the whole file, which a shorter image cannot answer; a write
// takes no more of the caller's bytes than its size.
TEST_F(DesfireReader, SizeZeroReadsTheWholeFileAndAWriteStopsAtItsSize) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  EXPECT_EQ(sent([&] {
              EXPECT_TRUE(reader->writeDataFile(kDataFile, 2, {7, 7, 9, 9}, 0, false, false, {}));
            }),
            1u);
  Bytes whole;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(whole, 0)); }), 1u);
  ASSERT_EQ(whole.size(), 32u);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 4), (Bytes{7, 7, 0, 0}));
}

TEST_F(DesfireReader, AShortAnswerFailsAndIsNotCached) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  m_card->faults().inject(Sim::Fault::shortAnswer(9));
  Bytes out;
  EXPECT_FALSE(reader->readData(out));
  EXPECT_EQ(reader->error().code(), 202);
  EXPECT_EQ(reader->error().what().rfind("readDataFile: ", 0), 0u) << reader->error().what();
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readData(out)); }), 1u);
}

TEST_F(DesfireReader, ACreatedFileIsKnownToBeZeros) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticate(0, kZeroEntry, false, 0x00, false, 0));
  ASSERT_TRUE(reader->createDataFile(7, 32, DESFire::Plain, 0xEEEE));
  ASSERT_TRUE(reader->createValueFile(8, 100, 0, 0xFFFFFF, DESFire::Plain, 0xEEEE, true, true));
  Bytes out;
  unsigned value = 0;
  EXPECT_EQ(sent([&] {
              EXPECT_TRUE(reader->readDataFile(7, 32, out, 0, false));
              EXPECT_TRUE(reader->readValueFile(8, value, false));
            }),
            0u);
  EXPECT_EQ(out, Bytes(32, 0));
  EXPECT_EQ(value, 100u);
}

TEST_F(DesfireReader, ValueWritesMoveByTheDifference) {
  auto reader = makeReader(m_sam);
  const auto session = [&] {
    reader->clearCache();
    ASSERT_TRUE(reader->selectApplication(kAid));
    ASSERT_TRUE(reader->authenticateApp());
  };
  session();
  unsigned value = 0;
  ASSERT_TRUE(reader->readValueFile(kValueFile, value, true));
  ASSERT_EQ(value, 500u);
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeValueFile(kValueFile, 500)); }), 0u);

  // Lower: a debit; higher: a credit; each one command, then the value the card holds.
  struct Move {
    unsigned to;
    uint8_t command;
  };
  for (const Move& move : {Move{380, 0xDC}, Move{680, 0x0C}, Move{0, 0xDC}}) {
    EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeValueFile(kValueFile, move.to)); }), 1u);
    EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{move.command})) << move.to;
    ASSERT_TRUE(reader->commitTransaction());
    session();
    ASSERT_TRUE(reader->readValueFile(kValueFile, value, true));
    EXPECT_EQ(value, move.to);
  }
  // Without a cached value the current one is read first.
  session();
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeValueFile(kValueFile, 25)); }), 2u);
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x6C, 0x0C}));
}

// The card carried out the debit but its answer was lost: the debit is pending on the card.
// The next change aborts that transaction first and starts from the value the card holds, so
// the debit is not applied twice.
TEST_F(DesfireReader, AChangeWhoseAnswerWasLostIsAbortedBeforeTheNextChange) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp());
  unsigned value = 0;
  ASSERT_TRUE(reader->readValueFile(kValueFile, value, true));
  ASSERT_EQ(value, 500u);
  m_card->faults().inject(Sim::Fault::lostAnswer());
  EXPECT_FALSE(reader->writeValueFile(kValueFile, 380));

  ASSERT_TRUE(reader->authenticateApp());
  clearJournal();
  EXPECT_TRUE(reader->writeValueFile(kValueFile, 380));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xA7, 0x6C, 0xDC}));
  ASSERT_TRUE(reader->commitTransaction());

  auto other = makeReader(m_sam);
  ASSERT_TRUE(other->selectApplication(kAid));
  ASSERT_TRUE(other->authenticateApp());
  ASSERT_TRUE(other->readValueFile(kValueFile, value, true));
  EXPECT_EQ(value, 380u);
}

// A change whose SAM step (the enciphering or the MAC of its data) fails, refused or unanswered,
// sent the card nothing: it is no change (the card manager may make it through another server)
// and leaves nothing pending, so the same change made afterwards is sent once and made once; the
// mark that the last change failed before the card holds until then. Refused by the card itself,
// or carried out by it with its answer lost, it is a change: made again, it could be made twice.
struct SamStepCase {
  const char* name;
  std::function<bool(Reader&)> change;
  // What the change leaves in the value file once it is made and committed (0: not a value).
  unsigned value = 0;
};

std::ostream& operator<<(std::ostream& out, const SamStepCase& c) {
  return out << c.name;
}

class AChangeWhoseSamStepFails : public DesfireReader, public ::testing::WithParamInterface<SamStepCase> {};

TEST_P(AChangeWhoseSamStepFails, SentTheCardNothing) {
  const SamStepCase& c = GetParam();
  // A reader in the application, its value file read (so that the change knows where it moves from).
  const auto readerAtTheValue = [this] {
    auto reader = makeReader(m_sam);
    unsigned value = 0;
    EXPECT_TRUE(reader->selectApplication(kAid) && reader->authenticateApp() &&
                reader->readValueFile(kValueFile, value, true));
    return reader;
  };
  for (const auto& [fault, what] : {std::pair{Sim::Fault::forcedStatus({0x6A, 0x82}), "refused"},
                                    std::pair{Sim::Fault::silence(), "unanswered"}}) {
    SCOPED_TRACE(what);
    auto reader = readerAtTheValue();
    m_samModel->faults().inject(fault);
    EXPECT_EQ(sent([&] { EXPECT_FALSE(c.change(*reader)); }), 0u);
    EXPECT_FALSE(reader->sentAChange());
    EXPECT_TRUE(reader->lastChangeFailedBeforeTheCard());
    if (c.value == 0) continue;
    // Made again (here through the same SAM): one command, the change made once.
    EXPECT_EQ(sent([&] { EXPECT_TRUE(c.change(*reader)); }), 1u) << reader->error().what();
    EXPECT_TRUE(reader->sentAChange());
    EXPECT_FALSE(reader->lastChangeFailedBeforeTheCard());
    ASSERT_TRUE(reader->commitTransaction());
    auto other = makeReader(m_sam);
    unsigned value = 0;
    ASSERT_TRUE(other->selectApplication(kAid));
    ASSERT_TRUE(other->authenticateApp());
    ASSERT_TRUE(other->readValueFile(kValueFile, value, true));
    EXPECT_EQ(value, c.value);
    // Back as it was for the next round.
    ASSERT_TRUE(other->writeValueFile(kValueFile, 500));
    ASSERT_TRUE(other->commitTransaction());
  }
  for (const auto& [fault, what] : {std::pair{Sim::Fault::forcedStatus({0x9E}), "refused by the card"},
                                    std::pair{Sim::Fault::lostAnswer(), "its answer lost"}}) {
    SCOPED_TRACE(what);
    auto reader = readerAtTheValue();
    m_card->faults().inject(fault);
    EXPECT_GT(sent([&] { EXPECT_FALSE(c.change(*reader)); }), 0u);
    EXPECT_TRUE(reader->sentAChange());
    EXPECT_FALSE(reader->lastChangeFailedBeforeTheCard());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AChangeWhoseSamStepFails,
    testing::Values(
        SamStepCase{"debitEnciphered", [](Reader& r) { return r.debitValueFile(kValueFile, 120, true, false, false, {}); },
                    380},
        SamStepCase{"creditEnciphered", [](Reader& r) { return r.creditValueFile(kValueFile, 180, true, false, false, {}); },
                    680},
        SamStepCase{"valueWrittenEnciphered", [](Reader& r) { return r.writeValueFile(kValueFile, 380); }, 380},
        SamStepCase{"debitMaced", [](Reader& r) { return r.debitValueFile(kValueFile, 120, false, true, false, {}); }},
        SamStepCase{"dataEnciphered",
                    [](Reader& r) { return r.writeDataFile(kDataFile, 8, Bytes(8, 0x42), 0, true, false, {}); }},
        SamStepCase{"dataMaced",
                    [](Reader& r) { return r.writeDataFile(kDataFile, 8, Bytes(8, 0x42), 0, false, true, {}); }},
        SamStepCase{"recordMaced", [](Reader& r) { return r.writeRecord(kRecordFile, 8, Bytes(8, 0x42), false, true); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A commit whose answer was lost stays the reader's last word on a failure only until the next
// commit completes: a later failure (a refused read, say) is not taken for an unanswered commit.
TEST_F(DesfireReader, AnUnansweredCommitIsForgottenByTheNextCommitThatCompletes) {
  struct Then {
    const char* event;
    std::function<void(Reader&, Sim::DesfireCard&)> run;
    bool unanswered;
  };
  const std::vector<Then> cases = {
      {"nothing", [](Reader&, Sim::DesfireCard&) {}, true},
      {"commit answered 0",
       [](Reader& r, Sim::DesfireCard&) {
         EXPECT_TRUE(r.writeDataFile(kBackupFile, 4, {5, 6, 7, 8}, 0, false, false, {}));
         EXPECT_TRUE(r.commitTransaction());
       },
       false},
      {"commit answered 0C", [](Reader& r, Sim::DesfireCard&) { EXPECT_TRUE(r.commitTransaction()); }, false},
      {"commit refused by the card",
       [](Reader& r, Sim::DesfireCard& card) {
         card.faults().inject(Sim::Fault::forcedStatus({0x9D}));
         EXPECT_FALSE(r.commitTransaction());
       },
       false},
  };
  for (const Then& c : cases) {
    auto reader = makeReader(m_sam);
    ASSERT_TRUE(reader->selectApplication(kAid));
    ASSERT_TRUE(reader->authenticateApp());
    ASSERT_TRUE(reader->writeDataFile(kBackupFile, 4, {1, 2, 3, 4}, 0, false, false, {}));
    m_card->faults().inject(Sim::Fault::lostAnswer());
    ASSERT_FALSE(reader->commitTransaction());
    ASSERT_TRUE(reader->commitUnanswered());
    ASSERT_TRUE(reader->selectApplication(kAid));
    ASSERT_TRUE(reader->authenticateApp());
    c.run(*reader, *m_card);
    Bytes out;
    EXPECT_FALSE(reader->readDataFile(9, 4, out, 0, false));
    EXPECT_EQ(reader->commitUnanswered(), c.unanswered) << c.event;
  }
}

// After the SAM's native authentication a MACed file answers its data and their MAC: the SAM
// checks the MAC, and the reader hands out the data alone.
TEST_F(DesfireReader, AMacedReadAfterTheNativeAuthenticationIsChecked) {
  constexpr uint8_t kMacedFile = 5;
  ASSERT_EQ(m_setup->selectApplication(kAid), 0);
  ASSERT_EQ(m_setup->createDataFile(kMacedFile, DESFire::MACed, 0x1110, 8), 0);
  const auto session = [&] {
    auto reader = makeReader(m_sam);
    EXPECT_TRUE(reader->selectApplication(kAid));
    EXPECT_TRUE(reader->authenticateApp());
    return reader;
  };
  Bytes data;
  EXPECT_TRUE(session()->readDataFile(kMacedFile, 8, data, 0, false));
  EXPECT_EQ(data, Bytes(8, 0));

  auto reader = session();
  m_card->faults().inject(Sim::Fault::badMac());
  Bytes forged;
  EXPECT_FALSE(reader->readDataFile(kMacedFile, 8, forged, 0, false));
  EXPECT_EQ(reader->error().what().rfind("readDataFile: ", 0), 0u) << reader->error().what();
}

// ---- Authentication ----

TEST_F(DesfireReader, ByLabelThroughTheSamWithTheUidAsDiversificationInput) {
  // Mode 0x11: the SAM diversifies its key with the UID (AV1 method, one round).
  setCardKey(2, Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, kSamKey, m_tag->uid(), true),
             0x00);
  auto reader = makeReader(m_sam, {{"app", {2, std::make_shared<RFID::Key>(kDiversifiedEntry, 0)}},
                                   {"wrong", {1, std::make_shared<RFID::Key>(kDiversifiedEntry, 0)}}});
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(std::string("app"))); }), 2u);
  EXPECT_EQ(m_card->journal().entries()[0].command, (Bytes{0x0A, 0x02}));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(std::string("app"))); }), 0u);

  EXPECT_FALSE(reader->authenticate(std::string("wrong")));
  EXPECT_EQ(reader->error().code(), 202);
  EXPECT_FALSE(reader->authenticate(std::string("missing")));
  EXPECT_EQ(reader->error().what(), "authenticate: Invalid key requested for authentication");
}

TEST_F(DesfireReader, WithoutASamTheFallbackKeyAuthenticatesCardKeyZero) {
  TestSupport::LogCapture log;
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(3, 0x12, false, 0x11, false, 0)); }), 2u);
  EXPECT_EQ(m_card->journal().entries()[0].command, (Bytes{0x1A, 0x00}));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(3, 0x12, false, 0x11, false, 0)); }), 0u);
  EXPECT_NE(log.text().find("[OrvoDESv2] Authenticating (default)"), std::string::npos);
  EXPECT_NE(log.text().find("fallback key"), std::string::npos);

  // The key is the setting's: another fallback key is refused by this card.
  NFC::DESFire::setFallbackKey(fromHex("0102030405060708090A0B0C0D0E0F10"));
  reader->clearCache();
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_FALSE(reader->authenticate(3, 0x12, false, 0x11, false, 0));
  NFC::DESFire::setFallbackKey(Bytes(16, 0));
  EXPECT_FALSE(showsHex(log.text(), fromHex("0102030405060708090A0B0C0D0E0F10")));
}

TEST_F(DesfireReader, NoLogLineShowsTheRandomNumbersOrTheFallbackKey) {
  const Bytes key = fromHex("C1C2C3C4C5C6C7C8D1D2D3D4D5D6D7D8");
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7");
  setCardKey(0, key, 0x00);
  NFC::DESFire::setFallbackKey(key);
  FixedRandom host(rndA);
  m_card->random().queue(rndB);
  TestSupport::LogCapture log;
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->selectApplication(kAid));
  clearJournal();
  EXPECT_TRUE(reader->authenticate(1, 2, false, 0x11, false, 0));
  NFC::DESFire::setFallbackKey(Bytes(16, 0));
  ASSERT_EQ(cardExchanges(), 2u);
  EXPECT_FALSE(showsSecrets(log.text(), {key, rndA, rndB})) << log.text();
}

TEST_F(DesfireReader, AKeyInClearIsAlwaysSentAndNeverLogged) {
  const Bytes key = fromHex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8");
  setCardKey(1, key, 0x00);
  TestSupport::LogCapture log;
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(1, key)); }), 2u);
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(1, key)); }), 2u);
  EXPECT_NE(log.text().find("Authenticating (fixed key) : des=01"), std::string::npos);
  EXPECT_FALSE(showsHex(log.text(), key));
}

// A key in clear replaces the card's session: the pair recorded before must be sent again.
TEST_F(DesfireReader, AKeyInClearEndsTheRecordedPair) {
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->selectApplication(kAid));
  ASSERT_TRUE(reader->authenticateApp(1));
  ASSERT_TRUE(reader->authenticate(2, Bytes(16, 0)));
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateApp(1)); }), 2u);
}

TEST_F(DesfireReader, AesAuthenticationNeedsTheQjSamAndTwoBytesOfInput) {
  struct Case {
    std::shared_ptr<NFC::SAM> sam;
    Bytes divInput;
    std::string error;
  };
  for (const Case& c : {Case{nullptr, Bytes(10, 1), "authenticateAES: No active SAM"},
                        Case{m_sam, Bytes(10, 1), "authenticateAES: Unsupported SAM"}}) {
    auto reader = makeReader(c.sam);
    EXPECT_EQ(sent([&] { EXPECT_FALSE(reader->authenticateAES(1, 2, c.divInput)); }), 0u);
    EXPECT_EQ(reader->error().what(), c.error);
  }
}

TEST_F(DesfireReader, WithoutASamTheQjServicesRecordNoError) {
  auto reader = makeReader(nullptr);
  Bytes answer;
  unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
  EXPECT_FALSE(reader->authForReload(1, 2, 0, {}, 9, 1, 100, {}, answer));
  EXPECT_FALSE(reader->getSAMbalanceData(a, b, c, d, e));
  EXPECT_EQ(reader->error().code(), 0);
  EXPECT_EQ(cardExchanges(), 0u);
}

class DesfireReaderQj : public DesfireReader {
 protected:
  void SetUp() override {
    DesfireReader::SetUp();
    m_qjModel->keys().cardMaster[kQjKey] = kMaster;
    m_qjModel->balances() = {
        .samTransSN = 7, .valueBal = 10000, .countBal = 3, .daysBal = 4, .minutesBal = 5};
    Sim::installQjApplication(*m_card, kMaster, m_profile);
    m_qj = insertQjSam(m_qjModel);
  }

  static constexpr uint8_t kQjKey = 4;
  const Bytes kMaster = fromHex("101112131415161718191A1B1C1D1E1F");
  Sim::QjCardProfile m_profile;
  std::shared_ptr<Sim::QjSam> m_qjModel = std::make_shared<Sim::QjSam>();
  std::shared_ptr<NFC::QJsam> m_qj;
};

TEST_F(DesfireReaderQj, AuthenticatesThroughTheQjSamOncePerPair) {
  TestSupport::LogCapture log;
  auto reader = makeReader(m_qj);
  EXPECT_NE(log.text().find("Using QJ SAM"), std::string::npos);
  ASSERT_TRUE(reader->selectApplication(m_profile.aid));
  EXPECT_GT(sent([&] { EXPECT_TRUE(reader->authenticate(m_profile.keyNo, kQjKey, false, 0x00, false, 0)); }),
            0u);
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticate(m_profile.keyNo, kQjKey, false, 0x00, false, 0)); }),
            0u);
  unsigned purse = 0;
  EXPECT_TRUE(reader->readValueFile(Sim::QjPurseFile, purse, false));

  unsigned sn = 0, count = 0, days = 0, minutes = 0, value = 0;
  ASSERT_TRUE(reader->getSAMbalanceData(sn, count, days, minutes, value));
  EXPECT_EQ(sn, 7u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(days, 4u);
  EXPECT_EQ(minutes, 5u);
  EXPECT_EQ(value, 10000u);
}

// A reload's MAC spends the QJ SAM's value before the card is asked: a reload whose SAM step
// fails, refused or unanswered, counts as a change though it sent the card nothing (made again
// through another server, it could pay twice).
TEST_F(DesfireReaderQj, AReloadWhoseSamStepFailsCountsAsAChange) {
  for (const auto& [fault, what] : {std::pair{Sim::Fault::forcedStatus({0x6A, 0x82}), "refused"},
                                    std::pair{Sim::Fault::silence(), "unanswered"}}) {
    SCOPED_TRACE(what);
    auto reader = makeReader(m_qj);
    ASSERT_TRUE(reader->selectApplication(m_profile.aid));
    ASSERT_TRUE(reader->authenticate(m_profile.keyNo, kQjKey, false, 0x00, false, 0));
    unsigned purse = 0;
    ASSERT_TRUE(reader->readValueFile(Sim::QjPurseFile, purse, false));
    m_qjModel->faults().inject(fault);
    EXPECT_EQ(
        sent([&] { EXPECT_FALSE(reader->creditValueFile(Sim::QjPurseFile, 100, false, true, true, {})); }),
        0u);
    EXPECT_TRUE(reader->sentAChange());
  }
}

TEST_F(DesfireReaderQj, AesAuthenticationRefusesAShortInputBeforeSendingAnything) {
  auto reader = makeReader(m_qj);
  EXPECT_EQ(sent([&] { EXPECT_FALSE(reader->authenticateAES(1, 2, {0x01})); }), 0u);
  EXPECT_EQ(reader->error().what(), "authenticateAES: Invalid diversification input");
}

}  // namespace DESFireCardReader_test
}  // namespace
