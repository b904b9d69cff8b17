// The Ultralight EV1 base reader on the MF0UL21 card model: configuration pages and a log that
// never shows the password or PACK, PWD_AUTH with the right and wrong password and PACK,
// FAST_READ and the page cache, writes by offset that send only changed pages, lock bytes,
// and the one-way counters with their cache, counted from the card's journal.
// ctest-labels: ultralight

#include "Korvel/Readers/UltralightEV1CardReader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/readers/UltralightRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace UltralightEV1CardReader_test {

using namespace ManagerTest;
using Sim::UltralightCard;

constexpr uint8_t kCmdRead = 0x30, kCmdFastRead = 0x3A, kCmdReadCnt = 0x39, kCmdIncrCnt = 0xA5,
                  kCmdPwdAuth = 0x1B;

class Reader : public RFID::UltralightEV1CardReader {
 public:
  using UltralightEV1CardReader::UltralightEV1CardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }

  using UltralightEV1CardReader::cacheReadPages;
  using UltralightEV1CardReader::fastReadPages;
  using UltralightEV1CardReader::incrCounter;
  using UltralightEV1CardReader::normalReadPages;
  using UltralightEV1CardReader::readConfig;
  using UltralightEV1CardReader::readCounter;
  using UltralightEV1CardReader::readData;
  using UltralightEV1CardReader::readLockBytes01;
  using UltralightEV1CardReader::readLockBytes24;
  using UltralightEV1CardReader::readOTP;
  using UltralightEV1CardReader::verifyPassword;
  using UltralightEV1CardReader::writeConfig;
  using UltralightEV1CardReader::writeCounter;
  using UltralightEV1CardReader::writeData;
  using UltralightEV1CardReader::writeLockBytes;
  using UltralightEV1CardReader::writeOTP;
  using UltralightEV1CardReader::writePages;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

class UltralightEV1Reader : public UltralightRig {
 protected:
  void SetUp() override {
    placeUltralight(UltralightCard::Variant::Ev1Mf0ul21);
    m_reader = std::make_unique<Reader>("EV1", m_tag, nullptr);
  }
  void fillPages() {
    Bytes data;
    for (uint8_t p = 4; p < 16; ++p)
      data.insert(data.end(), {p, uint8_t(p + 0x10), uint8_t(p + 0x20), uint8_t(p + 0x30)});
    ASSERT_TRUE(m_reader->writePages(4, 12, data));
    m_reader = std::make_unique<Reader>("EV1", m_tag, nullptr);
    clearJournal();
  }
  void setCounter(size_t counter, uint32_t value) {
    Sim::Json state = m_ultralight->saveState();
    state["counters"][counter] = value;
    m_ultralight->loadState(state);
    reactivate();
    clearJournal();
  }
  std::unique_ptr<Reader> m_reader;
};

TEST_F(UltralightEV1Reader, ConfigurationPagesAreWrittenInOrderAndThePasswordNeverLogged) {
  TestSupport::LogCapture capture;
  const RFID::UltralightEV1CardReader::Configuration written{0x00, 0x04, 0x80, 0x05, 0xA1B2C3D4, 0xE5F6};
  // A delivered chip, no password presented: AUTH0 protects at once, so it must be written last.
  ASSERT_TRUE(m_reader->writeConfig(written));
  EXPECT_EQ(writtenPages(), (std::vector<int>{38, 39, 40, 37}));
  EXPECT_EQ(toHex(pages(37, 4)), "0000000480050000A1B2C3D4E5F60000");

  ASSERT_TRUE(m_reader->verifyPassword(0xA1B2C3D4, 0xE5F6));
  RFID::UltralightEV1CardReader::Configuration read;
  ASSERT_TRUE(m_reader->readConfig(read));
  EXPECT_EQ(read.mod, 0x00);
  EXPECT_EQ(read.auth0, 0x04);
  EXPECT_EQ(read.access, 0x80);
  EXPECT_EQ(read.vctid, 0x05);
  // The chip reads PWD and PACK as zeros; the record takes what the card returns.
  EXPECT_EQ(read.pwd, 0u);
  EXPECT_EQ(read.pack, 0u);

  EXPECT_FALSE(m_reader->verifyPassword(0xA1B2C3D4, 0xF6E5));
  EXPECT_EQ(m_reader->error().what(), "verifyPassword: Password ACK mismatch");
  const std::string log = capture.text();
  EXPECT_FALSE(showsSecrets(log, {fromHex("A1B2C3D4"), fromHex("E5F6"), fromHex("F6E5")})) << log;
  EXPECT_NE(log.find("Password verified"), std::string::npos);
}

