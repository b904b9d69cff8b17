// The Duneva customer card on the DESFire EV2 card model: the development card built without
// a SAM and used at once, file images written by hand from the card's tables, contracts written in place, the
// usage log read past its end, and top-up MACs from the MIFARE SAM model.
// ctest-labels: desfire

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Korvel/Cards/DunevaDES/CardReader.h"
#include "Korvel/Cards/DunevaDES/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSamCrypto.h"
#include "tests/cards/DunevaDESImage.h"
#include "tests/support/LogCapture.h"

namespace {
namespace DunevaDES_test {

using namespace CardsTest;
using namespace CardsTest::DunevaImage;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

constexpr uint8_t kWriteData = 0x3D, kWriteRecord = 0x3B, kAuthenticateEV2First = 0x71;
// The files after writing fullCard(), byte by byte from the card's tables.
const std::string kInfoImage =
    "04A1B2C3D4E5F6"
    "02"
    "03"
    "01"
    "44332211"
    "88776655"
    "07"
    "0904"
    "04030201"
    "3412"
    "D203"
    "F4010000" +
    std::string(62, '0');
const std::string kStateImage =
    "01"
    "D0C0B0A0" +
    std::string(54, '0');
const std::string kCountersImage =
    "09000000"
    "00010000"
    "02000000"
    "0000005F"
    "FFFFFFFF"
    "01020304"
    "96000000"
    "00020000"
    "00000100"
    "44332211" +
    std::string(48, '0');
const std::string kContract1 =
    "04030201"
    "0A0B0C0D0E"
    "05"
    "01"
    "10000000"
    "20000000"
    "30000000";
const std::string kContract3 =
    "4D000000"
    "FFEEDDCCBB"
    "09"
    "02"
    "00000001"
    "01000000"
    "FFFFFFFF";
const std::string kEmptyContract(46, '0');
const std::string kUsageImage =
    "00000061" + std::string(76, '0') + "FA000000" + std::string(32, '0') + "0300";
const std::string kTopupFields = "01000061" + std::string(32, '0') +
                                 "E8030000"
                                 "0201"
                                 "04";

// Whether `text` shows any of `secrets` as hexadecimal digits, in either case.
bool showsSecrets(std::string text, const std::vector<Bytes>& secrets) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Bytes& secret : secrets)
    if (text.find(toHex(secret)) != std::string::npos) return true;
  return false;
}

class DunevaDES : public MakerCardRig {
 protected:
  void SetUp() override {
    placeCard(cardImage(Bytes(16, 0), 0));
    ::DunevaDES::registerLayout();
  }

  std::shared_ptr<NFC::MifareSAM> insertSam() {
    m_samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    m_samModel->personalise(
        {{kRwEntry, offlineAesEntry(kRwSamKey)}, {kMacEntry, offlineAesEntry(kMacSamKey)}}, "", false);
    m_driver->insertSam(0, m_samModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    return std::make_shared<NFC::MifareSAM>(channel, atr);
  }
  void clearJournal() { clearJournals(); }

  std::shared_ptr<::DunevaDES::CardReader> makeReader(std::shared_ptr<NFC::SAM> sam) {
    auto reader = ::DunevaDES::CardReader::make(m_tag, std::move(sam));
    clearJournal();
    return reader;
  }

  // The card with the read-write key diversified from the SAM's entry by the UID.
  void personalise() {
    m_card->loadState(cardImage(rwCardKey(), kRwCardKey));
    m_sam = insertSam();
  }

  Bytes rwCardKey() const {
    return Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, kRwSamKey, m_tag->uid());
  }

  const Sim::Json& file(unsigned number) const {
    m_state = m_card->saveState();
    return m_state["applications"][kAidText]["files"][std::to_string(number)];
  }
  std::string fileHex(unsigned number) const {
    return toHex(fromHex(file(number)["data"].get<std::string>()));
  }
  std::vector<std::string> records(unsigned number) const {
    std::vector<std::string> out;
    for (const auto& record : file(number)["records"])
      out.push_back(toHex(fromHex(record.get<std::string>())));
    return out;
  }
  size_t count(uint8_t command) const {
    size_t n = 0;
    for (uint8_t code : commandCodes()) n += code == command;
    return n;
  }

  std::shared_ptr<NFC::MifareSAM> m_sam;
  mutable Sim::Json m_state;
};

