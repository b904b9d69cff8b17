// ctest-labels: crypto
// The DESFire model as a reader meets it: framing, status codes, access rights, the chip's
// transaction rules, torn writes, the EV1 authentications and its saved state.
#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/DesfirePcd.h"
#include "tests/support/TestSupport.h"

using Sim::Fault;
using TestPcd::Bytes;
using TestPcd::cat;
using TestPcd::le;

namespace {
namespace desfire_test {

// Sent low byte first: 0x123456 goes out as 56 34 12, which is the order the application listing
// returns it in.
constexpr uint32_t App = 0x123456;

// The low four bits of settings2 give the number of keys and the top bits their type: 0x84 is four
// AES keys, 0x42 two three-key TDES keys, 0x02 two DES keys. The card takes this command at the
// PICC level only; sent inside an application it answers 9D.
Bytes createApp(uint32_t aid, uint8_t settings, uint8_t settings2) {
  return cat(cat({0xCA}, le(aid, 3)), {settings, settings2});
}
// cmd chooses a standard file (CD) or a backup file (CB). The access word holds one key number per
// hex digit, from the top: read, write, read-write, change. So 0x1230 goes out as 30 12, and the
// digit E means free access.
Bytes createData(uint8_t cmd, uint8_t file, uint8_t comm, uint16_t access, uint32_t size) {
  return cat(cat({cmd, file, comm}, le(access, 2)), le(size, 3));
}
// The limits and the value are signed and travel as four bytes of two's complement, low byte
// first, so a lower limit of -10 goes out as F6 FF FF FF. Bit 0 of flags enables limited credit,
// bit 1 free reading of the value.
Bytes createValue(uint8_t file, uint16_t access, int32_t lower, int32_t upper, int32_t value, uint8_t flags) {
  return cat(cat(cat(cat(cat({0xCC, file, 0x00}, le(access, 2)), le(lower, 4)), le(upper, 4)), le(value, 4)),
             {flags});
}
// cmd chooses linear (C1) or cyclic (C0) records. max is the number of record slots; a cyclic file
// needs at least two of them, since one is kept free.
Bytes createRecords(uint8_t cmd, uint8_t file, uint16_t access, uint32_t size, uint32_t max) {
  return cat(cat(cat({cmd, file, 0x00}, le(access, 2)), le(size, 3)), le(max, 3));
}
// The eight-byte head shared by data and record commands. For data the offset and length count
// bytes; when records are read they count records, and a length of 0 asks for all of them from the
// offset back to the oldest.
Bytes fileHead(uint8_t cmd, uint8_t file, uint32_t offset, uint32_t length) {
  return cat(cat({cmd, file}, le(offset, 3)), le(length, 3));
}

// An EV1 card with application App: 4 AES keys (zero), free create/delete and listing, and
// files: 1 standard (32 B), 2 backup (32 B), 3 value (0..100, at 50, limited credit on),
// 4 linear records (8 B x 2), 5 cyclic records (8 B x 3), all plain with free access.
class Desfire : public ::testing::Test {
 protected:
  // Order matters: the application is created at the PICC level, then selected, because the files
  // are created inside it. Each test body starts with App selected, nobody authenticated and no
  // change pending.
  void SetUp() override {
    ASSERT_EQ(pcd.raw(createApp(App, 0x0F, 0x84)).status, 0x00);
    ASSERT_EQ(pcd.select(App), 0x00);
    for (const Bytes& create : {createData(0xCD, 1, 0, 0xEEEE, 32), createData(0xCB, 2, 0, 0xEEEE, 32),
                                createValue(3, 0xEEEE, 0, 100, 50, 1), createRecords(0xC1, 4, 0xEEEE, 8, 2),
                                createRecords(0xC0, 5, 0xEEEE, 8, 3)})
      ASSERT_EQ(pcd.raw(create).status, 0x00);
  }

  uint8_t status(const Bytes& command) { return pcd.raw(command).status; }
  // Returns only the data, so a refused read shows up as a mismatch of content. Tests that care
  // about the status code call pcd.raw themselves.
  Bytes read(uint8_t file, uint32_t length) { return pcd.raw(fileHead(0xBD, file, 0, length)).data; }
  // The length field is taken from the data, so head and payload agree. A write to standard file 1
  // takes effect at once, while one to backup file 2 stays pending until commit().
  uint8_t write(uint8_t file, const Bytes& data, uint32_t offset = 0) {
    return status(cat(fileHead(0x3D, file, offset, uint32_t(data.size())), data));
  }
  uint8_t writeRecord(uint8_t file, const Bytes& data, uint32_t offset = 0) {
    return status(cat(fileHead(0x3B, file, offset, uint32_t(data.size())), data));
  }
  // An empty record file answers BE instead of an empty list, so checks for emptiness look at the
  // status and not at this result.
  Bytes records(uint8_t file) { return pcd.raw(fileHead(0xBB, file, 0, 0)).data; }
  // Reads the committed value: a debit or credit still pending in the transaction does not show
  // here.
  int32_t value() { return int32_t(Sim::readLE(pcd.raw({0x6C, 3}).data, 0, 4)); }
  // Also serves as a probe: 0C means the transaction held no changes, which is how the tests show
  // that pending writes were dropped.
  uint8_t commit() { return status({0xC7}); }

