// Ultralight EV1 and Ultralight C commands against the card models: pages, counters, password
// and 3DES protection, with secrets kept out of the trace.
#include <gtest/gtest.h>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/Ultralight.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using Bytes = std::vector<uint8_t>;
using UL = NFC::Ultralight;
using Variant = Sim::UltralightCard::Variant;

namespace {
namespace ultralight_model_test {

// Runs the Ultralight commands against card models that keep their own memory, counters and
// protection. use() puts a model in the field and activates it; commands then travel from m_tag
// through m_channel and m_driver to m_card, whose state the tests read directly to confirm what
// changed. After a refused command a test calls activate() before the next one, which also
// replaces m_tag and ends an authentication. Two tests capture the log and search it for secrets.
class UltralightModel : public ::testing::Test {
 protected:
  void use(Variant variant) {
    m_card = std::make_shared<Sim::UltralightCard>(variant);
    m_driver->placeCard(m_card);
    activate();
  }

  // A search activates the card again, which it needs after every NAK.
  void activate() {
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    ASSERT_EQ(type, NFC::Tag::MifareUltralight);
    m_tag = std::make_shared<UL>(m_channel, uid, ats);
  }

  // Members are built in the order of their declaration, so the driver has to stand before the
  // channel that is made from it.
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>();
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  // The card and the tag stay null until use() has run, so a test calls it first.
  std::shared_ptr<Sim::UltralightCard> m_card;
  std::shared_ptr<UL> m_tag;
};

// The reader's half of the Ultralight C mutual authentication.
int authenticateC(UL& tag, const Bytes& key, const Bytes& rndA) {
  // One CBC object serves the whole exchange, because each cryptogram is chained on the last block
  // of the one before it. A new object for the last step would start from another IV and decrypt
  // the card's answer wrongly.
  NFC::Crypto host(NFC::Crypto::Mode::TDES_CBC, key);
  Bytes rndBEnc, rndAEnc;
  if (const int result = tag.authenticatePart1(rndBEnc)) return result;
  const Bytes rndB = host.decrypt(rndBEnc);
  // The host proves that it knows the key by returning RndB rotated by one byte, after its own
  // RndA: 8 + 8 bytes make the token.
  if (const int result = tag.authenticatePart2(
          host.encrypt(NFC::Crypto::concat(rndA, NFC::Crypto::rotateLeft(rndB, 1))), rndAEnc))
    return result;
  // The card proves itself with RndA rotated by one byte: 0F1E2D3C4B5A6978 has to come back as
  // 1E2D3C4B5A69780F.
  return host.decrypt(rndAEnc) == NFC::Crypto::rotateLeft(rndA, 1) ? UL::None : UL::OtherError;
}

TEST_F(UltralightModel, Ev1PagesAndVersion) {
  use(Variant::Ev1Mf0ul11);
  Bytes version;
  ASSERT_EQ(m_tag->getVersion(version), 0);
  EXPECT_EQ(version, fromHex("0004030101000B03"));  // MF0UL11 as its data sheet lists it

  EXPECT_EQ(m_tag->write(4, fromHex("01020304")), 0);
  // Five bytes are given but a page holds four, so the 09 does not reach the page.
  EXPECT_EQ(m_tag->compWrite(5, fromHex("0506070809")), 0);
  EXPECT_EQ(m_card->page(5), fromHex("05060708"));
  Bytes pages;
  // A read returns four pages: the two written above and two that are still zero.
  ASSERT_EQ(m_tag->read(4, pages), 0);
  EXPECT_EQ(pages, fromHex("01020304050607080000000000000000"));
  // The second argument is a number of pages, so this covers pages 4 and 5.
  ASSERT_EQ(m_tag->fastRead(4, 2, pages), 0);
  EXPECT_EQ(pages, fromHex("0102030405060708"));
  Bytes signature;
  EXPECT_EQ(m_tag->readSignature(signature), 0);
  EXPECT_EQ(signature.size(), 32u);

  EXPECT_EQ(m_tag->read(0x40, pages), UL::InvalidArgument) << "beyond the memory";
  EXPECT_EQ(m_tag->read(4, pages), UL::Timeout) << "after a NAK the card waits for a new activation";
}

TEST_F(UltralightModel, Ev1CountersStopAtTheirMaximum) {
  use(Variant::Ev1Mf0ul11);
  int value = -1;
  ASSERT_EQ(m_tag->readCounter(0, value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(m_tag->incrCounter(0, 0x000102), 0);
  EXPECT_EQ(m_tag->incrCounter(0, 0x010000), 0);
  ASSERT_EQ(m_tag->readCounter(0, value), 0);
  EXPECT_EQ(value, 0x010102);
  EXPECT_EQ(m_card->counter(0), 0x010102u);

  // Counters hold 24 bits, and 0x010102 + 0xFFFFFF goes past 0xFFFFFF.
  EXPECT_EQ(m_tag->incrCounter(0, 0xFFFFFF), UL::CounterOverflow);
  activate();
  ASSERT_EQ(m_tag->readCounter(0, value), 0);
  EXPECT_EQ(value, 0x010102) << "a refused increment changes nothing";
  // This counter is still at zero, so the same increment lands exactly on the maximum and is
  // accepted.
  EXPECT_EQ(m_tag->incrCounter(2, 0xFFFFFF), 0);
  EXPECT_EQ(m_card->counter(2), 0xFFFFFFu);

  uint8_t flag = 0;
  EXPECT_EQ(m_tag->checkTearingEvent(0, flag), 0);
  EXPECT_EQ(flag, 0xBD);
}

TEST_F(UltralightModel, Ev1TornIncrementRaisesTheTearingFlag) {
  use(Variant::Ev1Mf0ul11);
  m_card->faults().tearAtWrite(1);
  EXPECT_EQ(m_tag->incrCounter(1, 5), UL::Timeout);
  // The tear took the card out of the field, so it is placed again before the search. Its counter
  // then still reads 0, not 5.
  m_card->place();
  activate();
  // The flag starts at the value an intact counter gives, so the check below needs the card to
  // have changed it.
  uint8_t flag = 0xBD;
  EXPECT_EQ(m_tag->checkTearingEvent(1, flag), 0);
  EXPECT_NE(flag, 0xBD);
  EXPECT_EQ(m_card->counter(1), 0u);
}

TEST_F(UltralightModel, Ev1PasswordProtectionWithoutTracingThePassword) {
  use(Variant::Ev1Mf0ul11);
  TestSupport::LogCapture log;
  // PWD and PACK pages of the MF0UL11, then AUTH0 in CFG0 protects page 4 onwards.
  ASSERT_EQ(m_tag->write(0x12, fromHex("5EC12E7A")), 0);
  ASSERT_EQ(m_tag->write(0x13, fromHex("9AC40000")), 0);
  Bytes config;
  ASSERT_EQ(m_tag->read(0x10, config), 0);
  // A write replaces the whole page, so the first three bytes go back as they were read and just
  // AUTH0 changes.
  ASSERT_EQ(m_tag->write(0x10, {config[0], config[1], config[2], 0x04}), 0);

  activate();
  EXPECT_EQ(m_tag->write(4, fromHex("CAFE0001")), UL::InvalidArgument);
  activate();
  uint16_t pack = 0;
  EXPECT_EQ(m_tag->authenticatePass(0x5EC12E7Bu, pack), UL::InvalidArgument) << "wrong password";
  EXPECT_EQ(pack, 0);
  activate();
  ASSERT_EQ(m_tag->authenticatePass(0x5EC12E7Au, pack), 0);
  // PACK is the first two bytes of page 0x13, written above as 9AC40000.
  EXPECT_EQ(pack, 0x9AC4);
  EXPECT_EQ(m_tag->write(4, fromHex("CAFE0001")), 0);
  EXPECT_EQ(m_card->page(4), fromHex("CAFE0001"));

  const std::string trace = log.text();
  // Finding an ordinary write proves that the trace was captured; on an empty log the searches for
  // secrets would pass as well.
  EXPECT_NE(trace.find("CAFE0001"), std::string::npos) << trace;
  for (const char* secret : {"5EC12E7A", "5EC12E7B", "9AC4"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
}

TEST_F(UltralightModel, UltralightCMutualAuthenticationAndKeyChange) {
  use(Variant::UltralightC);
  const Bytes factoryKey = fromHex("49454D4B41455242214E4143554F5946");
  const Bytes newKey = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes rndA = fromHex("0F1E2D3C4B5A6978");
  TestSupport::LogCapture log;

  ASSERT_EQ(authenticateC(*m_tag, factoryKey, rndA), 0);
  // The key pages hold each half with its bytes in reverse order.
  for (const auto& [page, data] : std::vector<std::pair<int, const char*>>{
           {0x2C, "77665544"}, {0x2D, "33221100"}, {0x2E, "FFEEDDCC"}, {0x2F, "BBAA9988"}})
    ASSERT_EQ(m_tag->write(page, fromHex(data)), 0) << page;
  // AUTH0 = page 0x10, AUTH1 = 0: reading and writing from there need the key.
  ASSERT_EQ(m_tag->write(0x2A, fromHex("10000000")), 0);
  ASSERT_EQ(m_tag->write(0x2B, fromHex("00000000")), 0);

  activate();
  Bytes pages;
  EXPECT_EQ(m_tag->read(0x10, pages), UL::InvalidArgument);
  activate();
  EXPECT_EQ(authenticateC(*m_tag, factoryKey, rndA), UL::InvalidArgument) << "the old key is refused";
  activate();
  // The key was written in reversed halves and is used here in its plain order, so success also
  // confirms the byte order of the key pages.
  ASSERT_EQ(authenticateC(*m_tag, newKey, rndA), 0);
  EXPECT_EQ(m_tag->read(0x10, pages), 0);

  const std::string trace = log.text();
  for (const char* secret : {"77665544", "33221100", "FFEEDDCC", "BBAA9988"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
  // Page 0x2A lies next to the key pages, yet its write stays readable.
  EXPECT_NE(trace.find("A22A10000000"), std::string::npos) << trace;
}

}  // namespace ultralight_model_test
}  // namespace
