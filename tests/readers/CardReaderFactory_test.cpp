// The card reader factory on the card models: template names (exact, with default AIDs, not
// built yet), DESFire applications walked in the card's order, Ultralight EV1 told from
// Ultralight C by GET_VERSION with its time-outs, the version marks and the allowed list, and
// the tag kinds it refuses. Layouts are stood in for by makers that record their arguments.
// ctest-labels: factory

#include "Korvel/Readers/CardReaderFactory.h"

#include <gtest/gtest.h>

#include "NFC/Protocols/Ultralight.h"
#include "sim/models/common/Faults.h"
#include "tests/readers/UltralightRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace CardReaderFactory_test {

using namespace ManagerTest;
using RFID::CardReaderFactory;

// Stands in for a card layout: the makers that the Factory fixture registers build one, and the
// tests then ask which name, AID and SAM the card reader factory passed on. The card operations
// are stubs that give null, so a test can judge the choice of a reader but nothing that a reader
// does with a card.
class Made : public RFID::CardReader {
 public:
  Made(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
      : CardReader(name, std::move(tag), std::move(sam)), aid(aid) {}
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }
  std::shared_ptr<NFC::SAM> sam() const { return m_sam; }
  // Kept as the factory passed it, after any default was put in for 0, so a test can compare it
  // with the AID it expects.
  const unsigned aid;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

// Each name here must be one the factory knows, spelled exactly, because registerTemplate throws
// on others and SetUp would fail. ZelLUC is known but absent, and the tests of templates not built
// yet depend on that.
const std::vector<std::string> kStandIns{"OrvoDESv2", "OrvoDESv3",   "OrvoLUC", "OrvoLUCv2",
                                         "DunevaLUC", "DunevaLUCv2", "EMV",     "PinexDESv1"};

class Factory : public UltralightRig {
 protected:
  void SetUp() override {
    // The maker captures the name by value: it is called long after this loop has ended, and a
    // reference to the loop's name should not be relied on there.
    for (const std::string& name : kStandIns)
      CardReaderFactory::registerTemplate(
          name, [name](std::shared_ptr<NFC::Tag> tag, const CardReaderFactory::Sams& sams, unsigned aid) {
            return std::make_shared<Made>(name, std::move(tag), CardReaderFactory::firstSam(sams), aid);
          });
    // The marks as the layouts read them: OTP byte 0 on EV1, a lock byte on C.
    CardReaderFactory::registerVersionReader(CardReaderFactory::UltralightChip::EV1,
                                             [](const std::shared_ptr<NFC::Ultralight>& ultralight) {
                                               Bytes page;
                                               // A failed read counts as mark 0, the same as a
                                               // blank OTP byte.
                                               return ultralight->read(3, page) == 0 ? page[0] : 0;
                                             });
    CardReaderFactory::registerVersionReader(
        CardReaderFactory::UltralightChip::C, [](const std::shared_ptr<NFC::Ultralight>& ultralight) {
          Bytes page;
          // Lock byte 0x07 gives mark 2; another value, or a failed read, gives 1.
          return ultralight->read(2, page) == 0 && page[2] == 0x07 ? 2 : 1;
        });
  }
  void TearDown() override {
    for (const std::string& name : kStandIns) CardReaderFactory::registerTemplate(name, nullptr);
    CardReaderFactory::registerVersionReader(CardReaderFactory::UltralightChip::EV1, nullptr);
    CardReaderFactory::registerVersionReader(CardReaderFactory::UltralightChip::C, nullptr);
  }

