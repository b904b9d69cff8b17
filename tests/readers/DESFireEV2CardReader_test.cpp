// The DESFire EV2 base reader on the EV2 card model: AuthenticateEV2First through the SAM's
// offline key diversified with the UID, or with the fallback key without a SAM; secure
// messaging with data and records enciphered and values MACed; what a commit forgets; and
// the exchanges a session needs.
// ctest-labels: desfire

#include "Korvel/Readers/DESFireEV2CardReader.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "tests/readers/DesfireRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace DESFireEV2CardReader_test {

using namespace ManagerTest;
using NFC::DESFire;

constexpr uint32_t kAid = 0x00D1E2;
// The SAM key entry that holds kSamKey. The tests pass it beside the card key number: 20 names the
// entry in the SAM, 1 the key in the application.
constexpr uint8_t kOfflineEntry = 20;
constexpr uint8_t kDataFile = 1, kBackupFile = 2, kValueFile = 3, kRecordFile = 4;
constexpr uint8_t kAuthenticateEV2First = 0x71;
// The master key, held by the SAM but not by the card. Card key 1 is derived from it and the UID
// in SetUp, so the log checks look for both values.
const Bytes kSamKey = fromHex("00112233445566778899AABBCCDDEEFF");

// A concrete reader for the tests. The using declarations make the single steps callable from
// outside, and the overrides below return empty results because the tests drive those steps
// directly instead of a whole card read or write.
class Reader : public RFID::DESFireEV2CardReader {
 public:
  using DESFireEV2CardReader::DESFireEV2CardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }

  using DESFireEV2CardReader::authenticate;
  using DESFireEV2CardReader::authenticateEV2First;
  using DESFireEV2CardReader::commitTransaction;
  using DESFireEV2CardReader::createApplication;
  using DESFireEV2CardReader::createBackupDataFile;
  using DESFireEV2CardReader::createCyclicRecordFile;
  using DESFireEV2CardReader::createDataFile;
  using DESFireEV2CardReader::createValueFile;
  using DESFireEV2CardReader::readDataFile;
  using DESFireEV2CardReader::readRecord;
  using DESFireEV2CardReader::readValueFile;
  using DESFireEV2CardReader::selectApplication;
  using DESFireEV2CardReader::writeDataFile;
  using DESFireEV2CardReader::writeRecord;
  using DESFireEV2CardReader::writeValueFile;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

