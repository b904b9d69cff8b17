// DESFire and DESFire EV2 against the card and SAM models behind Sim::Driver: applications and
// files, every communication mode, transactions, framing limits, authentication through the
// MIFARE SAM, the QJ SAM or a key, key changes, EV2 secure messaging and exchange counts.

#include "NFC/Protocols/DESFire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "NFC/Protocols/DESFireEV2.h"
#include "core/Random.h"
#include "core/String.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/DesfireChannel.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjCardApplication.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {
namespace desfire_test {

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;
using TestSupport::fromHex;
using TestSupport::toHex;
using Cipher = Sim::Crypto::Cipher;

// AID of the application that createApplication makes and setCardKey selects again after an edit.
// The QJ fixture doesn't use it: it installs its own application on the card and selects
// m_profile.aid.
constexpr uint32_t kAid = 0x00A1B2;
// SAM entry whose key matches the ones a new application starts with, so the MIFARE SAM tests can
// authenticate without preparing the card. The entry after it, 11, holds kSamKey for the
// diversification and key change tests.
constexpr uint8_t kPiccSamEntry = 10;
// Entry of class OfflineCrypto for the EV2 tests. There the SAM's part is made of separate
// decipher, encipher and MAC steps, not the two-part card authentication that the PICC entries
// serve.
constexpr uint8_t kOfflineSamEntry = 20;
// Its 16 bytes serve both as a two-key 3DES key in entry 11 and as an AES-128 key in entry 20.
// Tests derive the card's diversified key from the same constant, so card and SAM agree only if
// both diversify alike.
const Bytes kSamKey = fromHex("00112233445566778899AABBCCDDEEFF");
// The first four flags are bits 0 to 3 of the settings byte: this value reads back as 0x0F, while
// {1, 1, 0, 1, 0}, used further down, gives 0x0B. With all four set, files can be created, listed
// and deleted without an authentication.
const DESFire::KeySettings1 kOpenSettings{1, 1, 1, 1, 0};

// Test data in which byte i is first + 7 * i, modulo 256: series(3, 5) is 05 0C 13. As 7 is odd,
// the values repeat only after 256 bytes, so a lost, doubled or swapped frame changes the result.
// Two series with different first bytes differ at every position.
Bytes series(size_t length, uint8_t first = 0) {
  Bytes bytes(length);
  // The sum is wider than a byte and the cast keeps its low eight bits: with first 5 and i 40, 285
  // becomes 0x1D.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

// The host's RndA for every draw of its length; any other draw gets a filler.
LinuxLib::Random::Override fixedDraws(const Bytes& rndA) {
  // rndA is captured by value because the function runs long after fixedDraws has returned. Tests
  // keep the returned Override in a local variable that lives through the authentication.
  return LinuxLib::Random::Override([rndA](uint8_t* out, size_t n) {
    // A draw is known by its length alone, so rndA must have the length the protocol asks for: 8
    // bytes for a two-key 3DES key, 16 for an EV2 authentication.
    if (n == rndA.size()) {
      std::copy(rndA.begin(), rndA.end(), out);
    } else {
      std::fill(out, out + n, 0x5C);
    }
    return true;
  });
}

// Taking the first operand by value leaves the caller's bytes alone, and lets calls nest, as in
// cat(rndA, cat(rotated, {first})).
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// No run of four bytes of `secret` in `text`, wherever a trace line might cut it.
void expectNoPieceOf(const std::string& text, const Bytes& secret) {
  // The window moves one byte at a time, so an 8-byte secret is looked for as five overlapping
  // pieces. A secret shorter than four bytes gives no window and checks nothing. Writing at + 4 on
  // the left avoids a subtraction that would wrap for such short sizes.
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    // The search depends on the trace writing hex as toHex does. The checks below that look for
    // visible codes use the same helper, so a change in the trace's format makes those fail
    // instead of letting this one pass unnoticed.
    const std::string piece = toHex(Bytes(secret.begin() + at, secret.begin() + at + 4));
    EXPECT_EQ(text.find(piece), std::string::npos) << piece << " of " << toHex(secret) << " in\n" << text;
  }
}

// The card's frames since the journal was cleared are those of one authentication: the
// cryptograms follow the command code or status byte of each, but for the opening command,
// which names only the key. The trace must show none of them, and still each frame's code.
void expectTraceHidesAuthentication(const std::string& text, const Sim::Journal& journal) {
  // Without frames the loop would check nothing and the test would pass, so an empty journal is a
  // failure. Callers clear the journal and start the log capture just before the authentication,
  // so that both cover the same frames.
  ASSERT_FALSE(journal.entries().empty());
  for (const Sim::Exchange& exchange : journal.entries()) {
    const Bytes& command = exchange.command;
    if (command.empty() || command[0] == 0xBD) continue;  // the QJ path first reads the card's id
    const std::string code = toHex(Bytes{command[0]});
    // A continuation frame carries the host's cryptogram right behind AF. A frame with any other
    // code is taken for the opening command, which holds nothing secret and has to appear in full.
    if (command[0] == 0xAF) {
      expectNoPieceOf(text, Bytes(command.begin() + 1, command.end()));
      // The expected line has the frame length padded to three places, the code, then two
      // asterisks for each hidden byte. A 17-byte frame reads "> ( 17) AF" followed by 32
      // asterisks, so the hidden length is checked too.
      EXPECT_NE(text.find("> (" + LinuxLib::String::format("% 3d", static_cast<int>(command.size())) +
                          ") AF" + std::string(2 * (command.size() - 1), '*')),
                std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find(toHex(command)), std::string::npos) << "the opening command stays whole\n" << text;
    }
    // The answer is optional and may also be empty; both are ruled out before begin() + 1 and
    // front() are used below.
    ASSERT_TRUE(exchange.answer && !exchange.answer->empty());
    expectNoPieceOf(text, Bytes(exchange.answer->begin() + 1, exchange.answer->end()));
    // For the answer the full length and the status are checked, but only the first hidden byte's
    // two asterisks are asked for. An answer made of a status alone would therefore fail here.
    EXPECT_NE(text.find("< (" + LinuxLib::String::format("% 3d", static_cast<int>(exchange.answer->size())) +
                        ") " + toHex(Bytes{exchange.answer->front()}) + "**"),
              std::string::npos)
        << "status of the answer to " << code << "\n"
        << text;
  }
}

// The card's ChangeKey frames since the journal was cleared: the trace shows each one's
// command code and key number, never its cryptogram (nor the MAC behind it), and has no line
// of its own for the cryptogram.
void expectTraceHidesKeyChanges(const std::string& text, const Sim::Journal& journal) {
  // Counts the frames examined, so that a journal without a key change can't pass as one whose
  // cryptograms were hidden.
  size_t changes = 0;
  for (const Sim::Exchange& exchange : journal.entries()) {
    const Bytes& command = exchange.command;
    // Three bytes are the least that hold the code, the key number and some cryptogram. Testing
    // the size first also keeps command[0] from being read in an empty frame.
    if (command.size() < 3 || command[0] != 0xC4) continue;
    ++changes;
    expectNoPieceOf(text, Bytes(command.begin() + 2, command.end()));
    // Code and key number stay readable and the rest is masked in full: a 26-byte frame for key 2
    // shows C402 and then 48 asterisks.
    EXPECT_NE(text.find(toHex(Bytes(command.begin(), command.begin() + 2)) +
                        std::string(2 * (command.size() - 2), '*')),
              std::string::npos)
        << text;
  }
  EXPECT_GT(changes, 0u);
  // This looks through the whole capture, not just the key change frames, so tests open the
  // capture after the authentication that comes before the change.
  EXPECT_EQ(text.find("-- Cipher"), std::string::npos) << text;
}

// A card model in the field, SAM models in the slots and the product's objects over them.
template <typename Tag>
class Rig : public ::testing::Test {
 protected:
  // Goes through the driver's tag search, not straight to the model, so m_tag is built from the
  // uid and ats that the search reports. Must run before the other helpers, since they all work on
  // m_tag or m_card.
  void placeCard(Sim::DesfireCard::Generation generation) {
    m_card = std::make_shared<Sim::DesfireCard>(generation);
    m_driver->placeCard(m_card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    ASSERT_EQ(type, NFC::Tag::MifareDESFire);
    // Tag is DESFire or DESFireEV2; both are built from the same channel, uid and ats, which is
    // what lets one rig serve both classes.
    m_tag = std::make_shared<Tag>(std::make_shared<NFC::ISO14443>(m_driver), uid, ats);
  }

  // Puts a MIFARE SAM with the given key entries in slot 0, powers it and assigns it to m_tag, so
  // placeCard must have run. From then on, authenticating with an entry number goes through this
  // SAM.
  void insertMifareSam(Sim::MifareSam::Generation generation,
                       const std::map<uint8_t, Sim::SamKeyEntry>& entries) {
    // The entries are loaded before the model goes into the slot, so the SAM already has its keys
    // when it is powered on.
    m_samModel = std::make_shared<Sim::MifareSam>(generation);
    m_samModel->personalise(entries, "", false);
    m_driver->insertSam(0, m_samModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    // The ATR obtained here is handed to MifareSAM's constructor, so the power-on has to come
    // first.
    ASSERT_TRUE(channel->powerOn(&atr));
    m_sam = std::make_shared<NFC::MifareSAM>(channel, atr);
    m_tag->assignMifareSAM(m_sam);
  }

  // The application with `keys` keys of the card's default type, open settings, selected.
  void createApplication(uint8_t keys = 3) {
    // Applications are created at card level, hence AID 0 first. Creating one doesn't select it,
    // so the last step does, and the caller's next commands then act inside kAid.
    ASSERT_EQ(m_tag->selectApplication(0), 0);
    ASSERT_EQ(m_tag->createApplication(kAid, kOpenSettings, {keys}), 0);
    ASSERT_EQ(m_tag->selectApplication(kAid), 0);
  }

  // Gives an application key a value (and the application a key type) in the card's EEPROM.
  void setCardKey(uint8_t keyNo, const Bytes& value, uint8_t typeBits) {
    // The edit goes through the model's saved state and sends no command to the card, so it needs
    // neither an authentication nor the old key. The loop touches each application in that state;
    // the tests calling this have created just one.
    Sim::Json state = m_card->saveState();
    for (auto& [aid, app] : state["applications"].items()) {
      // The low nibble, the number of keys, is kept and the key type in the upper bits is
      // replaced: 0x03 with type bits 0x80 (AES) becomes 0x83. The type belongs to the
      // application, so it changes for the other keys too.
      app["keySettings2"] =
          static_cast<uint8_t>((app["keySettings2"].template get<uint8_t>() & 0x0F) | typeBits);
      app["keys"][keyNo]["value"] = toHex(value);
    }
    // The card's state is replaced behind the product's back, so the application is selected again
    // before anything else runs.
    m_card->loadState(state);
    ASSERT_EQ(m_tag->selectApplication(kAid), 0);
  }

  size_t cardExchanges() const { return m_card->journal().size(); }
  // Counts the MIFARE SAM's exchanges only, and is 0 while none is inserted. Exchanges with the QJ
  // SAM are not included.
  size_t samExchanges() const { return m_samModel ? m_samModel->journal().size() : 0; }
  // Starts a new count for the card and the MIFARE SAM. Call it right before the step to be
  // measured, since selections and read-backs are recorded as well.
  void clearJournals() {
    m_card->journal().clear();
    if (m_samModel) m_samModel->journal().clear();
  }

  // Two SAM slots: the MIFARE SAM goes into slot 0 and the QJ SAM into slot 1, so a test can have
  // both.
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  // Shared with the driver, so a test can still reach the card's journal, faults, random numbers
  // and stored state while the card is in the field.
  std::shared_ptr<Sim::DesfireCard> m_card;
  // Null until insertMifareSam runs, which is why the journal helpers test it first.
  std::shared_ptr<Sim::MifareSam> m_samModel;
  std::shared_ptr<NFC::MifareSAM> m_sam;
  std::shared_ptr<Tag> m_tag;
};

// ---- EV1: applications, files and framing without authentication ----

class DesfireModel : public Rig<DESFire> {
 protected:
  // Leaves the card without an application; the tests on this fixture start with createApplication
  // and choose their own files.
  void SetUp() override { placeCard(Sim::DesfireCard::Generation::Ev1); }
};

// Runs without an authentication up to the deletion of the application. That works because the
// application has open settings, and because the one file changed here, file 4, has E (free
// access) in its access rights.
TEST_F(DesfireModel, ApplicationsAndFilesAreCreatedListedAndDescribed) {
  createApplication();
  std::vector<uint32_t> aids;
  // The helper left kAid selected, and the list of applications is only to be had at card level.
  ASSERT_EQ(m_tag->selectApplication(0), 0);
  ASSERT_EQ(m_tag->getApplicationIDs(aids), 0);
  EXPECT_EQ(aids, std::vector<uint32_t>{kAid});
  // The card's status byte comes back as the error value: DE for an AID that exists already, A0 on
  // the next line for one that doesn't.
  EXPECT_EQ(m_tag->createApplication(kAid, kOpenSettings, {3}), 0xDE);
  EXPECT_EQ(m_tag->selectApplication(0x123456), 0xA0);
  ASSERT_EQ(m_tag->selectApplication(kAid), 0);

  DESFire::KeySettings1 s1;
  DESFire::KeySettings2 s2;
  // The upper bits of the second byte hold the key type, so the number of keys is compared under a
  // 0x0F mask.
  ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0);
  EXPECT_EQ(s1.toByte(), 0x0F);
  EXPECT_EQ(s2.numberOfKeys & 0x0F, 3);

  // Each hex digit of the access rights names the key for one kind of access, and E means free.
  // File 2's 0x1234 has four different digits, so digits swapped on the way to the card or back
  // would show.
  ASSERT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0xEEEE, 300), 0);
  ASSERT_EQ(m_tag->createBackupFile(2, DESFire::MACed, 0x1234, 64), 0);
  ASSERT_EQ(m_tag->createValueFile(3, DESFire::Enciphered, 0x1111, 0, 1000, 10, true, false), 0);
  ASSERT_EQ(m_tag->createLinearRecordFile(4, DESFire::Plain, 0xEEEE, 16, 5), 0);
  ASSERT_EQ(m_tag->createCyclicRecordFile(5, DESFire::MACed, 0xEEEE, 8, 4), 0);
  // The number alone makes it a duplicate; the different size doesn't matter.
  EXPECT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0xEEEE, 32), 0xDE);

  Bytes files;
  ASSERT_EQ(m_tag->getFileIDs(files), 0);
  EXPECT_EQ(toHex(files), "0102030405");

  // One set of fields describes all file types. For a value file, size is the lower limit and
  // upper the upper one; for record files, size is the record length, upper the most records and
  // limited the records present, here 0.
  struct Expected {
    uint8_t file;
    int type, commSet;
    uint16_t access;
    uint32_t size, upper, limited;
  };
  // The communication settings read back as 0 for plain, 1 for MACed and 3 for enciphered; the
  // value 2 isn't used.
  for (const Expected& e : {Expected{1, 0, 0, 0xEEEE, 300, 0, 0}, Expected{2, 1, 1, 0x1234, 64, 0, 0},
                            Expected{3, 2, 3, 0x1111, 0, 1000, 0}, Expected{4, 3, 0, 0xEEEE, 16, 5, 0},
                            Expected{5, 4, 1, 0xEEEE, 8, 4, 0}}) {
    DESFire::FileSettings settings;
    ASSERT_EQ(m_tag->getFileSettings(e.file, settings), 0) << int(e.file);
    EXPECT_EQ(settings.fileType, e.type);
    EXPECT_EQ(settings.commSet, e.commSet);
    EXPECT_EQ(settings.accessRights, e.access);
    EXPECT_EQ(settings.size, e.size);
    // Types 0 and 1, standard and backup data files, have nothing beyond their size, so the other
    // two fields are compared from type 2 on.
    if (e.type >= 2) {
      EXPECT_EQ(settings.upperLimit, e.upper);
      EXPECT_EQ(settings.limitedCreditValue, e.limited);
    }
  }

  ASSERT_EQ(m_tag->setFileSettings(4, DESFire::MACed, 0xEEEE), 0);
  DESFire::FileSettings changed;
  ASSERT_EQ(m_tag->getFileSettings(4, changed), 0);
  EXPECT_EQ(changed.commSet, 1);

  ASSERT_EQ(m_tag->deleteFile(5), 0);
  // The second deletion finds no file and gives F0. The shorter list after it shows that the other
  // files are untouched.
  EXPECT_EQ(m_tag->deleteFile(5), 0xF0);
  ASSERT_EQ(m_tag->getFileIDs(files), 0);
  EXPECT_EQ(toHex(files), "01020304");

  uint32_t free = 0;
  ASSERT_EQ(m_tag->freeMem(free), 0);
  EXPECT_GT(free, 0u);
  Bytes uid;
  EXPECT_EQ(m_tag->getCardUID(uid), DESFire::AuthenticationError);  // needs an authentication
  DESFire::Version version;
  ASSERT_EQ(m_tag->getVersion(version), 0);
  // The UID inside the version answer has to be the one the tag search found, which also shows
  // that all parts of this multi-frame answer were joined correctly.
  EXPECT_EQ(version.uid, m_tag->uid());

  // Deleting the application and formatting the card take the card master key.
  ASSERT_EQ(m_tag->selectApplication(0), 0);
  EXPECT_EQ(m_tag->deleteApplication(kAid), DESFire::AuthenticationError);
  // With AID 0 selected, key 0 is the card master key, not the application's key 0.
  ASSERT_EQ(m_tag->authenticate(0, Bytes(16, 0)), 0);
  ASSERT_EQ(m_tag->deleteApplication(kAid), 0);
  ASSERT_EQ(m_tag->format(), 0);
  ASSERT_EQ(m_tag->selectApplication(0), 0);  // ends the session, whose answers carry CMACs
  // The vector is emptied within the argument itself, so the kAid from the first listing can't
  // remain in the result.
  ASSERT_EQ(m_tag->getApplicationIDs(aids = {}), 0);
  EXPECT_TRUE(aids.empty());
}