  // Places an EV1 card holding the given applications and returns the set-up tag itself, not a new
  // one. With an empty list the card stays without applications. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<NFC::Tag> desfireWith(const std::vector<uint32_t>& aids) {
    placeCard(Sim::DesfireCard::Generation::Ev1);
    for (const uint32_t aid : aids) {
      // Applications are created at card level, so AID 0 is selected again before each one.
      EXPECT_EQ(m_setup->selectApplication(0), 0);
      EXPECT_EQ(m_setup->createApplication(aid, {1, 1, 1, 1, 0}, {1}), 0);
    }
    // Leaves the card at card level for the code under test, also when no application was created.
    EXPECT_EQ(m_setup->selectApplication(0), 0);
    return m_setup;
  }
  // Places a card whose version marks are set by rewriting its saved memory image, not by write
  // commands. The defaults of 0 leave both marks blank.
  std::shared_ptr<NFC::Tag> ultralight(Sim::UltralightCard::Variant variant, uint8_t otp0 = 0,
                                       uint8_t lock0 = 0) {
    placeUltralight(variant);
    Sim::Json state = m_ultralight->saveState();
    // Page 0 starts the flat image and the loop appends the others from page 1 on, so a byte's
    // index is page times 4 plus its offset.
    Bytes pagesNow = m_ultralight->page(0);
    for (size_t p = 1; p < m_ultralight->pageCount(); ++p) {
      const Bytes page = m_ultralight->page(p);
      pagesNow.insert(pagesNow.end(), page.begin(), page.end());
    }
    // Page 3, byte 0 is index 3 * 4 + 0 = 12, the byte the EV1 mark reader looks at.
    pagesNow[12] = otp0;
    // Page 2, byte 2 is index 2 * 4 + 2 = 10, the byte the Ultralight C mark reader looks at.
    pagesNow[10] = lock0;
    state["pages"] = Sim::bytesToJson(pagesNow);
    m_ultralight->loadState(state);
    reactivate();
    clearJournal();
    // The rig's own m_tag will not do here: processUltralightCard refuses it as not an Ultralight
    // card, so a tag of the right class is built with the same UID and ATS.
    return std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
  }
  static std::shared_ptr<Made> made(const std::shared_ptr<RFID::CardReader>& reader) {
    return std::dynamic_pointer_cast<Made>(reader);
  }
};

TEST_F(Factory, KnowsTheTemplateNamesAndRefusesOthersForRegistration) {
  const std::vector<std::string> names = CardReaderFactory::templateNames();
  // The list counts known names whether or not a maker is registered: ZelLUC is its last entry and
  // still not registered below.
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names.front(), "DunevaDES");
  EXPECT_EQ(names.back(), "ZelLUC");
  // Names are matched by case, and an unknown one throws even when the maker given is null.
  EXPECT_THROW(CardReaderFactory::registerTemplate("orvoLUC", nullptr), std::invalid_argument);
  EXPECT_TRUE(CardReaderFactory::isRegistered("OrvoLUC"));
  EXPECT_FALSE(CardReaderFactory::isRegistered("ZelLUC"));
}

TEST_F(Factory, TemplateByNameTakesTheDefaultAidAndTheFirstSam) {
  struct Case {
    const char* name;
    unsigned aid;
    unsigned expectedAid;
  };
  // Only the identity of this SAM matters: the reader must hold the very same object.
  auto sam = std::make_shared<NFC::SAM>(nullptr, Bytes{}, NFC::SAM::Plain);
  // AID 0 asks for the template's default, so OrvoDESv3 gets 0xA9C003, while a given 0x123456 is
  // passed on unchanged. OrvoLUC has no default and keeps 0.
  for (const Case& c :
       {Case{"OrvoDESv3", 0, 0xA9C003}, Case{"OrvoDESv3", 0x123456, 0x123456}, Case{"OrvoDESv2", 0, 0xA9C002},
        Case{"PinexDESv1", 0, 0xF01010}, Case{"OrvoLUC", 0, 0}}) {
    const auto reader = made(CardReaderFactory::createFromTemplateName(c.name, nullptr, {sam}, c.aid));
    ASSERT_TRUE(reader) << c.name;
    EXPECT_EQ(reader->name(), c.name);
    EXPECT_EQ(reader->aid, c.expectedAid) << c.name;
    EXPECT_EQ(reader->sam(), sam);
  }
  // With no SAMs given the reader is still made, holding a null one.
  const auto withoutSams = made(CardReaderFactory::createFromTemplateName("OrvoDESv2", nullptr, {}, 0));
  ASSERT_TRUE(withoutSams);
  EXPECT_FALSE(withoutSams->sam());
}

TEST_F(Factory, UnknownOrUnbuiltTemplatesGiveNoReader) {
  TestSupport::LogCapture capture;
  for (const char* name : {"orvodesv3", "auto", "", "Zel LUC"})
    EXPECT_FALSE(CardReaderFactory::createFromTemplateName(name, nullptr, {}, 0)) << name;
  // Must come before ZelLUC is tried, since the capture gathers the log of the whole test. An
  // unknown name is not reported as one not built yet.
  EXPECT_EQ(capture.text().find("not built yet"), std::string::npos);
  EXPECT_FALSE(CardReaderFactory::createFromTemplateName("ZelLUC", nullptr, {}, 0));
  EXPECT_NE(capture.text().find("[RFIDCardReaderFactory] ERROR: Card template not built yet : ZelLUC"),
            std::string::npos);
}