// Builds the card through m_setup, a connection separate from the reader under test. What m_setup
// creates or changes is therefore unknown to the reader's caches until it asks the card.
class DesfireEV2Reader : public DesfireRig {
 protected:
  void SetUp() override {
    // The card has to come first: the application and files below are made on it, and its UID goes
    // into the derivation of key 1.
    placeCard(Sim::DesfireCard::Generation::Ev2);
    // Three AES keys; files that need key 1, data and records enciphered, the value MACed.
    ASSERT_EQ(m_setup->selectApplication(0), 0);
    // 0x83 joins the AES flag 0x80 with the key count 3, so the valid key numbers are 0 to 2.
    ASSERT_EQ(m_setup->createApplication(kAid, {1, 1, 1, 1, 0}, {0x83}), 0);
    ASSERT_EQ(m_setup->selectApplication(kAid), 0);
    // The four digits of 0x1110 are the keys for read, write, read and write, and change of access
    // rights. A session of key 1 can use the file, while changing its rights takes key 0.
    ASSERT_EQ(m_setup->createDataFile(kDataFile, DESFire::Enciphered, 0x1110, 32), 0);
    ASSERT_EQ(m_setup->createBackupFile(kBackupFile, DESFire::Enciphered, 0x1110, 16), 0);
    // The value starts at 500 and must stay between 0 and 100000, which leaves room for the moves
    // to 380 and 680.
    ASSERT_EQ(m_setup->createValueFile(kValueFile, DESFire::MACed, 0x1110, 0, 100000, 500, false, false), 0);
    ASSERT_EQ(m_setup->createCyclicRecordFile(kRecordFile, DESFire::Enciphered, 0x1110, 16, 3), 0);
    // The card receives the derived key and the SAM the master key, so a session opens only if the
    // reader has the SAM diversify with this same UID. Using the undiversified key would fail the
    // authentication.
    m_cardKey = Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, kSamKey, m_tag->uid());
    setCardKey(1, m_cardKey, 0x80);
    m_sam = insertMifareSam(
        Sim::MifareSam::Generation::AV3,
        {{kOfflineEntry,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, kSamKey)}});
  }

  std::shared_ptr<Reader> makeReader(std::shared_ptr<NFC::SAM> sam, RFID::CardReader::KeyTable keys = {}) {
    auto reader = std::make_shared<Reader>("DunevaDES", m_tag, std::move(sam), std::move(keys));
    // Cleared after construction, so whatever building the reader may have sent does not count in
    // a test.
    clearJournal();
    return reader;
  }

  // Returns the number of card exchanges the step made; 0 means the reader answered from what it
  // remembers. The journal is cleared before the step and not after it, so a test can go on to
  // inspect the commands of its latest step.
  size_t sent(const std::function<void()>& step) {
    clearJournal();
    step();
    return cardExchanges();
  }

  // A reader in the application with the EV2 session of card key 1 open.
  std::shared_ptr<Reader> sessionReader() {
    auto reader = makeReader(m_sam);
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void.
    EXPECT_TRUE(reader->selectApplication(kAid));
    EXPECT_TRUE(reader->authenticateEV2First(1, kOfflineEntry));
    return reader;
  }

  Bytes m_cardKey;
  std::shared_ptr<NFC::MifareSAM> m_sam;
};

TEST_F(DesfireEV2Reader, ASessionSelectsAndAuthenticatesOnce) {
  auto reader = makeReader(m_sam);
  const size_t exchanges = sent([&] {
    // Three identical rounds, of which the first alone reaches the card: the reader remembers the
    // selected application and the authenticated key pair and skips the repeats.
    for (int step = 0; step < 3; ++step) {
      ASSERT_TRUE(reader->selectApplication(kAid));
      ASSERT_TRUE(reader->authenticateEV2First(1, kOfflineEntry));
    }
  });
  EXPECT_EQ(exchanges, 3u);  // select, then the two passes of AuthenticateEV2First
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x5A, kAuthenticateEV2First, 0xAF}));
  // Entry 1 is the first pass, after the selection at entry 0: the command, key number 1, and a
  // zero length for the reader capabilities, so none follow.
  EXPECT_EQ(m_card->journal().entries()[1].command, (Bytes{kAuthenticateEV2First, 0x01, 0x00}));
}

TEST_F(DesfireEV2Reader, EncipheredDataAreWrittenOnceAndReadFromTheCache) {
  // Capture starts before the session opens, so the lines logged while the key is derived and used
  // are checked too.
  TestSupport::LogCapture log;
  auto reader = sessionReader();
  const Bytes data = fromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
  // Header, 48 enciphered bytes (data, CRC, padding) and the MAC: two frames.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeDataFile(kDataFile, 32, data, 0)); }), 2u);
  // Each frame is searched for the first eight data bytes. Their hex text has digits and no
  // letters, so the letter case toHex uses cannot hide a match.
  for (const auto& command : m_card->journal().commands())
    EXPECT_EQ(toHex(command).find("0102030405060708"), std::string::npos) << "plain data on the wire";
  // The first write left its bytes in the cache, so writing the same bytes again finds no
  // difference and sends nothing.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeDataFile(kDataFile, 32, data, 0)); }), 0u);
  Bytes cached;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readDataFile(kDataFile, 32, cached, 0)); }), 0u);
  EXPECT_EQ(cached, data);

  // A new reader reads the card itself, deciphering in its own session.
  auto other = sessionReader();
  Bytes back;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(other->readDataFile(kDataFile, 32, back, 0)); }), 1u);
  EXPECT_EQ(back, data);

  const std::string text = log.text();
  EXPECT_FALSE(showsHex(text, kSamKey));
  EXPECT_FALSE(showsHex(text, m_cardKey));
}