TEST_F(DunevaDES, ReadWriteReadWithoutSam) {
  auto reader = makeReader(nullptr);
  auto blank = reader->read(0, 0);
  ASSERT_TRUE(blank) << reader->error().what();
  EXPECT_EQ(blank->data().get("info/cardElectronicId").toString(), std::string(14, '0'));
  EXPECT_EQ(blank->data().get("contract4/instanceId").toString(), std::string(10, '0'));
  EXPECT_FALSE(blank->data().exists("usageLog/_size"));
  EXPECT_FALSE(blank->data().exists("topupLog/_size"));
  auto empty = reader->read(3, 3);
  ASSERT_TRUE(empty) << reader->error().what();
  EXPECT_EQ(empty->data().get("usageLog/_size").toUInt(), 0u);
  EXPECT_EQ(empty->data().get("topupLog/_size").toUInt(), 0u);

  ASSERT_TRUE(reader->write(fullCard())) << reader->error().what();
  EXPECT_EQ(fileHex(1), kInfoImage);
  EXPECT_EQ(fileHex(2), kStateImage);
  EXPECT_EQ(fileHex(3), kCountersImage);
  EXPECT_EQ(fileHex(6), kEmptyContract + kContract1 + kEmptyContract + kContract3 + kEmptyContract +
                            std::string(2 * (448 - 115), '0'));
  EXPECT_EQ(records(7), std::vector<std::string>{kUsageImage});
  // Without a SAM the MAC bytes stay zero.
  EXPECT_EQ(records(8), std::vector<std::string>{kTopupFields + "00000000" + std::string(66, '0')});

  auto back = makeReader(nullptr)->read(5, 5);
  ASSERT_TRUE(back);
  const VariantMap& data = back->data();
  const VariantMap given = fullCard();
  for (const auto& key : given.keys()) {
    if (key == "counters/storedValue") continue;
    EXPECT_EQ(data.get(key).toString(), given.get(key).toString()) << key;
  }
  EXPECT_EQ(data.get("counters/storedValue").toInt64(), -1);
  EXPECT_EQ(data.get("contract0/instanceId").toString(), "0000000000");
  EXPECT_EQ(data.get("usageLog/0/secondsValid").toUInt64(), 0u);
  EXPECT_EQ(data.get("topupLog/0/terminalId").toUInt64(), 0u);
  EXPECT_FALSE(data.exists("topupLog/0/mac"));
}

TEST_F(DunevaDES, AContractAloneIsWrittenInItsOwnBytes) {
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->write(fullCard()));
  const std::string before = fileHex(6);

  VariantMap data = reader->read(0, 0)->data();
  // The unchanged card rewrites nothing; without log sizes nothing is appended.
  clearJournal();
  ASSERT_TRUE(reader->write(data));
  EXPECT_EQ(count(kWriteData) + count(kWriteRecord), 0u);

  VariantMap only;
  for (const char* name : {"contractId", "instanceId", "contractCategory", "contractState",
                           "contractStateChangeDateTime", "startDateTime", "expirationDateTime"})
    only.set(std::string("contract3/") + name, data.get(std::string("contract3/") + name));
  only.set("contract3/contractState", 7u);
  for (const auto& key : data.keys())
    if (key.rfind("contract", 0) != 0) only.set(key, data.get(key));
  clearJournal();
  ASSERT_TRUE(reader->write(only)) << reader->error().what();
  ASSERT_EQ(count(kWriteData), 1u);
  for (const auto& entry : m_card->journal().entries())
    if (!entry.command.empty() && entry.command[0] == kWriteData) {
      EXPECT_EQ(Bytes(entry.command.begin(), entry.command.begin() + 8),
                (Bytes{kWriteData, 6, 69, 0, 0, 23, 0, 0}));
    }
  std::string expected = before;
  expected.replace(2 * (69 + 10), 2, "07");
  EXPECT_EQ(fileHex(6), expected);
}

TEST_F(DunevaDES, ChangedContractsReadBackNewOnTheSameReaderAndGoBackWhenWrittenBack) {
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->write(fullCard())) << reader->error().what();
  const VariantMap old = reader->read(0, 0)->data();
  const std::string before = fileHex(6);

  VariantMap changed = old;
  changed.set("contract1/contractState", 3u);
  changed.set("contract3/contractState", 7u);
  clearJournal();
  ASSERT_TRUE(reader->write(changed)) << reader->error().what();
  // One WriteData per changed contract, and the file is not read again for the second one.
  EXPECT_EQ(count(kWriteData), 2u);
  EXPECT_EQ(count(0xAD) + count(0xBD), 0u);
  auto again = reader->read(0, 0);
  ASSERT_TRUE(again) << reader->error().what();
  EXPECT_EQ(again->data().get("contract1/contractState").toUInt(), 3u);
  EXPECT_EQ(again->data().get("contract3/contractState").toUInt(), 7u);

  // Back to the old values: both go to the card.
  ASSERT_TRUE(reader->write(old)) << reader->error().what();
  EXPECT_EQ(fileHex(6), before);
  auto fresh = makeReader(nullptr)->read(0, 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->data().get("contract3/contractState").toUInt(), 2u);
}