TEST_F(Factory, DesfireCardsTakeTheFirstMappedApplicationInTheCardsOrder) {
  const RFID::Config config;
  struct Case {
    std::vector<uint32_t> aids;
    const char* name;
    unsigned aid;
    const char* logged;
  };
  // In the first row 0x000001 has no template and is passed over, so the second application
  // decides. The other rows tell a card with no applications from one whose applications are all
  // unmapped, by their log lines.
  for (const Case& c : {Case{{0x000001, 0xA9C003}, "OrvoDESv3", 0xA9C003, "Processing App ID   : a9c003"},
                        Case{{}, nullptr, 0, "ERROR: This is an empty card"},
                        Case{{0x000001, 0x000002}, nullptr, 0, "WARN: No supported applications found."}}) {
    TestSupport::LogCapture capture;
    const auto reader = made(CardReaderFactory::create(config, desfireWith(c.aids), {}));
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
    if (!c.name) {
      EXPECT_FALSE(reader);
      continue;
    }
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), c.name);
    EXPECT_EQ(reader->aid, c.aid);
  }
}

TEST_F(Factory, TheCardsOrderOfApplicationsDecides) {
  // The model lists its applications sorted; the card's answer is given in the other order.
  const auto tag = desfireWith({0xA9C002, 0xA9C003});
  std::vector<uint32_t> listed;
  // Asked for its answer as much as for the list: it must be the last exchange in the journal when
  // the answer is copied below.
  ASSERT_EQ(m_setup->getApplicationIDs(listed), 0);
  ASSERT_EQ(listed, (std::vector<uint32_t>{0xA9C002, 0xA9C003}));
  Bytes answer = *m_card->journal().last().answer;
  const std::string hex = toHex(answer);
  // AIDs travel low byte first, so 0xA9C002 followed by 0xA9C003 reads 02C0A9 03C0A9.
  const size_t at = hex.find("02C0A903C0A9");
  ASSERT_NE(at, std::string::npos) << hex;
  // Swaps the two AIDs, 12 hex digits in all, and keeps whatever stands before and after them.
  answer = fromHex(hex.substr(0, at) + "03C0A902C0A9" + hex.substr(at + 12));
  m_card->faults().inject(Sim::Fault::forcedStatus(answer));

  TestSupport::LogCapture capture;
  const auto reader =
      made(CardReaderFactory::processDESFireCard(RFID::Config().desfireCardTemplates(), tag, {}));
  ASSERT_TRUE(reader) << capture.text();
  EXPECT_EQ(reader->name(), "OrvoDESv3");
  EXPECT_EQ(reader->aid, 0xA9C003u);
  // The application that was not chosen is still logged, in second place, which shows that the
  // swapped answer was the one used.
  EXPECT_NE(capture.text().find("   [2] a9c002 : OrvoDESv2"), std::string::npos) << capture.text();
}

TEST_F(Factory, UltralightEv1ChoosesByItsVersionMarkAndTheAllowedList) {
  struct Case {
    uint8_t mark;
    std::vector<std::string> allowed;
    const char* name;  // null: refused
  };
  // Mark 0 prefers OrvoLUC but settles for OrvoLUCv2 when only that is allowed. Mark 2 takes
  // OrvoLUCv2 alone and is refused when the list holds just OrvoLUC.
  for (const Case& c :
       {Case{2, {"OrvoLUC", "OrvoLUCv2"}, "OrvoLUCv2"}, Case{0, {"OrvoLUC", "OrvoLUCv2"}, "OrvoLUC"},
        Case{0, {"OrvoLUCv2"}, "OrvoLUCv2"}, Case{0, {}, nullptr}, Case{2, {"OrvoLUC"}, nullptr}}) {
    const auto tag = ultralight(Sim::UltralightCard::Variant::Ev1Mf0ul21, c.mark);
    const auto reader = made(CardReaderFactory::processUltralightCard(c.allowed, tag, {}));
    if (!c.name) {
      EXPECT_FALSE(reader);
      continue;
    }
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), c.name);
  }
}

