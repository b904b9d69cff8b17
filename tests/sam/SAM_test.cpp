// The SAM wrapper over the MIFARE SAM and QJ SAM models: descriptions, template strings,
// unlocking by the key entry's kind, the published JSON and the framed text.
#include "Korvel/SAM/SAM.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sam/SamSlots.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedSam.h"

namespace {
namespace SAM_test {

using json = nlohmann::json;
using RFID::Key;
using RFID::SAM;
using SamTest::Bytes;
using TestSupport::fromHex;

struct Slot : testing::Test {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(2);

  // Powers the SAM on and drops the commands this took, but leaves building the wrapper to the
  // test. A test can thus inject a fault or start a log capture before the constructor reads the
  // description.
  template <class Model>
  std::shared_ptr<NFC::SAM> insert(const std::shared_ptr<Model>& model, int slot = 0) {
    driver->insertSam(slot, model);
    auto sam = SamTest::powerOn(driver, slot);
    model->journal().clear();
    return sam;
  }
};

// ---- Descriptions --------------------------------------------------------------------------

TEST_F(Slot, MifareSamsAreNamedByTheirAnswerToResetAndDescribedByTheirVersion) {
  struct Case {
    Sim::MifareSam::Generation generation;
    bool personalised;
    std::string name, mode, version, templ;
  };
  // A factory AV2 reports mode AV1 while its version is already v2.0. "Unknown" means that the
  // template was never written; personalising with an empty name writes zero bytes, which read as
  // the empty string.
  const Case cases[] = {
      {Sim::MifareSam::Generation::AV2, false, "MIFARE Plus SAM", "AV1", "v2.0", "Unknown"},
      {Sim::MifareSam::Generation::AV2, true, "MIFARE Plus SAM", "AV2", "v2.0", ""},
      {Sim::MifareSam::Generation::AV3, false, "MIFARE SAM AV30", "AV3", "v3.0", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.version);
    auto model = std::make_shared<Sim::MifareSam>(c.generation);
    if (c.personalised) model->personalise({}, "", false);
    // Slot 1 instead of the default 0, so that a slot number left at its default would show up.
    SAM sam(insert(model, 1));
    const SAM::Info info = sam.info();
    EXPECT_EQ(info.slot, 1);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.vendor, "NXP");
    EXPECT_EQ(info.uid, "0453414D000001");
    EXPECT_EQ(info.batch, "0000000001");
    EXPECT_EQ(info.production.toString("%Y-%m-%d"), "2024-03-15");
    EXPECT_EQ(info.templ, c.templ);
    EXPECT_EQ(info.atr, TestSupport::toHex(model->atr()));
    EXPECT_FALSE(info.unlocked);
    EXPECT_TRUE(info.enabled);
    // KUC reads up to the first entry never written, then the version.
    const std::vector<std::string> written{"806C0C00", "806C0D00", "806C0E00", "806C0F00", "80600000"};
    const std::vector<std::string> unwritten{"806C0C00", "80600000"};
    // An unwritten entry 12 ends the template read after one command, so a factory SAM takes two
    // commands in all and a personalised one five.
    EXPECT_EQ(SamTest::headers(*model), c.personalised ? written : unwritten);
  }
}

// A scripted MIFARE SAM: GetVersion answers with the given mode byte, KUC entries were never written.
std::shared_ptr<TestSupport::ScriptedSam> samWithModeByte(uint8_t mode) {
  return std::make_shared<TestSupport::ScriptedSam>([mode](const Bytes& command) {
    // Echoing the request is how a card accepts the proposed protocol parameters; without it
    // powering on could not finish as it does with the models.
    if (!command.empty() && command[0] == 0xFF) return command;  // PPS granted
    if (command.size() >= 2 && command[1] == 0x60) {
      // Hardware and software blocks, UID, batch, production date, crypto settings.
      Bytes answer = fromHex(
          "04010102001A04"
          "04010102001A04"
          "0453414D000001"
          "0000000001"
          "0F0318"
          "DF");
      // The mode is the last data byte, directly before the status 9000.
      answer.push_back(mode);
      answer.insert(answer.end(), {0x90, 0x00});
      return answer;
    }
    if (command.size() >= 2 && command[1] == 0x6C)
      return fromHex(
          "FFFFFFFF"
          "00"
          "00"
          "00000000"
          "9000");
    // Status for an instruction that is not supported. The description needs just the two commands
    // answered above.
    return fromHex("6D00");
  });
}

TEST_F(Slot, ModeByteGivesTheModeName) {
  // The three known bytes have their own names, and the others tried here, below and above that
  // range, fall back to "AV1".
  const std::pair<uint8_t, std::string> cases[] = {{0xA1, "AV1"}, {0xA2, "AV2"}, {0xA3, "AV3"},
                                                   {0x00, "AV1"}, {0xA4, "AV1"}, {0xFF, "AV1"}};
  for (const auto& [modeByte, mode] : cases) {
    auto model = samWithModeByte(modeByte);
    // The answer to reset has to be given here, since the script answers commands only. It is what
    // makes the wrapper treat this model as a MIFARE SAM and ask for its version.
    driver->insertSam(0, model, NFC::MifareSAM::ExpectedATR_AV2);
    SAM sam(SamTest::powerOn(driver, 0));
    EXPECT_EQ(sam.info().mode, mode) << int(modeByte);
  }
}

TEST_F(Slot, TemplateComesFromKucEntriesTwelveToFifteen) {
  struct Case {
    std::string what;
    uint32_t limits[4];
    std::string templ;
  };
  // The characters lie lowest byte first: 0x44434241 is "ABCD", and 0x00004A49 ends the ten
  // characters with "IJ". In the last case 0x20412020 gives two blanks, A and a blank, then comes
  // B; trimming the ends leaves "A B" with its inner blank. All bits set in entry 12 marks a
  // template never written.
  const Case cases[] = {
      {"never written", {0xFFFFFFFF, 0, 0, 0}, "Unknown"},
      {"zero bytes only", {0, 0, 0, 0}, ""},
      {"ten characters", {0x44434241, 0x48474645, 0x00004A49, 0}, "ABCDEFGHIJ"},
      {"sixteen characters", {0x30303030, 0x31313131, 0x32323232, 0x33333333}, "0000111122223333"},
      {"blanks around", {0x20412020, 0x00000042, 0, 0}, "A B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = std::make_shared<Sim::MifareSam>();
    for (int i = 0; i < 4; ++i) model->keyStore().kuc(uint8_t(12 + i)).limit = c.limits[i];
    SAM sam(insert(model));
    EXPECT_EQ(sam.info().templ, c.templ);
    // Reads the entries again from the SAM and must agree with the text kept in the description.
    EXPECT_EQ(sam.readTemplStr(), c.templ);
  }
}

TEST_F(Slot, AFailingKucReadGivesTheEmptyTemplateAndIsLogged) {
  auto model = std::make_shared<Sim::MifareSam>();
  model->personalise({}, "TMPL-001", false);
  // Powered on before the fault is set, so that the commands of power-on do not use up its count.
  auto nfc = insert(model);
  model->faults().inject(Sim::Fault::forcedStatus({0x6A, 0x82}), 1);  // KUC 13
  TestSupport::LogCapture log;
  SAM sam(nfc);
  // The part read from KUC 12 is dropped: a failed read gives an empty text and not the fragment
  // "TMPL".
  EXPECT_EQ(sam.info().templ, "");
  EXPECT_EQ(sam.info().mode, "AV3") << "the rest of the description is still read";
  const std::string text = log.text();
  EXPECT_NE(text.find("[SAM-0] ERROR: Could not read KUC#13: (6a82) Key Version not found."),
            std::string::npos)
      << text;
  // The fault strikes once, so a second read succeeds and returns the whole text.
  EXPECT_EQ(sam.readTemplStr(), "TMPL-001");
}

TEST_F(Slot, AFailingVersionReadLeavesTheVersionFieldsEmpty) {
  auto model = std::make_shared<Sim::MifareSam>();
  auto nfc = insert(model);
  // Index 1 is GetVersion, because the unwritten entry 12 ends the template read after a single
  // command.
  model->faults().inject(Sim::Fault::forcedStatus({0x6F, 0x00}), 1);  // after KUC 12, never written
  SAM sam(nfc);
  const SAM::Info info = sam.info();
  // The name survives because it comes from the answer to reset, which needs no command. The
  // fields from the version answer keep their defaults, and the date stays at the epoch.
  EXPECT_EQ(info.name, "MIFARE SAM AV30");
  EXPECT_EQ(info.templ, "Unknown");
  EXPECT_EQ(info.vendor, "");
  EXPECT_EQ(info.mode, "");
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.production.toString("%Y-%m-%d"), "1970-01-01");
}

TEST(SamAtr, HistoricalBytes) {
  // The high digit of T0 tells which interface bytes follow and the low digit how many historical
  // bytes. In 3B72..., 7 stands for TA1, TB1 and TC1, so 18 00 00 is skipped and two characters
  // remain: "AB". Each TD byte can announce a further group, which is the long way through the
  // MIFARE answers; their final 3B is a check byte and not part of the name. Only an answer with
  // no bytes at all gives "unknown"; one that is cut short gives what is there, or nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"3B00", ""},
      {"3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B", "MIFARE Plus SAM"},
      {"3BDF18FF81F1FE43003F07834D4946415245205341 4D2041563330 11", "MIFARE SAM AV30"},
      {"3B7218000041 42", "AB"},  // TA1, TB1, TC1, no TD
      {"3B8200 4142", "AB"},      // TD1 of zero: no further interface bytes
      {"3BDF18FF81", ""},         // cut short in the interface bytes
      {"3B0541", "A"},            // fewer historical bytes than T0 names
      {"3B", ""},
  };
  for (const auto& [atrHex, name] : cases) {
    std::string hex = atrHex;
    // The blanks in the table are there for the reader and must go before the text is converted.
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    EXPECT_EQ(SAM::historicalBytesFromAtr(fromHex(hex)), name) << atrHex;
  }
}

