// The Ultralight C base reader on the card model: the key byte order the chip accepts, 3DES
// authentication with the right and wrong key and through the MIFARE SAM, the page cache and
// skipped writes counted from the card's journal, configuration and lock pages, and a log
// that never shows a key, a random number or a cryptogram.
// ctest-labels: ultralight

#include "Korvel/Readers/UltralightCCardReader.h"

#include <gtest/gtest.h>

#include <limits>

#include "sim/models/sams/KeyDiversification.h"
#include "tests/readers/UltralightRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace UltralightCCardReader_test {

using namespace ManagerTest;
using Sim::UltralightCard;

constexpr uint8_t kCmdRead = 0x30, kCmdWrite = 0xA2, kCmdAuth = 0x1A, kCmdAuthContinue = 0xAF;
const Bytes kKey = fromHex("00112233445566778899AABBCCDDEEFF");

class Reader : public RFID::UltralightCCardReader {
 public:
  using UltralightCCardReader::UltralightCCardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }

  using UltralightCCardReader::authenticate;
  using UltralightCCardReader::authenticateWithDefaultKey;
  using UltralightCCardReader::cacheReadPages;
  using UltralightCCardReader::normalReadPages;
  using UltralightCCardReader::partlyWrittenKey;
  using UltralightCCardReader::readConfig;
  using UltralightCCardReader::readData;
  using UltralightCCardReader::readLockBytes01;
  using UltralightCCardReader::readLockBytes23;
  using UltralightCCardReader::readOTP;
  using UltralightCCardReader::writeAuthKey;
  using UltralightCCardReader::writeConfig;
  using UltralightCCardReader::writeLockBytes01;
  using UltralightCCardReader::writeLockBytes23;
  using UltralightCCardReader::writeOTP;
  using UltralightCCardReader::writePages;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

class UltralightCReader : public UltralightRig {
 protected:
  void SetUp() override {
    placeUltralight(UltralightCard::Variant::UltralightC);
    m_reader = std::make_unique<Reader>("ULC", m_tag, nullptr);
  }
  // The user memory from page 4 filled with its page numbers.
  void fillPages() {
    Bytes data;
    for (uint8_t p = 4; p < 16; ++p) data.insert(data.end(), {p, p, p, p});
    ASSERT_TRUE(m_reader->writePages(4, 12, data));
    // A fresh reader: nothing cached.
    m_reader = std::make_unique<Reader>("ULC", m_tag, nullptr);
    clearJournal();
  }
  std::unique_ptr<Reader> m_reader;
};

TEST_F(UltralightCReader, FactoryKeyAuthenticatesANewCardAndTheDefaultKeyIsASettingThatWarns) {
  EXPECT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdAuth, kCmdAuthContinue}));

  TestSupport::LogCapture capture;
  EXPECT_TRUE(m_reader->authenticateWithDefaultKey());
  EXPECT_NE(capture.text().find("WARN: authenticating with the configured Ultralight C default key"),
            std::string::npos);

  RFID::UltralightCCardReader::setDefaultKey(kKey);
  EXPECT_FALSE(m_reader->authenticateWithDefaultKey());
  RFID::UltralightCCardReader::setDefaultKey(RFID::UltralightCCardReader::FactoryKey);
  EXPECT_EQ(RFID::UltralightCCardReader::defaultKey(), RFID::UltralightCCardReader::FactoryKey);
}

TEST_F(UltralightCReader, WrittenKeyIsTheOneTheChipAuthenticatesWith) {
  ASSERT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  clearJournal();
  ASSERT_TRUE(m_reader->writeAuthKey(kKey));
  EXPECT_EQ(writtenPages(), (std::vector<int>{44, 45, 46, 47}));
  // Each half with its bytes reversed: key bytes 7..4, 3..0, 15..12, 11..8.
  EXPECT_EQ(toHex(pages(44, 4)), "7766554433221100FFEEDDCCBBAA9988");

  Reader fresh("ULC", m_tag, nullptr);
  EXPECT_TRUE(fresh.authenticate(kKey));
  EXPECT_FALSE(fresh.authenticate(RFID::UltralightCCardReader::FactoryKey));
  EXPECT_EQ(fresh.error().code(), 202);
  EXPECT_EQ(fresh.error().what().rfind("authenticate: ", 0), 0u) << fresh.error().what();
}

