#pragma once
// The academic cards in the field of a simulated driver, with a MIFARE SAM holding the
// scheme's key entries 0x10-0x15. Card images are written by hand from the cards' tables:
// the profile files are given as hexadecimal text, texts as their bytes padded with zeros.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cards/MakerCardRig.h"

namespace VeltroTest {

using CardsTest::Bytes;
using CardsTest::fromHex;
using CardsTest::toHex;
using Sim::Json;

constexpr const char* StudentAid = "F0EEF0";
constexpr const char* StaffAid = "F2EEF0";
constexpr const char* AccessAid = "F1EEF0";

// SAM entry -> key; the card's keys 0-4 are entries 0x11-0x15 diversified with the UID.
inline const std::map<uint8_t, Bytes>& samKeys() {
  static const std::map<uint8_t, Bytes> keys{{0x10, fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")},
                                             {0x11, fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF")},
                                             {0x12, fromHex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF")},
                                             {0x13, fromHex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF")},
                                             {0x14, fromHex("E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF")},
                                             {0x15, fromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF")}};
  return keys;
}

inline std::string cardKey(uint8_t entry) {
  return toHex(Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, samKeys().at(entry),
                                            CardsTest::defaultUid(), true));
}

// `text`'s bytes, then zeros up to `width` bytes, as hexadecimal.
inline std::string textHex(const std::string& text, size_t width) {
  std::string hex = toHex(Bytes(text.begin(), text.end()));
  return hex + std::string(2 * width - hex.size(), '0');
}
inline std::string zerosHex(size_t bytes) {
  return std::string(2 * bytes, '0');
}

// An application of five keys whose three profile files hold the given bytes, enciphered,
// read with keys 1-3 and written with key 4.
inline Json profileApplication(const std::string& p1, const std::string& p2, const std::string& p3) {
  Json keys = Json::array();
  for (uint8_t entry = 0x11; entry <= 0x15; ++entry) keys.push_back(CardsTest::key(cardKey(entry)));
  return Json{{"keySettings", 0x0Bu},
              {"keySettings2", 0x05u},
              {"keys", keys},
              {"files",
               {{"0", CardsTest::dataFile(0, 0x1440, p1)},
                {"1", CardsTest::dataFile(0, 0x2440, p2)},
                {"2", CardsTest::dataFile(0, 0x3440, p3)}}}};
}

class VeltroRig : public CardsTest::MakerCardRig {
 protected:
  std::shared_ptr<NFC::MifareSAM> insertVeltroSam(int slot = 0) { return insertSamWithKeys(samKeys(), slot); }

  // The files a WriteData command went to, in order.
  std::vector<unsigned> filesWritten() const {
    std::vector<unsigned> files;
    for (const auto& command : m_card->journal().commands())
      if (command.size() > 1 && command[0] == 0x3D) files.push_back(command[1]);
    return files;
  }
  std::vector<std::string> applications() const {
    std::vector<std::string> aids;
    const Json state = cardState();
    for (const auto& [aid, app] : state["applications"].items()) aids.push_back(aid);
    return aids;
  }
};

}  // namespace VeltroTest