// ---- QJ SAM --------------------------------------------------------------------------------

TEST_F(Slot, QjSamsAreNamedByTheirApplicationAndEnvironment) {
  struct Case {
    std::string aid;
    int batch;
    std::string name, templ;
  };
  // The application id decides the name and the batch number the environment: 0 is test, while 1
  // and 7 are both production. An id that is neither of the first two keeps the name "QJ_IRVA_SAM"
  // but gets the template "unknown".
  const Case cases[] = {
      {"A0000006930103000103", 1, "QJ_IRVA_SAM", "irva-prod-psam"},
      {"A0000006930103000103", 0, "QJ_IRVA_SAM", "irva-test-psam"},
      {"A0000006930103000203", 0, "QJ_ZEL_SAM", "zel-test-psam"},
      {"A0000006930103000203", 7, "QJ_ZEL_SAM", "zel-prod-psam"},
      {"A0000006930103000303", 1, "QJ_IRVA_SAM", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aid + " " + std::to_string(c.batch));
    auto model = std::make_shared<Sim::QjSam>();
    // The id and batch are set by editing the model's saved state and loading it back, which must
    // happen before the wrapper reads the description.
    Sim::Json state = model->saveState();
    state["aid"] = c.aid;
    state["batchNo"] = static_cast<unsigned>(c.batch);
    model->loadState(state);
    SAM sam(insert(model));
    const SAM::Info info = sam.info();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.templ, c.templ);
    EXPECT_EQ(info.vendor, "QJ");
    EXPECT_EQ(info.type, 4);
    EXPECT_EQ(info.version, "v1.3");
    EXPECT_EQ(info.uid, "514A000000000001");
    EXPECT_EQ(info.batch, std::to_string(c.batch));
    EXPECT_EQ(info.mode, "1");
    EXPECT_EQ(info.production.toString("%Y-%m-%d"), "2024-03-15");
    // The same answer to reset goes with both names, so here the name cannot come from the
    // historical bytes as it does for a MIFARE SAM.
    EXPECT_EQ(info.atr, "3B72180000AADD");
  }
}