TEST_F(UltralightCReader, KeyOfAnotherLengthIsRefusedWithoutAWrite) {
  for (const size_t length : {15u, 17u, 0u}) {
    clearJournal();
    EXPECT_FALSE(m_reader->writeAuthKey(Bytes(length, 0x42)));
    EXPECT_EQ(m_reader->error().what(), "writeAuthKey: Incorrect key size");
    EXPECT_TRUE(commandCodes().empty());
    EXPECT_FALSE(m_reader->authenticate(Bytes(length, 0x42)));
    EXPECT_TRUE(commandCodes().empty());
    // Nor is a partly written key made of one.
    EXPECT_TRUE(Reader::partlyWrittenKey(Bytes(length, 0x42), Bytes(16, 0x00), 2).empty());
    EXPECT_TRUE(Reader::partlyWrittenKey(Bytes(16, 0x42), Bytes(length, 0x00), 2).empty());
  }
}

// The reader's own lines; the frame trace is the tag layer's.
std::string readerLines(TestSupport::LogCapture& capture) {
  std::string text;
  for (const std::string& line : capture.lines())
    if (line.find("[ULC]") != std::string::npos) text += line + "\n";
  return text;
}

TEST_F(UltralightCReader, LogShowsNoKeyRandomNumberOrCryptogram) {
  const Bytes rndA = fromHex("0102030405060708");
  FixedRandom host(rndA);
  TestSupport::LogCapture capture;
  ASSERT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  ASSERT_TRUE(m_reader->writeAuthKey(kKey));
  ASSERT_TRUE(m_reader->authenticate(kKey));
  std::vector<Bytes> secrets{rndA, kKey, RFID::UltralightCCardReader::FactoryKey, pages(44, 2), pages(46, 2)};
  for (const auto& exchange : m_ultralight->journal().entries()) {
    if (exchange.command.empty()) continue;
    if (exchange.command[0] == kCmdAuthContinue)
      secrets.emplace_back(exchange.command.begin() + 1, exchange.command.begin() + 17);
    if ((exchange.command[0] == kCmdAuth || exchange.command[0] == kCmdAuthContinue) && exchange.answer &&
        exchange.answer->size() >= 9)
      secrets.emplace_back(exchange.answer->begin() + 1, exchange.answer->begin() + 9);
  }
  const std::string lines = readerLines(capture);
  EXPECT_NE(lines.find("Writing authentication key (16 bytes)"), std::string::npos);
  EXPECT_FALSE(showsSecrets(lines, secrets)) << lines;
}

TEST_F(UltralightCReader, AuthenticatesThroughTheSamWithAPlainOrDiversifiedEntry) {
  const Bytes master = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const Bytes uid = m_tag->uid();
  const Bytes diversified = Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::TwoKeyTdes, master, uid);
  Sim::SamKeyEntry plain = Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc, kKey);
  Sim::SamKeyEntry perCard =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc, master);
  perCard.versions = {0x11, 0, 0};
  auto sam = insertMifareSam(Sim::MifareSam::Generation::AV2, {{0x20, plain}, {0x60, perCard}});

  ASSERT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  ASSERT_TRUE(m_reader->writeAuthKey(kKey));
  EXPECT_TRUE(m_reader->authenticate(sam, 0x20, 0, {}));
  EXPECT_FALSE(m_reader->authenticate(sam, 0x60, 0x11, uid));
  reactivate();

  ASSERT_TRUE(m_reader->authenticate(kKey));
  ASSERT_TRUE(m_reader->writeAuthKey(diversified));
  EXPECT_TRUE(m_reader->authenticate(sam, 0x60, 0x11, uid));
  // A key version the entry does not hold: the SAM's refusal, the card left mid-exchange.
  EXPECT_FALSE(m_reader->authenticate(sam, 0x60, 0x12, uid));
  EXPECT_EQ(m_reader->error().what().rfind("authenticate: ", 0), 0u);
  // And the SAM still serves the next authentication.
  reactivate();
  EXPECT_TRUE(m_reader->authenticate(sam, 0x60, 0x11, uid));
}

// A refused key sends the chip back to its waiting state, where it answers nothing: the
// reader wakes and selects it again before its next command, once.
TEST_F(UltralightCReader, AChipThatRefusedAKeyIsWokenBeforeTheNextCommand) {
  EXPECT_FALSE(m_reader->authenticate(kKey));  // a new chip holds the factory key
  const size_t searches = m_driver->callCount(Sim::Driver::Op::SearchTag);
  EXPECT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey)) << m_reader->error().what();
  Bytes out;
  EXPECT_TRUE(m_reader->normalReadPages(4, 4, out)) << m_reader->error().what();
  EXPECT_EQ(m_driver->callCount(Sim::Driver::Op::SearchTag), searches + 1);
}