TEST_F(DunevaDES, LogEntriesTheCardHoldsAreNotAppendedAgain) {
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->write(fullCard())) << reader->error().what();
  const VariantMap read = reader->read(5, 5)->data();
  // Read with its logs and written back with one field changed; then the record read, written
  // back by a reader that has not read the card.
  VariantMap changed = read;
  changed.set("state/blockStatus", 0u);
  clearJournal();
  ASSERT_TRUE(reader->write(changed)) << reader->error().what();
  EXPECT_EQ(count(kWriteRecord), 0u);
  ASSERT_TRUE(makeReader(nullptr)->write(read));
  EXPECT_EQ(count(kWriteRecord), 0u);
  EXPECT_EQ(records(7).size(), 1u);
  EXPECT_EQ(records(8).size(), 1u);
}

TEST_F(DunevaDES, ALogSizeMustBeTheEntriesGivenAndFitTheLog) {
  auto reader = makeReader(nullptr);
  ASSERT_TRUE(reader->read(0, 0));
  const Sim::Json before = m_card->saveState();
  // A size far beyond the one entry given: refused by name before anything is sent.
  VariantMap data = fullCard();
  data.set("usageLog/_size", 1000u);
  clearJournal();
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what().rfind("write: usageLog/_size: counts 1000 entries", 0), 0u)
      << reader->error().what();
  EXPECT_EQ(count(kWriteData) + count(kWriteRecord) + count(0xC7), 0u);
  EXPECT_EQ(m_card->saveState(), before);
  // More new entries than the log keeps (a cyclic file of 5 keeps 4: a fifth would push the
  // first out): likewise.
  for (const unsigned entries : {5u, 6u}) {
    VariantMap many = reader->read(0, 0)->data();
    many.set("usageLog/_size", entries);
    for (unsigned n = 0; n < entries; ++n)
      many.set("usageLog/" + std::to_string(n) + "/transactionDate", 0x70000000u + n);
    clearJournal();
    EXPECT_FALSE(reader->write(many));
    EXPECT_EQ(reader->error().what(),
              "writeUsageLog: usageLog/_size: " + std::to_string(entries) + " new entries, the log holds 4");
    EXPECT_EQ(count(kWriteData) + count(kWriteRecord) + count(0xC7), 0u);
    EXPECT_EQ(m_card->saveState(), before);
  }
}