TEST_F(Slot, QjSamUnlocksByItsSelectedApplicationAndIgnoresTheKeyValue) {
  auto model = std::make_shared<Sim::QjSam>();
  SAM sam(insert(model));
  EXPECT_TRUE(sam.info().unlocked) << "reading the version selected the application";
  model->journal().clear();
  // The value plays no part, but the size is still checked: 24 bytes pass here, while the 8 bytes
  // below are refused with 307 and without a command.
  EXPECT_EQ(sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(24, 0x11))).code(), 0);
  EXPECT_EQ(model->journal().size(), 0u) << "an application already selected needs no command";
  EXPECT_EQ(sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(8, 0x11))).code(), 307);
  EXPECT_EQ(model->journal().size(), 0u);
  EXPECT_TRUE(sam.check());
  EXPECT_EQ(sam.nfcSam()->type(), NFC::SAM::QJLocal);
}

TEST_F(Slot, QjSamWhoseApplicationCannotBeSelectedDoesNotUnlock) {
  auto model = std::make_shared<Sim::QjSam>();
  auto nfc = insert(model);
  // Set before the wrapper is built, so it hits the first command of the description.
  model->faults().inject(Sim::Fault::forcedStatus({0x6A, 0x82}), 0);  // the version read fails
  SAM sam(nfc);
  EXPECT_FALSE(sam.info().unlocked);
  EXPECT_EQ(sam.info().version, "");
  EXPECT_EQ(sam.info().name, "QJ_IRVA_SAM");
  EXPECT_EQ(sam.info().templ, "unknown");
  model->faults().inject(Sim::Fault::forcedStatus({0x6A, 0x82}), 0);  // the AID read of the selection
  const RFID::Error error = sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0)));
  // The error is 304 with the text for 0x6883, not for the 6A82 the SAM sent: what is reported is
  // the failed selection.
  EXPECT_EQ(error.code(), 304);
  EXPECT_EQ(error.what(), NFC::QJsam::errorToStr(0x6883));
  // With the fault used up, a plain second call selects the application. An earlier failure does
  // not block the wrapper.
  EXPECT_EQ(sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).code(), 0);
  EXPECT_TRUE(sam.info().unlocked);
}

