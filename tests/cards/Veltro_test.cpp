// The academic student and staff cards against the card and SAM models: hand-written profile
// images read field by field, writes checked in the card's memory and its journal (only the
// changed profile is sent), the text, number and flag edge cases, and both kinds of create.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "Korvel/Cards/Veltro/CardReader.h"
#include "Korvel/Cards/Veltro/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Protocols/QJsam.h"
#include "VeltroRig.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"

namespace VeltroTest {
namespace {
namespace Veltro_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

// Student profile 1: unique code "AB1234567890", valid 2024-09-01 to 2028-08-31.
const std::string StudentP1 =
    "414231323334353637383930"
    "2145"
    "1F4D";
// Student profile 2: studentship 2, institution 17, department 0x1234, city 300, prefecture 5,
// address lines 1000 and 7, four reserved zeros.
const std::string StudentP2 =
    "02"
    "11"
    "3412"
    "2C01"
    "0500"
    "E803"
    "0700"
    "00000000";
const std::string NamesHex = textHex("2019030", 40) + textHex("Maria", 80) + textHex("Papadopoulou", 80) +
                             textHex("MARIA", 40) + textHex("PAPADOPOULOU", 40);
// Student profile 3: the names, entry 2022-10-03, erasmus byte 2.
const std::string StudentP3 = NamesHex +
                              "4341"
                              "02";
// Staff profile 1: unique code bytes 01..0C, studentship 3, grade 4, two reserved zeros.
const std::string StaffP1 =
    "0102030405060708090A0B0C"
    "03"
    "04"
    "0000";
// Staff profile 2: institution 9, department 0x0102, city 0x0304, prefecture 0x0506, nine zeros.
const std::string StaffP2 =
    "09"
    "0201"
    "0403"
    "0605" +
    zerosHex(9);
const std::string StaffP3 = NamesHex + "000000";

Json studentCard(const std::string& p3 = StudentP3, Json more = Json::object()) {
  more[StudentAid] = profileApplication(StudentP1, StudentP2, p3);
  return CardsTest::cardImage(zerosHex(16), 0x0F, more);
}
Json staffCard(const std::string& p1 = StaffP1) {
  return CardsTest::cardImage(zerosHex(16), 0x0F, {{StaffAid, profileApplication(p1, StaffP2, StaffP3)}});
}

class VeltroCard : public VeltroTest::VeltroRig {
 protected:
  template <class Reader = Veltro::CardReader>
  std::shared_ptr<Reader> makeReader(bool withSam = true) {
    RFID::CardReaderFactory::Sams sams;
    if (withSam) sams.push_back(insertVeltroSam());
    auto reader = std::make_shared<Reader>(m_tag, sams);
    clearJournals();
    return reader;
  }
  void expectFields(const VariantMap& data, const std::map<std::string, std::string>& expected) {
    for (const auto& [key, text] : expected) {
      ASSERT_TRUE(data.exists(key)) << key;
      EXPECT_EQ(data.get(key).toString(), text) << key;
    }
  }
};

// ---- Reading ----

TEST_F(VeltroCard, StudentCardReadsEveryFieldOfHandWrittenProfiles) {
  placeCard(studentCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  expectFields(d, {{"profile1/uniqueCode", "AB1234567890"},
                   {"profile1/validPeriodFrom", "2024-09-01"},
                   {"profile1/validPeriodTo", "2028-08-31"},
                   {"profile2/studentshipType", "2"},
                   {"profile2/institutionId", "17"},
                   {"profile2/department", "4660"},
                   {"profile2/departmentAddressCity", "300"},
                   {"profile2/departmentAddressPrefecture", "5"},
                   {"profile2/studentAddressLine1", "1000"},
                   {"profile2/studentAddressLine2", "7"},
                   {"profile3/academicNumber", "2019030"},
                   {"profile3/firstName", "Maria"},
                   {"profile3/lastName", "Papadopoulou"},
                   {"profile3/firstNameLatin", "MARIA"},
                   {"profile3/lastNameLatin", "PAPADOPOULOU"},
                   {"profile3/entryDate", "2022-10-03"},
                   // The raw files in upper-case hexadecimal: 32, 32 and 566 digits.
                   {"profile1/rawdata", StudentP1},
                   {"profile2/rawdata", StudentP2},
                   {"profile3/rawdata", StudentP3}});
  // A card byte of 2 is a set flag, and the flag is a boolean.
  EXPECT_EQ(d.get("profile3/erasmus").type(), Variant::Bool);
  EXPECT_TRUE(d.get("profile3/erasmus").toBool());
  EXPECT_EQ(d.get("profile2/department").type(), Variant::UInt);
  EXPECT_EQ(card->name(), "Veltro");
  // Three authentications through the SAM, one per profile.
  const std::vector<uint8_t> codes = commandCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x0A) + std::count(codes.begin(), codes.end(), 0x1A), 3);
}

TEST_F(VeltroCard, AProfileKeyTheCardRefusesEndsTheReadWithNoResult) {
  Json image = studentCard();
  image["applications"][StudentAid]["keys"][2] = CardsTest::key(cardKey(0x15));  // key 2 is not PRK2's
  placeCard(image);
  auto reader = makeReader();
  EXPECT_FALSE(reader->read(0, 0));
  EXPECT_EQ(reader->error().what().rfind("authenticate: ", 0), 0u) << reader->error().what();
  // Profile 3 is never asked for.
  for (const auto& command : m_card->journal().commands())
    EXPECT_FALSE(command.size() > 1 && command[0] == 0xBD && command[1] == 2);
}

TEST_F(VeltroCard, StaffCardReadsItsOwnFields) {
  placeCard(staffCard());
  auto reader = makeReader<VeltroFac::CardReader>();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  expectFields(d, {{"profile1/uniqueCode", "0102030405060708090A0B0C"},
                   {"profile1/studentshipType", "3"},
                   {"profile1/facultyMemberGrade", "4"},
                   {"profile2/institutionId", "9"},
                   {"profile2/department", "258"},
                   {"profile2/departmentAddressCity", "772"},
                   {"profile2/departmentAddressPrefecture", "1286"},
                   {"profile3/firstName", "Maria"},
                   {"profile3/lastNameLatin", "PAPADOPOULOU"},
                   {"profile1/rawdata", StaffP1},
                   {"profile3/rawdata", StaffP3}});
  EXPECT_FALSE(d.exists("profile3/erasmus"));
  EXPECT_FALSE(d.exists("profile2/studentAddressLine1"));
  EXPECT_EQ(card->name(), "VeltroFac");
}

TEST_F(VeltroCard, CardBytesThatAreNotUtf8ReadAsReplacementCharactersAndStayOnTheCard) {
  // "Ma", a lone 0xFF, "r", a cut two-byte character (0xCE) at the end.
  const std::string badName = "4D61FF72CE" + zerosHex(75);
  const std::string p3 = textHex("2019030", 40) + badName + NamesHex.substr(240);
  const std::string image = p3 +
                            "4341"
                            "00";
  placeCard(studentCard(image));
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("profile3/firstName").toString(), "Ma\xEF\xBF\xBDr\xEF\xBF\xBD");
  EXPECT_NO_THROW(card->data().toJson().dump());
  // Writing the record back unchanged sends nothing: the card keeps its bytes.
  clearJournals();
  ASSERT_TRUE(reader->write(card->data())) << reader->error().what();
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(fileHex(StudentAid, 2), image);
}