// A change at an offset replaces those bytes of the image and keeps the rest: the same reader
// reads the file back from it after the commit, which keeps the caches, and a write of the
// bytes before goes to the card again.
TEST_F(DesfireEV2Reader, AWriteAtAnOffsetKeepsTheWholeImage) {
  auto reader = sessionReader();
  Bytes before;
  // This read fills the cache with the whole file, which gives the later write an image to change.
  // Without it the reads below would have to go to the card.
  ASSERT_TRUE(reader->readDataFile(kBackupFile, 16, before, 0));
  const Bytes change{1, 2, 3, 4};
  EXPECT_GE(sent([&] { EXPECT_TRUE(reader->writeDataFile(kBackupFile, 4, change, 8)); }), 1u);
  Bytes expected = before;
  std::copy(change.begin(), change.end(), expected.begin() + 8);
  Bytes inTransaction;
  // The answer comes from the changed image. The card itself would still give the committed bytes
  // here, since a backup file takes over its changes at the commit.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readDataFile(kBackupFile, 16, inTransaction, 0)); }), 0u);
  EXPECT_EQ(inTransaction, expected);
  ASSERT_TRUE(reader->commitTransaction());
  Bytes afterCommit;
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readDataFile(kBackupFile, 16, afterCommit, 0)); }), 0u);
  EXPECT_EQ(afterCommit, expected);

  // The original bytes 8 to 11. If the cache still held the old image, this write would look like
  // no change and be skipped, and the card would keep 1, 2, 3, 4.
  const Bytes back(before.begin() + 8, before.begin() + 12);
  EXPECT_GE(sent([&] { EXPECT_TRUE(reader->writeDataFile(kBackupFile, 4, back, 8)); }), 1u);
  ASSERT_TRUE(reader->commitTransaction());
  Bytes onCard;
  // A new reader starts with empty caches, so this compares what the card really stores.
  ASSERT_TRUE(sessionReader()->readDataFile(kBackupFile, 16, onCard, 0));
  EXPECT_EQ(onCard, before);
}

// Inside the transaction a backup file still answers its committed bytes: a file changed in
// the transaction is read from the card, never cached from it, so the commit leaves no image
// of the bytes before.
TEST_F(DesfireEV2Reader, AFileChangedInTheTransactionIsNotCachedFromTheCard) {
  auto reader = sessionReader();
  const Bytes change{9, 8, 7, 6};
  // Written without a read before it, so there is no image of the whole file that the four bytes
  // could be put into.
  ASSERT_TRUE(reader->writeDataFile(kBackupFile, 4, change, 8));
  Bytes committed;
  // One exchange, and the answer is still sixteen zeros, although bytes 8 to 11 have been written
  // but not committed.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readDataFile(kBackupFile, 16, committed, 0)); }), 1u);
  EXPECT_EQ(committed, Bytes(16, 0));
  ASSERT_TRUE(reader->commitTransaction());
  Bytes after;
  // Again one exchange: had the read inside the transaction been cached, this one would return the
  // old zeros without asking the card.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->readDataFile(kBackupFile, 16, after, 0)); }), 1u);
  Bytes expected(16, 0);
  std::copy(change.begin(), change.end(), expected.begin() + 8);
  EXPECT_EQ(after, expected);
}