// Checks the lengths on both sides of each frame boundary. A write's first frame holds the
// command, 7 header bytes and 52 data bytes; later ones hold AF and 59. Answers hold a status and
// up to 59 data bytes.
TEST_F(DesfireModel, FramingLimits) {
  createApplication();
  ASSERT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0xEEEE, 256), 0);
  // 52 bytes fill the first frame and 111 = 52 + 59 fill two, so 53 and 112 need one more. For 256
  // bytes the remaining 204 take four frames, five in all.
  const struct {
    size_t length;
    size_t exchanges;
  } writes[] = {{52, 1}, {53, 2}, {111, 2}, {112, 3}, {256, 5}};
  for (const auto& w : writes) {
    clearJournals();
    // The first byte of the pattern depends on the length, so data left by an earlier, shorter
    // write can't pass for the new data. For 256 the cast gives 0, which the check on the partial
    // read below relies on.
    ASSERT_EQ(m_tag->writeData(1, 0, series(w.length, static_cast<uint8_t>(w.length)), false, false, {}), 0);
    // Counted before the read-back, whose frames go into the same journal.
    EXPECT_EQ(cardExchanges(), w.exchanges) << w.length;
    Bytes back;
    ASSERT_EQ(m_tag->readData(1, 0, static_cast<uint32_t>(w.length), back, false), 0);
    EXPECT_EQ(back, series(w.length, static_cast<uint8_t>(w.length)));
  }
  // Multiples of 59 mark the limits when reading: 59 and 118 bytes just fit one and two answers.
  // Length 0 asks for the whole file, so 256 bytes arrive in five.
  const struct {
    uint32_t length;
    size_t exchanges;
  } reads[] = {{59, 1}, {60, 2}, {118, 2}, {119, 3}, {0, 5}};
  for (const auto& r : reads) {
    clearJournals();
    Bytes data;
    ASSERT_EQ(m_tag->readData(1, 0, r.length, data, false), 0);
    EXPECT_EQ(data.size(), r.length ? r.length : 256u);
    EXPECT_EQ(cardExchanges(), r.exchanges) << r.length;
  }

  Bytes data;
  // 250 + 7 is one byte past the end of the 256-byte file. The card refuses the whole read with BE
  // and sends no part of it.
  EXPECT_EQ(m_tag->readData(1, 250, 7, data, false), 0xBE);
  EXPECT_TRUE(data.empty());
  // An error in the second frame: its status, the first frame's data kept.
  m_card->faults().inject(Sim::Fault::forcedStatus({0xEE}), 1);
  // A read of 100 bytes takes two answers, 59 and 41. The fault's second argument is the number of
  // exchanges let through first, so the first answer arrives and the second is replaced.
  EXPECT_EQ(m_tag->readData(1, 0, 100, data, false), 0xEE);
  const Bytes content = series(256, 0);  // the last write above
  EXPECT_EQ(data, Bytes(content.begin(), content.begin() + 59));
  m_card->faults().inject(Sim::Fault::silence(), 1);
  // Here the second of two write frames, with bytes 52 to 99, gets no answer.
  EXPECT_EQ(m_tag->writeData(1, 0, series(100), false, false, {}), DESFire::Timeout);
}