// The wake finds another card in the field: nothing is sent to it, and the reader goes on once
// its own card is back.
TEST_F(UltralightCReader, AWakeThatFindsAnotherCardSendsItNothing) {
  const auto own = m_ultralight;
  EXPECT_FALSE(m_reader->authenticate(kKey));
  const auto other =
      std::make_shared<UltralightCard>(UltralightCard::Variant::UltralightC, fromHex("04112233445566"));
  m_driver->placeCard(other);
  EXPECT_FALSE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  EXPECT_EQ(m_reader->error().what(), "authenticate: Timeout");
  EXPECT_TRUE(other->journal().commands().empty());
  m_driver->placeCard(own);
  EXPECT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey)) << m_reader->error().what();
}

TEST_F(UltralightCReader, SamAuthenticationNeedsAMifareSam) {
  EXPECT_FALSE(m_reader->authenticate(nullptr, 0x20, 0, {}));
  EXPECT_EQ(m_reader->error().code(), 202);
  EXPECT_TRUE(commandCodes().empty());
}

TEST_F(UltralightCReader, ReadsFillTheCacheAndRepeatedReadsSendNothing) {
  fillPages();
  Bytes out{0xEE};
  ASSERT_TRUE(m_reader->normalReadPages(4, 2, out));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdRead}));
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(toHex(out), "EE" + toHex(pages(4, 4)));

  clearJournal();
  Bytes cached;
  ASSERT_TRUE(m_reader->cacheReadPages(4, 8, cached));
  // Pages 4-7 from the cache, one READ of page 8 for the rest.
  ASSERT_EQ(m_ultralight->journal().commands().size(), 1u);
  EXPECT_EQ(m_ultralight->journal().commands()[0][1], 8);
  EXPECT_EQ(cached, pages(4, 8));

  clearJournal();
  Bytes again;
  ASSERT_TRUE(m_reader->readData(again, 5, 6));
  EXPECT_TRUE(commandCodes().empty());
  const Bytes span = pages(5, 2);
  EXPECT_EQ(again, Bytes(span.begin() + 1, span.begin() + 7));
}

TEST_F(UltralightCReader, PagesAReadWrapsToAreNotCachedUnderTheWrongNumber) {
  Bytes out;
  ASSERT_TRUE(m_reader->normalReadPages(42, 1, out));  // pages 42, 43, then 0 and 1
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), pages(0, 2));
  clearJournal();
  Bytes keyPage;
  EXPECT_FALSE(m_reader->cacheReadPages(44, 1, keyPage));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdRead}));
}