// ---- Unlocking a MIFARE SAM ----------------------------------------------------------------

struct Unlocking : Slot {
  // Three host entries with different settings, so that the choice of command can depend on the
  // entry alone. The tests also pass these numbers as the number of the key to unlock with.
  static constexpr uint8_t kPlainHostNo = 0x00;
  static constexpr uint8_t kLockUnlockNo = 0x05;
  static constexpr uint8_t kKeepIvNo = 0x06;
  std::shared_ptr<Sim::MifareSam> model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  std::shared_ptr<SAM> sam;

  void SetUp() override {
    Sim::SamKeyEntry lockUnlock = SamTest::modelHostEntry(0x55, 0, Sim::SamKeyEntry::SetLockUnlockKey);
    // The keep-IV flag sits where the lock/unlock flag would be if SET were read the other way round.
    Sim::SamKeyEntry keepIv = SamTest::modelHostEntry(0x66, 0, Sim::SamKeyEntry::SetKeepIv);
    // The last argument leaves the SAM locked, which gives unlock something to do after each
    // power-on.
    model->personalise(
        {{kPlainHostNo, SamTest::modelHostEntry(0x44, 0)}, {kLockUnlockNo, lockUnlock}, {kKeepIvNo, keepIv}},
        "UNLOCK", true);
    sam = std::make_shared<SAM>(insert(model));
    // Drops the description reads, so the journal starts with the commands of unlock.
    model->journal().clear();
  }
};