// ---- EV1 through the MIFARE SAM ----

class DesfireSam : public Rig<DESFire> {
 protected:
  // The application is created before the SAM is inserted, which its open settings permit. The SAM
  // comes last because it is assigned to the m_tag that placeCard makes.
  void SetUp() override {
    placeCard(Sim::DesfireCard::Generation::Ev1);
    createApplication(3);
    insertMifareSam(Sim::MifareSam::Generation::AV2,
                    {{kPiccSamEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative,
                                                                Sim::SamKeyClass::Picc, Bytes(16, 0))},
                     {kPiccSamEntry + 1, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative,
                                                                    Sim::SamKeyClass::Picc, kSamKey)}});
  }
};

// The card's encrypted random number goes to the SAM, the SAM's token to the card, and the card's
// proof back to the SAM: two exchanges on each side. Any extra one, such as a repeated key
// selection, would raise the count.
TEST_F(DesfireSam, AuthenticationTakesTwoCardAndTwoSamExchanges) {
  clearJournals();
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  EXPECT_EQ(cardExchanges(), 2u);
  EXPECT_EQ(samExchanges(), 2u);
  // 0A is the native authentication command, followed by the number of the card's key. The SAM
  // entry number isn't sent to the card.
  EXPECT_EQ(m_card->journal().entries()[0].command, (Bytes{0x0A, 0x01}));
}

TEST_F(DesfireSam, AuthenticationAndExchangeCountsOfAKibibyte) {
  ASSERT_EQ(m_tag->createDataFile(7, DESFire::Plain, 0x1111, 1024), 0);
  clearJournals();
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  EXPECT_EQ(cardExchanges(), 2u);
  EXPECT_EQ(samExchanges(), 2u);

  // The first frame carries the 8-byte header and 52 data bytes, each later one AF and 59.
  const Bytes data = series(1024, 5);
  // Cleared again so the authentication's exchanges don't count towards the write.
  clearJournals();
  ASSERT_EQ(m_tag->writeData(7, 0, data, false, false, {}), 0);
  // Adding 58 before dividing by 59 rounds up: the 972 bytes left after the first frame give 1030
  // / 59 = 17, plus the first frame makes 18.
  EXPECT_EQ(cardExchanges(), 1 + (1024 - 52 + 58) / 59);
  EXPECT_EQ(cardExchanges(), 18u);
  // Plain data need no cryptography even within an authenticated session, so the SAM isn't asked.
  EXPECT_EQ(samExchanges(), 0u);
  // Answers carry at most 59 data bytes after their status.
  clearJournals();
  Bytes back;
  ASSERT_EQ(m_tag->readData(7, 0, 1024, back, false), 0);
  EXPECT_EQ(back, data);
  // Rounded up in the same way, 1082 / 59 = 18 answers.
  EXPECT_EQ(cardExchanges(), (1024 + 58) / 59);
  EXPECT_EQ(cardExchanges(), 18u);
  EXPECT_EQ(samExchanges(), 0u);
}

TEST_F(DesfireSam, AuthenticationFramesNeverReachTheTrace) {
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  expectTraceHidesAuthentication(log.text(), m_card->journal());
}

// Diversification code 0x09 makes the SAM derive the card's key from its entry and the UID, with
// 88 in front when the prefix flag is set. The test computes the same key with the model's AN10922
// function and stores it as key 2.
TEST_F(DesfireSam, DiversifiedKeysWithAndWithoutThePrefix) {
  for (const bool prefix : {false, true}) {
    const Bytes divInput = prefix ? cat({0x88}, m_tag->uid()) : m_tag->uid();
    setCardKey(2, Sim::KeyDiversification::an10922(Cipher::TwoKeyTdes, kSamKey, divInput), 0x00);
    EXPECT_EQ(m_tag->authenticate(2, kPiccSamEntry + 1, 0x09, prefix, 0), 0) << prefix;
    // The opposite flag must fail in both rounds; otherwise a flag that was ignored would go
    // unnoticed.
    EXPECT_NE(m_tag->authenticate(2, kPiccSamEntry + 1, 0x09, !prefix, 0), 0) << prefix;
  }
  // A refused authentication: the card's status, and the SAM is ready for the next one.
  EXPECT_EQ(m_tag->authenticate(2, kPiccSamEntry, 0x00, false, 0), DESFire::AuthenticationError);
  // Only key 2 was replaced, so key 1 still matches the SAM's first entry.
  EXPECT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
}

TEST_F(DesfireSam, AnAuthenticationBrokenOffHalfWayLeavesTheSamReadyForItsNextCommand) {
  // Faults after the SAM has answered (or may have answered) the first part: each one may leave
  // the SAM waiting for a second part, which makes it refuse everything else.
  const std::pair<const char*, std::function<void()>> faults[] = {
      {"the SAM's answer to the first part lost",
       [&] { m_samModel->faults().inject(Sim::Fault::lostAnswer(), 0); }},
      {"the SAM refuses the second part",
       [&] {
         // The leading 1 lets the first part through, so the SAM is already waiting for the second
         // when this status arrives.
         m_samModel->faults().inject(Sim::Fault::forcedStatus({0x6A, 0x82}), 1);
       }},
      {"the second part lost on its way to the SAM",
       [&] { m_samModel->faults().inject(Sim::Fault::silence(), 1); }},
      {"the card refuses the token", [&] { m_card->faults().inject(Sim::Fault::forcedStatus({0xAE}), 1); }},
      {"the card's answer to the token lost", [&] { m_card->faults().inject(Sim::Fault::lostAnswer(), 1); }},
  };
  // What comes next on the same SAM, powered all along.
  const std::pair<const char*, std::function<bool()>> nextSteps[] = {
      {"authentication", [&] { return m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0) == 0; }},
      {"GetVersion", [&] { return m_sam->check(); }},
  };
  // Five faults times two following steps give ten runs on the same card and SAM, none of them
  // powered again in between. One run's leftover would therefore disturb the next.
  for (const auto& [fault, arm] : faults) {
    for (const auto& [next, step] : nextSteps) {
      SCOPED_TRACE(std::string(fault) + ", then " + next);
      clearJournals();
      // The fault positions count exchanges from the moment they are set, so each is armed right
      // before the authentication it is meant to break.
      arm();
      EXPECT_NE(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
      // A fault that hasn't fired yet would otherwise hit the recovery step and be mistaken for a
      // SAM that is stuck.
      m_samModel->faults().clear();
      m_card->faults().clear();
      // Makes entry 0 of the SAM's journal the first command of the recovery step, which is the
      // one checked below.
      clearJournals();
      EXPECT_TRUE(step());
      // The half-done authentication is killed first, and only the card's (P1 01): a host
      // authentication would stay.
      ASSERT_FALSE(m_samModel->journal().entries().empty());
      EXPECT_EQ(toHex(m_samModel->journal().entries()[0].command), "80CA0100");
    }
  }
}

TEST_F(DesfireSam, AThousandAuthenticationsAllSucceed) {
  // The random numbers aren't fixed here, so the rounds run with changing cryptograms. Each starts
  // over the session the previous one left, and the first failure stops the loop and reports its
  // round.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0) << i;
}

TEST_F(DesfireSam, SamFailuresCarryTheSamsText) {
  // The SAM was personalised with entries 10 and 11 only, so it refuses 77 before the card can be
  // authenticated.
  EXPECT_EQ(m_tag->authenticate(1, 77, 0x00, false, 0), DESFire::SamError);
  // "(xxxx) ..." of the SAM, not a text of the card's table.
  const std::string text = m_tag->errorstr(DESFire::SamError);
  // rfind with position 0 finds the bracket only at the very start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind('(', 0), 0u) << text;
  EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
}