TEST_F(UltralightEV1Reader, WrongPasswordIsRefusedByTheCard) {
  ASSERT_TRUE(m_reader->writeConfig({0x00, 0x04, 0x80, 0x05, 0x11223344, 0x5566}));
  reactivate();
  clearJournal();
  EXPECT_FALSE(m_reader->verifyPassword(0x11223345, 0x5566));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdPwdAuth}));
  EXPECT_EQ(m_reader->error().what().rfind("verifyPassword: Password mismatch : (", 0), 0u)
      << m_reader->error().what();
  // Read-protected from page 4 and not authenticated: the reads fail and name the command.
  reactivate();
  Bytes out;
  EXPECT_FALSE(m_reader->fastReadPages(4, 2, out));
  EXPECT_EQ(m_reader->error().what().rfind("fastRead: ERROR: ", 0), 0u) << m_reader->error().what();
  reactivate();
  ASSERT_TRUE(m_reader->verifyPassword(0x11223344, 0x5566));
  EXPECT_TRUE(m_reader->fastReadPages(4, 2, out));
}

TEST_F(UltralightEV1Reader, FastReadReplacesTheOutputAndFillsTheCache) {
  fillPages();
  Bytes out{0xEE, 0xEE};
  ASSERT_TRUE(m_reader->fastReadPages(4, 8, out));
  EXPECT_EQ(out, pages(4, 8));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdFastRead}));

  clearJournal();
  Bytes again;
  ASSERT_TRUE(m_reader->readData(again, 6, 20));
  EXPECT_TRUE(commandCodes().empty());
  const Bytes span = pages(4, 8);
  EXPECT_EQ(again, Bytes(span.begin() + 6, span.begin() + 26));
}

TEST_F(UltralightEV1Reader, CacheReadFetchesTheRestWithOneFastRead) {
  fillPages();
  Bytes ignored;
  ASSERT_TRUE(m_reader->fastReadPages(4, 2, ignored));
  clearJournal();
  Bytes out{0xEE};
  ASSERT_TRUE(m_reader->cacheReadPages(4, 4, out));
  ASSERT_EQ(m_ultralight->journal().commands().size(), 1u);
  const Bytes command = m_ultralight->journal().commands()[0];
  EXPECT_EQ(toHex(Bytes(command.begin(), command.begin() + 3)), "3A0607");
  EXPECT_EQ(toHex(out), "EE" + toHex(pages(4, 4)));

  clearJournal();
  Bytes normal;
  ASSERT_TRUE(m_reader->normalReadPages(8, 1, normal));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdRead}));
  EXPECT_EQ(normal, pages(8, 4));
}

// PWD and PACK read as zeros whatever the card holds: a read must not make a write of zeros
// look unchanged.
TEST_F(UltralightEV1Reader, PasswordPagesReadAsZerosAreNotTakenForTheirContent) {
  Bytes out;
  ASSERT_TRUE(m_reader->fastReadPages(37, 4, out));
  EXPECT_EQ(toHex(Bytes(out.begin() + 8, out.end())), "0000000000000000");
  ASSERT_NE(toHex(pages(39, 1)), "00000000");
  clearJournal();
  ASSERT_TRUE(m_reader->writePages(39, 2, Bytes(8, 0x00)));
  EXPECT_EQ(writtenPages(), (std::vector<int>{39, 40}));
  EXPECT_EQ(toHex(pages(39, 2)), "0000000000000000");
}

