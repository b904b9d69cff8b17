#pragma once
// A DESFire card model in the field of a simulated driver and a MIFARE SAM model holding the
// maker's key entries, as the card layouts receive them: the tag found by a search and the
// SAM object on its slot channel. Card images are JSON states of the model written by the
// tests; the card keys in them are the SAM's keys diversified by the UID as the SAM's AV1
// method does it, computed here with the model's own diversification (never the product's).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/Tag.h"
#include "NFC/Protocols/MifareSAM.h"
#include "core/VariantMap.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/common/Json.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/TestSupport.h"

namespace CardsTest {

using Bytes = std::vector<uint8_t>;
using Sim::Json;
using TestSupport::fromHex;
using TestSupport::toHex;

// The maker's SAM entries and their key values in the test SAM.
constexpr uint8_t TransportEntry = 0x0E, PiccMasterEntry = 0x10, AppMasterEntry = 0x11, ReadEntry = 0x12,
                  WriteEntry = 0x13;
inline const std::map<uint8_t, Bytes>& makerSamKeys() {
  static const std::map<uint8_t, Bytes> keys{
      {TransportEntry, Bytes(16, 0)},
      {PiccMasterEntry, fromHex("10101010202020203030303040404040")},
      {AppMasterEntry, fromHex("11111111222222223333333344444444")},
      {ReadEntry, fromHex("12121212232323233434343445454545")},
      {WriteEntry, fromHex("13131313242424243535353546464646")},
  };
  return keys;
}

inline const Bytes& defaultUid() {
  static const Bytes uid = fromHex("04522C926B1D80");
  return uid;
}

// A SAM entry's key as the card holds it after diversification with the UID.
inline std::string cardKeyHex(uint8_t entry, const Bytes& uid = defaultUid()) {
  return toHex(
      Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, makerSamKeys().at(entry), uid, true));
}

inline std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

inline LinuxLib::VariantMap fromJson(const nlohmann::json& json) {
  LinuxLib::VariantMap map;
  map.fromJson(json);
  return map;
}

inline Json key(const std::string& hex) {
  return Json{{"value", hex}, {"version", 0u}};
}
inline Json zeroKey() {
  return key(std::string(32, '0'));
}

inline Json dataFile(unsigned type, unsigned access, const std::string& hex, unsigned commSet = 3) {
  return Json{{"type", type}, {"commSet", commSet}, {"access", access}, {"data", hex}};
}
inline Json valueFile(unsigned access, uint32_t value, uint32_t lower, uint32_t upper, unsigned commSet = 3) {
  return Json{
      {"type", 2u},           {"commSet", commSet}, {"access", access},    {"lower", lower},
      {"upper", upper},       {"value", value},     {"limitedCredit", 0u}, {"limitedCreditEnabled", false},
      {"freeGetValue", false}};
}
inline Json cyclicFile(unsigned access, uint32_t recordSize, uint32_t maxRecords,
                       std::vector<std::string> records, unsigned commSet = 3) {
  return Json{{"type", 4u},
              {"commSet", commSet},
              {"access", access},
              {"recordSize", recordSize},
              {"maxRecords", maxRecords},
              {"records", records}};
}

// A card state: `picc` key value and settings, applications by 6-digit AID.
inline Json cardImage(const std::string& piccKeyHex, unsigned piccSettings, Json applications,
                      const Bytes& uid = defaultUid()) {
  return Json{{"kind", "desfire"},
              {"generation", "EV1"},
              {"uid", toHex(uid)},
              {"storage", 0x18u},
              {"batch", "BA34C96010"},
              {"productionWeek", 0x20u},
              {"productionYear", 0x24u},
              {"picc",
               {{"keySettings", piccSettings},
                {"keySettings2", 0x01u},
                {"keys", {key(piccKeyHex)}},
                {"files", Json::object()}}},
              {"applications", std::move(applications)}};
}

// A card personalised by the maker's scheme: card master key and the three application keys
// diversified by the UID, application key settings 0x0B, the given files.
inline Json makerCard(const std::string& aid, Json files, unsigned piccSettings = 0x0B) {
  Json app{
      {"keySettings", 0x0Bu},
      {"keySettings2", 0x03u},
      {"keys", {key(cardKeyHex(AppMasterEntry)), key(cardKeyHex(ReadEntry)), key(cardKeyHex(WriteEntry))}},
      {"files", std::move(files)}};
  return cardImage(cardKeyHex(PiccMasterEntry), piccSettings, {{aid, std::move(app)}});
}

class MakerCardRig : public ::testing::Test {
 protected:
  // Places a card from a state (a factory-fresh card when null) and inserts the maker's SAM.
  void placeCard(const Json& image = nullptr) {
    m_card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
    if (!image.is_null()) m_card->loadState(image);
    m_driver->placeCard(m_card);
    findCard();
  }
  // The card back in the field without its faults, found again as at a new tap.
  void tapAgain() {
    m_card->faults().clear();
    if (!m_card->present()) m_card->place();
    findCard();
  }
  void findCard() {
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
  }

  std::shared_ptr<NFC::MifareSAM> insertMakerSam(int slot = 0) { return insertSamWithKeys(makerSamKeys(), slot); }

  // An AV2 SAM holding the given DESFire keys, powered on in the slot.
  std::shared_ptr<NFC::MifareSAM> insertSamWithKeys(const std::map<uint8_t, Bytes>& keys, int slot) {
    std::map<uint8_t, Sim::SamKeyEntry> entries;
    for (const auto& [number, value] : keys)
      entries[number] =
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, value);
    m_samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
    m_samModel->personalise(entries, "", false);
    m_driver->insertSam(slot, m_samModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, slot);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    return std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  Json cardState() const { return m_card->saveState(); }
  // The committed bytes of a data file, as upper-case hex.
  std::string fileHex(const std::string& aid, int file) const {
    return upper(cardState()["applications"][aid]["files"][std::to_string(file)]["data"].get<std::string>());
  }
  Json fileState(const std::string& aid, int file) const {
    return cardState()["applications"][aid]["files"][std::to_string(file)];
  }

  void clearJournals() {
    m_card->journal().clear();
    if (m_samModel) m_samModel->journal().clear();
  }
  size_t cardExchanges() const { return m_card->journal().size(); }
  size_t samExchanges() const { return m_samModel ? m_samModel->journal().size() : 0; }
  // The command codes the card received since the journal was cleared.
  std::vector<uint8_t> commandCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& command : m_card->journal().commands())
      if (!command.empty()) codes.push_back(command[0]);
    return codes;
  }
  bool sent(uint8_t code) const {
    for (uint8_t c : commandCodes())
      if (c == code) return true;
    return false;
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::DesfireCard> m_card;
  std::shared_ptr<Sim::MifareSam> m_samModel;
  std::shared_ptr<NFC::Tag> m_tag;
};

// The rig for a layout whose reader takes the tag, one MIFARE SAM and a slot.
template <class Reader>
class MakerReaderRig : public MakerCardRig {
 protected:
  // A reader of the card in the field with the maker's SAM in slot 0; the journals start
  // after its set-up.
  std::shared_ptr<Reader> makeReader() {
    auto reader = std::make_shared<Reader>(m_tag, insertMakerSam(), 0);
    clearJournals();
    return reader;
  }
};

}  // namespace CardsTest
