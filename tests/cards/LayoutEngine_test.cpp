// The layout engine on its own: every field codec against hand-written bytes and the values
// it refuses, record tables, and the common read/write rules on a small layout of this test
// against the DESFire model (no SAM: the development mode's fallback key).

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Layouts/RecordLayout.h"
#include "MakerCardRig.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace LayoutEngine_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;
namespace Codec = RFID::Codec;

// ---- Codecs ----

const RFID::FieldCodec Text6{"text", 6, Codec::decodeText, Codec::encodeText};
// The two fixed-width codecs differ in what they take: as the tables below show, text that is too
// short is filled with zero bytes and text that is too long is cut to the width. Hex does the same
// by bytes, but an odd number of digits or a digit outside hex is refused.
const RFID::FieldCodec Hex4{"hex", 4, Codec::decodeHex, Codec::encodeHex};

// One row of the round-trip table. The value given and the value decoded are kept apart because
// encoding may normalise: text "5" comes back as the unsigned number 5, "A1b2" as the lower-case,
// filled "a1b20000".
struct CodecCase {
  const char* name;
  const RFID::FieldCodec* codec;
  Variant value;
  const char* bytes;
  Variant decoded;  // one type per field, whatever was given
};

class Codecs : public ::testing::TestWithParam<CodecCase> {};

// Encodes into a buffer of exactly the codec's width and compares with bytes written by hand, then
// decodes those same bytes. Checking the bytes in between matters: a codec wrong in the same way
// in both directions would still pass a plain round trip.
TEST_P(Codecs, EncodeToTheHandWrittenBytesAndDecodeBack) {
  const CodecCase& c = GetParam();
  Bytes bytes(c.codec->width, 0);
  RFID::ByteWriter out(bytes);
  c.codec->encode(out, c.value);
  EXPECT_EQ(toHex(bytes), c.bytes);
  RFID::ByteReader in(bytes);
  const Variant back = c.codec->decode(in);
  EXPECT_EQ(back, c.decoded) << back.toString();
}