TEST_F(DunevaDES, WriterErrorsNameTheWriter) {
  auto reader = makeReader(nullptr);
  struct Case {
    const char* name;
    const char* key;  // removed or changed
    Variant value;
    const char* writer;  // the start of the error: a writer, or the check of the write's values
  };
  const Case cases[] = {
      {"missing info field", "info/issuerId", Variant(), "writeCardInfo"},
      {"stored value too large", "counters/storedValue", Variant(0x80000000u),
       "write: Invalid value of counters/storedValue"},
      {"contract hex not hex", "contract1/instanceId", Variant("XYZ"), "write: Invalid value of contract1/instanceId"},
      {"usage field negative", "usageLog/0/amountDebited", Variant(-5),
       "write: Invalid value of usageLog/0/amountDebited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariantMap data = fullCard();
    if (c.value.type() == Variant::Null)
      data.erase(c.key);
    else
      data.set(c.key, c.value);
    EXPECT_FALSE(reader->write(data));
    EXPECT_EQ(reader->error().what().rfind(c.writer, 0), 0u) << reader->error().what();
  }
}

TEST_F(DunevaDES, ReadingPastTheLastUsageRecordAuthenticatesAgain) {
  personalise();
  auto reader = makeReader(m_sam);
  VariantMap data = fullCard();
  data.set("usageLog/_size", 2u);
  data.set("usageLog/1/transactionDate", 0x62000000u);
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  ASSERT_EQ(records(7).size(), 2u);

  auto fresh = makeReader(m_sam);
  auto card = fresh->read(10, 10);
  ASSERT_TRUE(card) << fresh->error().what();
  EXPECT_EQ(card->data().get("usageLog/_size").toUInt(), 2u);
  EXPECT_EQ(card->data().get("topupLog/_size").toUInt(), 1u);
  // Entry 0 is the newest: the one appended last.
  EXPECT_EQ(card->data().get("usageLog/0/transactionDate").toUInt64(), 0x62000000u);
  EXPECT_EQ(card->data().get("usageLog/1/transactionDate").toUInt64(), 0x61000000u);
  EXPECT_FALSE(card->data().exists("usageLog/2/transactionDate"));
  // Once at the start, once after the missing usage record for the top-up log.
  EXPECT_EQ(count(kAuthenticateEV2First), 2u);
}

TEST_F(DunevaDES, TopupMacIsTheSamsOwn) {
  personalise();
  TestSupport::LogCapture log;
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->write(fullCard())) << reader->error().what();
  const Bytes record = fromHex(records(8).at(0));
  const Bytes fields(record.begin(), record.begin() + 27);
  EXPECT_EQ(toHex(fields), kTopupFields);
  Sim::SamCryptoContext model(Sim::SamCryptoKind::Offline, Sim::Crypto::Cipher::Aes128, kMacSamKey, false);
  const Bytes mac(record.begin() + 27, record.begin() + 31);
  EXPECT_EQ(mac, model.generateMac(fields, 4));
  EXPECT_EQ(Bytes(record.begin() + 31, record.end()), Bytes(33, 0));

  EXPECT_TRUE(reader->verifySignature(mac, fields));
  Bytes tampered = fields;
  tampered[20] ^= 1;
  EXPECT_FALSE(reader->verifySignature(mac, tampered));
  EXPECT_EQ(reader->error().what().rfind("verifySignature", 0), 0u);
  EXPECT_FALSE(showsSecrets(log.text(), {kMacSamKey, kRwSamKey, rwCardKey()}));
}

TEST_F(DunevaDES, CreateWithoutASamBuildsACardItsOwnReadAndWriteUse) {
  Sim::Json blank = Sim::DesfireCard(Sim::DesfireCard::Generation::Ev2).saveState();
  blank["picc"]["keySettings2"] = 0x81u;
  m_card->loadState(blank);
  auto reader = makeReader(nullptr);
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_EQ(created->data().get("info/cardElectronicId").toString(), std::string(14, '0'));

  // One AES key; every file enciphered and opened by that key, as the session reads them.
  const Sim::Json state = m_card->saveState();
  const Sim::Json& application = state["applications"][kAidText];
  EXPECT_EQ(application["keySettings2"].get<unsigned>(), 0x81u);
  const Sim::Json& files = application["files"];
  EXPECT_EQ(files.size(), 6u);
  for (const auto& [number, size] : {std::pair{"1", 64u}, {"2", 32u}, {"3", 64u}, {"6", 448u}}) {
    EXPECT_EQ(files[number]["type"].get<unsigned>(), 1u) << number;  // backup
    EXPECT_EQ(files[number]["data"].get<std::string>().size(), 2 * size) << number;
  }
  for (const char* number : {"7", "8"}) {
    EXPECT_EQ(files[number]["type"].get<unsigned>(), 4u) << number;  // cyclic
    EXPECT_EQ(files[number]["recordSize"].get<unsigned>(), 64u) << number;
    EXPECT_EQ(files[number]["maxRecords"].get<unsigned>(), 5u) << number;
  }
  for (const auto& [number, file] : files.items()) {
    EXPECT_EQ(file["commSet"].get<unsigned>(), 3u) << number;
    EXPECT_EQ(file["access"].get<unsigned>(), 0u) << number;
  }

  ASSERT_TRUE(reader->write(fullCard())) << reader->error().what();
  EXPECT_EQ(fileHex(1), kInfoImage);
  EXPECT_EQ(records(7), std::vector<std::string>{kUsageImage});
  auto back = makeReader(nullptr)->read(5, 5);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data().get("contract3/instanceId").toString(), "FFEEDDCCBB");
}