// ---- Writing ----

TEST_F(VeltroCard, OnlyTheChangedProfileIsSentAndTheOthersLogTheirSkip) {
  placeCard(studentCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set("profile3/firstName", Variant("Eleni"));
  data.set("profile3/erasmus", Variant("yes"));
  clearJournals();
  TestSupport::LogCapture log;
  auto written = reader->write(data);
  ASSERT_TRUE(written) << reader->error().what();
  EXPECT_EQ(filesWritten(), std::vector<unsigned>{2});
  EXPECT_EQ(fileHex(StudentAid, 2), textHex("2019030", 40) + textHex("Eleni", 80) + NamesHex.substr(240) +
                                        "4341"
                                        "01");
  const std::string text = log.text();
  EXPECT_NE(text.find("Skipping file          : id=00, size=  16"), std::string::npos) << text;
  EXPECT_NE(text.find("Skipping file          : id=01, size=  16"), std::string::npos) << text;
  EXPECT_EQ(written->data().toJson(), data.toJson());
}

TEST_F(VeltroCard, AMissingKeyFailsItsProfileAndTheEarlierProfileIsNotWrittenEither) {
  // The profiles are standard data files, each kept at once: all three are encoded first.
  placeCard(studentCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set("profile1/uniqueCode", Variant("ZZ0000000001"));
  data.erase("profile2/studentAddressLine2");
  data.set("profile2/department", Variant(99u));
  clearJournals();
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(), "writeStudentProfile2: Key not found: profile2/studentAddressLine2");
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(fileHex(StudentAid, 0), StudentP1);
  EXPECT_EQ(fileHex(StudentAid, 1), StudentP2);
}

struct EncodingCase {
  const char* name;
  const char* key;
  Variant value;
  unsigned file;
  std::string stored;  // the file's bytes after the write
  std::string readBack;
};

class VeltroEncoding : public VeltroCard, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(VeltroEncoding, StoresAndReadsBack) {
  const EncodingCase& c = GetParam();
  placeCard(studentCard(NamesHex + "4341"
                                   "00"));
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set(c.key, c.value);
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileHex(StudentAid, static_cast<int>(c.file)), c.stored);
  auto again = makeReader()->read(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get(c.key).toString(), c.readBack);
}