// A plain value file made elsewhere: its settings are read before its value, so the session
// does not take its answers for MACed ones.
TEST_F(DesfireEV2Reader, APlainValueFileIsReadAfterItsSettings) {
  constexpr uint8_t kPlainValue = 5;
  ASSERT_EQ(m_setup->selectApplication(kAid), 0);
  // Made through m_setup, so the reader has not seen this file's communication mode and must ask
  // the card for it.
  ASSERT_EQ(m_setup->createValueFile(kPlainValue, DESFire::Plain, 0x1110, 0, 1000, 70, false, false), 0);
  auto reader = sessionReader();
  // Drops the selection and authentication from the journal, so that the command codes checked
  // below belong to the value read alone.
  clearJournal();
  unsigned value = 0;
  EXPECT_TRUE(reader->readValueFile(kPlainValue, value)) << reader->error().what();
  EXPECT_EQ(value, 70u);
  // GetFileSettings comes before GetValue. In the other order the reader would not yet know that
  // the value arrives without a MAC.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xF5, 0x6C}));
  // The write moves the stored 70 down by 10, and the card keeps the new value once the commit
  // succeeds.
  EXPECT_TRUE(reader->writeValueFile(kPlainValue, 60)) << reader->error().what();
  ASSERT_TRUE(reader->commitTransaction());
  ASSERT_TRUE(sessionReader()->readValueFile(kPlainValue, value));
  EXPECT_EQ(value, 60u);
}

TEST_F(DesfireEV2Reader, ValuesMoveByTheDifferenceInMacedCommands) {
  auto reader = sessionReader();
  unsigned value = 0;
  ASSERT_TRUE(reader->readValueFile(kValueFile, value));
  ASSERT_EQ(value, 500u);
  // The target equals the cached value, so the difference is 0 and no command is needed.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeValueFile(kValueFile, 500)); }), 0u);
  struct Move {
    unsigned to;
    uint8_t command;
    uint32_t amount;
  };
  // From 500 to 380 is a debit (0xDC) of 120, then from 380 to 680 a credit (0x0C) of 300. The
  // second amount is right only if the reader carries 380 forward from the first move.
  for (const Move& move : {Move{380, 0xDC, 120}, Move{680, 0x0C, 300}}) {
    EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->writeValueFile(kValueFile, move.to)); }), 1u);
    // MAC mode: the amount in clear, then the 8-byte MAC.
    const Bytes& command = m_card->journal().entries()[0].command;
    // Six bytes in clear, namely the command, the file number and a four-byte amount, then the
    // eight bytes of MAC.
    ASSERT_EQ(command.size(), 6u + 8u);
    // The amount goes out with its lowest byte first: 300 is 0x012C and is sent as 2C 01 00 00.
    // Both amounts fit in two bytes, so the upper two are expected as 0.
    EXPECT_EQ(Bytes(command.begin(), command.begin() + 6),
              (Bytes{move.command, kValueFile, static_cast<uint8_t>(move.amount),
                     static_cast<uint8_t>(move.amount >> 8), 0, 0}));
    ASSERT_TRUE(reader->commitTransaction());
  }
  auto other = sessionReader();
  ASSERT_TRUE(other->readValueFile(kValueFile, value));
  EXPECT_EQ(value, 680u);
}