TEST_F(UltralightEV1Reader, WritePagesFitsTheDataToItsPages) {
  struct Case {
    const char* data;
    const char* stored;
  };
  for (const Case& c :
       {Case{"0102030405", "0102030405000000"}, Case{"A1A2A3A4A5A6A7A8A9AAABAC", "A1A2A3A4A5A6A7A8"}}) {
    clearJournal();
    ASSERT_TRUE(m_reader->writePages(4, 2, fromHex(c.data)));
    EXPECT_EQ(toHex(pages(4, 2)), c.stored);
    EXPECT_EQ(toHex(pages(6, 1)), "00000000");
    EXPECT_EQ(writtenPages(), (std::vector<int>{4, 5}));
  }
  clearJournal();
  ASSERT_TRUE(m_reader->writePages(4, 2, fromHex("A1A2A3A4A5A6A7A8")));
  EXPECT_TRUE(commandCodes().empty());
}

TEST_F(UltralightEV1Reader, WriteDataSendsOnlyThePagesItChanges) {
  fillPages();
  ASSERT_TRUE(m_reader->writeData(fromHex("AABBCC"), 6));
  // Pages 5 and 6 read with one FAST_READ; page 5 bytes 2-3 and page 6 byte 0 change.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdFastRead, 0xA2, 0xA2}));
  EXPECT_EQ(writtenPages(), (std::vector<int>{5, 6}));
  EXPECT_EQ(toHex(pages(5, 2)), "0515AABBCC162636");

  clearJournal();
  ASSERT_TRUE(m_reader->writeData(fromHex("BBCC16"), 7));  // the same bytes again and one unchanged
  EXPECT_TRUE(commandCodes().empty());
  ASSERT_TRUE(m_reader->writeData(fromHex("99"), 9));
  EXPECT_EQ(writtenPages(), (std::vector<int>{6}));
  EXPECT_FALSE(m_reader->writeData(fromHex("99"), -1));
}

TEST_F(UltralightEV1Reader, WriteDataRefusesOffsetsThatAreNegativeOrOverflow) {
  for (const int offset : {-1, std::numeric_limits<int>::max() - 2}) {
    clearJournal();
    EXPECT_FALSE(m_reader->writeData(Bytes(4, 0x5A), offset)) << offset;
    EXPECT_EQ(m_reader->error().what(), "writeData: Invalid offset " + std::to_string(offset));
    EXPECT_TRUE(commandCodes().empty());
  }
}

TEST_F(UltralightEV1Reader, LockBytesWriteOnlyTheCompletePages) {
  ASSERT_TRUE(m_reader->writeLockBytes({}));
  EXPECT_TRUE(commandCodes().empty());
  ASSERT_TRUE(m_reader->writeLockBytes({{2, 0x01}, {3, 0x02}, {4, 0x03}, {0, 0x10}}));
  EXPECT_EQ(writtenPages(), (std::vector<int>{36}));
  EXPECT_EQ(toHex(pages(36, 1)), "01020300");
  clearJournal();
  ASSERT_TRUE(m_reader->writeLockBytes({{0, 0x00}, {1, 0x80}}));
  EXPECT_EQ(writtenPages(), (std::vector<int>{2}));

  std::map<int, uint8_t> locks{{9, 0x77}};
  ASSERT_TRUE(m_reader->readLockBytes01(locks));
  ASSERT_TRUE(m_reader->readLockBytes24(locks));
  EXPECT_EQ(locks, (std::map<int, uint8_t>{
                       {0, pages(2, 1)[2]}, {1, 0x80}, {2, 0x01}, {3, 0x02}, {4, 0x03}, {9, 0x77}}));

  ASSERT_TRUE(m_reader->writeOTP(fromHex("02000000")));
  Bytes otp;
  ASSERT_TRUE(m_reader->readOTP(otp));
  EXPECT_EQ(toHex(otp), "02000000");
}