const std::string Alpha = "\xCE\xB1";  // U+03B1, two bytes
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VeltroEncoding,
    ::testing::Values(
        EncodingCase{"ErasmusYes", "profile3/erasmus", Variant("yes"), 2,
                     NamesHex + "4341"
                                "01",
                     "true"},
        EncodingCase{"ErasmusOne", "profile3/erasmus", Variant("1"), 2,
                     NamesHex + "4341"
                                "01",
                     "true"},
        EncodingCase{"ErasmusNo", "profile3/erasmus", Variant("no"), 2,
                     NamesHex + "4341"
                                "00",
                     "false"},
        EncodingCase{"DepartmentInHex", "profile2/department", Variant("0x1170"), 1,
                     "02"
                     "11"
                     "7011"
                     "2C01"
                     "0500"
                     "E803"
                     "0700"
                     "00000000",
                     "4464"},
        // 81 bytes: the 81st is cut.
        EncodingCase{"LongNameCut", "profile3/firstName", Variant(std::string(81, 'x')), 2,
                     textHex("2019030", 40) + textHex(std::string(80, 'x'), 80) + NamesHex.substr(240) +
                         "4341"
                         "00",
                     std::string(80, 'x')},
        // "A" and 40 alphas are 81 bytes; the cut at byte 80 would split an alpha, so 79 stay.
        EncodingCase{"GreekNameCutAtACharacter", "profile3/firstName", Variant("A" + repeat(Alpha, 40)), 2,
                     textHex("2019030", 40) + textHex("A" + repeat(Alpha, 39), 80) + NamesHex.substr(240) +
                         "4341"
                         "00",
                     "A" + repeat(Alpha, 39)},
        // 20 alphas fill a 40-byte field exactly; one more does not fit.
        EncodingCase{"GreekLatinFieldFull", "profile3/lastNameLatin", Variant(repeat(Alpha, 21)), 2,
                     NamesHex.substr(0, 480) + textHex(repeat(Alpha, 20), 40) +
                         "4341"
                         "00",
                     repeat(Alpha, 20)},
        EncodingCase{"ShortNamePadded", "profile3/lastName", Variant("Li"), 2,
                     NamesHex.substr(0, 240) + textHex("Li", 80) + NamesHex.substr(400) +
                         "4341"
                         "00",
                     "Li"}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

TEST_F(VeltroCard, ANumberOrFlagTheFieldCannotHoldIsRefusedNotCut) {
  const struct {
    const char* key;
    Variant value;
  } cases[] = {{"profile2/department", Variant(70000u)},
               {"profile2/institutionId", Variant(-1)},
               {"profile2/studentshipType", Variant("many")},
               {"profile3/erasmus", Variant("perhaps")}};
  for (const auto& c : cases) {
    placeCard(studentCard());
    auto reader = makeReader();
    auto card = reader->read(0, 0);
    ASSERT_TRUE(card);
    VariantMap data = card->data();
    data.set(c.key, c.value);
    clearJournals();
    EXPECT_FALSE(reader->write(data)) << c.key;
    EXPECT_EQ(reader->error().what().rfind("write: Invalid value of " + std::string(c.key) + ": ", 0), 0u)
        << reader->error().what();
    EXPECT_TRUE(filesWritten().empty()) << c.key;
  }
}

TEST_F(VeltroCard, StaffUniqueCodeOfTenDigitsIsPaddedAndAnOddOneFails) {
  placeCard(staffCard());
  auto reader = makeReader<VeltroFac::CardReader>();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set("profile1/uniqueCode", Variant("0a0B0c0D0e"));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileHex(StaffAid, 0), "0A0B0C0D0E" + zerosHex(7) +
                                      "03"
                                      "04"
                                      "0000");
  auto again = makeReader<VeltroFac::CardReader>()->read(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get("profile1/uniqueCode").toString(), "0A0B0C0D0E" + std::string(14, '0'));

  auto writer = makeReader<VeltroFac::CardReader>();
  auto read = writer->read(0, 0);
  ASSERT_TRUE(read);
  data = read->data();
  data.set("profile1/uniqueCode", Variant("ABC"));
  EXPECT_FALSE(writer->write(data));
  EXPECT_EQ(writer->error().what().rfind("write: Invalid value of profile1/uniqueCode: ", 0), 0u)
      << writer->error().what();
  EXPECT_EQ(fileHex(StaffAid, 0), "0A0B0C0D0E" + zerosHex(7) +
                                      "03"
                                      "04"
                                      "0000");
}