  // Must stay declared before pcd, which is built from it; members are initialised in the order of
  // their declaration.
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev1};
  TestPcd::Pcd pcd{card};
};

TEST_F(Desfire, GetVersionComesInThreeFramesAndLongAnswersInFramesOf59) {
  EXPECT_EQ(pcd.frame({0x60}), (Bytes{0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05}));
  EXPECT_EQ(pcd.frame({0xAF}), (Bytes{0xAF, 0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05}));
  Bytes last = pcd.frame({0xAF});
  // The status byte and 14 bytes of data, of which the first seven are the UID.
  ASSERT_EQ(last.size(), 15u);
  EXPECT_EQ(Bytes(last.begin() + 1, last.begin() + 8), card.identity().uid);

  ASSERT_EQ(pcd.select(App), 0x00);
  ASSERT_EQ(status(createData(0xCD, 6, 0, 0xEEEE, 100)), 0x00);
  Bytes first = pcd.frame(fileHead(0xBD, 6, 0, 100));
  // A status byte and 59 bytes of data. The remaining 41 bytes of the 100 follow with their own
  // status byte, which makes the 42 checked below.
  EXPECT_EQ(first.size(), 60u);
  EXPECT_EQ(first[0], 0xAF);
  EXPECT_EQ(pcd.frame({0xAF}).size(), 42u);
  // Writes: 60-byte first frame, then AF frames, the card asking with AF in between.
  Bytes data(100, 0x42);
  // The eight-byte head and 52 data bytes fill the 60-byte frame, which leaves 100 - 52 = 48 bytes
  // for the continuation. File 6 is a standard file, so the read at the end needs no commit.
  EXPECT_EQ(pcd.frame(cat(fileHead(0x3D, 6, 0, 100), Bytes(52, 0x42))), (Bytes{0xAF}));
  EXPECT_EQ(pcd.frame(cat({0xAF}, Bytes(48, 0x42))), (Bytes{0x00}));
  EXPECT_EQ(read(6, 100), data);
}

TEST_F(Desfire, ApplicationListingContinuesAfterNineteenIds) {
  ASSERT_EQ(pcd.select(0), 0x00);
  // With App from SetUp this makes 20 applications, one more than the 19 three-byte AIDs (57
  // bytes) that fit in one answer frame.
  for (uint32_t aid = 1; aid < 20; ++aid) ASSERT_EQ(status(createApp(aid, 0x0F, 0x01)), 0x00);
  Bytes first = pcd.frame({0x6A});
  EXPECT_EQ(first.size(), 1u + 57u);
  EXPECT_EQ(first[0], 0xAF);
  EXPECT_EQ(pcd.frame({0xAF}), (Bytes{0x00, 0x56, 0x34, 0x12}));  // the 20th by AID: App
  // Eight more bring the total to 28, the most the card holds; the next creation is refused with
  // CE.
  for (uint32_t aid = 20; aid < 28; ++aid) ASSERT_EQ(status(createApp(aid, 0x0F, 0x01)), 0x00);
  EXPECT_EQ(status(createApp(99, 0x0F, 0x01)), 0xCE);
}

TEST_F(Desfire, StatusCodes) {
  struct Case {
    const char* what;
    Bytes command;
    uint8_t status;
  };
  // The rows run in order on one card with App selected and no authentication. None expects 00,
  // and a failed select must leave App selected for the rows after it. The value file stands at 50
  // within 0..100, so 51 is the smallest step that breaks either limit. Commit and abort come
  // after the refused credits and debits, so their 0C also shows that those left nothing pending.
  const std::vector<Case> cases = {
      {"unknown command", {0x99}, 0x1C},
      {"AF with nothing to continue", {0xAF}, 0x1C},
      {"select of an absent application", {0x5A, 0x11, 0x22, 0x33}, 0xA0},
      {"select too short", {0x5A, 0x11, 0x22}, 0x7E},
      {"settings of an absent file", {0xF5, 0x09}, 0xF0},
      {"key number beyond the application's keys", {0x64, 0x04}, 0x40},
      {"authentication with a key number beyond", {0xAA, 0x07}, 0x40},
      {"legacy authentication of an AES key", {0x0A, 0x00}, 0xAE},
      {"file created twice", createData(0xCD, 1, 0, 0xEEEE, 8), 0xDE},
      {"file number above 31", createData(0xCD, 32, 0, 0xEEEE, 8), 0x9E},
      {"communication setting 2", createData(0xCD, 7, 2, 0xEEEE, 8), 0x9E},
      {"file larger than the free memory", createData(0xCD, 7, 0, 0xEEEE, 0x10000), 0x0E},
      {"record file without records", createRecords(0xC1, 7, 0xEEEE, 8, 0), 0x9E},
      {"cyclic file of one record", createRecords(0xC0, 7, 0xEEEE, 8, 1), 0x9E},
      {"read beyond the file", fileHead(0xBD, 1, 30, 3), 0xBE},
      {"data read of a value file", fileHead(0xBD, 3, 0, 1), 0x9E},
      {"value of a data file", {0x6C, 0x01}, 0x9E},
      {"credit above the upper limit", cat({0x0C, 0x03}, le(51, 4)), 0xBE},
      {"debit below the lower limit", cat({0xDC, 0x03}, le(51, 4)), 0xBE},
      {"negative credit", cat({0x0C, 0x03}, le(uint32_t(-1), 4)), 0x9E},
      {"limited credit before any debit", cat({0x1C, 0x03}, le(1, 4)), 0xBE},
      {"records of an empty file", fileHead(0xBB, 4, 0, 1), 0xBE},
      {"record longer than the record size", cat(fileHead(0x3B, 4, 4, 5), Bytes(5, 1)), 0xBE},
      {"commit without changes", {0xC7}, 0x0C},
      {"abort without changes", {0xA7}, 0x0C},
      {"UID without authentication", {0x51}, 0xAE},
      {"application created below the PICC level", createApp(0x777777, 0x0F, 0x01), 0x9D},
      {"key settings changed without authentication", {0x54, 0x0F}, 0xAE},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.command), c.status) << c.what;