TEST_F(UltralightEV1Reader, CountersRiseByDifferenceAndAreReadOnce) {
  TestSupport::LogCapture capture;
  setCounter(0, 7);
  ASSERT_TRUE(m_reader->writeCounter(0, 10));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdReadCnt, kCmdIncrCnt}));
  EXPECT_EQ(m_ultralight->counter(0), 10u);
  EXPECT_NE(capture.text().find("[CNT0] : +3 = 10"), std::string::npos);

  // Moving it again reads it first; a counter at its target is left alone.
  clearJournal();
  int value = 0;
  ASSERT_TRUE(m_reader->writeCounter(0, 10));
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{kCmdReadCnt}));
  clearJournal();
  ASSERT_TRUE(m_reader->readCounter(0, value));
  EXPECT_EQ(value, 10);
  EXPECT_TRUE(commandCodes().empty());
  EXPECT_NE(capture.text().find("[CACHED]"), std::string::npos);

  EXPECT_FALSE(m_reader->writeCounter(0, 9));
  EXPECT_EQ(m_reader->error().what(), "writeCounter: [CNT0] : ERROR: Cannot decrement counter.");
  clearJournal();
  EXPECT_FALSE(m_reader->incrCounter(0, -1));
  EXPECT_TRUE(commandCodes().empty());
  EXPECT_EQ(m_ultralight->counter(0), 10u);
}

// A counter the reader knows may have moved since: raised by another reader in the same tap,
// or by an increment whose answer went astray. Moving it to a target starts from the card.
TEST_F(UltralightEV1Reader, ACounterIsReadFromTheCardBeforeItIsMoved) {
  setCounter(1, 7);
  int value = 0;
  ASSERT_TRUE(m_reader->readCounter(1, value));
  Reader other("EV1", m_tag, nullptr);
  ASSERT_TRUE(other.writeCounter(1, 9));
  ASSERT_TRUE(m_reader->writeCounter(1, 10)) << m_reader->error().what();
  EXPECT_EQ(m_ultralight->counter(1), 10u);
  ASSERT_TRUE(m_reader->readCounter(1, value));
  EXPECT_EQ(value, 10);
  // At its target already: the card says so, nothing is raised.
  ASSERT_TRUE(other.writeCounter(1, 10));
  EXPECT_EQ(m_ultralight->counter(1), 10u);
}

TEST_F(UltralightEV1Reader, IncrementOfAnUncachedCounterKeepsTheCacheTrue) {
  setCounter(2, 0xFFFFF0);
  ASSERT_TRUE(m_reader->incrCounter(2, 5));
  int value = 0;
  ASSERT_TRUE(m_reader->readCounter(2, value));
  EXPECT_EQ(value, 0xFFFFF5);
  // Beyond the 24-bit maximum the card refuses and the cache keeps the card's value.
  EXPECT_FALSE(m_reader->incrCounter(2, 0x10));
  EXPECT_EQ(m_reader->error().what().rfind("incrCounter: [CNT2] : ERROR ", 0), 0u)
      << m_reader->error().what();
  reactivate();
  ASSERT_TRUE(m_reader->readCounter(2, value));
  EXPECT_EQ(value, 0xFFFFF5);
  EXPECT_EQ(m_ultralight->counter(2), 0xFFFFF5u);
}

TEST_F(UltralightEV1Reader, IncrementWhoseAnswerIsLostIsNotAppliedTwice) {
  setCounter(0, 7);
  // The card raises the counter but its ACK never arrives: the reader cannot know the total.
  m_ultralight->faults().inject(Sim::Fault::lostAnswer(), 1);
  EXPECT_FALSE(m_reader->writeCounter(0, 10));
  EXPECT_EQ(m_ultralight->counter(0), 10u);
  reactivate();
  ASSERT_TRUE(m_reader->writeCounter(0, 10)) << m_reader->error().what();
  EXPECT_EQ(m_ultralight->counter(0), 10u);
  int value = 0;
  ASSERT_TRUE(m_reader->readCounter(0, value));
  EXPECT_EQ(value, 10);
}

}  // namespace UltralightEV1CardReader_test
}  // namespace