TEST_F(VeltroCard, RawDataKeysAreNotWritten) {
  placeCard(studentCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set("profile1/rawdata", Variant(zerosHex(16)));
  data.set("profile3/rawdata", Variant("00"));
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(fileHex(StudentAid, 0), StudentP1);
}

TEST_F(VeltroCard, AWriteWithoutAReadReadsFirstAndFailsWithIt) {
  placeCard(CardsTest::cardImage(zerosHex(16), 0x0F, Json::object()));
  auto reader = makeReader();
  EXPECT_FALSE(reader->write(VariantMap()));
  EXPECT_EQ(reader->error().what().rfind("selectApplication: ", 0), 0u) << reader->error().what();
}

// ---- Create ----

TEST_F(VeltroCard, CreateWithASamBlanksTheProfilesAndKeepsTheRestOfTheCard) {
  placeCard(studentCard(StudentP3, {{"112233", CardsTest::cardImage(zerosHex(16), 0x0F, {})["picc"]}}));
  auto reader = makeReader();
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(fileHex(StudentAid, 0), zerosHex(16));
  EXPECT_EQ(fileHex(StudentAid, 1), zerosHex(16));
  EXPECT_EQ(fileHex(StudentAid, 2), zerosHex(283));
  EXPECT_EQ(applications(), (std::vector<std::string>{"112233", StudentAid}));
  EXPECT_EQ(card->data().get("profile3/firstName").toString(), "");
  EXPECT_FALSE(sent(0xFC));  // never formatted
}

TEST_F(VeltroCard, CreateWithASamLackingAProfileKeyIsRefusedBeforeAProfileIsBlanked) {
  // The write key and each profile's read key (the read that ends create needs them all).
  for (const uint8_t missing : {0x12, 0x13, 0x14, 0x15}) {
    SCOPED_TRACE(missing);
    placeCard(studentCard());
    std::map<uint8_t, Bytes> keys = samKeys();
    keys.erase(missing);
    auto reader = std::make_shared<Veltro::CardReader>(
        m_tag, RFID::CardReaderFactory::Sams{insertSamWithKeys(keys, 0)});
    const Json before = cardState();
    clearJournals();
    EXPECT_FALSE(reader->create(false));
    char entry[8];
    std::snprintf(entry, sizeof entry, "0x%02X", missing);
    EXPECT_NE(reader->error().what().find(std::string("SAM key entry ") + entry), std::string::npos)
        << reader->error().what();
    EXPECT_TRUE(filesWritten().empty());
    EXPECT_EQ(cardState(), before);
  }
}

TEST_F(VeltroCard, CreateWithoutASamBuildsTheDevelopmentCardAndDeletesOtherApplications) {
  placeCard(studentCard(StudentP3, {{"112233", CardsTest::cardImage(zerosHex(16), 0x0F, {})["picc"]}}));
  auto reader = makeReader(false);
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(applications(), std::vector<std::string>{StudentAid});
  const Json app = cardState()["applications"][StudentAid];
  EXPECT_EQ(app["keys"].size(), 1u);
  for (const auto& [file, size] : std::map<std::string, size_t>{{"0", 16}, {"1", 16}, {"2", 283}}) {
    EXPECT_EQ(app["files"][file]["commSet"], 0u) << file;
    EXPECT_EQ(app["files"][file]["access"], 0xEEEEu) << file;
    EXPECT_EQ(app["files"][file]["data"], zerosHex(size)) << file;
  }
  EXPECT_EQ(card->data().get("profile1/rawdata").toString(), zerosHex(16));

  // The development card takes a write and gives it back.
  VariantMap data = card->data();
  data.set("profile3/firstName", Variant("Dev"));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  auto again = makeReader(false)->read(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get("profile3/firstName").toString(), "Dev");
}

// A create's failure settled from the card says nothing of the SAM (the card manager keeps it
// from the next server); the mark belongs to that failure alone: the next create or write of the
// same tap, or a later failure, no longer carries it.
TEST_F(VeltroCard, ASettledCreateIsMarkedUntilTheNextOperationOrFailure) {
  struct Next {
    const char* name;
    std::function<bool(Veltro::CardReader&, Sim::DesfireCard&)> run;
  };
  const std::vector<Next> nexts{
      {"the next create, done", [](Veltro::CardReader& r, Sim::DesfireCard&) { return r.create(false) != nullptr; }},
      {"a write, done",
       [](Veltro::CardReader& r, Sim::DesfireCard&) {
         const auto card = r.read(0, 0);
         if (!card) return false;
         VariantMap data = card->data();
         data.set("profile1/validPeriodTo", Variant("2030-08-31"));
         return r.write(data) != nullptr;
       }},
      {"a read, its first command lost",
       [](Veltro::CardReader& r, Sim::DesfireCard& card) {
         card.faults().inject(Sim::Fault::silence());
         return r.read(0, 0) != nullptr;
       }},
  };
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.name);
    placeCard(studentCard());
    auto reader = makeReader();
    VariantMap data;
    data.set("profile2/institutionId", Variant(18u));
    // The second profile never reaches the card: the first is blank, the second as it was.
    m_card->faults().injectAtCommand(Sim::Fault::silence(), 0x3D, 2);
    ASSERT_FALSE(reader->create(false, data));
    EXPECT_NE(reader->error().what().find("not the new card"), std::string::npos) << reader->error().what();
    ASSERT_TRUE(reader->settledFromTheCard());
    m_card->faults().clear();
    const bool done = next.run(*reader, *m_card);
    EXPECT_EQ(done, std::string(next.name).find("done") != std::string::npos) << reader->error().what();
    EXPECT_FALSE(reader->settledFromTheCard());
  }
}