// Files 1 to 3 are data files and 4 to 6 backup files, each group in the order plain, MACed,
// enciphered. The mode follows from (file - 1) % 3: file 5 gives 1, MACed.
TEST_F(DesfireSam, DataAndBackupFilesInEveryMode) {
  const DESFire::FileCommSet modes[] = {DESFire::Plain, DESFire::MACed, DESFire::Enciphered};
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(m_tag->createDataFile(1 + i, modes[i], 0x1111, 100), 0);
    ASSERT_EQ(m_tag->createBackupFile(4 + i, modes[i], 0x1111, 100), 0);
  }
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  for (uint8_t file = 1; file <= 6; ++file) {
    const DESFire::FileCommSet mode = modes[(file - 1) % 3];
    const Bytes data = series(70, file);
    // Bytes 10 to 79 of a 100-byte file, so a non-zero offset is used and the data span two
    // frames. The two flags passed must match the file's own mode.
    ASSERT_EQ(m_tag->writeData(file, 10, data, mode == DESFire::Enciphered, mode == DESFire::MACed, {}), 0)
        << int(file);
    // A write to a backup file is visible to reads only after the commit, while a standard data
    // file changes at once.
    if (file >= 4) {
      ASSERT_EQ(m_tag->commitTransaction(), 0);
    }
    Bytes back;
    ASSERT_EQ(m_tag->readData(file, 10, 70, back, mode == DESFire::Enciphered), 0) << int(file);
    // A MACed read's MAC, after the data, is checked by the SAM and taken off.
    EXPECT_EQ(back, data) << int(file);
  }
  // Abort throws a backup file's change away.
  ASSERT_EQ(m_tag->writeData(4, 0, Bytes(10, 0xFF), false, false, {}), 0);
  ASSERT_EQ(m_tag->abortTransaction(), 0);
  Bytes back;
  ASSERT_EQ(m_tag->readData(4, 0, 10, back, false), 0);
  // The earlier write began at offset 10, so these ten bytes have never been committed. Zeros show
  // that the FF bytes were dropped.
  EXPECT_EQ(back, Bytes(10, 0x00));
  // The abort left nothing pending, which the product reports as NoChanges.
  EXPECT_EQ(m_tag->commitTransaction(), DESFire::NoChanges);
}

// Each file starts at 100, so one credit of 50 and one debit of 30 in the same transaction leave
// 120, whichever mode carries the amounts.
TEST_F(DesfireSam, ValueFilesInEveryMode) {
  ASSERT_EQ(m_tag->createValueFile(1, DESFire::Plain, 0x1111, 0, 1000, 100, true, false), 0);
  ASSERT_EQ(m_tag->createValueFile(2, DESFire::MACed, 0x1111, 0, 1000, 100, true, false), 0);
  ASSERT_EQ(m_tag->createValueFile(3, DESFire::Enciphered, 0x1111, 0, 1000, 100, true, false), 0);
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  for (uint8_t file = 1; file <= 3; ++file) {
    const bool mac = file == 2, encipher = file == 3;
    ASSERT_EQ(m_tag->credit(file, 50, encipher, mac, false, {}), 0) << int(file);
    ASSERT_EQ(m_tag->debit(file, 30, encipher, mac, false, {}), 0) << int(file);
    // The card applies credits and debits only at the commit; read before it, the value would
    // still be 100.
    ASSERT_EQ(m_tag->commitTransaction(), 0);
    uint32_t value = 0;
    ASSERT_EQ(m_tag->getValue(file, value, encipher), 0) << int(file);
    EXPECT_EQ(value, 120u) << int(file);
  }
  // Limited credit of what was debited, through the SAM's encipherment.
  ASSERT_EQ(m_tag->limitedCredit(3, 30), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  uint32_t value = 0;
  ASSERT_EQ(m_tag->getValue(3, value, true), 0);
  EXPECT_EQ(value, 150u);
  // Debiting below the lower limit is refused at commit... or at once.
  const DESFire::Error overdraft = m_tag->debit(1, 500, false, false, false, {});
  // 120 - 500 falls below the lower limit 0. The commit is tried only when the debit itself was
  // accepted, since a refused debit leaves nothing to commit.
  EXPECT_TRUE(overdraft == 0xBE || (overdraft == 0 && m_tag->commitTransaction() == 0xBE)) << overdraft;
}

// Each file can hold three records and gets two, so nothing is overwritten yet and the linear and
// cyclic files must behave alike.
TEST_F(DesfireSam, RecordFilesInEveryMode) {
  const DESFire::FileCommSet modes[] = {DESFire::Plain, DESFire::MACed, DESFire::Enciphered};
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(m_tag->createLinearRecordFile(1 + i, modes[i], 0x1111, 12, 3), 0);
    ASSERT_EQ(m_tag->createCyclicRecordFile(4 + i, modes[i], 0x1111, 12, 3), 0);
  }
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  for (uint8_t file = 1; file <= 6; ++file) {
    const DESFire::FileCommSet mode = modes[(file - 1) % 3];
    const bool mac = mode == DESFire::MACed, encipher = mode == DESFire::Enciphered;
    for (uint8_t r = 0; r < 2; ++r) {
      // The first byte, file * 16 + r, is unique to each record: file 2 writes series starting
      // with 20 and 21. A record from another file or in the wrong order would show.
      ASSERT_EQ(m_tag->writeRecord(file, 0, series(12, static_cast<uint8_t>(file * 16 + r)), encipher, mac),
                0)
          << int(file);
      // Each record gets its own commit, since a record written is not part of the file until
      // then.
      ASSERT_EQ(m_tag->commitTransaction(), 0);
    }
    Bytes back;
    ASSERT_EQ(m_tag->readRecords(file, 0, 2, 24, back, encipher), 0) << int(file);
    // The newest two records, oldest first.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 24), cat(series(12, static_cast<uint8_t>(file * 16)),
                                                          series(12, static_cast<uint8_t>(file * 16 + 1))))
        << int(file);
    // Clearing is part of a transaction too: the file is empty only after the commit, and then
    // reading a record gives BE.
    ASSERT_EQ(m_tag->clearRecordFile(file), 0);
    ASSERT_EQ(m_tag->commitTransaction(), 0);
    EXPECT_EQ(m_tag->readRecords(file, 0, 1, 12, back, encipher), 0xBE) << int(file);
    // The card has dropped the authentication at that error.
    ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  }
}

// The cryptogram the SAM makes crosses the trace twice, as the SAM's answer and in the
// card's frame: hidden in both.
TEST_F(DesfireSam, KeyChangeCryptogramsNeverReachTheTrace) {
  // Key 0 authorises the change. The journal and the log are started only after this
  // authentication, so the checks see the key change alone.
  ASSERT_EQ(m_tag->authenticate(0, kPiccSamEntry, 0x00, false, 0), 0);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->changeKeyPICC(0x02 | 0x20, 2, false, kPiccSamEntry, 0, kPiccSamEntry + 1, 0), 0);
  expectTraceHidesKeyChanges(log.text(), m_card->journal());
}

TEST_F(DesfireSam, KeyChangeThroughTheSam) {
  // Key 2 becomes the SAM's second entry, diversified with the UID (P1 bit 1, AN10922 by
  // bit 5); key 0 authorises it.
  ASSERT_EQ(m_tag->authenticate(0, kPiccSamEntry, 0x00, false, 0), 0);
  ASSERT_EQ(m_tag->changeKeyPICC(0x02 | 0x20, 2, false, kPiccSamEntry, 0, kPiccSamEntry + 1, 0), 0);
  // The same entry, code 0x09 and no prefix give the key that the change derived from the UID. The
  // undiversified first entry, tried next, must no longer fit.
  EXPECT_EQ(m_tag->authenticate(2, kPiccSamEntry + 1, 0x09, false, 0), 0);
  EXPECT_EQ(m_tag->authenticate(2, kPiccSamEntry, 0x00, false, 0), DESFire::AuthenticationError);
}

// ---- EV1 with a key in clear ----

TEST_F(DesfireModel, SoftwareAuthenticationAndKeyChanges) {
  createApplication(3);
  const Bytes zero(16, 0x00);
  const Bytes newKey = fromHex("0123456789ABCDEFFEDCBA9876543210");

  // Another key than the authenticated one: the card checks the CRC of the new key.
  ASSERT_EQ(m_tag->authenticate(0, zero), 0);
  // The current value of key 2 is passed as well, because the cryptogram for a key other than the
  // authenticated one is made from the new and the current key together.
  ASSERT_EQ(m_tag->changeKey(2, newKey, zero), 0);
  // That the card accepted the cryptogram isn't enough: only an authentication shows that the key
  // it stored is the one meant.
  ASSERT_EQ(m_tag->authenticate(2, newKey), 0);
  EXPECT_EQ(m_tag->authenticate(2, zero), DESFire::AuthenticationError);

  // The authenticated key itself: the new key alone, also when the current one is given.
  ASSERT_EQ(m_tag->authenticate(0, zero), 0);
  ASSERT_EQ(m_tag->changeKey(0, newKey, {}), 0);
  // Changing the authenticated key ends the session, so the following steps authenticate afresh,
  // first to see the old key refused and then with the new one.
  EXPECT_EQ(m_tag->authenticate(0, zero), DESFire::AuthenticationError);
  ASSERT_EQ(m_tag->authenticate(0, newKey), 0);
  const Bytes newerKey = fromHex("00112233445566770011223344556677");
  // The current key is given although it isn't needed here. Mixing it into the cryptogram as for
  // another key would make the card refuse it or store a wrong value.
  ASSERT_EQ(m_tag->changeKey(0, newerKey, newKey), 0);
  ASSERT_EQ(m_tag->authenticate(0, newerKey), 0);

  // Key settings under the session key.
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 0, 1, 0}), 0);
  // Clears the third flag, bit 2, so the byte goes from 0x0F to 0x0B.
  DESFire::KeySettings1 s1;
  DESFire::KeySettings2 s2;
  ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0);
  EXPECT_EQ(s1.toByte(), 0x0B);
}

// Fixes the key and both random numbers, so the trace can be searched for their clear values and
// not only for the cryptograms on the air.
TEST_F(DesfireModel, SoftwareAuthenticationNeverReachesTheTrace) {
  createApplication(3);
  const Bytes key = fromHex("D1D2D3D4D5D6D7D8E1E2E3E4E5E6E7E8");
  setCardKey(2, key, 0x00);
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7");
  const auto fixedRndA = fixedDraws(rndA);
  // The card model takes its next random number from this queue, so RndB is known before the
  // authentication begins.
  m_card->random().queue(rndB);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticate(2, key), 0);
  const std::string text = log.text();
  expectTraceHidesAuthentication(text, m_card->journal());
  for (const Bytes& secret : {key, rndA, rndB}) expectNoPieceOf(text, secret);
}