TEST_F(Unlocking, TheKeyEntryChoosesLockUnlockOrAuthenticateHost) {
  struct Case {
    uint8_t keyNo;
    uint8_t fill;
    int channel;
    std::vector<std::string> headers;
  };
  // The first command reads the key entry, and its settings decide what follows: LockUnlock (10)
  // for the entry with the lock/unlock flag, AuthenticateHost (A4) for the other two. The last
  // case runs on channel 2, which turns the class byte into 82.
  const Case cases[] = {
      {kLockUnlockNo, 0x55, 0, {"80640500", "80100000", "80100000", "80100000"}},
      {kPlainHostNo, 0x44, 0, {"80640000", "80A40000", "80A40000", "80A40000"}},
      {kKeepIvNo, 0x66, 2, {"82640600", "82A40000", "82A40000", "82A40000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.keyNo));
    model->remove();  // locked again from power-on
    model->place();
    model->journal().clear();
    auto key = std::make_shared<Key>(c.keyNo, 0, SamTest::keyValue(c.fill));
    // Reads the key entry from the SAM to answer, hence the second clearing of the journal before
    // unlock.
    EXPECT_TRUE(sam->isUnlockKey(key) == (c.keyNo == kLockUnlockNo));
    model->journal().clear();
    const RFID::Error error = sam->unlock(c.channel, key);
    EXPECT_EQ(error.code(), 0) << error.what();
    EXPECT_TRUE(sam->info().unlocked);
    EXPECT_EQ(SamTest::headers(*model), c.headers);
    EXPECT_EQ(sam->nfcSam()->logicalChannel(), 0) << "the caller's channel is given back";
    // The SAM takes commands a locked SAM refuses (6985): this one fails only for want of a session.
    Sim::Reply reply = model->exchange(fromHex("80710000100000000000000000000000000000000000"));
    // Stops the test if there was no answer, because the next line takes the last two bytes of the
    // frame.
    ASSERT_TRUE(reply.frame);
    EXPECT_EQ(TestSupport::toHex(Bytes(reply.frame->end() - 2, reply.frame->end())), "6986");
  }
}

TEST_F(Unlocking, FailuresAreReportedWithTheSamsText) {
  TestSupport::LogCapture log;
  // One off the fill 0x44 of that entry: the right size, so it reaches the SAM and fails there.
  const RFID::Error wrong = sam->unlock(0, std::make_shared<Key>(kPlainHostNo, 0, SamTest::keyValue(0x45)));
  EXPECT_EQ(wrong.code(), 304);
  EXPECT_EQ(wrong.what(), NFC::MifareSAM::errorToStr(0x6982));
  EXPECT_FALSE(sam->info().unlocked);

  // The failed attempt above sent commands; without this the check for an untouched SAM would
  // count them.
  model->journal().clear();
  EXPECT_EQ(sam->unlock(0, std::make_shared<Key>(kPlainHostNo, 0, Bytes(8, 0x44))).code(), 307);
  EXPECT_EQ(sam->unlock(0, nullptr).code(), 307);
  EXPECT_EQ(model->journal().size(), 0u) << "a key of the wrong size never reaches the SAM";

  // The key entry cannot be read: AuthenticateHost is tried (this entry takes it too), and the
  // read failure is logged.
  model->faults().inject(Sim::Fault::forcedStatus({0x6F, 0x00}), 0);
  // Succeeds although the entry is meant for LockUnlock: without its settings unlock falls back to
  // AuthenticateHost, as the headers below show.
  EXPECT_EQ(sam->unlock(0, std::make_shared<Key>(kLockUnlockNo, 0, SamTest::keyValue(0x55))).code(), 0);
  EXPECT_EQ(SamTest::headers(*model),
            (std::vector<std::string>{"80640500", "80A40000", "80A40000", "80A40000"}));
  EXPECT_NE(log.text().find("[SAM-0] ERROR: Could not read key entry : 5"), std::string::npos);
  // Three bytes of the fill 0x55 in hex, enough to find the key value in whatever grouping of the
  // text keeps them together.
  EXPECT_EQ(log.text().find("555555"), std::string::npos) << "no key value in the log";
}

TEST_F(Slot, AnUnknownSamIsNoSam) {
  auto model = std::make_shared<TestSupport::ScriptedSam>();
  // A valid answer to reset with two historical bytes that belong to neither kind of SAM the
  // wrapper knows.
  driver->insertSam(1, model, fromHex("3B021122"));
  SAM sam(SamTest::powerOn(driver, 1));
  const SAM::Info info = sam.info();
  EXPECT_EQ(info.slot, 1);
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.atr, "3B021122");
  EXPECT_EQ(info.vendor, "");
  EXPECT_FALSE(info.unlocked);
  EXPECT_FALSE(sam.check());
  // No SAM object is offered for an unknown kind, so callers must test for null before they use
  // it. The slot and the answer to reset are filled in all the same.
  EXPECT_EQ(sam.nfcSam(), nullptr);
  EXPECT_EQ(sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).code(), 301);
  EXPECT_EQ(sam.unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).what(), "No active SAM");
  RFID::KeyStore keys;
  // Personalising has a code of its own for a missing SAM, 305, where unlock gives 301. The empty
  // store is not what is being reported.
  EXPECT_EQ(sam.personalize(0, keys).code(), 305);
  // A wrapper around no SAM at all can be built and behaves like one around an unknown SAM.
  SAM none(nullptr);
  EXPECT_FALSE(none.check());
  EXPECT_EQ(none.unlock(0, std::make_shared<Key>(0, 0, Bytes(16, 0))).code(), 301);
}