// DateC is a little-endian 16-bit word: 6F44 is 0x446F, which is 34 << 9 (years since 1990), 3 <<
// 5 (month) and 15 (day). The time word 8F52 is 0x528F: 10 << 11, 20 << 5 and 15 two-second steps,
// so second 31 is stored as 15 and comes back as 30. The start of 1990 is a case of its own: it is
// stored as all zeros, although month 1 and day 1 would otherwise give 0x0021.
INSTANTIATE_TEST_SUITE_P(
    Table, Codecs,
    ::testing::Values(
        CodecCase{"u8", &Codec::U8, Variant(200u), "C8", Variant(200u)},
        CodecCase{"u8FromSigned", &Codec::U8, Variant(5), "05", Variant(5u)},
        CodecCase{"u8FromText", &Codec::U8, Variant("5"), "05", Variant(5u)},
        CodecCase{"u8FromWholeDouble", &Codec::U8, Variant(5.0), "05", Variant(5u)},
        CodecCase{"u16", &Codec::U16, Variant(0x1234u), "3412", Variant(0x1234u)},
        CodecCase{"u32", &Codec::U32, Variant(0x01020304u), "04030201", Variant(0x01020304u)},
        CodecCase{"u32Max", &Codec::U32, Variant(0xFFFFFFFFu), "FFFFFFFF", Variant(0xFFFFFFFFu)},
        CodecCase{"u16be", &Codec::U16BE, Variant(0x1234u), "1234", Variant(0x1234u)},
        CodecCase{"u32be", &Codec::U32BE, Variant(0x01020304u), "01020304", Variant(0x01020304u)},
        CodecCase{"dateC", &Codec::DateC, Variant("2024-03-15"), "6F44", Variant("2024-03-15")},
        CodecCase{"dateTimeC", &Codec::DateTimeC, Variant("2024-03-15T10:20:30Z"), "6F448F52",
                  Variant("2024-03-15T10:20:30Z")},
        CodecCase{"dateTimeCOddSecond", &Codec::DateTimeC, Variant("2024-03-15T10:20:31Z"), "6F448F52",
                  Variant("2024-03-15T10:20:30Z")},
        CodecCase{"dateTimeCZero", &Codec::DateTimeC, Variant("1990-01-01T00:00:00Z"), "00000000",
                  Variant("1990-01-01T00:00:00Z")},
        CodecCase{"compactDate", &Codec::CompactDate, Variant("2024-03-15"), "C30778", Variant("2024-03-15")},
        CodecCase{"textFilled", &Text6, Variant("AB12"), "414231320000", Variant("AB12")},
        CodecCase{"textCut", &Text6, Variant("ABCDEFGH"), "414243444546", Variant("ABCDEF")},
        CodecCase{"hexFilled", &Hex4, Variant("A1b2"), "A1B20000", Variant("a1b20000")},
        CodecCase{"hexCut", &Hex4, Variant("0102030405"), "01020304", Variant("01020304")}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// One value a codec must refuse. There are no expected bytes, since a refusal has to leave the
// output untouched.
struct Refusal {
  const char* name;
  const RFID::FieldCodec* codec;
  Variant value;
};

class CodecRefusals : public ::testing::TestWithParam<Refusal> {};

// The buffer starts as 0xAA, not zero, so that a codec which wrote even a zero byte before
// throwing would be noticed.
TEST_P(CodecRefusals, AreErrorsAndWriteNothing) {
  const Refusal& c = GetParam();
  Bytes bytes(c.codec->width, 0xAA);
  RFID::ByteWriter out(bytes);
  EXPECT_THROW(c.codec->encode(out, c.value), std::invalid_argument);
  EXPECT_EQ(bytes, Bytes(c.codec->width, 0xAA));
}

// The width rows sit one above each maximum: 256, 65536 and 2^32. The fraction row pairs with the
// accepted 5.0 above: a double is taken only when it is whole. 2024 is a leap year, so 30 February
// is refused as a day that does not exist even then. Empty text, null and booleans are refused
// instead of being read as 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecRefusals,
    ::testing::Values(
        Refusal{"u8TooWide", &Codec::U8, Variant(256u)}, Refusal{"u16TooWide", &Codec::U16, Variant(65536)},
        Refusal{"u32TooWide", &Codec::U32, Variant(4294967296ull)},
        Refusal{"negative", &Codec::U32, Variant(-1)}, Refusal{"notANumber", &Codec::U16, Variant("12a")},
        Refusal{"emptyText", &Codec::U16, Variant("")}, Refusal{"fraction", &Codec::U8, Variant(1.5)},
        Refusal{"boolean", &Codec::U8, Variant(true)}, Refusal{"null", &Codec::U8, Variant()},
        Refusal{"month13", &Codec::DateC, Variant("2024-13-01")},
        Refusal{"february30", &Codec::DateC, Variant("2024-02-30")},
        Refusal{"trailingText", &Codec::DateC, Variant("2024-03-15x")},
        Refusal{"dateWithoutTime", &Codec::DateTimeC, Variant("2024-03-15")},
        Refusal{"hour24", &Codec::DateTimeC, Variant("2024-03-15T24:00:00Z")},
        Refusal{"numberAsDate", &Codec::DateC, Variant(20240315u)},
        Refusal{"numberAsText", &Text6, Variant(5u)}, Refusal{"oddHex", &Hex4, Variant("ABC")},
        Refusal{"notHex", &Hex4, Variant("GG")}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ---- Record tables ----

const RFID::RecordLayout& sample() {
  // Eight bytes: a in 0-1, b in 2, two flags in byte 3, day in 4-5, and 6-7 covered by no field.
  // The fourth member of a flag row is its bit number, so both flags set give 1 << 0 | 1 << 5 =
  // 0x21. The tests below spell out these bytes, so a change here must be followed there.
  static const RFID::RecordLayout layout(8, {{0, &Codec::U16, "a"},
                                             {2, &Codec::U8, "b"},
                                             {3, &Codec::Flag, "flags/x", 0},
                                             {3, &Codec::Flag, "flags/y", 5},
                                             {4, &Codec::DateC, "day"}});
  return layout;
}

// Values that encode through sample() to 020103216F440000, the same bytes SetUp puts into the
// card's data file. Under the group "rec" they therefore stand for an unchanged record.
VariantMap sampleData(const std::string& group) {
  VariantMap data;
  data.set(group + "/a", Variant(0x0102u));
  data.set(group + "/b", Variant(3u));
  data.set(group + "/flags/x", Variant(true));
  data.set(group + "/flags/y", Variant(true));
  data.set(group + "/day", Variant("2024-03-15"));
  return data;
}

TEST(RecordLayout, FieldsAndFlagsShareTheRecordAndUncoveredBytesStayZero) {
  EXPECT_EQ(toHex(sample().encode(sampleData("g"), "g")), "020103216F440000");
  VariantMap back;
  // The group is a key prefix of any depth, here "p/1" with a slash of its own; the field names
  // are appended to it.
  sample().decode(fromHex("020103216F440000"), "p/1", back);
  EXPECT_EQ(back, sampleData("p/1"));
  // The types are checked separately, so the test does not depend on whether comparing two
  // Variants takes their types into account.
  EXPECT_EQ(back.get("p/1/flags/x").type(), Variant::Bool);
  EXPECT_EQ(back.get("p/1/b").type(), Variant::UInt);
}

TEST(RecordLayout, AMissingFieldIsKeyNotFoundNeverAZero) {
  VariantMap data = sampleData("g");
  data.erase("g/flags/y");
  try {
    sample().encode(data, "g");
    // FAIL returns from the test, so this line is reached only when encode throws nothing; an
    // exception of another type escapes the catch and fails the test as well.
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Key not found: g/flags/y");
  }
  // One field missing still counts as present, while a group with no field at all does not. This
  // tells an incomplete group, which is an error, from one the caller left out, which a write
  // passes over.
  EXPECT_TRUE(sample().presentIn(data, "g"));
  EXPECT_FALSE(sample().presentIn(data, "h"));
}

TEST(RecordLayout, ABadValueNamesItsKey) {
  VariantMap data = sampleData("g");
  data.set("g/day", Variant("15.03.2024"));
  try {
    sample().encode(data, "g");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 is a starts-with test: the key must be named, while the codec's own
    // wording after the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid value of g/day: ", 0), 0u) << e.what();
  }
}

TEST(RecordLayout, AFieldBeyondTheRecordIsAProgrammingError) {
  // A U16 at offset 2 needs bytes 2 and 3, but a record of 3 bytes ends at byte 2. In the next
  // line the bit number 8 lies outside 0 to 7. Both are caught when the table is built, before any
  // card data is involved.
  EXPECT_THROW(RFID::RecordLayout(3, {{2, &Codec::U16, "a"}}), std::logic_error);
  EXPECT_THROW(RFID::RecordLayout(1, {{0, &Codec::Flag, "a", 8}}), std::logic_error);
  // Seven bytes for a record of eight: short input is refused, not decoded in part. The
  // dereferenced unique_ptr supplies the modifiable map decode wants, and it lives until the end
  // of the expression.
  EXPECT_THROW(sample().decode(Bytes(7, 0), "g", *std::make_unique<VariantMap>()), std::out_of_range);
}

// ---- Common rules on a card ----

constexpr uint8_t DataFile = 1, RecordFile = 2, ValueFile = 3;
const RFID::RecordLayout& entry() {
  static const RFID::RecordLayout layout(4, {{0, &Codec::U32, "n"}});
  return layout;
}

// A layout of one data file, one value file and one record file, plain with free access.
class SmallLayout : public RFID::DESFireLayoutReader {
 public:
  // The null argument means there is no SAM, so authentication takes the fallback key. Plain
  // matches communication setting 0 of the files that SetUp builds.
  explicit SmallLayout(std::shared_ptr<NFC::Tag> tag)
      : DESFireLayoutReader("Small", std::move(tag), nullptr,
                            {{"key", {0, std::make_shared<RFID::Key>(0, 0)}}}, NFC::DESFire::Plain) {}

  // The steps are chained with &&, so the first failure ends the read and later files are not
  // asked for. The number of log entries is limited to the records present: read(10, 0) on a card
  // with one record gives log/_size 1, and read(0, 0) gives no entries. The second argument is
  // ignored.
  std::shared_ptr<RFID::Card> read(unsigned logs, unsigned) override {
    return readCard("Reading Card.", [&](VariantMap& data) {
      return selectApplication(0x010203) && authenticate("key") &&
             readFields(DataFile, sample(), "rec", data) && readValue(ValueFile, "value", data) &&
             readLogs(RecordFile, entry(), "log", std::min(logs, recordsPresent(RecordFile)), data);
    });
  }

 protected:
  // The application made anew, its files given their first contents before a read opens it.
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap& data) override {
    // Planning comes before the first command, so that a refused value returns here with the old
    // card intact. After format() the earlier applications are gone.
    Plan plan(nullptr);
    if (!planNewCard(data, [this](const VariantMap& given, Plan& p) { return planFiles(given, p); }, plan))
      return nullptr;
    // The order follows the card: application 0 is the card level, where formatting and creating
    // applications take place. Selecting the new application drops the authentication, hence the
    // second one before its files are created.
    if (!selectApplication(0) || !authenticate("key") || !format() || !createApplication(0x010203, 1, true) ||
        !selectApplication(0x010203) || !authenticate("key") ||
        !createFiles(plan.madeWithValues({RFID::FileSpec::standard(DataFile, 8, 0xEEEE),
                                          RFID::FileSpec::cyclic(RecordFile, 4, 6, 0xEEEE),
                                          RFID::FileSpec::value(ValueFile, 0xEEEE, 0, 0, 1000)})))
      return nullptr;
    // Filling mode covers only the planned writes and their commit. It is switched off before the
    // result is looked at, so neither a failed fill nor the read that follows runs in it.
    setFilling(true);
    const bool filled = carryOut(plan) && commitTransaction();
    setFilling(false);
    return filled ? read(10, 0) : nullptr;
  }
  std::shared_ptr<RFID::Card> writeChecked(const VariantMap& data) override {
    return writeCard(data, "Writing Card.",
                     [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
  }
  // Both create and write plan through this function, so a refusal carries the same step name,
  // such as "writeRecord", in either case. The "write" step goes first because the file steps
  // after it need the application selected and authenticated.
  bool planFiles(const VariantMap& given, Plan& plan) {
    plan.add("write", [this] { return selectApplication(0x010203) && authenticateFor("key"); });
    return planFields(plan, "writeRecord", DataFile, sample(), "rec", given, "") &&
           planValue(plan, "writeValue", ValueFile, "value", given, {"", "key"}) &&
           planLogs(plan, "writeLog", RecordFile, entry(), "log", given, "");
  }
  // Taken from the same tables that encode the record and the log entry, so a field added to
  // sample() or entry() is known here without a second list to maintain.
  RFID::DataKeys dataKeys() const override {
    return RFID::DataKeys().add("rec", sample().keys()).add("value").array("log", entry().keys());
  }
};

class LayoutEngine : public MakerCardRig {
 protected:
  // Starts each test with a record equal to sampleData, a value of 50 within 0 to 1000 and one log
  // entry with n = 1. The read opens the session and lets the reader learn the card's contents;
  // clearing the journals afterwards means the tests count only their own commands.
  void SetUp() override {
    Json app{{"keySettings", 0x0Fu},
             {"keySettings2", 0x01u},
             {"keys", {zeroKey()}},
             {"files",
              {{"1", dataFile(1, 0xEEEE, "020103216F440000", 0)},
               {"2", cyclicFile(0xEEEE, 4, 6, {"01000000"}, 0)},
               {"3", valueFile(0xEEEE, 50, 0, 1000, 0)}}}};
    placeCard(cardImage(std::string(32, '0'), 0x0F, {{"010203", app}}));
    m_reader = std::make_shared<SmallLayout>(m_tag);
    ASSERT_TRUE(m_reader->read(0, 0)) << m_reader->error().what();
    clearJournals();
  }
  // Reads the model's state directly and not through the reader, so that a mistake in the reader
  // cannot hide itself. The list is oldest first, the reverse of the order in which a read numbers
  // the entries.
  std::vector<std::string> records() const {
    std::vector<std::string> list;
    const Json state = cardState();
    for (const auto& r : state["applications"]["010203"]["files"]["2"]["records"]) list.push_back(r);
    return list;
  }
  std::shared_ptr<SmallLayout> m_reader;
};

TEST_F(LayoutEngine, UnchangedGroupAndValueSendNothing) {
  VariantMap data = sampleData("rec");
  data.set("rec/a", Variant(258));  // signed, same number
  data.set("value", Variant(50u));
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  // 0xC7 is CommitTransaction. No select or authentication precedes it because the session from
  // SetUp's read is still open.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xC7}));
}

TEST_F(LayoutEngine, AChangedFieldWritesItsWholeFile) {
  VariantMap data = sampleData("rec");
  data.set("rec/flags/y", Variant(false));
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  // 0x3D is WriteData: one write for the whole record, then the commit. Clearing bit 5 turns the
  // flag byte 0x21 into 0x01, and the other bytes go out as they were.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x3D, 0xC7}));
  EXPECT_EQ(cardState()["applications"]["010203"]["files"]["1"]["data"], "020103016F440000");
}

TEST_F(LayoutEngine, AnIncompleteGroupFailsUnderTheWritersNameWithTheMissingKey) {
  VariantMap data = sampleData("rec");
  data.erase("rec/b");
  EXPECT_FALSE(m_reader->write(data));
  EXPECT_EQ(m_reader->error().code(), 202);
  EXPECT_EQ(m_reader->error().what(), "writeRecord: Key not found: rec/b");
  // The empty list shows that the record is encoded while planning: the missing key stops the
  // write before even the commit is sent.
  EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
}

// An entry the count leaves out would not be written: it is refused naming it, nothing sent.
// A write takes the entries given below the count: an entry the count leaves out, and a count
// the entries given do not fill (a gap, no entries at all, a count far beyond them), would be
// answered and not written, and are refused by name before anything is sent, in one line of
// the log however large the count.
TEST_F(LayoutEngine, LogCountsTheEntriesGivenDoNotFillAndEntriesTheCountLeavesOut) {
  // The cases share one card and run in order. The refused ones must leave the single record
  // 01000000 for the next, so the case that really writes has to stay last.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Variant>> entries;
    std::vector<std::string> records;  // oldest first, after the write
    const char* refused;               // the key named, when the write is refused
  } cases[] = {
      {"absent", {{"log/0/n", Variant(9u)}}, {"01000000"}, "log/0/n"},
      {"zero", {{"log/_size", Variant(0u)}, {"log/0/n", Variant(9u)}}, {"01000000"}, "log/0/n"},
      {"past the count",
       {{"log/_size", Variant(1u)}, {"log/0/n", Variant(5u)}, {"log/3/n", Variant(9u)}},
       {"01000000"},
       "log/3/n"},
      {"gap", {{"log/_size", Variant(2u)}, {"log/1/n", Variant(7u)}}, {"01000000"}, "log/_size"},
      {"a count alone", {{"log/_size", Variant(3u)}}, {"01000000"}, "log/_size"},
      {"a count far beyond its entry",
       {{"log/_size", Variant(65535u)}, {"log/0/n", Variant(7u)}},
       {"01000000"},
       "log/_size"},
      {"three, each its own record",
       {{"log/_size", Variant(3u)},
        {"log/0/n", Variant(2u)},
        {"log/1/n", Variant(3u)},
        {"log/2/n", Variant(4u)}},
       {"01000000", "02000000", "03000000", "04000000"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearJournals();
    VariantMap data;
    for (const auto& [k, v] : c.entries) data.set(k, v);
    // A new capture for each case, so that the line count below covers this write alone.
    TestSupport::LogCapture log;
    const bool written = m_reader->write(data) != nullptr;
    if (c.refused) {
      EXPECT_FALSE(written);
      EXPECT_EQ(m_reader->error().what().rfind(std::string("write: ") + c.refused + ": ", 0), 0u)
          << m_reader->error().what();
      EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
      EXPECT_EQ(log.lines().size(), 1u) << log.text();
    } else {
      EXPECT_TRUE(written) << m_reader->error().what();
    }
    EXPECT_EQ(records(), c.records);
  }
  // Read back newest first.
  auto card = m_reader->read(10, 0);
  ASSERT_TRUE(card);
  // The write appended its entries in index order, 2, 3, 4, behind the card's own 1. Read back
  // newest first, the entry given as log/2 is now log/0 and the original record is log/3.
  EXPECT_EQ(card->data().get("log/_size"), Variant(4u));
  EXPECT_EQ(card->data().get("log/0/n"), Variant(4u));
  EXPECT_EQ(card->data().get("log/3/n"), Variant(1u));
}

// A read-modify-write carries the entries it read: they are on the card already, and only
// an entry put before them is new. The same holds for a reader that has not read the log.
TEST_F(LayoutEngine, EntriesReadAndWrittenBackAreNotAppendedAgain) {
  auto read = m_reader->read(10, 0);
  ASSERT_TRUE(read);
  VariantMap data = read->data();
  ASSERT_EQ(data.get("log/_size"), Variant(1u));
  // A real change, 50 to 60, so the write has something to do while the log entry it carries along
  // must stay unwritten.
  data.set("value", Variant(60u));
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  EXPECT_EQ(records(), std::vector<std::string>{"01000000"});

  // The entry read as log/0 moves to log/1 and the new one takes its place at log/0, as a caller
  // would put a new entry in front. Only 9 may be appended.
  data.set("log/_size", Variant(2u));
  data.set("log/1/n", Variant(1u));
  data.set("log/0/n", Variant(9u));
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  EXPECT_EQ(records(), (std::vector<std::string>{"01000000", "09000000"}));

  // The entries the card holds are skipped in one line of the log.
  auto fresh = std::make_shared<SmallLayout>(m_tag);
  // This reader has read nothing yet, so it can recognise both entries only from what the card
  // itself holds.
  TestSupport::LogCapture log;
  ASSERT_TRUE(fresh->write(data)) << fresh->error().what();
  EXPECT_EQ(records(), (std::vector<std::string>{"01000000", "09000000"}));
  const std::string skipped = "Skipping file          : id=02";
  const auto lines = log.lines();
  // Exactly one line for two skipped entries: a line for each would give 2 here.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(skipped) != std::string::npos; }),
            1)
      << log.text();
  EXPECT_NE(log.text().find(skipped + ", 2 entries the card holds"), std::string::npos) << log.text();
}

TEST_F(LayoutEngine, ValuesMoveByTheirDifference) {
  VariantMap data;
  data.set("value", Variant(80u));
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  // From 50 to 80 the card gets a single Credit (0x0C) of 30 and the commit, not a new absolute
  // value. The way back from 80 to 30 takes off 50.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x0C, 0xC7}));
  data.set("value", Variant(30));
  clearJournals();
  ASSERT_TRUE(m_reader->write(data)) << m_reader->error().what();
  EXPECT_EQ(cardState()["applications"]["010203"]["files"]["3"]["value"], 30);
  data.set("value", Variant(-5));
  EXPECT_FALSE(m_reader->write(data));
  EXPECT_EQ(m_reader->error().what(), "writeValue: Invalid value of value: negative number -5");
}

// A create plans its data against a new card before anything is sent: a value refused leaves
// the card as it was; else the files are made, the value file holding the value given, a record
// given in part takes the rest as a new file holds it, and the entries go in the newest last,
// so that the card reads them at the indexes given.
TEST_F(LayoutEngine, ACreatePlansItsDataAgainstANewCardFirst) {
  const Json before = cardState();
  VariantMap refused;
  refused.set("rec/a", Variant(5u));
  // The key is present with a null value, so the refusal comes from encoding the field and shows
  // that create tries the codecs before it formats.
  refused.set("rec/day", Variant());  // no date at all: the codec's refusal, not the key check's
  EXPECT_FALSE(m_reader->create(false, refused));
  EXPECT_EQ(m_reader->error().what().rfind("writeRecord: Invalid value of rec/day", 0), 0u)
      << m_reader->error().what();
  EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
  EXPECT_EQ(cardState(), before);

  VariantMap data;
  data.set("rec/a", Variant(5u));
  data.set("value", Variant(77u));
  data.set("log/_size", Variant(2u));
  data.set("log/0/n", Variant(2u));
  data.set("log/1/n", Variant(1u));
  const auto made = m_reader->create(false, data);
  ASSERT_TRUE(made) << m_reader->error().what();
  const Json app = cardState()["applications"]["010203"];
  // Only a was given: 5 is stored as 0500, and b, the flags and day stay zero as in a new file. An
  // ordinary write would refuse such a partial group.
  EXPECT_EQ(app["files"]["1"]["data"], "0500000000000000");
  EXPECT_EQ(app["files"]["3"]["value"], 77);
  // Unlike the write above, which appended in index order, create stores log/1 first and log/0
  // last. The newest record is then 2, which the read below finds at log/0 again.
  EXPECT_EQ(records(), (std::vector<std::string>{"01000000", "02000000"}));
  EXPECT_EQ(made->data().get("rec/b"), Variant(0u));
  EXPECT_EQ(made->data().get("log/0/n"), Variant(2u));
  EXPECT_EQ(made->data().get("log/1/n"), Variant(1u));
}

TEST_F(LayoutEngine, WithoutASamTheFallbackKeyIsUsedWithAWarning) {
  TestSupport::LogCapture log;
  // SetUp's reader authenticated before the capture began, so a new one is made here to have its
  // warning recorded.
  m_reader = std::make_shared<SmallLayout>(m_tag);
  ASSERT_TRUE(m_reader->read(0, 0)) << m_reader->error().what();
  EXPECT_NE(
      log.text().find("[Small] WARN: No SAM: authenticating card key 0 with the configured fallback key"),
      std::string::npos)
      << log.text();
}

}  // namespace LayoutEngine_test
}  // namespace
}  // namespace CardsTest