// Another key (XORed with the current one, 24 bytes with its CRCs enciphered) and the
// authenticated key itself.
TEST_F(DesfireModel, KeyChangesNeverReachTheTrace) {
  createApplication(3);
  const Bytes zero(16, 0x00);
  const Bytes newKey = fromHex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_EQ(m_tag->authenticate(0, zero), 0);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->changeKey(2, newKey, zero), 0);
  ASSERT_EQ(m_tag->changeKey(0, newKey, {}), 0);
  // The first frame in the journal is the change of key 2: one byte of code, one of key number and
  // 24 of cryptogram make 26.
  ASSERT_EQ(m_card->journal().entries().front().command.size(), 26u) << "C4, key number, 24-byte cryptogram";
  expectTraceHidesKeyChanges(log.text(), m_card->journal());
  expectNoPieceOf(log.text(), newKey);
}

TEST_F(DesfireModel, FileSettingsInASoftwareSessionGoAsTheCardTakesThem) {
  createApplication(3);
  ASSERT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0x1111, 16), 0);
  // The last digit of the access rights says who may change the settings: key 1 for file 1, anyone
  // for file 2. That digit decides whether the new settings travel enciphered or plain, even in
  // the same session.
  ASSERT_EQ(m_tag->createDataFile(2, DESFire::Plain, 0x111E, 16), 0);
  ASSERT_EQ(m_tag->authenticate(1, Bytes(16, 0x00)), 0);
  // Key 1 changes file 1's settings (enciphered); anyone may change file 2's (plain).
  ASSERT_EQ(m_tag->setFileSettings(1, DESFire::MACed, 0x1111), 0);
  ASSERT_EQ(m_tag->setFileSettings(2, DESFire::Enciphered, 0x111E), 0);
  DESFire::FileSettings settings;
  ASSERT_EQ(m_tag->getFileSettings(1, settings), 0);
  EXPECT_EQ(settings.commSet, DESFire::MACed);
  ASSERT_EQ(m_tag->getFileSettings(2, settings), 0);
  EXPECT_EQ(settings.commSet, DESFire::Enciphered);
}

TEST_F(DesfireModel, WithoutASamTheFallbackKeyAuthenticatesTheKeyAsked) {
  createApplication(3);
  ASSERT_EQ(m_tag->authenticate(0, Bytes(16, 0)), 0);
  const Bytes configured = fromHex("11111111111111112222222222222222");
  // Only key 2 gets the configured value, so the steps below can tell whether the fallback key was
  // tried on the key number asked for or on a fixed one.
  ASSERT_EQ(m_tag->changeKey(2, configured, Bytes(16, 0)), 0);
  // The fallback key belongs to the class, not to m_tag, so it stays in force for other objects
  // until it is set again, as happens two lines down.
  DESFire::setFallbackKey(configured);
  EXPECT_EQ(m_tag->authenticate(2, 0, 0, false, 0), 0);
  DESFire::setFallbackKey(Bytes(16, 0));
  EXPECT_EQ(m_tag->authenticate(2, 0, 0, false, 0), DESFire::AuthenticationError);
  // Key 1 was never changed and fits the fallback key now set, so the refusal just before was due
  // to key 2's value and not to a broken state.
  EXPECT_EQ(m_tag->authenticate(1, 0, 0, false, 0), 0);
}

// With no SAM, the development mode authenticates with the fallback key and its session
// protects MACed and enciphered files itself: the card takes every command, the data come
// back as written, and no enciphered file's data cross the air in clear.
TEST_F(DesfireModel, WithoutASamTheFallbackSessionProtectsMacedAndEncipheredFiles) {
  createApplication(3);
  ASSERT_EQ(m_tag->createDataFile(1, DESFire::MACed, 0x1111, 64), 0);
  ASSERT_EQ(m_tag->createDataFile(2, DESFire::Enciphered, 0x1111, 64), 0);
  ASSERT_EQ(m_tag->createValueFile(3, DESFire::Enciphered, 0x1111, 0, 1000, 100, true, false), 0);
  ASSERT_EQ(m_tag->createValueFile(4, DESFire::MACed, 0x1111, 0, 1000, 100, false, false), 0);
  ASSERT_EQ(m_tag->createLinearRecordFile(5, DESFire::MACed, 0x1111, 16, 4), 0);
  ASSERT_EQ(m_tag->createCyclicRecordFile(6, DESFire::Enciphered, 0x1111, 16, 4), 0);
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticate(1, kPiccSamEntry, 0x00, false, 0), 0);
  // Using the fallback key must leave a line in the log, so an operator can see that no SAM was
  // involved.
  EXPECT_NE(log.text().find("fallback key"), std::string::npos);
  // The card enciphers its UID; the session deciphers it.
  Bytes uid;
  ASSERT_EQ(m_tag->getCardUID(uid), 0);
  EXPECT_EQ(uid, m_tag->uid());

  // 7, 8 and 9 lie around the 8-byte cipher block, where padding changes, and 60 needs more than
  // one frame in each direction. All of them run in one session, so a step out of line in the MAC
  // chain would break the later ones.
  for (const size_t length : {1u, 7u, 8u, 9u, 60u}) {
    const Bytes data = series(length, static_cast<uint8_t>(length));
    ASSERT_EQ(m_tag->writeData(1, 0, data, false, true, {}), 0) << length;
    ASSERT_EQ(m_tag->writeData(2, 0, data, true, false, {}), 0) << length;
    Bytes maced, enciphered;
    ASSERT_EQ(m_tag->readData(1, 0, static_cast<uint32_t>(length), maced, false), 0) << length;
    ASSERT_EQ(m_tag->readData(2, 0, static_cast<uint32_t>(length), enciphered, true), 0) << length;
    EXPECT_EQ(maced, data) << length;
    EXPECT_EQ(enciphered, data) << length;
  }
  // The whole file, its length found from the card's CRC and padding.
  Bytes whole;
  ASSERT_EQ(m_tag->readData(2, 0, 0, whole, true), 0);
  // The last write covered only 60 of the file's 64 bytes, so the size shows that the whole file
  // was returned and only the first 60 bytes have a known pattern.
  ASSERT_EQ(whole.size(), 64u);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 60), series(60, 60));

  // File 3 goes 100 + 50 - 20 + 5 = 135 over three transactions, and file 4 goes 100 - 30 = 70.
  // The first commit covers both files, one enciphered and the other MACed.
  ASSERT_EQ(m_tag->credit(3, 50, true, false, false, {}), 0);
  ASSERT_EQ(m_tag->debit(4, 30, false, true, false, {}), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  ASSERT_EQ(m_tag->debit(3, 20, true, false, false, {}), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  // Five is within the 20 just debited. Only file 3 was created with limited credit enabled.
  ASSERT_EQ(m_tag->limitedCredit(3, 5), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  uint32_t value = 0;
  ASSERT_EQ(m_tag->getValue(3, value, true), 0);
  EXPECT_EQ(value, 135u);
  ASSERT_EQ(m_tag->getValue(4, value, false), 0);
  EXPECT_EQ(value, 70u);

  const Bytes record = series(16, 0x90);
  const Bytes secretRecord = series(16, 0xA0);
  ASSERT_EQ(m_tag->writeRecord(5, 0, record, false, true), 0);
  ASSERT_EQ(m_tag->writeRecord(6, 0, secretRecord, true, false), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  Bytes records;
  ASSERT_EQ(m_tag->readRecords(5, 0, 1, 16, records, false), 0);
  EXPECT_EQ(records, record);
  // Emptied so that the record read from file 5 can't be taken for the answer from file 6.
  records.clear();
  ASSERT_EQ(m_tag->readRecords(6, 0, 1, 16, records, true), 0);
  EXPECT_EQ(records, secretRecord);
  for (const auto& entry : m_card->journal().entries()) {
    for (const Bytes& secret : {series(60, 60), secretRecord}) {
      EXPECT_EQ(toHex(entry.command).find(toHex(secret)), std::string::npos);
      // An exchange without an answer is treated as one with an empty answer.
      EXPECT_EQ(toHex(entry.answer.value_or(Bytes{})).find(toHex(secret)), std::string::npos);
    }
  }
}

// After a software ISO authentication every answer carries the card's CMAC: the product
// checks and strips it, so lists and settings are the card's own, command after command.
TEST_F(DesfireModel, SoftwareSessionAnswersAreTheCardsDataCommandAfterCommand) {
  createApplication(3);
  ASSERT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0xEEEE, 32), 0);
  ASSERT_EQ(m_tag->createDataFile(7, DESFire::Plain, 0xEEEE, 32), 0);
  ASSERT_EQ(m_tag->authenticate(0, Bytes(16, 0)), 0);
  // Asks for the same things twice in a row. Each CMAC builds on the ones before it, so the second
  // round passes only if product and card processed the first alike.
  const auto expectListsAndSettings = [&](uint8_t settings, const char* when) {
    for (int round = 0; round < 2; ++round) {
      Bytes files;
      ASSERT_EQ(m_tag->getFileIDs(files), 0) << when;
      EXPECT_EQ(toHex(files), "0107") << when;
      DESFire::KeySettings1 s1;
      DESFire::KeySettings2 s2;
      ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0) << when;
      EXPECT_EQ(s1.toByte(), settings) << when;
      EXPECT_EQ(s2.numberOfKeys & 0x0F, 3) << when;
      DESFire::FileSettings fs;
      ASSERT_EQ(m_tag->getFileSettings(7, fs), 0) << when;
      EXPECT_EQ(fs.size, 32u) << when;
    }
  };
  expectListsAndSettings(0x0F, "after the authentication");
  // Creating and deleting a file in the session moves the MAC chain on, yet leaves the list at 01
  // and 07 for the next check.
  ASSERT_EQ(m_tag->createDataFile(2, DESFire::Plain, 0xEEEE, 8), 0);
  ASSERT_EQ(m_tag->deleteFile(2), 0);
  // Key settings and another key's change after other commands, in the same session.
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), 0);
  const Bytes key2 = fromHex("00112233445566778899AABBCCDDEEFF");
  // Key 2 isn't the authenticated key, so the session goes on, and the lists read right after must
  // still verify.
  ASSERT_EQ(m_tag->changeKey(2, key2, Bytes(16, 0)), 0);
  expectListsAndSettings(0x0F, "after the key changes");
  // The authenticated key itself: the session ends, and both new keys authenticate.
  const Bytes key0 = fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  ASSERT_EQ(m_tag->changeKey(0, key0, {}), 0);
  // Authenticating with each new key shows that both changes were stored, the one made in
  // mid-session and the one that ended it.
  ASSERT_EQ(m_tag->authenticate(2, key2), 0);
  ASSERT_EQ(m_tag->authenticate(0, key0), 0);
  // Right after an authentication the key change starts from the zero IV.
  ASSERT_EQ(m_tag->changeKey(1, key2, Bytes(16, 0)), 0);
  ASSERT_EQ(m_tag->authenticate(1, key2), 0);

  // On the card level, the application list.
  ASSERT_EQ(m_tag->selectApplication(0), 0);
  // At card level key 0 is the card master key, which the application's key changes above didn't
  // touch.
  ASSERT_EQ(m_tag->authenticate(0, Bytes(16, 0)), 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> aids;
    ASSERT_EQ(m_tag->getApplicationIDs(aids), 0);
    EXPECT_EQ(aids, std::vector<uint32_t>{kAid});
    DESFire::Version version;
    ASSERT_EQ(m_tag->getVersion(version), 0);
    EXPECT_EQ(version.uid, m_tag->uid());
  }
}