  ASSERT_EQ(pcd.select(0), 0x00);
  EXPECT_EQ(status({0xFC}), 0xAE) << "format without the PICC master key";
  EXPECT_EQ(status({0x6F}), 0x9D) << "file listing at the PICC level";
  // A command while a write still collects frames aborts both.
  ASSERT_EQ(pcd.select(App), 0x00);
  // The head announces 32 bytes but only 10 follow, so the card asks for more although the frame
  // is not full. The next command is not AF, so it is answered with CA and not carried out. File 1
  // still reads zero: the ten collected bytes were never written, even though a standard file has
  // no transaction.
  EXPECT_EQ(pcd.frame(cat(fileHead(0x3D, 1, 0, 32), Bytes(10, 1))), (Bytes{0xAF}));
  EXPECT_EQ(pcd.frame({0x6F}), (Bytes{0xCA}));
  EXPECT_EQ(read(1, 1), Bytes(1, 0));
}

TEST_F(Desfire, AccessRightsByKeyNumber) {
  // Read key 1, write key 2, read-write key 3, change key 0.
  ASSERT_EQ(status(createData(0xCD, 8, 0, 0x1230, 4)), 0x00);
  // On a value file the same digits grant by operation: keys 1, 2 and 3 may read and debit, but
  // only key 3 may credit.
  ASSERT_EQ(status(createValue(9, 0x1230, 0, 100, 10, 0)), 0x00);
  ASSERT_EQ(status(createRecords(0xC1, 10, 0x1230, 4, 4)), 0x00);
  ASSERT_EQ(status(createData(0xCD, 11, 0, 0xE230, 4)), 0x00);  // free reading
  struct Case {
    int key;  // -1: not authenticated
    Bytes head;
    Bytes data;
    uint8_t status;
  };
  // AE and 9D are kept apart here: AE means that nobody is authenticated, 9D that the session's
  // key lacks the right. Clearing a record file (EB) needs the read-write key, so key 2, which may
  // write records, is refused. Changing the file settings belongs to key 0 alone, so key 2 is
  // refused there too.
  const std::vector<Case> cases = {
      {-1, fileHead(0xBD, 8, 0, 4), {}, 0xAE},
      {-1, fileHead(0xBD, 11, 0, 4), {}, 0x00},
      {1, fileHead(0xBD, 8, 0, 4), {}, 0x00},
      {2, fileHead(0xBD, 8, 0, 4), {}, 0x9D},
      {3, fileHead(0xBD, 8, 0, 4), {}, 0x00},
      {0, fileHead(0xBD, 8, 0, 4), {}, 0x9D},
      {1, fileHead(0x3D, 8, 0, 1), {7}, 0x9D},
      {2, fileHead(0x3D, 8, 0, 1), {7}, 0x00},
      {3, fileHead(0x3D, 8, 0, 1), {7}, 0x00},
      {-1, fileHead(0x3D, 8, 0, 1), {7}, 0xAE},
      {1, {0x6C, 9}, {}, 0x00},
      {2, {0x6C, 9}, {}, 0x00},
      {0, {0x6C, 9}, {}, 0x9D},
      {1, {0xDC, 9}, le(1, 4), 0x00},
      {2, {0xDC, 9}, le(1, 4), 0x00},
      {1, {0x0C, 9}, le(1, 4), 0x9D},
      {2, {0x0C, 9}, le(1, 4), 0x9D},
      {3, {0x0C, 9}, le(1, 4), 0x00},
      {2, {0xEB, 10}, {}, 0x9D},
      {3, {0xEB, 10}, {}, 0x00},
      {1, fileHead(0x3B, 10, 0, 1), {1}, 0x9D},
      {2, fileHead(0x3B, 10, 0, 1), {1}, 0x00},
      {2, {0x5F, 8, 0x00, 0x30, 0x12}, {}, 0x9D},
      {-1, {0x5F, 8, 0x00, 0x30, 0x12}, {}, 0xAE},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Selecting again drops the previous row's authentication and its pending debits or records.
    // Without it the -1 rows would run under an old session, and the rows would depend on each
    // other.
    ASSERT_EQ(pcd.select(App), 0x00);
    if (c.key >= 0) {
      ASSERT_EQ(pcd.authenticateEv1(uint8_t(c.key), Bytes(16, 0), true), 0x00);
    }
    EXPECT_EQ(pcd.command(c.head, c.data).status, c.status) << "case " << i;
  }
}