TEST_F(Factory, UltralightCIsRefusedUnlessAllowed) {
  // Lock byte 0x07 is read as mark 2 and leads to DunevaLUC; 0x00 is read as mark 1 and leads to
  // DunevaLUCv2.
  for (const auto& [lock0, name] :
       {std::pair<uint8_t, std::string>{0x07, "DunevaLUC"}, {0x00, "DunevaLUCv2"}}) {
    TestSupport::LogCapture capture;
    auto tag = ultralight(Sim::UltralightCard::Variant::UltralightC, 0, lock0);
    // The default configuration allows neither template, yet the log names the one that the mark
    // picked.
    EXPECT_FALSE(CardReaderFactory::create(RFID::Config(), tag, {}));
    EXPECT_NE(capture.text().find("ERROR: Card template not allowed : " + name), std::string::npos)
        << capture.text();
    EXPECT_NE(capture.text().find("Detected Ultralight C card."), std::string::npos);

    tag = ultralight(Sim::UltralightCard::Variant::UltralightC, 0, lock0);
    const auto reader = made(CardReaderFactory::processUltralightCard({name}, tag, {}));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), name);
  }
}

TEST_F(Factory, GetVersionTimeOutsAreRetriedThreeTimes) {
  // One first try and three retries make four GET_VERSIONs: after three silences the last retry is
  // answered, after four none is.
  for (const size_t silent : {3u, 4u}) {
    const auto tag = ultralight(Sim::UltralightCard::Variant::Ev1Mf0ul21, 2);
    // The card answers nothing to the first `silent` GET_VERSIONs (each retry wakes it first).
    for (size_t i = 0; i < silent; ++i) m_ultralight->faults().inject(Sim::Fault::silence(), i);
    TestSupport::LogCapture capture;
    // One template of each chip is allowed, so the reader's name shows which chip the card was
    // taken for.
    const auto reader = made(CardReaderFactory::processUltralightCard({"OrvoLUCv2", "DunevaLUCv2"}, tag, {}));
    const std::string log = capture.text();
    for (int retry = 0; retry < 3; ++retry)
      EXPECT_NE(log.find("(Retry cnt: " + std::to_string(retry) + ")"), std::string::npos) << log;
    // The count starts at 0, so three retries are logged as 0, 1 and 2.
    EXPECT_EQ(log.find("(Retry cnt: 3)"), std::string::npos);
    ASSERT_TRUE(reader);
    // Three silences and an answer: EV1; four: taken for an Ultralight C.
    EXPECT_EQ(reader->name(), silent == 3 ? "OrvoLUCv2" : "DunevaLUCv2") << log;
  }
}

TEST_F(Factory, RefusesOtherTagKindsAndTagsOfTheWrongClass) {
  TestSupport::LogCapture capture;
  placeUltralight(Sim::UltralightCard::Variant::UltralightC);
  EXPECT_FALSE(
      CardReaderFactory::create(RFID::Config(), NFC::Tag::make(m_channel, 0x8, m_tag->uid(), {}), {}));
  EXPECT_NE(capture.text().find("ERROR: Card type is not supported : 8"), std::string::npos);
  // The card is an Ultralight C and its template is in the list, so the class of the tag object
  // alone causes the refusal.
  EXPECT_FALSE(CardReaderFactory::processUltralightCard({"DunevaLUC"}, m_tag, {}));
  EXPECT_NE(capture.text().find("Not an Ultralight card"), std::string::npos);
  EXPECT_FALSE(CardReaderFactory::processDESFireCard({}, m_tag, {}));
  EXPECT_NE(capture.text().find("Not a DESFire card."), std::string::npos);
  EXPECT_TRUE(made(
      CardReaderFactory::create(RFID::Config(), NFC::Tag::make(m_channel, 0x200, m_tag->uid(), {}), {})));
}

TEST_F(Factory, MissingVersionMarkReaderRefusesTheCard) {
  // Mark 2 with OrvoLUCv2 allowed would otherwise give a reader, so the missing mark reader is
  // what refuses the card. SetUp registers it again for the next test.
  CardReaderFactory::registerVersionReader(CardReaderFactory::UltralightChip::EV1, nullptr);
  TestSupport::LogCapture capture;
  const auto tag = ultralight(Sim::UltralightCard::Variant::Ev1Mf0ul21, 2);
  EXPECT_FALSE(CardReaderFactory::processUltralightCard({"OrvoLUCv2"}, tag, {}));
  EXPECT_NE(capture.text().find("ERROR: No supported templates found."), std::string::npos);
}

}  // namespace CardReaderFactory_test
}  // namespace