TEST_F(Slot, StatusFlagIsTheWrappersOwn) {
  SAM sam(insert(std::make_shared<Sim::MifareSam>()));
  EXPECT_TRUE(sam.isEnabled());
  sam.setStatus(false);
  EXPECT_FALSE(sam.isEnabled());
  EXPECT_FALSE(sam.info().enabled);
  // Switching the wrapper off changes nothing about the SAM itself, which still counts as present.
  EXPECT_TRUE(sam.check());
}

TEST_F(Slot, KeySettingsTableListsEntriesWithoutHiddenOnesOrKeyValues) {
  auto model = std::make_shared<Sim::MifareSam>();
  // 0x0002 is the setting that keeps an entry out of the table.
  Sim::SamKeyEntry hidden = SamTest::modelHostEntry(0x77, 0, 0x0002);
  Sim::SamKeyEntry picc =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, Bytes(48, 0x78), {4, 5, 6});
  picc.dfAid = {0x12, 0x34, 0x56};
  picc.dfKeyNo = 2;
  picc.keyNoCek = 1;
  // Puts the hidden entry directly before the listed one, so the table has to go on after skipping
  // a row.
  model->personalise({{3, hidden}, {4, picc}}, "", false);
  SAM sam(insert(model));
  TestSupport::LogCapture log;
  sam.printKeySettings();
  std::vector<std::string> lines;
  // Keeps the table's lines only. Of the 128 entries one is hidden, which leaves 127 rows plus
  // three rules and the header: 131.
  for (const std::string& line : log.lines())
    if (line.rfind("[SAM-0]", 0) == 0) lines.push_back(line);
  // Rule, header, rule, 127 entries, rule.
  ASSERT_EQ(lines.size(), 131u);
  EXPECT_EQ(lines[0], "[SAM-0] " + std::string(123, '-'));
  EXPECT_EQ(
      lines[1],
      "[SAM-0]    # | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET | "
      "Key Class     | Key Type       ");
  // Columns are right-aligned numbers except for the versions, the application id and the
  // settings, which are in hex. The 255 under RefNoKUC was not set above and is the entry's
  // default.
  const std::string entry4 =
      "[SAM-0]    4 | 04 | 05 | 06 | 123456 |        2 |        1 |         0 |      255 | 2000 |     01 | "
      "PICC          | AES128         ";
  EXPECT_NE(std::find(lines.begin(), lines.end(), entry4), lines.end()) << log.text();
  for (const auto& line : lines) EXPECT_NE(line.rfind("[SAM-0]    3 |", 0), 0u) << line;
  // Looks for the hidden entry's key, filled with 0x77: leaving out the row must not let the value
  // appear elsewhere.
  EXPECT_EQ(log.text().find("777777"), std::string::npos);
}

// ---- The published forms -------------------------------------------------------------------

SAM::Info sampleInfo() {
  SAM::Info info;
  info.slot = 2;
  info.type = 1;
  info.unlocked = true;
  info.templ = "TMPL-001";
  info.uid = "0453414D000001";
  info.atr = "3BDF18";
  info.vendor = "NXP";
  info.name = "MIFARE Plus SAM";
  info.version = "v2.0";
  info.production = LinuxLib::Date(2024, 3, 15);
  info.batch = "0000000001";
  info.mode = "AV2";
  info.enabled = false;
  return info;
}

