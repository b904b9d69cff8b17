// The card reader base: the prefixed log, the error setters with their SAM metadata, the
// active card handed out as a copy, the rule that decides whether a card file is written, and
// the checks of the data a write or create is given before the layout's own runs.

#include "Korvel/Readers/CardReader.h"

#include <gtest/gtest.h>

#include "NFC/Common/ISO14443.h"
#include "core/String.h"
#include "sim/driver/Driver.h"
#include "tests/support/LogCapture.h"

namespace {
namespace CardReader_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

class Reader : public RFID::CardReader {
 public:
  using CardReader::CardReader;
  // Stores a card holding `data` as the active card.
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
    m_activeCard = RFID::Card::make(m_tag, name());
    m_activeCard->setData(m_next);
    return m_activeCard->clone();
  }

  using CardReader::addSamMetadata;
  using CardReader::dataChanged;
  using CardReader::log;
  using CardReader::setEMVerror;
  using CardReader::setError;

  VariantMap m_next;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

class CardReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<NFC::Tag> m_tag =
      NFC::Tag::make(std::make_shared<NFC::ISO14443>(std::make_shared<Sim::Driver>(0)),
                     NFC::Tag::MifareUltralight, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {});
  Reader m_reader{"OrvoLUC", m_tag, nullptr};
};

TEST_F(CardReaderTest, ANewReaderHasNoCardAndWritesEverythingSilently) {
  TestSupport::LogCapture log;
  EXPECT_EQ(m_reader.activeCard(), nullptr);
  EXPECT_EQ(m_reader.error().code(), 0);
  EXPECT_TRUE(m_reader.dataChanged(1, 32, "balance", {}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CardReaderTest, AFileIsWrittenOnlyWhenTheNewDataChangeItsKey) {
  m_reader.m_next.set("balance", Variant(5u));
  m_reader.m_next.set("cardInfo/passengerName", Variant("Ann"));
  m_reader.m_next.set("cardInfo/studentSN", Variant("S1"));
  ASSERT_NE(m_reader.read(0, 0), nullptr);

  struct Case {
    const char* key;
    VariantMap data;
    bool changed;
  };
  const auto with = [](std::initializer_list<std::pair<const char*, Variant>> entries) {
    VariantMap map;
    for (const auto& [key, value] : entries) map.set(key, value);
    return map;
  };
  const Case cases[] = {
      {"balance", with({{"balance", Variant(5u)}}), false},
      {"balance", with({{"balance", Variant(6u)}}), true},
      {"balance", with({{"balance", Variant(5)}}), false},    // the same number, signed
      {"balance", with({{"balance", Variant(5.0)}}), false},  // or as a double
      {"balance", with({{"balance", Variant(5.5)}}), true},
      {"balance", with({{"other", Variant(1)}}), false},  // not mentioned
      {"cardInfo", with({{"cardInfo/passengerName", Variant("Ann")}, {"cardInfo/studentSN", Variant("S1")}}),
       false},
      {"cardInfo", with({{"cardInfo/passengerName", Variant("Ann")}, {"cardInfo/studentSN", Variant("S2")}}),
       true},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log;
    EXPECT_EQ(m_reader.dataChanged(0x0A, 48, c.key, c.data), c.changed)
        << c.key << " " << c.data.get(c.key).toString();
    const auto lines = log.lines();
    if (c.changed) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("[OrvoLUC] Skipping file          : id=0a, size=  48"), std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(CardReaderTest, TheActiveCardIsHandedOutAsACopy) {
  m_reader.m_next.set("balance", Variant(5u));
  ASSERT_NE(m_reader.read(0, 0), nullptr);
  auto copy = m_reader.activeCard();
  ASSERT_NE(copy, nullptr);
  copy->data().set("balance", Variant(6u));
  VariantMap same;
  same.set("balance", Variant(5u));
  EXPECT_FALSE(m_reader.dataChanged(1, 4, "balance", same));
  EXPECT_EQ(m_reader.activeCard()->uidstr(), "04112233445566");
}

TEST_F(CardReaderTest, ErrorsReplaceTheLastErrorWithItsMetadata) {
  TestSupport::LogCapture log;
  m_reader.setError("readPages", "Timeout");
  m_reader.addSamMetadata({{"sw", "6982"}});
  EXPECT_EQ(m_reader.error().code(), 202);
  EXPECT_EQ(m_reader.error().what(), "readPages: Timeout");
  EXPECT_EQ(m_reader.error().samMetadata()["sw"], "6982");

  m_reader.setEMVerror("getToken", "Declined", 100);
  EXPECT_EQ(m_reader.error().code(), 100);
  EXPECT_EQ(m_reader.error().what(), "getToken: Declined");
  EXPECT_TRUE(m_reader.error().samMetadata().is_null());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[OrvoLUC] ERROR: Operation 'readPages' failed: Timeout"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[OrvoLUC] ERROR: Operation 'getToken' failed: Declined"), std::string::npos);
}

TEST_F(CardReaderTest, LogLinesCarryTheNameAndTakeTextLiterally) {
  TestSupport::LogCapture log;
  m_reader.log(LinuxLib::Log::Info, "Creating Card.");
  m_reader.log(LinuxLib::Log::Info, "page %d", 4);
  m_reader.log(LinuxLib::Log::Info, std::string("100% %s literal"));
  Reader odd("Odd%sName", m_tag, nullptr);
  odd.log(LinuxLib::Log::Info, "value %d", 7);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[OrvoLUC] Creating Card."), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[OrvoLUC] page 4"), std::string::npos);
  EXPECT_NE(lines[2].find("[OrvoLUC] 100% %s literal"), std::string::npos);
  EXPECT_NE(lines[3].find("[Odd%sName] value 7"), std::string::npos) << lines[3];
}