TEST_F(Desfire, PendingChangesWaitForCommit) {
  EXPECT_EQ(write(2, {1, 2, 3}), 0x00);
  EXPECT_EQ(write(1, {9}), 0x00);
  EXPECT_EQ(read(2, 3), Bytes(3, 0)) << "a backup file reads its committed state";
  EXPECT_EQ(read(1, 1), Bytes{9}) << "a standard file takes writes at once";
  // 50 - 20 = 30 is held back: the value reads 50 until the commit and 30 after it. The second
  // commit finds an empty transaction and answers 0C.
  EXPECT_EQ(status(cat({0xDC, 3}, le(20, 4))), 0x00);
  EXPECT_EQ(value(), 50);
  EXPECT_EQ(commit(), 0x00);
  EXPECT_EQ(read(2, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(value(), 30);
  EXPECT_EQ(commit(), 0x0C);
}

TEST_F(Desfire, PendingChangesAreLostOnAbortSelectErrorAndPowerOff) {
  // Each interruption must end with App selected, because the checks in the loop read its files
  // straight afterwards. Removing the card loses the selection, so the last entry selects App
  // again.
  const std::vector<std::pair<const char*, std::function<void()>>> interruptions = {
      {"abort", [&] { EXPECT_EQ(status({0xA7}), 0x00); }},
      {"select", [&] { EXPECT_EQ(pcd.select(App), 0x00); }},
      {"error",
       [&] {
         EXPECT_EQ(status({0xF5, 0x1F}), 0xF0);
       }},
      {"power off",
       [&] {
         card.remove();
         card.place();
         card.activate();  // placed again: a new session
         EXPECT_EQ(pcd.select(App), 0x00);
       }},
  };
  // All rounds share one card, so each relies on the one before having left file 2 at zero, the
  // value at 50 and file 4 empty. The checks at the end of a round are also the starting
  // conditions of the next.
  for (const auto& [name, interrupt] : interruptions) {
    SCOPED_TRACE(name);
    ASSERT_EQ(write(2, {0xAA}), 0x00);
    ASSERT_EQ(status(cat({0x0C, 3}, le(5, 4))), 0x00);
    ASSERT_EQ(writeRecord(4, {0xBB}), 0x00);
    interrupt();
    EXPECT_EQ(commit(), 0x0C);
    EXPECT_EQ(read(2, 1), Bytes{0x00});
    EXPECT_EQ(value(), 50);
    EXPECT_EQ(pcd.raw(fileHead(0xBB, 4, 0, 0)).status, 0xBE);
  }
}

TEST_F(Desfire, RecordFilesFillOneRecordPerTransaction) {
  // Both writes belong to one transaction and so fill the same record, at offsets 0 and 4; the
  // bytes neither of them touches are zero. The commit closes the record, and the next write
  // starts a new one.
  ASSERT_EQ(writeRecord(4, {1, 2}, 0), 0x00);
  ASSERT_EQ(writeRecord(4, {3, 4}, 4), 0x00);
  ASSERT_EQ(commit(), 0x00);
  EXPECT_EQ(records(4), (Bytes{1, 2, 0, 0, 3, 4, 0, 0}));
  ASSERT_EQ(writeRecord(4, {5}), 0x00);
  ASSERT_EQ(commit(), 0x00);
  EXPECT_EQ(writeRecord(4, {6}), 0xBE) << "a full linear file takes no further record";
  // Offsets count back from the newest record; records come oldest first.
  EXPECT_EQ(pcd.raw(fileHead(0xBB, 4, 0, 1)).data, (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pcd.raw(fileHead(0xBB, 4, 1, 1)).data, (Bytes{1, 2, 0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(pcd.raw(fileHead(0xBB, 4, 2, 1)).status, 0xBE);

  // A cyclic file of 3 keeps one record free: after four records the newest two remain.
  for (uint8_t r = 1; r <= 4; ++r) {
    ASSERT_EQ(writeRecord(5, {r}), 0x00);
    ASSERT_EQ(commit(), 0x00);
  }
  // Three slots less the free one keep two records, so after writes 1, 2, 3, 4 the file holds 3
  // and 4, oldest first.
  Bytes expected = cat(Bytes{3, 0, 0, 0, 0, 0, 0, 0}, Bytes{4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(records(5), expected);

  // Clearing is a change of the transaction too, and excludes record writes in it.
  ASSERT_EQ(status({0xEB, 5}), 0x00);
  EXPECT_EQ(writeRecord(5, {9}), 0x9D);
  // The refused write ended the transaction and took the pending clear with it, so the clear has
  // to be sent again. Until the commit the old records can still be read.
  ASSERT_EQ(status({0xEB, 5}), 0x00);
  EXPECT_EQ(records(5), expected);
  ASSERT_EQ(commit(), 0x00);
  EXPECT_EQ(pcd.raw(fileHead(0xBB, 5, 0, 0)).status, 0xBE);
}

TEST_F(Desfire, LimitedCreditFollowsTheLastDebits) {
  ASSERT_EQ(status(cat({0xDC, 3}, le(10, 4))), 0x00);
  ASSERT_EQ(status(cat({0xDC, 3}, le(5, 4))), 0x00);
  ASSERT_EQ(commit(), 0x00);
  // The two debits add up to a limited credit of 10 + 5 = 15, the field before the last byte,
  // which is the enable flag. The value itself is now 35, so crediting the full 15 brings it back
  // to 50 and uses the allowance up.
  EXPECT_EQ(pcd.raw({0xF5, 3}).data,
            cat(cat(cat({0x02, 0x00, 0xEE, 0xEE}, le(0, 4)), le(100, 4)), cat(le(15, 4), {0x01})));
  EXPECT_EQ(status(cat({0x1C, 3}, le(16, 4))), 0xBE);
  ASSERT_EQ(status(cat({0x1C, 3}, le(15, 4))), 0x00);
  ASSERT_EQ(commit(), 0x00);
  EXPECT_EQ(value(), 50);
  EXPECT_EQ(status(cat({0x1C, 3}, le(1, 4))), 0xBE) << "used up";

  // Not twice in one transaction, nor with a debit; the refusal ends the transaction.
  ASSERT_EQ(status(cat({0xDC, 3}, le(4, 4))), 0x00);
  ASSERT_EQ(commit(), 0x00);
  ASSERT_EQ(status(cat({0x1C, 3}, le(2, 4))), 0x00);
  // The amount is not the reason for the refusal: after the debit of 4, two credits of 2 would fit
  // exactly. The second one is refused because the transaction already holds a limited credit.
  EXPECT_EQ(status(cat({0x1C, 3}, le(2, 4))), 0x9D);
  EXPECT_EQ(commit(), 0x0C);
  ASSERT_EQ(status(cat({0xDC, 3}, le(1, 4))), 0x00);
  EXPECT_EQ(status(cat({0x1C, 3}, le(1, 4))), 0x9D);
  EXPECT_EQ(commit(), 0x0C);
  // Only the committed debit of 4 counts, 50 - 4 = 46. The credit of 2 and the debit of 1 were
  // lost with their refused transactions.
  EXPECT_EQ(value(), 46);
}

TEST_F(Desfire, TornWritesLeaveTheCommittedState) {
  ASSERT_EQ(write(2, {1, 1, 1, 1}), 0x00);
  ASSERT_EQ(writeRecord(4, {7}), 0x00);
  ASSERT_EQ(commit(), 0x00);
  // Changes to the backup, value and record files; power fails during the commit.
  ASSERT_EQ(write(2, {2, 2, 2, 2}), 0x00);
  ASSERT_EQ(writeRecord(4, {8}), 0x00);
  ASSERT_EQ(status(cat({0xDC, 3}, le(1, 4))), 0x00);
  card.faults().tearAtWrite(1);
  // Sent through the card directly because no answer comes back: the tear takes the card out of
  // the field, so it must be placed, activated and selected again before anything can be read.
  EXPECT_FALSE(card.exchange({0xC7}).frame);
  EXPECT_FALSE(card.present());
  card.place();
  card.activate();  // placed again: a new session
  ASSERT_EQ(pcd.select(App), 0x00);
  EXPECT_EQ(read(2, 4), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(records(4), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  // The pending debit would have made 49. Finding 50 here together with the old backup bytes and
  // the old record shows that the commit takes effect for all three files or for none.
  EXPECT_EQ(value(), 50);
  EXPECT_EQ(commit(), 0x0C);

  // A standard file has no shadow: a torn write leaves part of the new bytes.
  card.faults().tearAtWrite(1);
  EXPECT_FALSE(card.exchange(cat(fileHead(0x3D, 1, 0, 4), {5, 5, 5, 5})).frame);
  card.place();
  card.activate();  // placed again: a new session
  ASSERT_EQ(pcd.select(App), 0x00);
  // Two of the four bytes arrived before the power failed; the other two keep their old zeros.
  EXPECT_EQ(read(1, 4), (Bytes{5, 5, 0, 0}));
}

TEST_F(Desfire, IsoAuthenticationMacsAndEnciphersAndChangesTheMasterKey) {
  // Factory PICC master key: DES, zero. ISO authentication, then the key becomes AES.
  ASSERT_EQ(pcd.select(0), 0x00);
  ASSERT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), false), 0x00);
  EXPECT_EQ(pcd.command({0x51}, {}, false, true, 7).data, card.identity().uid);
  EXPECT_EQ(pcd.command({0x45}).data, (Bytes{0x0F, 0x01}));
  Bytes aesKey(16);
  for (size_t i = 0; i < 16; ++i) aesKey[i] = uint8_t(0xA0 + i);
  // Bit 7 of the key number makes the PICC master key an AES key, and 0x07 is the key version read
  // back with 64 below. The session's own key is being changed, so no old key is passed: the card
  // gets the new key itself instead of its XOR with the old one.
  ASSERT_EQ(pcd.changeKeyEv1(0x80, aesKey, {}, true, 0x07, true), 0x00);
  EXPECT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), false), 0xAE) << "the DES key is gone";
  ASSERT_EQ(pcd.authenticateEv1(0, aesKey, true), 0x00);
  EXPECT_EQ(pcd.command({0x64, 0x00}).data, Bytes{0x07});
  EXPECT_EQ(pcd.command({0x45}).data, (Bytes{0x0F, 0x81}));
  // Key settings enciphered: listing now needs the master key.
  ASSERT_EQ(pcd.command({0x54}, {0x0D}, false, true).status, 0x00);
  pcd.forget();
  ASSERT_EQ(pcd.select(0), 0x00);
  EXPECT_EQ(status({0x6A}), 0xAE);
}

TEST_F(Desfire, AesSessionCoversEncipheredAndMacedFilesAndKeyChanges) {
  // Both files are created before the authentication, with plain commands. The access word 0x1111
  // gives all four rights to key 1, so the session below can both write and read them.
  ASSERT_EQ(status(createData(0xCD, 12, 3, 0x1111, 40)), 0x00);  // enciphered, key 1
  ASSERT_EQ(status(createData(0xCD, 13, 1, 0x1111, 8)), 0x00);   // MACed, key 1
  ASSERT_EQ(pcd.authenticateEv1(1, Bytes(16, 0), true), 0x00);
  Bytes secret(40);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(3 * i);
  EXPECT_EQ(pcd.command(fileHead(0x3D, 12, 0, 40), secret, false, true).status, 0x00);
  EXPECT_EQ(pcd.command(fileHead(0xBD, 12, 0, 40), {}, false, true, 40).data, secret);
  EXPECT_EQ(pcd.command(fileHead(0x3D, 13, 0, 3), {1, 2, 3}, true).status, 0x00);
  EXPECT_EQ(pcd.command(fileHead(0xBD, 13, 0, 3)).data, (Bytes{1, 2, 3}));
  // A MAC one bit off is refused and ends the session.
  Bytes frame = cat(cat(fileHead(0x3D, 13, 0, 1), {9}), Bytes(8, 0));
  EXPECT_EQ(pcd.frame(frame), Bytes{0x1E});

  // Key 2 changed by the master key (the application's change key): XOR, two check values.
  ASSERT_EQ(pcd.select(App), 0x00);
  ASSERT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), true), 0x00);
  Bytes key2(16, 0x22);
  // The session belongs to key 0 and the changed key is another one, so the old value is needed
  // for the XOR. The reader then proves the change by authenticating with the new key 2.
  ASSERT_EQ(pcd.changeKeyEv1(2, key2, Bytes(16, 0), true, 1, false), 0x00);
  ASSERT_EQ(pcd.authenticateEv1(2, key2, true), 0x00);
  EXPECT_EQ(pcd.command({0x64, 0x02}).data, Bytes{0x01});
}

TEST_F(Desfire, NativeAuthenticationWithMacedData) {
  // An application of DES keys, a MACed file for key 1; the reader deciphers in send mode.
  ASSERT_EQ(pcd.select(0), 0x00);
  ASSERT_EQ(status(createApp(0x0D0D0D, 0x0F, 0x02)), 0x00);
  ASSERT_EQ(pcd.select(0x0D0D0D), 0x00);
  ASSERT_EQ(status(createData(0xCD, 1, 1, 0x1111, 8)), 0x00);
  Bytes key(16, 0);
  // CBC over a single block with a zero IV is the same as ECB, so this enciphers or deciphers one
  // 8-byte block on its own.
  auto ecb = [&](const Bytes& b, bool enc) { return TestPcd::cbc("DES-EDE-CBC", key, Bytes(8, 0), b, enc); };
  Bytes a = pcd.frame({0x0A, 0x01});
  ASSERT_EQ(a.size(), 9u);
  Bytes rndB = ecb(Bytes(a.begin() + 1, a.end()), false);
  Bytes rndA{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes c1 = ecb(rndA, false);
  Bytes rot = TestPcd::rotl(rndB);
  // Chaining in send mode XORs the previous cipher block into the plaintext before deciphering, so
  // the second block is D(rotl(rndB) ^ c1). The card can undo both blocks by enciphering only.
  for (size_t i = 0; i < 8; ++i) rot[i] ^= c1[i];
  Bytes b = pcd.frame(cat(cat({0xAF}, c1), ecb(rot, false)));
  ASSERT_EQ(b[0], 0x00);
  EXPECT_EQ(ecb(Bytes(b.begin() + 1, b.end()), false), TestPcd::rotl(rndA));
  // Single-DES session key: RndA 0-3, RndB 0-3; the MAC is the first half of the CBC-MAC's last block.
  Bytes session = cat(Bytes(rndA.begin(), rndA.begin() + 4), Bytes(rndB.begin(), rndB.begin() + 4));
  // Doubling the eight bytes gives the 16-byte key that DES-EDE expects. With equal halves, triple
  // DES works out to single DES.
  session = cat(session, session);
  Bytes data{0xC0, 0xFF, 0xEE};
  // The three data bytes are padded with zeros to one block. The MAC covers the data alone,
  // without command or offset, so the read at the end carries the same four bytes as the write.
  Bytes block = cat(data, Bytes(5, 0));
  Bytes mac = TestPcd::cbc("DES-EDE-CBC", session, Bytes(8, 0), block, true);
  mac.resize(4);
  EXPECT_EQ(pcd.frame(cat(cat(fileHead(0x3D, 1, 0, 3), data), mac)), Bytes{0x00});
  Bytes answer = pcd.frame(fileHead(0xBD, 1, 0, 3));
  EXPECT_EQ(answer, cat(cat({0x00}, data), mac));
}

TEST(DesfireState, PreparedCardSavedAndLoadedReadsTheSameFiles) {
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev2, {0x04, 1, 2, 3, 4, 5, 6}};
  TestPcd::Pcd pcd(card);
  ASSERT_EQ(pcd.raw(createApp(App, 0x0F, 0x82)).status, 0x00);
  ASSERT_EQ(pcd.select(App), 0x00);
  ASSERT_EQ(pcd.raw(createData(0xCD, 1, 3, 0x1111, 20)).status, 0x00);
  ASSERT_EQ(pcd.raw(createValue(2, 0x1111, -10, 1000, 7, 3)).status, 0x00);
  ASSERT_EQ(pcd.raw(createRecords(0xC0, 3, 0x1111, 4, 5)).status, 0x00);
  ASSERT_EQ(pcd.raw(createData(0xCB, 4, 0, 0xEEEE, 4)).status, 0x00);
  Bytes key1(16, 0x11);
  ASSERT_EQ(pcd.authenticateEv1(0, Bytes(16, 0), true), 0x00);
  // Key 1 can be changed under key 0 while the session is open; the files created above give all
  // their rights to key 1, so the next step authenticates with its new value.
  ASSERT_EQ(pcd.changeKeyEv1(1, key1, Bytes(16, 0), true, 3, false), 0x00);
  ASSERT_EQ(pcd.authenticateEv2First(1, key1, Bytes(16, 0x77)), 0x00);
  Bytes text{'p', 'r', 'e', 'p', 'a', 'r', 'e', 'd'};
  ASSERT_EQ(pcd.command(fileHead(0x3D, 1, 0, 8), text, true, true).status, 0x00);
  // The record and value files are plain: inside the EV2 session their data go without MAC.
  ASSERT_EQ(pcd.ev2Plain(fileHead(0x3B, 3, 0, 4), {1, 2, 3, 4}).status, 0x00);
  ASSERT_EQ(pcd.ev2Plain({0xDC, 2}, le(3, 4)).status, 0x00);
  // Commits the record and the debit, 7 - 3 = 4, which the loaded copy must show. The text in file
  // 1 needed no commit, since that is a standard file.
  ASSERT_EQ(pcd.command({0xC7}).status, 0x00);
  // File 4 is free, so plain inside the session; left pending: not saved.
  ASSERT_EQ(pcd.ev2Plain(fileHead(0x3D, 4, 0, 2), {9, 9}).status, 0x00);

  TestSupport::TempDir dir;
  Sim::saveJsonFile(dir.path() / "card.json", card.saveState());
  Sim::DesfireCard copy;
  copy.loadState(Sim::loadJsonFile(dir.path() / "card.json"));
  EXPECT_EQ(copy.identity().uid, card.identity().uid);
  EXPECT_EQ(copy.generation(), Sim::DesfireCard::Generation::Ev2);

  TestPcd::Pcd reader(copy);
  ASSERT_EQ(reader.select(App), 0x00);
  ASSERT_EQ(reader.authenticateEv2First(1, key1, Bytes(16, 0x01)), 0x00);
  EXPECT_EQ(reader.command(fileHead(0xBD, 1, 0, 8), {}, true, true, 8).data, text);
  EXPECT_EQ(reader.ev2Plain(fileHead(0xBB, 3, 0, 1)).data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(reader.ev2Plain({0x6C, 2}).data, le(4, 4));
  // The two pending bytes 9, 9 were not in the saved state, so the copy has the committed zeros.
  EXPECT_EQ(reader.ev2Plain(fileHead(0xBD, 4, 0, 2)).data, (Bytes{0, 0}));
  // Holds although the original still has its write to file 4 pending: saving covers committed
  // content only, and the reads made on the copy changed nothing.
  EXPECT_EQ(copy.saveState(), card.saveState());
}

TEST(DesfireState, BrokenStatesAreRefusedWithTheirReason) {
  Sim::DesfireCard card;
  Sim::Json good = card.saveState();
  // Edits a fresh copy of the good state, so each entry differs from it in one respect and good
  // stays intact for the comparison at the end.
  auto broken = [&](const std::function<void(Sim::Json&)>& edit) {
    Sim::Json j = good;
    edit(j);
    return j;
  };
  const std::vector<Sim::Json> states = {
      Sim::Json::array(),
      broken([](Sim::Json& j) { j["kind"] = "ultralight"; }),
      broken([](Sim::Json& j) { j["uid"] = "0411"; }),
      broken([](Sim::Json& j) { j["generation"] = "EV9"; }),
      broken([](Sim::Json& j) { j["applications"]["XYZ"] = j["picc"]; }),
      broken([](Sim::Json& j) { j["picc"]["keys"] = Sim::Json::array(); }),
      broken([](Sim::Json& j) {
        // The PICC entry is reused as a ready-made application, so that the fault under test is
        // the value file whose lower limit 5 lies above its upper limit 1.
        j["applications"]["000001"] = j["picc"];
        j["applications"]["000001"]["files"]["1"] = {{"type", 2},
                                                     {"commSet", 0},
                                                     {"access", 0},
                                                     {"lower", 5},
                                                     {"upper", 1},
                                                     {"value", 0},
                                                     {"limitedCredit", 0},
                                                     {"limitedCreditEnabled", false},
                                                     {"freeGetValue", false}};
      }),
  };
  // One card takes all the attempts in turn. A state must be checked in full before it replaces
  // anything, or the comparison below would find remains of a refused one.
  for (const auto& s : states) EXPECT_THROW(card.loadState(s), Sim::StateError) << s.dump();
  EXPECT_EQ(card.saveState(), good) << "a refused state leaves the card as it was";
}

TEST_F(Desfire, ThreeKeyTdesApplication) {
  ASSERT_EQ(pcd.select(0), 0x00);
  ASSERT_EQ(status(createApp(0x3C3C3C, 0x0F, 0x42)), 0x00);
  ASSERT_EQ(pcd.select(0x3C3C3C), 0x00);
  ASSERT_EQ(status(createData(0xCD, 1, 3, 0x1111, 16)), 0x00);
  // With a 16-byte key the reader runs the exchange for 8-byte random numbers, while a three-key
  // TDES key uses 16-byte ones, so the card sees a token of the wrong length and answers 7E. The
  // 24-byte key that follows selects the right exchange.
  EXPECT_EQ(pcd.authenticateEv1(1, Bytes(16, 0), false), 0x7E) << "a 3K3DES key answers with 16 bytes";
  Bytes key(24, 0);
  ASSERT_EQ(pcd.authenticateEv1(1, key, false), 0x00);
  Bytes data(16, 0x3C);
  EXPECT_EQ(pcd.command(fileHead(0x3D, 1, 0, 16), data, false, true).status, 0x00);
  EXPECT_EQ(pcd.command(fileHead(0xBD, 1, 0, 16), {}, false, true, 16).data, data);
}

// A data write of the bytes a file holds (committed, or pending in the transaction) is counted
// as idle: the rule tests check that a write sends none.
TEST_F(Desfire, DataWritesOfBytesTheFileHoldsAreCountedIdle) {
  // A new file holds zeros, so this write changes nothing and counts as the first idle one.
  EXPECT_EQ(write(1, {0, 0}), 0x00);
  EXPECT_EQ(card.idleWrites(), 1u);
  // Not idle: one changed byte is enough for the whole write to count as a real one. The single 7
  // at offset 1 then repeats what the file holds and brings the count to 2.
  EXPECT_EQ(write(1, {0, 7}), 0x00);
  EXPECT_EQ(write(1, {7}, 1), 0x00);
  EXPECT_EQ(card.idleWrites(), 2u);
  EXPECT_EQ(write(2, {5, 6}, 4), 0x00);
  EXPECT_EQ(write(2, {5, 6}, 4), 0x00) << "as the transaction holds it";
  // Offset 8 was not touched by the pending write, so the comparison there is with the committed
  // zero. With the repeated write before it this makes 4.
  EXPECT_EQ(write(2, {0}, 8), 0x00);
  EXPECT_EQ(card.idleWrites(), 4u);
  EXPECT_EQ(writeRecord(4, {0}), 0x00);
  EXPECT_EQ(card.idleWrites(), 4u) << "a record is always a new one";
}

}  // namespace desfire_test
}  // namespace
