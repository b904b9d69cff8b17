#pragma once
// A DESFire card model in the field of a simulated driver, SAM models in its slots and the
// NFC-level objects over them, as the card readers receive them: the tag found by a search
// and the SAM objects on their slot channels.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/Tag.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "core/Random.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/TestSupport.h"

namespace ManagerTest {

using Bytes = std::vector<uint8_t>;
using TestSupport::fromHex;
using TestSupport::toHex;

// Whether `text` shows `secret` as hexadecimal digits, in either case.
inline bool showsHex(std::string text, const Bytes& secret) {
  std::string hex = toHex(secret);
  for (auto* s : {&text, &hex})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(hex) != std::string::npos;
}

// Whether `text` shows any of `secrets` (random numbers, keys) as hexadecimal digits.
inline bool showsSecrets(const std::string& text, const std::vector<Bytes>& secrets) {
  for (const Bytes& secret : secrets)
    if (showsHex(text, secret)) return true;
  return false;
}

// The host's random numbers for a test's lifetime: `fixed` for draws of its length, a filler
// for any other.
class FixedRandom {
 public:
  explicit FixedRandom(Bytes fixed)
      : m_override([fixed](uint8_t* out, size_t n) {
          for (size_t i = 0; i < n; ++i)
            out[i] = n == fixed.size() ? fixed[i] : static_cast<uint8_t>(0x5A + i);
          return true;
        }) {}

 private:
  LinuxLib::Random::Override m_override;
};

class DesfireRig : public ::testing::Test {
 protected:
  void placeCard(Sim::DesfireCard::Generation generation) {
    m_card = std::make_shared<Sim::DesfireCard>(generation);
    m_driver->placeCard(m_card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
    m_setup = std::make_shared<NFC::DESFire>(m_channel, uid, ats);
  }

  std::shared_ptr<NFC::MifareSAM> insertMifareSam(Sim::MifareSam::Generation generation,
                                                  const std::map<uint8_t, Sim::SamKeyEntry>& entries) {
    m_samModel = std::make_shared<Sim::MifareSam>(generation);
    m_samModel->personalise(entries, "", false);
    m_driver->insertSam(0, m_samModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    return std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  std::shared_ptr<NFC::QJsam> insertQjSam(std::shared_ptr<Sim::QjSam> model) {
    m_driver->insertSam(1, model);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 1);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    auto sam = std::make_shared<NFC::QJsam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    EXPECT_EQ(sam->selectFile(info), 0u);
    return sam;
  }

  // Gives an application key a value in the card's EEPROM.
  void setCardKey(uint8_t keyNo, const Bytes& value, uint8_t typeBits) {
    Sim::Json state = m_card->saveState();
    for (auto& [aid, app] : state["applications"].items()) {
      app["keySettings2"] = static_cast<uint8_t>((app["keySettings2"].get<uint8_t>() & 0x0F) | typeBits);
      app["keys"][keyNo]["value"] = toHex(value);
    }
    m_card->loadState(state);
  }

  size_t cardExchanges() const { return m_card->journal().size(); }
  void clearJournal() { m_card->journal().clear(); }
  // The command codes the card received since the journal was cleared.
  std::vector<uint8_t> commandCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& command : m_card->journal().commands())
      if (!command.empty()) codes.push_back(command[0]);
    return codes;
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::DesfireCard> m_card;
  std::shared_ptr<Sim::MifareSam> m_samModel;
  std::shared_ptr<NFC::Tag> m_tag;
  // Prepares the card's applications and files as a personalisation station would.
  std::shared_ptr<NFC::DESFire> m_setup;
};

}  // namespace ManagerTest
