#pragma once
// A simulated driver with a scripted card already found by a search, and the frame helpers
// the tag command tests share. Expected CRCs come from the models' own CRC_A, written apart
// from the product's.

#include <gtest/gtest.h>

#include <memory>

#include "NFC/Common/ISO14443.h"
#include "sim/driver/Driver.h"
#include "sim/driver/ScriptedCard.h"
#include "sim/models/common/Crypto.h"
#include "tests/support/TestSupport.h"

namespace NfcTest {

using Bytes = std::vector<uint8_t>;
using TestSupport::fromHex;

// The bytes of `hex` followed by their CRC_A, low byte first.
inline Bytes withCrc(const std::string& hex) {
  const Bytes frame = fromHex(hex);
  return Sim::concat(frame, Sim::Crypto::crcA(frame));
}

class ScriptedCardTest : public ::testing::Test {
 protected:
  explicit ScriptedCardTest(Sim::CardIdentity identity) : m_identity(std::move(identity)) {}

  void SetUp() override {
    m_card = std::make_shared<Sim::ScriptedCard>(m_identity);
    m_driver->placeCard(m_card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_type = type;
  }

  std::vector<Bytes> sent() const { return m_card->journal().commands(); }

  Sim::CardIdentity m_identity;
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::ScriptedCard> m_card;
  int m_type = 0;
};

}  // namespace NfcTest