// ---- Factory ----

TEST_F(VeltroCard, TheFactoryMakesEachAcademicCardWithTheFirstMifareSamOfItsList) {
  Veltro::registerLayout();
  VeltroFac::registerLayout();
  placeCard(studentCard());
  auto sam = insertVeltroSam(1);
  // An empty entry and a SAM of another kind first in the list are passed over.
  m_driver->insertSam(0, std::make_shared<Sim::QjSam>());
  auto qjChannel = std::make_shared<NFC::ISO7816>(m_driver, 0);
  Bytes atr;
  ASSERT_TRUE(qjChannel->powerOn(&atr));
  RFID::CardReaderFactory::Sams sams{nullptr, std::make_shared<NFC::QJsam>(qjChannel, atr), sam};
  auto student = RFID::CardReaderFactory::createFromTemplateName("Veltro", m_tag, sams, 0);
  ASSERT_TRUE(std::dynamic_pointer_cast<Veltro::CardReader>(student));
  // Keys 1-3 are the SAM's diversified keys: only the MIFARE SAM can open them.
  ASSERT_TRUE(student->read(0, 0)) << student->error().what();
  EXPECT_TRUE(std::dynamic_pointer_cast<VeltroFac::CardReader>(
      RFID::CardReaderFactory::createFromTemplateName("VeltroFac", m_tag, {}, 0)));
}

}  // namespace Veltro_test
}  // namespace
}  // namespace VeltroTest