// A three-key 3DES key: 16-byte random numbers and a 24-byte session key, whose CMACs the
// card's answers must match command after command.
TEST_F(DesfireModel, SoftwareSessionWithAThreeKeyTdesKey) {
  createApplication(3);
  ASSERT_EQ(m_tag->createDataFile(4, DESFire::Plain, 0xEEEE, 16), 0);
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF");
  // The key type is the application's: every key of it becomes a three-key one.
  Sim::Json state = m_card->saveState();
  for (auto& [aid, app] : state["applications"].items()) {
    // Type bits 0x40 stand for three-key 3DES: 0x03 becomes 0x43. The values of all keys are
    // replaced with 24-byte ones, as the type holds for the whole application.
    app["keySettings2"] = static_cast<uint8_t>((app["keySettings2"].template get<uint8_t>() & 0x0F) | 0x40);
    for (auto& entry : app["keys"]) entry["value"] = toHex(key);
  }
  m_card->loadState(state);
  ASSERT_EQ(m_tag->selectApplication(kAid), 0);
  ASSERT_EQ(m_tag->authenticate(1, key), 0);
  for (int round = 0; round < 3; ++round) {
    Bytes files;
    ASSERT_EQ(m_tag->getFileIDs(files), 0) << round;
    EXPECT_EQ(toHex(files), "04") << round;
  }
  // The wrong key has the right length, so it is the card that refuses it in the exchange, not a
  // length check.
  EXPECT_EQ(m_tag->authenticate(1, Bytes(24, 0x11)), DESFire::AuthenticationError);
}

// Here the product only carries the frames of an AES authentication: part 1 brings the card's
// encrypted random number, part 2 delivers the token and returns the card's proof. The test does
// the cryptography in between.
TEST_F(DesfireModel, AesAuthenticationWithTheCallersCryptography) {
  createApplication(3);
  const Bytes key = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  // Type bits 0x80 turn the application's keys into AES keys, which part 1 needs.
  setCardKey(1, key, 0x80);
  m_card->random().queue(series(16, 0xB0));
  clearJournals();
  TestSupport::LogCapture log;
  Bytes rndBEnc;
  ASSERT_EQ(m_tag->authenticateAESPart1(1, rndBEnc), 0);
  ASSERT_EQ(rndBEnc.size(), 16u);
  // The card's first cryptogram is enciphered from a zero IV. Later ones continue the CBC chain,
  // each taking the last cipher block sent before it as its IV.
  const Bytes rndB = Sim::Crypto::decryptCbc(Cipher::Aes128, key, Bytes(16, 0), rndBEnc);
  const Bytes rndA = series(16, 0x31);
  // The token is RndA followed by RndB rotated left by one byte, enciphered with the card's
  // cryptogram as IV. Starting again from zero would make the card refuse it.
  const Bytes token = Sim::Crypto::encryptCbc(Cipher::Aes128, key, rndBEnc,
                                              cat(rndA, cat(Bytes(rndB.begin() + 1, rndB.end()), {rndB[0]})));
  Bytes rndAEnc;
  ASSERT_EQ(m_tag->authenticateAESPart2(token, rndAEnc), 0);
  // The IV is the last 16 bytes of the 32-byte token, the block that came just before on the air.
  const Bytes back =
      Sim::Crypto::decryptCbc(Cipher::Aes128, key, Bytes(token.end() - 16, token.end()), rndAEnc);
  // The card proves that it has the key by returning RndA rotated left by one byte: 31 38 3F ...
  // comes back as 38 3F ... 31.
  EXPECT_EQ(back, cat(Bytes(rndA.begin() + 1, rndA.end()), {rndA[0]}));
  expectTraceHidesAuthentication(log.text(), m_card->journal());
  for (const Bytes& secret : {key, rndA, rndB}) expectNoPieceOf(log.text(), secret);
}

// ---- EV1 through the QJ SAM ----

class DesfireQj : public Rig<DESFire> {
 protected:
  void SetUp() override {
    placeCard(Sim::DesfireCard::Generation::Ev1);
    // The SAM model and the card application are both given kMaster, so the SAM can work out the
    // card's key from its entry 4. With different values the authentications below would be
    // refused.
    m_qjModel->keys().cardMaster[kQjKey] = kMaster;
    m_qjModel->balances() = {
        .samTransSN = 7, .valueBal = 10000, .countBal = 3, .daysBal = 4, .minutesBal = 5};
    // Purse and counter are set before installQjApplication reads the profile; set later, they
    // wouldn't reach the card.
    m_profile.purse = 300;
    m_profile.counter = 5;
    Sim::installQjApplication(*m_card, kMaster, m_profile);
    m_driver->insertSam(1, m_qjModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 1);
    Bytes atr;
    ASSERT_TRUE(channel->powerOn(&atr));
    m_qj = std::make_shared<NFC::QJsam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    // The SAM's own application is selected before it is assigned, so the tests start with a SAM
    // ready for card authentications.
    ASSERT_EQ(m_qj->selectFile(info), 0u);
    m_tag->assignQJsam(m_qj);
    ASSERT_EQ(m_tag->selectApplication(m_profile.aid), 0);
  }
  int32_t value(uint8_t file) {
    uint32_t v = 0;
    EXPECT_EQ(m_tag->getValue(file, v, false), 0);
    return static_cast<int32_t>(v);
  }

  static constexpr uint8_t kQjKey = 4;
  const Bytes kMaster = fromHex("101112131415161718191A1B1C1D1E1F");
  // The card's side of the setup: AID, key number, key set and diversification input keep the
  // profile's defaults, and the tests pass on these same fields.
  Sim::QjCardProfile m_profile;
  // Made with the fixture, unlike m_samModel, so SetUp can fill in its keys and balances before it
  // goes into the slot.
  std::shared_ptr<Sim::QjSam> m_qjModel = std::make_shared<Sim::QjSam>();
  std::shared_ptr<NFC::QJsam> m_qj;
};