// A layout that knows "balance" (a number below 1000) and the entries of a log, and counts what
// it is asked to do.
class CheckedLayout : public RFID::CardReader {
 public:
  using CardReader::CardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }

  int creates = 0, writes = 0;
  VariantMap written, createdWith;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap& data) override {
    ++creates;
    createdWith = data;
    m_activeCard = RFID::Card::make(m_tag, name());
    m_activeCard->setData(data);
    return m_activeCard->clone();
  }
  std::shared_ptr<RFID::Card> writeChecked(const VariantMap& data) override {
    ++writes;
    written = data;
    m_activeCard = RFID::Card::make(m_tag, name());
    m_activeCard->setData(data);
    return m_activeCard->clone();
  }
  RFID::DataKeys dataKeys() const override {
    return RFID::DataKeys()
        .add("balance",
             [](const Variant& value) {
               if (value.type() != Variant::UInt || value.toUInt64() >= 1000)
                 throw std::invalid_argument("not a number below 1000");
               return value;
             })
        .array("log", RFID::DataKeys().add("amount"));
  }
};

VariantMap data(std::initializer_list<std::pair<const char*, Variant>> entries) {
  VariantMap map;
  for (const auto& [key, value] : entries) map.set(key, value);
  return map;
}

TEST_F(CardReaderTest, AWriteNamingAKeyTheLayoutDoesNotKnowIsRefusedBeforeTheLayoutsWrite) {
  CheckedLayout layout("OrvoDESv1", m_tag, nullptr);
  for (const auto& [given, key] :
       {std::pair{data({{"balanse", Variant(800u)}}), "balanse"},
        {data({{"balance", Variant(800u)}, {"bogusField", Variant(5)}}), "bogusField"},
        {data({{"log/_size", Variant(1u)}, {"log/0/amuont", Variant(1)}}), "log/0/amuont"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(layout.write(given), nullptr);
    EXPECT_EQ(layout.error().code(), 202);
    EXPECT_EQ(layout.error().what(),
              std::string("write: ") + key + ": no such key in OrvoDESv1 card data; nothing was written");
  }
  EXPECT_EQ(layout.writes, 0);
  // Known keys reach the layout's write as given; their values are the write's to judge.
  const VariantMap known =
      data({{"balance", Variant(5000u)}, {"log/_size", Variant(1u)}, {"log/0/amount", Variant(1)}});
  ASSERT_NE(layout.write(known), nullptr);
  EXPECT_EQ(layout.written, known);
  EXPECT_NE(layout.write({}), nullptr);
  EXPECT_EQ(layout.writes, 2);
}

TEST_F(CardReaderTest, ACreateChecksItsDataBeforeItMakesTheCardAndGivesThemToTheLayoutsCreate) {
  CheckedLayout layout("OrvoDESv1", m_tag, nullptr);
  EXPECT_EQ(layout.create(false, data({{"bogusField", Variant(1)}})), nullptr);
  EXPECT_EQ(layout.error().what(),
            "create: bogusField: no such key in OrvoDESv1 card data; the card was not changed");
  EXPECT_EQ(layout.create(false, data({{"balance", Variant(5000u)}})), nullptr);
  EXPECT_EQ(layout.error().what(),
            "create: Invalid value of balance: not a number below 1000; the card was not changed");
  // A count that is no count is refused naming it, also beside the entries it would count.
  for (const Variant& count : {Variant("many"), Variant(1.5), Variant(-1)})
    for (const bool withEntry : {false, true}) {
      SCOPED_TRACE(count.toString() + (withEntry ? " with an entry" : ""));
      VariantMap given = data({{"log/_size", count}});
      if (withEntry) given.set("log/0/amount", Variant(1));
      EXPECT_EQ(layout.create(false, given), nullptr);
      EXPECT_EQ(layout.error().what().rfind("create: Invalid value of log/_size", 0), 0u)
          << layout.error().what();
    }
  EXPECT_EQ(layout.creates, 0);
  EXPECT_EQ(layout.writes, 0);

  // The layout's create makes the card with the data: no write after it, which would make the
  // card new before it learnt that it cannot take them.
  ASSERT_NE(layout.create(true), nullptr);
  EXPECT_EQ(layout.creates, 1);
  EXPECT_EQ(layout.createdWith, VariantMap{});
  const auto card = layout.create(false, data({{"balance", Variant(150u)}}));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->data(), data({{"balance", Variant(150u)}}));
  EXPECT_EQ(layout.createdWith, data({{"balance", Variant(150u)}}));
  EXPECT_EQ(layout.creates, 2);
  EXPECT_EQ(layout.writes, 0);
}

// A group given empty ({}, as the JSON form gives it) is a key like any other: refused by name
// when the layout does not know it, before anything else; known, it changes nothing and the
// layout's write never sees it.
TEST_F(CardReaderTest, AGroupGivenEmptyIsRefusedByNameOrLeftOutOfTheWrite) {
  CheckedLayout layout("OrvoDESv1", m_tag, nullptr);
  const Variant empty("{}", Variant::Map);
  VariantMap unknown = data({{"balance", Variant(5u)}});
  unknown["bogusGroup"] = empty;
  EXPECT_EQ(layout.write(unknown), nullptr);
  EXPECT_EQ(layout.error().what(), "write: bogusGroup: no such key in OrvoDESv1 card data; nothing was written");
  EXPECT_EQ(layout.create(false, unknown), nullptr);
  EXPECT_EQ(layout.error().what(),
            "create: bogusGroup: no such key in OrvoDESv1 card data; the card was not changed");
  EXPECT_EQ(layout.creates + layout.writes, 0);

  VariantMap known = data({{"balance", Variant(5u)}});
  known["log/0"] = empty;
  ASSERT_NE(layout.write(known), nullptr);
  EXPECT_EQ(layout.written, data({{"balance", Variant(5u)}}));
  // A create given only empty groups is a create without data.
  VariantMap onlyEmpty;
  onlyEmpty["log"] = empty;
  ASSERT_NE(layout.create(false, onlyEmpty), nullptr);
  EXPECT_EQ(layout.creates, 1);
  EXPECT_EQ(layout.writes, 1);
}

// A layout whose every failure carries more than the error adds it to a refusal of its data by
// the checks of keys and values too, whichever operation they refuse.
TEST_F(CardReaderTest, ARefusalOfTheDataCarriesWhatTheLayoutAddsToEveryFailure) {
  class Detailed : public CheckedLayout {
   public:
    using CheckedLayout::CheckedLayout;

   protected:
    void addFailureDetails() override { addSamMetadata({{"valueBal", 42}}); }
  } layout("IrvaDESv1", m_tag, nullptr);
  // A card to check the values of a write against.
  ASSERT_NE(layout.write(data({{"balance", Variant(5u)}})), nullptr);
  const VariantMap refused[] = {data({{"bogusField", Variant(1u)}}), data({{"balance", Variant(5000u)}})};
  for (const VariantMap& given : refused) {
    for (const bool create : {false, true}) {
      SCOPED_TRACE(given.keys().front() + (create ? ", create" : ", write"));
      EXPECT_EQ(create ? layout.create(false, given) : layout.write(given), nullptr);
      EXPECT_EQ(layout.error().samMetadata(), nlohmann::json({{"valueBal", 42}}));
    }
  }
  EXPECT_EQ(layout.creates, 0);
  EXPECT_EQ(layout.writes, 1);
}

// The layout's write and create are given each value as its check read it, never the text it
// came as: a writer that read "010" again by another rule (octal) would write 8 where 10 was
// checked. With a card read or without one (a write that reads the card first), alike.
TEST_F(CardReaderTest, TheLayoutIsGivenEachValueAsItsCheckReadIt) {
  class Decimal : public CheckedLayout {
   public:
    using CheckedLayout::CheckedLayout;

   protected:
    RFID::DataKeys dataKeys() const override {
      return RFID::DataKeys().add("amount", [](const Variant& value) {
        if (value.type() != Variant::String) return value;
        return Variant(static_cast<long long>(LinuxLib::String::toInteger(value.toString(), 10)));
      });
    }
  };
  const VariantMap given = data({{"amount", Variant("010")}});
  const VariantMap taken = data({{"amount", Variant(10ll)}});
  Decimal fresh("OrvoDESv1", m_tag, nullptr);
  ASSERT_NE(fresh.write(given), nullptr) << fresh.error().what();
  EXPECT_EQ(fresh.written, taken) << "without a card read";
  ASSERT_NE(fresh.write(data({{"amount", Variant("-09")}})), nullptr) << fresh.error().what();
  EXPECT_EQ(fresh.written, data({{"amount", Variant(-9ll)}})) << "against the card read";
  ASSERT_NE(fresh.create(false, given), nullptr) << fresh.error().what();
  EXPECT_EQ(fresh.createdWith, taken);
  EXPECT_EQ(fresh.activeCard()->data(), taken) << "the answer is what was written";
}

// Nothing is thrown out of a write or a create: what a layout lets through ends as its error,
// and the operation as failed, also when a card read before it is there to answer with.
TEST_F(CardReaderTest, AnExceptionOutOfALayoutEndsAsTheOperationsError) {
  class Throwing : public CheckedLayout {
   public:
    using CheckedLayout::CheckedLayout;
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
      m_activeCard = RFID::Card::make(m_tag, name());
      m_activeCard->setData(data({{"balance", Variant(4u)}}));
      return m_activeCard->clone();
    }

   protected:
    std::shared_ptr<RFID::Card> writeChecked(const VariantMap&) override { throw std::invalid_argument("stoll"); }
    std::shared_ptr<RFID::Card> createChecked(bool, const VariantMap&) override {
      throw std::out_of_range("vector");
    }
  };
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "after a read" : "without a read");
    Throwing layout("OrvoDESv1", m_tag, nullptr);
    if (readFirst) {
      ASSERT_NE(layout.read(0, 0), nullptr);
    }
    EXPECT_EQ(layout.write(data({{"balance", Variant(5u)}})), nullptr);
    EXPECT_EQ(layout.error().what(), "write: stoll");
    EXPECT_EQ(layout.create(false), nullptr);
    EXPECT_EQ(layout.error().what(), "create: vector");
  }
}

}  // namespace CardReader_test
}  // namespace