TEST_F(DunevaDES, CreateWithoutASamRefusesAValueItsFieldWouldNotShowAsGivenBeforeTheCardChanges) {
  Sim::Json blank = Sim::DesfireCard(Sim::DesfireCard::Generation::Ev2).saveState();
  blank["picc"]["keySettings2"] = 0x81u;
  // The write keeps a file only as the card will show it back: hex in capitals, all its bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"info/cardElectronicId", "04a1b2c3d4e5f6"},
      {"contract1/instanceId", "0A0B"},
  };
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(key);
    m_card->loadState(blank);
    VariantMap data = fullCard();
    data.set(key, Variant(text));
    auto reader = makeReader(nullptr);
    EXPECT_FALSE(reader->create(false, data));
    EXPECT_NE(reader->error().what().find(key), std::string::npos) << reader->error().what();
    EXPECT_EQ(m_card->saveState(), blank);
  }
  m_card->loadState(blank);
  ASSERT_TRUE(makeReader(nullptr)->create(false, fullCard()));
  EXPECT_EQ(fileHex(1), kInfoImage);
}

// Without a SAM a create formats the card: what it is given is worked out against the new card
// first (a value refused leaves the card as it was, a group given in part takes the rest as a
// new file holds it), and the card is made holding it. Its information file, which every read
// takes first, opens to reads only after everything is on the card: broken off before, at the
// data's commit or at the opening, the card is refused until the next create makes it whole.
TEST_F(DunevaDES, CreateWithoutASamDecidesItsDataFirstAndOpensTheCardLast) {
  Sim::Json blank = Sim::DesfireCard(Sim::DesfireCard::Generation::Ev2).saveState();
  blank["picc"]["keySettings2"] = 0x81u;
  // The card in use, a holder's data on it.
  m_card->loadState(blank);
  ASSERT_TRUE(makeReader(nullptr)->create(false, fullCard()));
  const Sim::Json inUse = m_card->saveState();

  VariantMap refused = fullCard();
  refused.set("info/cardElectronicId", Variant());
  auto reader = makeReader(nullptr);
  EXPECT_FALSE(reader->create(false, refused));
  EXPECT_NE(reader->error().what().find("info/cardElectronicId"), std::string::npos)
      << reader->error().what();
  EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
  EXPECT_EQ(m_card->saveState(), inUse);

  for (const auto& [key, value] : {std::pair{"info/cardIteration", 4u}, {"state/blockStatus", 2u}}) {
    SCOPED_TRACE(key);
    VariantMap part;
    part.set(key, Variant(value));
    ASSERT_TRUE(makeReader(nullptr)->create(false, part));
    auto made = makeReader(nullptr)->read(5, 5);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->data().get(key).toUInt(), value);
    EXPECT_EQ(made->data().get("info/cardElectronicId").toString(), std::string(14, '0'));
    EXPECT_EQ(made->data().get("usageLog/_size").toUInt(), 0u);
  }

  // The commit that takes the data, then the opening of the information file, come last.
  m_card->loadState(inUse);
  ASSERT_TRUE(makeReader(nullptr)->create(false, fullCard()));
  const Sim::Json made = m_card->saveState();
  const std::vector<uint8_t> codes = commandCodes();
  const auto opening = std::find(codes.begin(), codes.end(), uint8_t{0x5F});
  ASSERT_NE(opening, codes.end());
  const auto commit = std::find(codes.begin(), codes.end(), uint8_t{0xC7});
  ASSERT_LT(commit, opening);
  for (const size_t at : {size_t(commit - codes.begin()), size_t(opening - codes.begin())}) {
    SCOPED_TRACE("broken off at exchange " + std::to_string(at));
    m_card->loadState(inUse);
    m_card->faults().inject(Sim::Fault::removal(), at);
    EXPECT_FALSE(makeReader(nullptr)->create(false, fullCard()));
    tapAgain();
    EXPECT_FALSE(makeReader(nullptr)->read(0, 0)) << "a card without its data read";
    ASSERT_TRUE(makeReader(nullptr)->create(false, fullCard()));
    EXPECT_EQ(m_card->saveState(), made);
  }
}

TEST_F(DunevaDES, CreateWithASamLeavesTheCardAsItIs) {
  personalise();
  const Sim::Json before = m_card->saveState();
  auto reader = makeReader(m_sam);
  ASSERT_TRUE(reader->create(true)) << reader->error().what();
  EXPECT_EQ(m_card->saveState(), before);
}

TEST_F(DunevaDES, TheFactoryHandsTheFirstMifareSam) {
  personalise();
  auto reader = RFID::CardReaderFactory::createFromTemplateName("DunevaDES", m_tag, {m_sam}, 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->name(), "DunevaDES");
  EXPECT_TRUE(reader->read(0, 0)) << reader->error().what();
}

}  // namespace DunevaDES_test
}  // namespace