TEST_F(DesfireQj, AuthenticationAndCounter) {
  ASSERT_EQ(m_tag->authenticate(m_profile.keyNo, kQjKey, 0x00, false, 0), 0);
  // Entry 0 is the selection made in SetUp. On the QJ path a plain read then comes before the
  // authentication: file 2, offset 0, 0x30 = 48 bytes, with offset and length least significant
  // byte first.
  EXPECT_EQ(m_card->journal().entries().at(1).command, fromHex("BD02000000300000"));
  // Despite its name, the call lowers the stored value by one: the file starts at 5 and reads 4
  // after the commit.
  ASSERT_EQ(m_tag->increaseQJcardCounter(), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  ASSERT_EQ(m_tag->authenticate(m_profile.keyNo, kQjKey, 0x00, false, 0), 0);
  uint32_t counter = 0;
  EXPECT_EQ(m_tag->getValue(Sim::QjCounterFile, counter, false), 0);
  EXPECT_EQ(counter, 4u);
}

TEST_F(DesfireQj, AuthenticationFramesNeverReachTheTrace) {
  // The credit command as the card will receive it: code 0C, the purse file and the amount, least
  // significant byte first, so FA 00 00 00 is 250.
  const Bytes credit{0x0C, Sim::QjPurseFile, 0xFA, 0x00, 0x00, 0x00};
  // Each with the end of the command that hands the card's last cryptogram to the SAM, as traced.
  const struct {
    std::function<int()> authenticate;
    // Part of the SAM command as it must appear in the trace: 16 asterisks hide the 8 bytes of
    // cryptogram, while the header or the credit command next to them stays readable.
    std::string samTrace;
  } cases[] = {
      {[&] { return m_tag->authenticate(m_profile.keyNo, kQjKey, 0x00, false, 0); },
       "800A000008" + std::string(16, '*')},
      {[&] {
         Bytes answer;
         return m_tag->authForReload(m_profile.keyNo, kQjKey, m_profile.vkset, m_profile.divInput, 0x09, 7,
                                     250, credit, answer);
       },
       std::string(16, '*') + toHex(credit)},
  };
  for (const auto& c : cases) {
    // Journal and capture are started anew for each case, so the line found belongs to the
    // authentication just run.
    clearJournals();
    TestSupport::LogCapture log;
    ASSERT_EQ(c.authenticate(), 0);
    const std::string text = log.text();
    expectTraceHidesAuthentication(text, m_card->journal());
    EXPECT_NE(text.find(c.samTrace), std::string::npos) << c.samTrace << " in\n" << text;
  }
}

// The SAM authenticates the card and authorises the credit in one step, so the amount, the file
// and the credit bytes given here must match the credit sent afterwards.
TEST_F(DesfireQj, ReloadAndBalance) {
  Bytes answer;
  const Bytes credit{0x0C, Sim::QjPurseFile, 0xFA, 0x00, 0x00, 0x00};
  ASSERT_EQ(m_tag->authForReload(m_profile.keyNo, kQjKey, m_profile.vkset, m_profile.divInput, 0x09, 7, 250,
                                 credit, answer),
            0);
  ASSERT_EQ(answer.size(), 52u);
  // Of the 52 bytes these are numbers 43 to 50, counted from 0: eight bytes of MAC, with one more
  // byte behind them that is left out.
  const Bytes mac(answer.end() - 9, answer.end() - 1);  // at L-9
  // The last flag says that the MAC is supplied by the caller, here the SAM's, and isn't to be
  // computed from the session.
  ASSERT_EQ(m_tag->credit(Sim::QjPurseFile, 250, false, true, true, mac), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  uint32_t sn = 0, count = 0, days = 0, minutes = 0, valueBalance = 0;
  ASSERT_EQ(m_tag->getSAMbalance(sn, count, days, minutes, valueBalance), 0);
  // The reload is taken from the SAM's own balance, 10000 - 250 = 9750, while the count, day and
  // minute balances keep their starting values.
  EXPECT_EQ(valueBalance, 9750u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(days, 4u);
  EXPECT_EQ(minutes, 5u);
}

TEST_F(DesfireQj, MifareSamComesFirstAndQjOnlyOperationsNeedTheQjSam) {
  insertMifareSam(Sim::MifareSam::Generation::AV2,
                  {{kPiccSamEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative,
                                                              Sim::SamKeyClass::Picc, Bytes(16, 0))}});
  clearJournals();
  // The result doesn't matter here; only the first command shows which SAM was chosen. The QJ path
  // would open with a BD read, the MIFARE SAM path with 0A.
  m_tag->authenticate(m_profile.keyNo, kPiccSamEntry, 0x00, false, 0);
  EXPECT_EQ(m_card->journal().entries().at(0).command, (Bytes{0x0A, m_profile.keyNo}));

  // A second object on the same channel, given the MIFARE SAM alone, since m_tag already has both.
  DESFire onlyMifare(m_tag->iso14443(), m_tag->uid(), m_tag->ats());
  onlyMifare.assignMifareSAM(m_sam);
  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  Bytes answer;
  EXPECT_EQ(onlyMifare.getSAMbalance(a, b, c, d, e), DESFire::UnknownError);
  EXPECT_EQ(onlyMifare.authForReload(1, 1, 1, {}, 0, 0, 0, {}, answer), DESFire::UnknownError);
  EXPECT_EQ(onlyMifare.increaseQJcardCounter(), DESFire::UnknownError);
}

// ---- EV2 ----

class DesfireEV2Model : public Rig<DESFireEV2> {
 protected:
  // The files are created before any authentication, under open settings, and need key 1 for
  // access. setCardKey comes last: it makes the application's keys AES keys, which EV2
  // authentication needs, and selects the application again.
  void SetUp() override {
    placeCard(Sim::DesfireCard::Generation::Ev2);
    createApplication(3);
    ASSERT_EQ(m_tag->createDataFile(1, DESFire::Plain, 0x1111, 1024), 0);
    ASSERT_EQ(m_tag->createDataFile(2, DESFire::MACed, 0x1111, 64), 0);
    ASSERT_EQ(m_tag->createValueFile(3, DESFire::MACed, 0x1111, 0, 100000, 0, false, false), 0);
    ASSERT_EQ(m_tag->createBackupFile(4, DESFire::Plain, 0x1111, 32), 0);
    ASSERT_EQ(m_tag->createCyclicRecordFile(5, DESFire::MACed, 0x1111, 16, 4), 0);
    ASSERT_EQ(m_tag->createDataFile(6, DESFire::Enciphered, 0x1111, 32), 0);
    setCardKey(1, kKey, 0x80);
  }

  const Bytes kKey = fromHex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
};

// Both sides count the commands of a session and put the count into each MAC, so one command
// counted on one side only makes the next MACed one fail. Forty rounds over mixed file types keep
// that count under test.
TEST_F(DesfireEV2Model, MacedCommandsKeepTheCounterInStep) {
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  uint16_t commands = 0;
  for (uint8_t round = 0; round < 40; ++round) {
    const Bytes data = series(48, round);
    ASSERT_EQ(m_tag->writeData(2, 8, data, false, true, {}), 0) << int(round);
    Bytes back;
    ASSERT_EQ(m_tag->readData(2, 8, 48, back, false), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(m_tag->credit(3, 10, false, true, false, {}), 0);
    // File 4 is plain, so this write carries no MAC, yet it moves the counter like the others.
    ASSERT_EQ(m_tag->writeData(4, 0, series(32, round), false, false, {}), 0);
    ASSERT_EQ(m_tag->writeRecord(5, 0, series(16, round), false, true), 0);
    ASSERT_EQ(m_tag->commitTransaction(), 0);
    uint32_t value = 0;
    ASSERT_EQ(m_tag->getValue(3, value, false), 0);
    EXPECT_EQ(value, 10u * (round + 1));
    DESFire::FileSettings settings;
    ASSERT_EQ(m_tag->getFileSettings(1, settings), 0);
    // One for each card command in the round: two data writes, a read, a credit, a record write,
    // the commit, a value read and a settings read. Forty rounds make 320.
    commands += 8;
  }
  EXPECT_EQ(m_tag->commandCounter(), commands);
  DESFire::Version version;
  ASSERT_EQ(m_tag->getVersion(version), 0);
  EXPECT_EQ(version.uid, m_tag->uid());
  // GetVersion takes several frames but is one command, so the counter moves by one.
  EXPECT_EQ(m_tag->commandCounter(), commands + 1);
  Bytes records;
  ASSERT_EQ(m_tag->readRecords(5, 0, 2, 32, records, false), 0);
  // The rounds ran from 0 to 39, so the newest two records start with 38 and 39. The older ones
  // have long been overwritten in the cyclic file.
  EXPECT_EQ(records, cat(series(16, 38), series(16, 39)));
  // Forty credits of 10 make 400, so this debit goes exactly to the lower limit 0 and is accepted,
  // leaving something for the abort to drop.
  ASSERT_EQ(m_tag->debit(3, 400, false, true, false, {}), 0);
  ASSERT_EQ(m_tag->abortTransaction(), 0);
  EXPECT_TRUE(m_tag->authenticated());
}

TEST_F(DesfireEV2Model, CommitOrAbortWithNothingPendingKeepsTheSession) {
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  // A standard data file changes at once, so this write leaves nothing pending and also gives the
  // later reads a known content.
  ASSERT_EQ(m_tag->writeData(2, 0, series(16, 9), false, true, {}), 0);
  const std::vector<std::pair<std::function<DESFire::Error(DESFireEV2&)>, std::string>> cases{
      {[](DESFireEV2& t) { return t.commitTransaction(); }, "Commit transaction."},
      {[](DESFireEV2& t) { return t.abortTransaction(); }, "Abort transaction."},
  };
  for (const auto& [run, line] : cases) {
    // Read again for each case, because the successful read at the end of the loop moves the
    // counter by one.
    const uint16_t counter = m_tag->commandCounter();
    EXPECT_EQ(run(*m_tag), DESFire::NoChanges) << line;
    EXPECT_TRUE(m_tag->authenticated()) << line;
    EXPECT_EQ(m_tag->commandCounter(), counter) << line;
    EXPECT_NE(log.text().find(line), std::string::npos) << line;
    // The card kept the session and its counter too: a MACed read goes through.
    Bytes back;
    ASSERT_EQ(m_tag->readData(2, 0, 16, back, false), 0) << line;
    EXPECT_EQ(back, series(16, 9));
    EXPECT_EQ(m_tag->commandCounter(), counter + 1) << line;
  }
  // With something pending the commit is MACed and answered with a MAC as before.
  ASSERT_EQ(m_tag->writeRecord(5, 0, series(16, 1), false, true), 0);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  ASSERT_EQ(m_tag->clearRecordFile(5), 0);
  EXPECT_NE(log.text().find("Clear record file (fileId=05)"), std::string::npos);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  Bytes records;
  // The record written above was committed and then cleared in a second transaction, so there is
  // none left to read.
  EXPECT_EQ(m_tag->readRecords(5, 0, 1, 16, records, false), 0xBE);
}

TEST_F(DesfireEV2Model, AFlippedMacBitIsAMacErrorAndEndsTheSession) {
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  ASSERT_EQ(m_tag->writeData(2, 0, series(16), false, true, {}), 0);
  // Given without a position, the fault hits the next exchange, the read below.
  m_card->faults().inject(Sim::Fault::badMac());
  // A marker byte: finding it unchanged shows that data with a wrong MAC are not handed to the
  // caller, not even in part.
  Bytes data{0x77};
  EXPECT_EQ(m_tag->readData(2, 0, 16, data, false), DESFire::MacMismatch);
  EXPECT_EQ(data, Bytes{0x77});
  EXPECT_FALSE(m_tag->authenticated());
}

TEST_F(DesfireEV2Model, ErrorsAndSelectionEndTheSessionOnBothSides) {
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  Bytes data;
  // 60 + 16 goes past the end of the 64-byte file. A card error ends the session on both sides, so
  // the read after it is refused for want of authentication, although its range is valid.
  EXPECT_EQ(m_tag->readData(2, 60, 16, data, false), 0xBE);
  EXPECT_FALSE(m_tag->authenticated());
  EXPECT_EQ(m_tag->readData(2, 0, 16, data, false), DESFire::AuthenticationError);

  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  ASSERT_EQ(m_tag->selectApplication(kAid), 0);
  EXPECT_FALSE(m_tag->authenticated());
  EXPECT_EQ(m_tag->readData(2, 0, 16, data, false), DESFire::AuthenticationError);
}

TEST_F(DesfireEV2Model, EncipheredFilesInTheSession) {
  ASSERT_EQ(m_tag->createValueFile(7, DESFire::Enciphered, 0x1111, 0, 1000, 0, false, false), 0);
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  // Lengths around the 16-byte AES block: 16 and 32 fill their blocks exactly, the others leave
  // one partly filled. 32 is also the full size of file 6.
  for (const size_t length : {1u, 15u, 16u, 17u, 32u}) {
    const Bytes data = series(length, static_cast<uint8_t>(length));
    ASSERT_EQ(m_tag->writeData(6, 0, data, true, false, {}), 0) << length;
    Bytes back;
    ASSERT_EQ(m_tag->readData(6, 0, static_cast<uint32_t>(length), back, true), 0) << length;
    EXPECT_EQ(back, data);
  }
  ASSERT_EQ(m_tag->credit(7, 70, true, false, false, {}), 0);
  ASSERT_EQ(m_tag->debit(7, 20, true, false, false, {}), 0);
  // Both amounts take effect together: 0 + 70 - 20 = 50.
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  uint32_t value = 0;
  ASSERT_EQ(m_tag->getValue(7, value, true), 0);
  EXPECT_EQ(value, 50u);
  EXPECT_TRUE(m_tag->authenticated());
}

TEST_F(DesfireEV2Model, KeyAndSettingChangesGoEncipheredAndTheCardTakesThem) {
  const Bytes zero(16, 0x00);
  const Bytes newKey = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes newerKey = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  // Key 1 may change the file's settings, key 0 the keys and key settings.
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  ASSERT_EQ(m_tag->setFileSettings(2, DESFire::Enciphered, 0x1111), 0);
  // Starting with another key replaces the running session, so no new selection is needed in
  // between.
  ASSERT_EQ(m_tag->authenticateEV2First(0, zero), 0);
  ASSERT_EQ(m_tag->changeKey(2, newKey, zero, 0x07), 0);
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 0, 1, 0}), 0);
  // Key 2 isn't the authenticated key and the settings change doesn't touch keys, so the session
  // must have survived both.
  EXPECT_TRUE(m_tag->authenticated());
  DESFire::FileSettings settings;
  ASSERT_EQ(m_tag->getFileSettings(2, settings), 0);
  EXPECT_EQ(settings.commSet, DESFire::Enciphered);
  DESFire::KeySettings1 s1;
  DESFire::KeySettings2 s2;
  ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0);
  EXPECT_EQ(s1.toByte(), 0x0B);
  // The key version is checked in the model's stored state, which shows that the last argument of
  // changeKey reached the card.
  EXPECT_EQ(m_card->saveState()["applications"].begin().value()["keys"][2]["version"], 0x07);

  // The authenticated key itself ends the session on both sides.
  ASSERT_EQ(m_tag->changeKey(0, newerKey, {}, 0x01), 0);
  EXPECT_FALSE(m_tag->authenticated());
  // Key 2 and key 0 were given different values, so a mix-up of key numbers would show in these
  // authentications.
  ASSERT_EQ(m_tag->authenticateEV2First(2, newKey), 0);
  EXPECT_NE(m_tag->authenticateEV2First(0, zero), 0);
  ASSERT_EQ(m_tag->authenticateEV2First(0, newerKey), 0);
}