TEST_F(UltralightCReader, RangesThatAreNegativeOrOverflowAreRefusedWithoutARead) {
  struct Case {
    int offset;
    int length;
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  for (const Case& c : {Case{-1, 4}, Case{0, -1}, Case{8, kMax}, Case{kMax, 1}, Case{kMax - 2, 3}}) {
    clearJournal();
    Bytes out{0xEE};
    EXPECT_FALSE(m_reader->readData(out, c.offset, c.length)) << c.offset << " " << c.length;
    EXPECT_EQ(m_reader->error().what().rfind("readData: Invalid offset", 0), 0u) << m_reader->error().what();
    EXPECT_TRUE(commandCodes().empty());
  }
}

// Page 43 is the last a READ returns before it wraps to page 0: bytes past it are not the card's.
TEST_F(UltralightCReader, DataPastTheReadableMemoryIsRefusedNotTakenFromPageZero) {
  const int page43 = (43 - 4) * 4;
  Bytes out;
  EXPECT_FALSE(m_reader->readData(out, page43, 8));
  EXPECT_EQ(m_reader->error().what().rfind("readData: Invalid offset", 0), 0u) << m_reader->error().what();
  EXPECT_TRUE(commandCodes().empty());
  ASSERT_TRUE(m_reader->readData(out, page43, 4));
  EXPECT_EQ(out, pages(43, 1));
}

TEST_F(UltralightCReader, WritesSkipUnchangedPagesAndZeroExtendShortData) {
  fillPages();
  Bytes current;
  ASSERT_TRUE(m_reader->cacheReadPages(4, 4, current));
  clearJournal();
  EXPECT_TRUE(m_reader->writePages(4, 4, current));
  EXPECT_TRUE(commandCodes().empty());

  current[9] ^= 0xFF;
  EXPECT_TRUE(m_reader->writePages(4, 4, current));
  EXPECT_EQ(writtenPages(), (std::vector<int>{6}));
  EXPECT_EQ(pages(4, 4), current);

  clearJournal();
  EXPECT_TRUE(m_reader->writePages(8, 2, fromHex("0102030405")));
  EXPECT_EQ(toHex(pages(8, 2)), "0102030405000000");
  clearJournal();
  EXPECT_TRUE(m_reader->writePages(8, 2, fromHex("0102030405000000")));
  EXPECT_TRUE(commandCodes().empty());
}

TEST_F(UltralightCReader, FailedWriteStopsKeepingEarlierPagesWrittenAndCached) {
  // Page 6 locked: the write of 4..7 stops there.
  m_ultralight->journal().clear();
  ASSERT_TRUE(m_reader->writeLockBytes01(0x40, 0x00));
  reactivate();
  EXPECT_FALSE(m_reader->writePages(4, 4, Bytes(16, 0x11)));
  EXPECT_EQ(m_reader->error().what().rfind("writePages: [0006] : ERROR", 0), 0u) << m_reader->error().what();
  EXPECT_EQ(toHex(pages(4, 3)), "111111111111111100000000");
  reactivate();
  clearJournal();
  EXPECT_FALSE(m_reader->writePages(4, 4, Bytes(16, 0x11)));
  EXPECT_EQ(writtenPages(), (std::vector<int>{6}));
}

TEST_F(UltralightCReader, ConfigurationAndLockPages) {
  ASSERT_TRUE(m_reader->writeConfig({0x30, 0x01}));
  // AUTH0 last: it protects the configuration pages too.
  EXPECT_EQ(writtenPages(), (std::vector<int>{43, 42}));
  EXPECT_EQ(toHex(pages(42, 2)), "3000000001000000");
  RFID::UltralightCCardReader::Configuration config;
  ASSERT_TRUE(m_reader->readConfig(config));
  EXPECT_EQ(config.auth0, 0x30);
  EXPECT_EQ(config.auth1, 0x01);

  ASSERT_TRUE(m_reader->writeLockBytes01(0x12, 0x34));
  ASSERT_TRUE(m_reader->writeLockBytes23(0x12, 0x34));
  EXPECT_EQ(toHex(pages(40, 1)), "12340000");
  uint8_t lock0 = 0, lock1 = 0, lock2 = 0, lock3 = 0;
  ASSERT_TRUE(m_reader->readLockBytes01(lock0, lock1));
  ASSERT_TRUE(m_reader->readLockBytes23(lock2, lock3));
  // The chip keeps its block-lock rules: bit 0x02 of lock byte 0 freezes others, not these.
  EXPECT_EQ(lock0, pages(2, 1)[2]);
  EXPECT_EQ(lock1, 0x34);
  EXPECT_EQ(lock2, 0x12);
  EXPECT_EQ(lock3, 0x34);

  ASSERT_TRUE(m_reader->writeOTP(fromHex("A0000005")));
  Bytes otp;
  ASSERT_TRUE(m_reader->readOTP(otp));
  EXPECT_EQ(toHex(otp), "A0000005");
}

// A configuration write broken off between its pages never leaves the new AUTH0 in force with
// the old access mode: AUTH1 is already written when AUTH0 changes.
TEST_F(UltralightCReader, AConfigurationBrokenOffLeavesTheOldProtectionWhole) {
  ASSERT_TRUE(m_reader->writeConfig({0x30, 0x01}));  // page 48 on: nothing protected
  clearJournal();
  m_ultralight->faults().inject(Sim::Fault::removal(), 1);
  EXPECT_FALSE(m_reader->writeConfig({0x05, 0x00}));
  EXPECT_EQ(m_reader->error().what().rfind("writeConfig: Error writing page (42): ", 0), 0u)
      << m_reader->error().what();
  EXPECT_EQ(toHex(pages(42, 2)), "3000000000000000");
}

TEST_F(UltralightCReader, ProtectedPagesNeedAuthenticationAndAFailureNamesThePage) {
  fillPages();
  ASSERT_TRUE(m_reader->authenticate(RFID::UltralightCCardReader::FactoryKey));
  ASSERT_TRUE(m_reader->writeConfig({0x05, 0x00}));  // pages 5 on: read and write need the key
  reactivate();
  Reader fresh("ULC", m_tag, nullptr);
  Bytes out;
  // Before authentication the chip answers page 4, then wraps round to page 0 where the
  // protected pages begin: the first page it did not give is named, and nothing is cached.
  EXPECT_FALSE(fresh.normalReadPages(4, 4, out));
  EXPECT_EQ(fresh.error().what().rfind("normalReadPages: [0005] : ERROR ", 0), 0u) << fresh.error().what();
  out.clear();
  EXPECT_TRUE(fresh.normalReadPages(4, 1, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), pages(4, 1));
  reactivate();
  ASSERT_TRUE(fresh.authenticate(RFID::UltralightCCardReader::FactoryKey));
  out.clear();
  // Pages 5 to 7 were never cached with the bytes of pages 0 to 2.
  EXPECT_TRUE(fresh.cacheReadPages(5, 3, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), pages(5, 3));
  out.clear();
  EXPECT_TRUE(fresh.normalReadPages(4, 4, out));
  EXPECT_EQ(out, pages(4, 4));
}

}  // namespace UltralightCCardReader_test
}  // namespace