TEST(SamInfo, JsonFormHasEveryMemberInKeyOrder) {
  // The keys come out sorted because nlohmann::json keeps objects in a sorted map, whatever the
  // order of insertion. The member templ is published as "template".
  EXPECT_EQ(sampleInfo().toJson().dump(),
            R"({"atr":"3BDF18","batch":"0000000001","enabled":false,"mode":"AV2","name":"MIFARE Plus SAM",)"
            R"("production":"2024-03-15","slot":2,"template":"TMPL-001","type":1,"uid":"0453414D000001",)"
            R"("unlocked":true,"vendor":"NXP","version":"v2.0"})");
  const SAM::Info defaults;
  EXPECT_EQ(defaults.toJson()["production"], "1970-01-01");
  EXPECT_EQ(defaults.toJson()["enabled"], true);
}

TEST(SamInfo, JsonFormReadsBackWhatItWrites) {
  SAM::Info read;
  read.fromJson(sampleInfo().toJson());
  EXPECT_EQ(read.toJson(), sampleInfo().toJson());
  EXPECT_EQ(read.production, LinuxLib::Date(2024, 3, 15));

  json compact = sampleInfo().toJson();
  // Reading is more lenient than writing: a date without dashes is accepted too, and the JSON
  // library converts a boolean or a floating-point number to int, so true becomes 1 and 3.0
  // becomes 3.
  compact["production"] = "20231231";
  compact["slot"] = true;
  compact["type"] = 3.0;
  read.fromJson(compact);
  EXPECT_EQ(read.production.toString("%Y-%m-%d"), "2023-12-31");
  EXPECT_EQ(read.slot, 1);
  EXPECT_EQ(read.type, 3);
}

TEST(SamInfo, MissingOrMistypedMembersRaiseTheJsonErrorAndChangeNothing) {
  // Names each published member once. A new member of Info that is written to JSON should be added
  // here, or its absence goes untested.
  for (const std::string member : {"slot", "type", "template", "unlocked", "uid", "name", "production",
                                   "batch", "mode", "vendor", "version", "atr", "enabled"}) {
    json missing = sampleInfo().toJson();
    missing.erase(member);
    SAM::Info info;
    EXPECT_THROW(info.fromJson(missing), json::out_of_range) << member;
    // Compares with a fresh Info: whichever member is missing, those read before it must not have
    // been stored. fromJson therefore has to collect all values before it assigns any.
    EXPECT_EQ(info.toJson(), SAM::Info().toJson()) << member;
    json mistyped = sampleInfo().toJson();
    // An array converts to none of the types used here, neither number, boolean nor text, so one
    // wrong value serves for all members.
    mistyped[member] = json::array();
    EXPECT_THROW(info.fromJson(mistyped), json::type_error) << member;
  }
}

TEST(SamInfo, FramedText) {
  // Labels are padded to 10 characters and values to 20, which gives the columns of 12 and 22 with
  // a blank on each side. Booleans appear as Yes and No. The answer to reset is left out of the
  // frame although the JSON form carries it.
  EXPECT_EQ(sampleInfo().toString(),
            "+-----------------------------------+\n"
            "| SAM                               |\n"
            "+------------+----------------------+\n"
            "| Slot       : 2                    |\n"
            "| Type       : 1                    |\n"
            "| Template   : TMPL-001             |\n"
            "| Name       : MIFARE Plus SAM      |\n"
            "| UID        : 0453414D000001       |\n"
            "| Mode       : AV2                  |\n"
            "| Version    : v2.0                 |\n"
            "| Vendor     : NXP                  |\n"
            "| Batch      : 0000000001           |\n"
            "| Production : 2024-03-15           |\n"
            "| Unlocked   : Yes                  |\n"
            "| Enabled    : No                   |\n"
            "+------------+----------------------+\n");
}

}  // namespace SAM_test
}  // namespace
