#pragma once
// A Pinex card in the field of a simulated driver (the cards' rig), with a MIFARE SAM holding
// the layout's key entries, and card images written by hand from the layout's tables: the
// application as pre-personalisation leaves it (six DES keys, every file MACed, linear record
// files 1 and 29), 29-byte bit streams given field by field as (width, value) in card order.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Cards/PinexDESv1/CardReader.h"
#include "tests/cards/MakerCardRig.h"

namespace PinexTest {

using CardsTest::Bytes;
using CardsTest::fromHex;
using CardsTest::toHex;
using Sim::Json;

constexpr uint32_t kAid = 0xF01010;
constexpr const char* kAidText = "F01010";
constexpr uint8_t kPiccEntry = 0x06, kCounterEntry = 0x22, kResetEntry = 0x13;
const Bytes kPiccSamKey = fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
const Bytes kCounterSamKey = fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes kResetSamKey = fromHex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8");
const Bytes kUid = CardsTest::defaultUid();

// Fields in card order as (width, value), most significant bit first, then zero bits up to
// `size` bytes.
inline Bytes bitStream(const std::vector<std::pair<unsigned, uint64_t>>& fields, size_t size = 29) {
  std::vector<bool> bits;
  for (const auto& [width, value] : fields)
    for (unsigned i = width; i-- > 0;) bits.push_back((value >> i) & 1);
  EXPECT_LE(bits.size(), size * 8) << "a fixture longer than its file";
  Bytes bytes(size, 0);
  for (size_t i = 0; i < bits.size() && i < size * 8; ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return bytes;
}

inline Sim::SamKeyEntry desfireEntry(const Bytes& key, uint8_t version) {
  return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, key,
                                    {version, 0, 0});
}

// The card key a SAM entry's key gives after the SAM's diversification: bit 4 of the mode
// asks for one round.
inline Bytes diversified(const Bytes& samKey, const Bytes& input, bool oneRound) {
  return Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, samKey, input, oneRound);
}
inline Bytes counterCardKey() {
  // Sized once and filled: g++ 12 takes the growth of a one-byte vector by an insert for a copy
  // past its end (-Warray-bounds), which it is not.
  Bytes input(1 + kUid.size(), 0x88);
  std::copy(kUid.begin(), kUid.end(), input.begin() + 1);
  return diversified(kCounterSamKey, input, false);  // mode 0x01
}
inline Bytes piccCardKey() {
  return diversified(kPiccSamKey, kUid, true);  // mode 0x11
}
inline Bytes resetCardKey() {
  return diversified(kResetSamKey, kUid, true);  // mode 0x11
}

struct PinexImage {
  std::map<unsigned, Bytes> files;  // contents of the 29-byte files by number; zeros elsewhere
  std::vector<uint32_t> counters{0, 0, 0, 0};
  Bytes key3 = counterCardKey();
  Bytes key5 = resetCardKey();
};

inline Json dataFile(unsigned type, unsigned access, const Bytes& data) {
  return CardsTest::dataFile(type, access, toHex(data), 1);
}

inline Json linearRecordFile(unsigned access) {
  return {{"type", 3u}, {"commSet", 1u}, {"access", access}, {"recordSize", 1u}, {"maxRecords", 10u},
          {"records", Json::array()}};
}

// The application of the layout's table (numbers unsigned, as the model's state wants them) (kinds, sizes and access words written out here).
inline Json pinexApplication(const PinexImage& image) {
  constexpr uint8_t Standard = 0, Backup = 1;
  Json files = Json::object();
  const auto content = [&](unsigned file) {
    const auto found = image.files.find(file);
    return found != image.files.end() ? found->second : Bytes(29, 0);
  };
  files["0"] = dataFile(Backup, 0xE11F, content(0));
  files["1"] = linearRecordFile(0xE31F);
  for (unsigned f = 2; f <= 6; ++f) files[std::to_string(f)] = dataFile(Backup, 0xE32F, content(f));
  files["8"] = dataFile(Standard, 0xEFFF, Bytes(32, 0));
  for (unsigned f = 9; f <= 11; ++f) files[std::to_string(f)] = dataFile(Backup, 0xE32F, content(f));
  for (unsigned f = 12; f <= 15; ++f)
    files[std::to_string(f)] = CardsTest::valueFile(0x332F, image.counters[f - 12], 0, 0x7FFFFFFF, 1);
  for (unsigned f = 16; f <= 23; ++f) files[std::to_string(f)] = dataFile(Backup, 0xE22F, content(f));
  files["24"] = dataFile(Backup, 0xE32F, Bytes(31, 0));
  files["25"] = dataFile(Backup, 0xE32F, Bytes(30, 0));
  files["27"] = dataFile(Backup, 0x344F, Bytes(32, 0));
  files["28"] = dataFile(Backup, 0x344F, Bytes(32, 0));
  files["29"] = linearRecordFile(0xE34F);
  files["30"] = dataFile(Standard, 0xE32F, Bytes(2, 0));
  Json keys = Json::array();
  for (unsigned k = 0; k < 6; ++k) {
    const Bytes value = k == 3 ? image.key3 : k == 5 ? image.key5 : Bytes(16, 0);
    keys.push_back(CardsTest::key(toHex(value)));
  }
  return {{"keySettings", 0x0Bu}, {"keySettings2", 0x06u}, {"keys", keys}, {"files", files}};
}

class PinexRig : public CardsTest::MakerCardRig {
 protected:
  void SetUp() override { placeCard(); }

  // Slot 0: a MIFARE SAM AV2 with the layout's three entries (the counter key as version 0xFF).
  std::shared_ptr<NFC::SAM> insertSam(const Bytes& counterKey = kCounterSamKey) {
    m_samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
    m_samModel->personalise({{kPiccEntry, desfireEntry(kPiccSamKey, 0)},
                             {kCounterEntry, desfireEntry(counterKey, 0xFF)},
                             {kResetEntry, desfireEntry(kResetSamKey, 0)}},
                            "", false);
    m_driver->insertSam(0, m_samModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    return std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  void loadImage(const PinexImage& image, const Bytes& piccKey = Bytes(16, 0)) {
    Json state = m_card->saveState();
    state["applications"][kAidText] = pinexApplication(image);
    state["picc"]["keys"][0]["value"] = Sim::bytesToJson(piccKey);
    m_card->loadState(state);
  }

  std::shared_ptr<PinexDESv1::CardReader> makeReader(std::shared_ptr<NFC::SAM> sam) {
    auto reader = std::make_shared<PinexDESv1::CardReader>(m_tag, std::move(sam), kAid);
    m_card->journal().clear();
    return reader;
  }

  // The data files read, in order.
  std::vector<unsigned> filesRead() const {
    std::vector<unsigned> files;
    for (const auto& command : m_card->journal().commands())
      if (command.size() > 1 && (command[0] == 0xBD || command[0] == 0x6C)) files.push_back(command[1]);
    return files;
  }
};

}  // namespace PinexTest