TEST_F(DesfireEV2Model, TheCardUidComesEncipheredAndIsDeciphered) {
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  Bytes uid;
  ASSERT_EQ(m_tag->getCardUID(uid), 0);
  EXPECT_EQ(uid, m_tag->uid());
  EXPECT_TRUE(m_tag->authenticated());
}

TEST_F(DesfireEV2Model, VersionOnTheBareChannel) {
  // Called on the class with nothing but the channel, so the card's generation can be found before
  // an object for it exists. Major version 2 marks the EV2 card.
  const DESFire::Version version = DESFireEV2::version(m_tag->iso14443());
  EXPECT_EQ(version.software.majorVersion, 2);
  EXPECT_EQ(version.uid, m_tag->uid());
}

TEST_F(DesfireEV2Model, SamAuthenticationAndExchangeCountsOfAKibibyte) {
  // The card key is the SAM's offline key diversified with the UID.
  setCardKey(1, Sim::KeyDiversification::an10922(Cipher::Aes128, kSamKey, m_tag->uid()), 0x80);
  // An AV3 SAM with an offline key. It holds the undiversified key, so the authentication succeeds
  // only if the UID is applied to it as it was for the card's key above.
  insertMifareSam(Sim::MifareSam::Generation::AV3,
                  {{kOfflineSamEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128,
                                                                 Sim::SamKeyClass::OfflineCrypto, kSamKey)}});
  clearJournals();
  ASSERT_EQ(m_tag->authenticateEV2First(1, kOfflineSamEntry, m_sam), 0);
  EXPECT_EQ(cardExchanges(), 2u);
  EXPECT_EQ(samExchanges(), 6u);  // activate, decipher, encipher, decipher, two session keys

  // File 1 is plain, so in the session its 1024 bytes go without MAC, as a real card takes
  // them: a first frame of 52 data bytes after the header, then 59 each. Its setting, read
  // once, tells the read to expect a plain answer too.
  const Bytes data = series(1024, 3);
  DESFire::FileSettings settings;
  // Done before the journals are cleared, so this one exchange isn't counted with the read below.
  ASSERT_EQ(m_tag->getFileSettings(1, settings), 0);
  clearJournals();
  ASSERT_EQ(m_tag->writeData(1, 0, data, false, false, {}), 0);
  // Command and header take 8 bytes of the 60 in the first frame. The remaining 972 bytes need
  // (972 + 58) / 59 = 17 more, 18 in all.
  const size_t writeFrames = 1 + (8 + 1024 - 60 + 58) / 59;
  EXPECT_EQ(cardExchanges(), writeFrames);
  clearJournals();
  Bytes back;
  ASSERT_EQ(m_tag->readData(1, 0, 1024, back, false), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(cardExchanges(), (1024 + 58) / 59);
  EXPECT_EQ(samExchanges(), 0u);
  EXPECT_EQ(writeFrames, 18u);
}

// The SAM hands both session keys over as GenerateMAC answers, over session vectors made of
// the random numbers: none of it may reach the trace, which still shows both exchanges.
TEST_F(DesfireEV2Model, SessionKeysFromTheSamNeverReachTheTrace) {
  // The card's key is kept in a variable because the session keys are derived from it again
  // further down.
  const Bytes cardKey = Sim::KeyDiversification::an10922(Cipher::Aes128, kSamKey, m_tag->uid());
  setCardKey(1, cardKey, 0x80);
  insertMifareSam(Sim::MifareSam::Generation::AV3,
                  {{kOfflineSamEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128,
                                                                 Sim::SamKeyClass::OfflineCrypto, kSamKey)}});
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  const auto fixedRndA = fixedDraws(rndA);
  m_card->random().queue(rndB);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticateEV2First(1, kOfflineSamEntry, m_sam), 0);

  // Works out a session key without the product: an AES CMAC under the card key over a vector made
  // of two marker bytes and both random numbers. Swapping the marker bytes, 5A A5 or A5 5A, gives
  // the other key.
  const auto sessionKey = [&](uint8_t first, uint8_t second) {
    return Sim::Crypto::cmac(Cipher::Aes128, cardKey,
                             Sim::Desfire::Ev2Channel::sessionVector(first, second, rndA, rndB));
  };
  const std::string text = log.text();
  // GenerateMAC of 32 bytes, 16 asked: sent once for each key.
  size_t generateMacs = 0;
  // Each search starts one character after the last match. Finding the visible header twice shows
  // that the exchanges were traced at all, so the absence of the keys isn't due to an empty trace.
  for (size_t at = text.find("807C001020"); at != std::string::npos; at = text.find("807C001020", at + 1))
    ++generateMacs;
  EXPECT_EQ(generateMacs, 2u);
  for (const Bytes& secret : {sessionKey(0x5A, 0xA5), sessionKey(0xA5, 0x5A), rndA, rndB})
    expectNoPieceOf(text, secret);
  expectTraceHidesAuthentication(text, m_card->journal());
  // The session keys are the card's: a MACed command goes through.
  Bytes data;
  EXPECT_EQ(m_tag->readData(2, 0, 16, data, false), 0);
}

TEST_F(DesfireEV2Model, KeyChangesNeverReachTheTrace) {
  const Bytes zero(16, 0x00);
  const Bytes newKey = fromHex("00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(m_tag->authenticateEV2First(0, zero), 0);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->changeKey(2, newKey, zero, 1), 0);
  // Changed last, since replacing the authenticated key ends the session. Both keys get the same
  // value, so one search of the trace covers both.
  ASSERT_EQ(m_tag->changeKey(0, newKey, {}, 1), 0);
  expectTraceHidesKeyChanges(log.text(), m_card->journal());
  expectNoPieceOf(log.text(), newKey);
}

TEST_F(DesfireEV2Model, SoftwareAuthenticationNeverReachesTheTrace) {
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  // The RndA here has 16 bytes, so draws of other lengths, if there are any, get the filler and
  // can't be confused with it.
  const auto fixedRndA = fixedDraws(rndA);
  m_card->random().queue(rndB);
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_EQ(m_tag->authenticateEV2First(1, kKey), 0);
  const std::string text = log.text();
  expectTraceHidesAuthentication(text, m_card->journal());
  for (const Bytes& secret : {kKey, rndA, rndB}) expectNoPieceOf(text, secret);
}

TEST_F(DesfireEV2Model, AThousandEV2AuthenticationsThroughTheSam) {
  setCardKey(1, Sim::KeyDiversification::an10922(Cipher::Aes128, kSamKey, m_tag->uid()), 0x80);
  insertMifareSam(Sim::MifareSam::Generation::AV3,
                  {{kOfflineSamEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128,
                                                                 Sim::SamKeyClass::OfflineCrypto, kSamKey)}});
  // Each round starts a new EV2 session with changing random numbers on a SAM that stays powered,
  // so anything a round left behind in the SAM would stop a later one.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(m_tag->authenticateEV2First(1, kOfflineSamEntry, m_sam), 0) << i;
}

}  // namespace desfire_test
}  // namespace