// A commit answered 0 changes nothing; "no changes" forgets the selection and the key pair;
// a failed commit forgets them and the caches too.
TEST_F(DesfireEV2Reader, WhatACommitForgets) {
  // The commit function brings about one kind of answer; the two flags say what the reader must
  // still remember afterwards.
  struct Case {
    const char* name;
    std::function<void(Reader&)> commit;
    bool selectionAndKeyKept;
    bool cachesKept;
  };
  const Case cases[] = {
      {"answered 0",
       [](Reader& r) {
         // An actual change to a backup file, so that the card has something to commit and answers
         // 0 instead of 0C.
         EXPECT_TRUE(r.writeDataFile(kBackupFile, 4, {1, 2, 3, 4}, 0));
         EXPECT_TRUE(r.commitTransaction());
       },
       true, true},
      {"answered 0C", [](Reader& r) { EXPECT_TRUE(r.commitTransaction()); }, false, true},
      {"failed",
       [this](Reader& r) {
         // Injected right before the commit, so the forced error status meets the commit and not
         // an earlier command.
         m_card->faults().inject(Sim::Fault::forcedStatus({0x9D}));
         EXPECT_FALSE(r.commitTransaction());
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = sessionReader();
    unsigned value = 0;
    // Puts the value in the cache before the commit; otherwise the check of cachesKept could not
    // tell a kept cache from a lost one.
    ASSERT_TRUE(reader->readValueFile(kValueFile, value));
    c.commit(*reader);
    // The three probes look at whether something was sent and not at the result. The selection
    // comes last, because a select that reaches the card ends the authentication there and would
    // disturb the other two.
    EXPECT_EQ(sent([&] { reader->authenticateEV2First(1, kOfflineEntry); }) == 0, c.selectionAndKeyKept);
    EXPECT_EQ(sent([&] { reader->readValueFile(kValueFile, value); }) == 0, c.cachesKept);
    EXPECT_EQ(sent([&] { reader->selectApplication(kAid); }) == 0, c.selectionAndKeyKept);
  }
}

TEST_F(DesfireEV2Reader, RecordsAreEncipheredAndAMissingOneEndsTheSession) {
  auto reader = sessionReader();
  const Bytes record = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  ASSERT_TRUE(reader->writeRecord(kRecordFile, 16, record));
  // A written record becomes readable with the commit; before it, the file would still be empty.
  ASSERT_TRUE(reader->commitTransaction());
  Bytes newest;
  ASSERT_TRUE(reader->readRecord(kRecordFile, 0, 16, newest));
  EXPECT_EQ(newest, record);
  // Filled with a byte beforehand, so an empty result proves that the call cleared the output.
  Bytes none{0xEE};
  // One record exists, so number 0 is the newest and number 1 is missing. The reader reports that
  // as success with no data and leaves no error behind.
  EXPECT_TRUE(reader->readRecord(kRecordFile, 1, 16, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(reader->error().code(), 0);
  // The same key pair would normally cost nothing. Two exchanges show that the reader gave up the
  // session after the card's error answer and opens a new one.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateEV2First(1, kOfflineEntry)); }), 2u);
}

TEST_F(DesfireEV2Reader, WithoutASamTheFallbackKeyOpensTheSessionOfKeyZero) {
  TestSupport::LogCapture log;
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->selectApplication(kAid));
  // Without a SAM neither argument decides the key: the application has no key 3, and the command
  // checked below carries key number 0.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateEV2First(3, 0x52)); }), 2u);
  EXPECT_EQ(m_card->journal().entries()[0].command, (Bytes{kAuthenticateEV2First, 0x00, 0x00}));
  // The repeat is recognised although the requested key 3 differs from the key 0 that was used.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateEV2First(3, 0x52)); }), 0u);
  EXPECT_NE(log.text().find("[DunevaDES] Authenticating EV2 First (default)"), std::string::npos);
  EXPECT_NE(log.text().find("fallback key"), std::string::npos);
}

TEST_F(DesfireEV2Reader, NoLogLineShowsTheRandomNumbersOrTheKeys) {
  const Bytes key = fromHex("C1C2C3C4C5C6C7C8D1D2D3D4D5D6D7D8");
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  // Card key 0 and the fallback key get the same value, because a reader without a SAM
  // authenticates with the fallback key as key 0.
  setCardKey(0, key, 0x80);
  NFC::DESFire::setFallbackKey(key);
  // Fixing the random numbers on the host and the card side gives the log check known bytes to
  // search for.
  FixedRandom host(rndA);
  TestSupport::LogCapture log;
  for (auto sam : {std::shared_ptr<NFC::SAM>(), std::shared_ptr<NFC::SAM>(m_sam)}) {
    auto reader = makeReader(sam);
    ASSERT_TRUE(reader->selectApplication(kAid));
    // Queued again in each round, as each authentication has the card draw a new random number.
    m_card->random().queue(rndB);
    clearJournal();
    EXPECT_TRUE(reader->authenticateEV2First(sam ? 1 : 0, kOfflineEntry));
    // Proves that both passes of the authentication ran; a call that stopped early would leave
    // little in the log and pass the search for nothing.
    ASSERT_EQ(cardExchanges(), 2u);
    EXPECT_FALSE(showsSecrets(log.text(), {key, m_cardKey, kSamKey, rndA, rndB}))
        << log.text() << (sam ? "through the SAM" : "with the fallback key");
  }
  NFC::DESFire::setFallbackKey(Bytes(16, 0));
}

TEST_F(DesfireEV2Reader, RefusalsThatSendNothing) {
  struct Case {
    const char* name;
    // The reader is built inside the loop, so each case starts with a fresh one and no state from
    // the case before.
    std::function<std::shared_ptr<Reader>()> make;
    std::function<bool(Reader&)> step;
    std::string error;
  };
  auto qjModel = std::make_shared<Sim::QjSam>();
  auto qj = insertQjSam(qjModel);
  // The label stands for a pair: card key number 1 and the key object that names the SAM entry.
  const RFID::CardReader::KeyTable keys{{"app", {1, std::make_shared<RFID::Key>(kOfflineEntry, 0)}}};
  const Case cases[] = {
      {"a label not in the table", [&] { return makeReader(m_sam, keys); },
       [](Reader& r) { return r.authenticateEV2First(std::string("other")); },
       "authenticateEV2First: Invalid key requested for authentication"},
      {"a label for the legacy authentication", [&] { return makeReader(m_sam, keys); },
       [](Reader& r) { return r.authenticate(std::string("other")); },
       "authenticate: Invalid key requested for authentication"},
      {"a QJ SAM", [&] { return makeReader(qj); },
       [](Reader& r) { return r.authenticateEV2First(1, kOfflineEntry); },
       "authenticateEV2First: Unsupported SAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = c.make();
    // No application is selected before the step, since the refusal has to come before the first
    // exchange.
    EXPECT_EQ(sent([&] { EXPECT_FALSE(c.step(*reader)); }), 0u);
    EXPECT_EQ(reader->error().code(), 202);
    // The cases share code 202, so the text, which begins with the name of the refusing method, is
    // what tells them apart.
    EXPECT_EQ(reader->error().what(), c.error);
  }
}

TEST_F(DesfireEV2Reader, ByLabelThroughTheSam) {
  auto reader = makeReader(m_sam, {{"app", {1, std::make_shared<RFID::Key>(kOfflineEntry, 0)}}});
  ASSERT_TRUE(reader->selectApplication(kAid));
  // The label resolves to key 1 and SAM entry 20, which then take the usual two passes.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateEV2First(std::string("app"))); }), 2u);
  // The same pair given by number sends nothing: the session is remembered by the resolved keys
  // and not by the label.
  EXPECT_EQ(sent([&] { EXPECT_TRUE(reader->authenticateEV2First(1, kOfflineEntry)); }), 0u);
}

TEST_F(DesfireEV2Reader, AnEV1CardHasNoEV2Session) {
  // Replaces the EV2 card from SetUp. The reader has to be made after this, so that it receives
  // the new tag.
  placeCard(Sim::DesfireCard::Generation::Ev1);
  auto reader = makeReader(m_sam);
  EXPECT_EQ(sent([&] { EXPECT_FALSE(reader->authenticateEV2First(1, kOfflineEntry)); }), 0u);
  EXPECT_EQ(reader->error().what(),
            "authenticateEV2First: Cannot perform EV2 secure messaging with DESFire EV1");
}

TEST_F(DesfireEV2Reader, CreatedApplicationsAndFilesServeTheReadersOwnSession) {
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->selectApplication(0));
  ASSERT_TRUE(reader->createApplication(0x00F1F2)) << reader->error().what();
  // This selection changes the current application on the card behind the reader's back. The
  // reader still remembers application 0, so its own selection further down differs from that and
  // is sent.
  ASSERT_EQ(m_setup->selectApplication(0x00F1F2), 0);
  DESFire::KeySettings1 settings1;
  DESFire::KeySettings2 settings2;
  ASSERT_EQ(m_setup->getKeySettings(settings1, settings2), 0);
  // The four low bits are set: the master key and the settings may be changed, and listing files
  // and creating or deleting them need no authentication. The upper digit 0 asks for key 0 to
  // change a key.
  EXPECT_EQ(settings1.toByte(), 0x0F);
  EXPECT_EQ(settings2.numberOfKeys, 0x81);  // one AES key

  ASSERT_TRUE(reader->selectApplication(0x00F1F2));
  ASSERT_TRUE(reader->authenticateEV2First(0, 0)) << reader->error().what();
  ASSERT_TRUE(reader->createValueFile(5, 100));
  ASSERT_TRUE(reader->createBackupDataFile(6, 24));
  ASSERT_TRUE(reader->createCyclicRecordFile(7, 16, 3));
  unsigned value = 0;
  Bytes data;
  // Creating a file also fills the cache with its first content, the value 100 and 24 zero bytes,
  // so these first reads need no exchange.
  EXPECT_EQ(sent([&] {
              EXPECT_TRUE(reader->readValueFile(5, value));
              EXPECT_TRUE(reader->readDataFile(6, 24, data, 0));
            }),
            0u);
  EXPECT_EQ(value, 100u);
  EXPECT_EQ(data, Bytes(24, 0));

  // What the session writes, a new session reads back from the card.
  const Bytes written = fromHex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
  const Bytes record = fromHex("D1D2D3D4D5D6D7D8E1E2E3E4E5E6E7E8");
  ASSERT_TRUE(reader->writeDataFile(6, 24, written, 0)) << reader->error().what();
  ASSERT_TRUE(reader->writeRecord(7, 16, record)) << reader->error().what();
  ASSERT_TRUE(reader->writeValueFile(5, 130)) << reader->error().what();
  // One commit covers all three writes; until then the backup file, the record file and the value
  // file keep their old content on the card.
  ASSERT_TRUE(reader->commitTransaction()) << reader->error().what();

  // Its caches are empty, so the values below come from the card and not from the reader that
  // wrote them.
  auto other = makeReader(nullptr);
  ASSERT_TRUE(other->selectApplication(0x00F1F2));
  ASSERT_TRUE(other->authenticateEV2First(0, 0)) << other->error().what();
  Bytes back, records;
  unsigned stored = 0;
  EXPECT_TRUE(other->readDataFile(6, 24, back, 0)) << other->error().what();
  EXPECT_EQ(back, written);
  EXPECT_TRUE(other->readRecord(7, 0, 16, records)) << other->error().what();
  EXPECT_EQ(records, record);
  EXPECT_TRUE(other->readValueFile(5, stored)) << other->error().what();
  EXPECT_EQ(stored, 130u);

  // Outside the session: the settings the card keeps.
  ASSERT_EQ(m_setup->selectApplication(0x00F1F2), 0);
  // The reader's own choice of protection by kind of file: MACed for the value, enciphered for
  // data and records.
  const struct {
    uint8_t file;
    DESFire::FileCommSet commSet;
  } created[] = {{5, DESFire::MACed}, {6, DESFire::Enciphered}, {7, DESFire::Enciphered}};
  for (const auto& [number, commSet] : created) {
    DESFire::FileSettings file;
    ASSERT_EQ(m_setup->getFileSettings(number, file), 0) << int(number);
    EXPECT_EQ(file.commSet, commSet) << int(number);
    // All four digits name key 0, the one key the application has.
    EXPECT_EQ(file.accessRights, 0x0000) << int(number);
  }
  DESFire::FileSettings valueFile;
  ASSERT_EQ(m_setup->getFileSettings(5, valueFile), 0);
  EXPECT_EQ(valueFile.size, 0u);
  // The caller gave just the start value 100; the upper limit and the limited credit are defaults
  // that the reader sets itself.
  EXPECT_EQ(valueFile.upperLimit, 0xFFFFFFu);
  EXPECT_TRUE(valueFile.limitedCreditEnabled);
}

}  // namespace DESFireEV2CardReader_test
}  // namespace
