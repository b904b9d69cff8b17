// ctest-labels: crypto
// The Ultralight family models at the level of raw ISO 14443-3 frames.
#include <gtest/gtest.h>

#include "sim/models/cards/UltralightCard.h"
#include "tests/sim/DesfirePcd.h"
#include "tests/support/TestSupport.h"

using Sim::UltralightCard;
using TestPcd::Bytes;
using TestPcd::cat;
using TestPcd::crcA;
using TestSupport::fromHex;

namespace {
namespace ultralight_test {

class Tag {
 public:
  explicit Tag(UltralightCard& card) : m_card(card) {}
  // The answer as it came (ACK, NAK or data with CRC), or empty when the tag stayed silent.
  std::optional<Bytes> raw(const Bytes& command) {
    return m_card.exchange(cat(command, crcA(command))).frame;
  }
  // Data of an answer whose CRC must hold.
  Bytes data(const Bytes& command) {
    auto a = raw(command);
    if (!a || a->size() < 3) {
      ADD_FAILURE() << "no data answer to " << TestSupport::toHex(command);
      return {};
    }
    Bytes body(a->begin(), a->end() - 2);
    EXPECT_EQ(Bytes(a->end() - 2, a->end()), crcA(body)) << "answer CRC";
    return body;
  }
  uint8_t ack(const Bytes& command) {
    auto a = raw(command);
    return a && a->size() == 1 ? (*a)[0] : 0xFF;
  }
  uint8_t write(uint8_t page, const Bytes& bytes) { return ack(cat({0xA2, page}, bytes)); }
  void reactivate() { ASSERT_TRUE(m_card.activate()); }

 private:
  UltralightCard& m_card;
};

constexpr uint8_t Ack = 0x0A;

TEST(UltralightC, AuthenticationReplaysTheDataSheetExample) {
  // MF0ICU2 data sheet, 3DES authentication example, with the factory key.
  UltralightCard card(UltralightCard::Variant::UltralightC);
  Tag tag(card);
  card.random().queue(fromHex("51E764602678DF2B"));
  EXPECT_EQ(tag.data({0x1A, 0x00}), fromHex("AF577293FD2F34CA51"));
  EXPECT_EQ(tag.data(cat({0xAF}, fromHex("0A638559FC7737F9F15D7862EBBE967A"))),
            fromHex("003B884FA07C137CE1"));
  // Key pages read back as the factory wrote them, but only through writes: READ stops at page 43.
  EXPECT_EQ(card.page(44), (Bytes{'B', 'R', 'E', 'A'}));
  EXPECT_EQ(tag.raw({0x30, 44}), Bytes{0x00});
}

TEST(UltralightC, NewKeyAndAuth0Auth1Protection) {
  UltralightCard card(UltralightCard::Variant::UltralightC);
  Tag tag(card);
  // Key 00..0F written with each half reversed, as the data sheet shows.
  for (auto [page, bytes] : std::vector<std::pair<uint8_t, Bytes>>{
           {44, {7, 6, 5, 4}}, {45, {3, 2, 1, 0}}, {46, {15, 14, 13, 12}}, {47, {11, 10, 9, 8}}})
    ASSERT_EQ(tag.write(page, bytes), Ack);
  ASSERT_EQ(tag.write(43, {0x00, 0, 0, 0}), Ack);  // protected pages need authentication for reading too
  ASSERT_EQ(tag.write(42, {0x10, 0, 0, 0}), Ack);  // pages from 0x10 on are protected
  EXPECT_EQ(tag.write(43, {0x01, 0, 0, 0}), 0x00) << "AUTH1 itself is now protected";
  tag.reactivate();
  EXPECT_EQ(tag.data({0x30, 0x0C}).size(), 16u);
  // MF0ICU2 data sheet, READ: before authentication a READ below AUTH0 rolls over to page 0
  // just before AUTH0; one from AUTH0 on is refused.
  EXPECT_EQ(tag.data({0x30, 0x0E}),
            cat(cat(card.page(0x0E), card.page(0x0F)), cat(card.page(0), card.page(1))));
  EXPECT_EQ(tag.raw({0x30, 0x10}), Bytes{0x00}) << "pages from 0x10 on are protected";
  EXPECT_EQ(tag.raw({0x30, 0x04}), std::nullopt) << "after a NAK the tag waits for a new activation";
  tag.reactivate();

  Bytes key(16);
  for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(i);
  auto des = [&](const Bytes& iv, const Bytes& data, bool enc) {
    return TestPcd::cbc("DES-EDE-CBC", key, iv, data, enc);
  };
  Bytes challenge = tag.data({0x1A, 0x00});
  ASSERT_EQ(challenge.size(), 9u);
  Bytes encB(challenge.begin() + 1, challenge.end());
  Bytes rndB = des(Bytes(8, 0), encB, false);
  Bytes rndA{9, 8, 7, 6, 5, 4, 3, 2};
  Bytes token = des(encB, cat(rndA, TestPcd::rotl(rndB)), true);
  Bytes answer = tag.data(cat({0xAF}, token));
  ASSERT_EQ(answer.size(), 9u);
  EXPECT_EQ(des(Bytes(token.end() - 8, token.end()), Bytes(answer.begin() + 1, answer.end()), false),
            TestPcd::rotl(rndA));
  EXPECT_EQ(tag.data({0x30, 0x10}).size(), 16u);
  EXPECT_EQ(tag.write(0x20, {1, 2, 3, 4}), Ack);

  // AUTH1 bit 0: reading free, writing still protected; a power cycle ends the authentication.
  ASSERT_EQ(tag.write(43, {0x01, 0, 0, 0}), Ack);
  tag.reactivate();
  EXPECT_EQ(tag.data({0x30, 0x20}), cat(Bytes{1, 2, 3, 4}, Bytes(12, 0)));
  EXPECT_EQ(tag.write(0x20, {5, 5, 5, 5}), 0x00);
  tag.reactivate();
  // A wrong token is refused.
  tag.data({0x1A, 0x00});
  EXPECT_EQ(tag.raw(cat({0xAF}, Bytes(16, 0))), Bytes{0x00});
}

// MF0ICU2 data sheet: after every NAK the chip resets to its waiting state. A NAK put in the
// chip's place (a card error) leaves it there too, silent until the next activation; a forced
// ACK leaves it answering.
TEST(UltralightC, AForcedNakLeavesTheTagWaitingAsItsOwnDoes) {
  UltralightCard card(UltralightCard::Variant::UltralightC);
  Tag tag(card);
  card.faults().inject(Sim::Fault::forcedStatus({Ack}));
  EXPECT_EQ(tag.write(4, {1, 2, 3, 4}), Ack);
  EXPECT_EQ(tag.data({0x30, 0x04}).size(), 16u);
  card.faults().inject(Sim::Fault::forcedStatus({0x00}));
  EXPECT_EQ(tag.write(4, {1, 2, 3, 4}), 0x00);
  EXPECT_EQ(tag.raw({0x30, 0x04}), std::nullopt);
  tag.reactivate();
  EXPECT_EQ(tag.data({0x30, 0x04}).size(), 16u);
}

TEST(Ultralight, OtpAndLockBitsOnlyGainBits) {
  for (auto variant : {UltralightCard::Variant::Ultralight, UltralightCard::Variant::UltralightC,
                       UltralightCard::Variant::Ev1Mf0ul11, UltralightCard::Variant::Ev1Mf0ul21}) {
    UltralightCard card(variant);
    Tag tag(card);
    SCOPED_TRACE(card.saveState().at("variant").get<std::string>());
    struct Step {
      uint8_t page;
      Bytes written;
      Bytes after;  // the page afterwards
    };
    Bytes page2 = card.page(2);
    const std::vector<Step> steps = {
        {3, {0x0F, 0x00, 0x81, 0x00}, {0x0F, 0x00, 0x81, 0x00}},
        {3, {0xF0, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x81, 0x00}},
        {3, {0x00, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x81, 0x00}},
        // Lock bytes: page 5 locked (bit 5 of lock 0), the internal bytes untouched.
        {2, {0xFF, 0xFF, 0x20, 0x00}, {page2[0], page2[1], 0x20, 0x00}},
        {2, {0x00, 0x00, 0x00, 0x01}, {page2[0], page2[1], 0x20, 0x01}},
        // Block-lock bit of pages 4-9 set: lock bits 4-9 are frozen from now on.
        {2, {0x00, 0x00, 0x02, 0x00}, {page2[0], page2[1], 0x22, 0x01}},
        {2, {0x00, 0x00, 0x10, 0x02}, {page2[0], page2[1], 0x22, 0x01}},
    };
    for (const auto& s : steps) {
      EXPECT_EQ(tag.write(s.page, s.written), Ack);
      EXPECT_EQ(card.page(s.page), s.after);
    }
    EXPECT_EQ(tag.write(5, {1, 1, 1, 1}), 0x00) << "locked page";
    tag.reactivate();
    EXPECT_EQ(tag.write(8, {1, 1, 1, 1}), 0x00) << "locked page";
    tag.reactivate();
    EXPECT_EQ(tag.write(4, {1, 1, 1, 1}), Ack);
    EXPECT_EQ(tag.write(0, {1, 1, 1, 1}), 0x00) << "UID page";
  }
}

TEST(UltralightEv1, VersionReadsAndRollOver) {
  UltralightCard ul11(UltralightCard::Variant::Ev1Mf0ul11), ul21(UltralightCard::Variant::Ev1Mf0ul21);
  Tag a(ul11), b(ul21);
  EXPECT_EQ(a.data({0x60}), fromHex("0004030101000B03"));
  EXPECT_EQ(b.data({0x60}), fromHex("0004030101000E03"));
  ASSERT_EQ(b.write(4, {1, 2, 3, 4}), Ack);
  ASSERT_EQ(b.write(6, {5, 6, 7, 8}), Ack);
  EXPECT_EQ(b.data({0x3A, 0x04, 0x06}), fromHex("010203040000000005060708"));
  EXPECT_EQ(b.raw({0x3A, 0x06, 0x04}), Bytes{0x00});
  b.reactivate();
  // READ of the last page rolls over to page 0; PWD and PACK read as zeros.
  Bytes last = a.data({0x30, 0x12});
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 8), Bytes(8, 0));
  Bytes uid = ul11.identity().uid;
  EXPECT_EQ(Bytes(last.begin() + 8, last.begin() + 11), Bytes(uid.begin(), uid.begin() + 3));
  EXPECT_EQ(a.raw({0x30, 0x14}), Bytes{0x00});
  // COMPATIBILITY_WRITE: 16 bytes go, the first 4 are written.
  a.reactivate();
  ASSERT_EQ(a.ack({0xA0, 0x05}), Ack);
  EXPECT_EQ(a.ack(Bytes(16, 0x77)), Ack);
  EXPECT_EQ(ul11.page(5), Bytes(4, 0x77));
  EXPECT_EQ(ul11.page(6), Bytes(4, 0x00));
  EXPECT_EQ(a.data({0x4B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes{0x05});
  EXPECT_EQ(a.data({0x3C, 0x00}).size(), 32u);
  // A frame with a broken CRC gets NAK 1.
  EXPECT_EQ(ul11.exchange({0x30, 0x04, 0x00, 0x00}).frame, Bytes{0x01});
}

TEST(UltralightEv1, PasswordProtectionWithPack) {
  UltralightCard card(UltralightCard::Variant::Ev1Mf0ul21);
  Tag tag(card);
  // CFG0 AUTH0 = 0x10; CFG1 PROT (read and write protected), AUTHLIM 2 (4 attempts); PWD; PACK.
  ASSERT_EQ(tag.write(0x27, {0x12, 0x34, 0x56, 0x78}), Ack);
  ASSERT_EQ(tag.write(0x28, {0xAB, 0xCD, 0x00, 0x00}), Ack);
  ASSERT_EQ(tag.write(0x26, {0x82, 0x05, 0x00, 0x00}), Ack);
  ASSERT_EQ(tag.write(0x25, {0x00, 0x00, 0x00, 0x10}), Ack);
  // Before PWD_AUTH a READ below AUTH0 rolls over to page 0 just before AUTH0, as the READ of
  // the data sheet describes; a READ from AUTH0 on, or a FAST_READ reaching it, is refused.
  ASSERT_EQ(tag.write(0x0F, {1, 2, 3, 4}), Ack);
  EXPECT_EQ(tag.data({0x30, 0x0F}),
            cat(cat(Bytes{1, 2, 3, 4}, card.page(0)), cat(card.page(1), card.page(2))));
  EXPECT_EQ(tag.data({0x3A, 0x0F, 0x0F}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(tag.raw({0x3A, 0x0F, 0x10}), Bytes{0x00});
  tag.reactivate();
  EXPECT_EQ(tag.raw({0x30, 0x10}), Bytes{0x00});
  tag.reactivate();
  EXPECT_EQ(tag.data({0x1B, 0x12, 0x34, 0x56, 0x78}), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(tag.data({0x30, 0x10}).size(), 16u);
  EXPECT_EQ(tag.data({0x30, 0x0F}),
            cat(cat(Bytes{1, 2, 3, 4}, card.page(0x10)), cat(card.page(0x11), card.page(0x12))));
  EXPECT_EQ(tag.write(0x10, {9, 9, 9, 9}), Ack);
  tag.reactivate();
  EXPECT_EQ(tag.write(0x10, {1, 1, 1, 1}), 0x00);
  // Wrong passwords count; after four the right one no longer opens the tag.
  for (int i = 0; i < 4; ++i) {
    tag.reactivate();
    EXPECT_EQ(tag.raw({0x1B, 0, 0, 0, 0}), Bytes{0x00});
  }
  tag.reactivate();
  EXPECT_EQ(tag.raw({0x1B, 0x12, 0x34, 0x56, 0x78}), Bytes{0x00});
}

TEST(UltralightEv1, CountersStopAtTheirMaximumAndSurviveTearing) {
  UltralightCard card(UltralightCard::Variant::Ev1Mf0ul11);
  Tag tag(card);
  EXPECT_EQ(tag.ack({0xA5, 0x02, 0x02, 0x01, 0x00, 0x00}), Ack);
  EXPECT_EQ(tag.data({0x39, 0x02}), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(tag.ack({0xA5, 0x00, 0xFE, 0xFF, 0xFF, 0x00}), Ack);
  EXPECT_EQ(tag.ack({0xA5, 0x00, 0x01, 0x00, 0x00, 0x00}), Ack);
  EXPECT_EQ(tag.data({0x39, 0x00}), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(tag.ack({0xA5, 0x00, 0x01, 0x00, 0x00, 0x00}), 0x04) << "beyond 0xFFFFFF";
  tag.reactivate();
  EXPECT_EQ(tag.ack({0xA5, 0x00, 0x00, 0x00, 0x00, 0x00}), Ack) << "adding nothing at the maximum is fine";
  EXPECT_EQ(card.counter(0), 0xFFFFFFu);
  EXPECT_EQ(tag.raw({0x39, 0x03}), Bytes{0x00});
  tag.reactivate();

  // A torn increment keeps the old value and raises the tearing flag until the next increment.
  EXPECT_EQ(tag.data({0x3E, 0x01}), Bytes{0xBD});
  card.faults().tearAtWrite(1);
  EXPECT_EQ(tag.raw({0xA5, 0x01, 0x05, 0x00, 0x00, 0x00}), std::nullopt);
  card.place();
  card.activate();  // placed again: a new session
  EXPECT_EQ(tag.data({0x39, 0x01}), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(tag.data({0x3E, 0x01}), Bytes{0x00});
  EXPECT_EQ(tag.ack({0xA5, 0x01, 0x05, 0x00, 0x00, 0x00}), Ack);
  EXPECT_EQ(tag.data({0x3E, 0x01}), Bytes{0xBD});
}

TEST(Ultralight, TornPageWriteLeavesHalfTheNewBytes) {
  UltralightCard card(UltralightCard::Variant::UltralightC);
  Tag tag(card);
  ASSERT_EQ(tag.write(4, {1, 2, 3, 4}), Ack);
  card.faults().tearAtWrite(1);
  EXPECT_EQ(tag.raw({0xA2, 4, 5, 6, 7, 8}), std::nullopt);
  EXPECT_FALSE(card.present());
  card.place();
  card.activate();  // placed again: a new session
  EXPECT_EQ(tag.data({0x30, 4}), cat(Bytes{5, 6, 3, 4}, Bytes(12, 0)));
}

TEST(Ultralight, StateRoundTripAndRefusedStates) {
  UltralightCard card(UltralightCard::Variant::Ev1Mf0ul21, {0x04, 9, 8, 7, 6, 5, 4});
  Tag tag(card);
  ASSERT_EQ(tag.write(10, {1, 2, 3, 4}), Ack);
  ASSERT_EQ(tag.ack({0xA5, 0x01, 0x07, 0x00, 0x00, 0x00}), Ack);
  UltralightCard copy(UltralightCard::Variant::Ultralight);
  copy.loadState(card.saveState());
  EXPECT_EQ(copy.variant(), UltralightCard::Variant::Ev1Mf0ul21);
  EXPECT_EQ(copy.identity().uid, card.identity().uid);
  Tag other(copy);
  EXPECT_EQ(other.data({0x3A, 10, 10}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(other.data({0x39, 0x01}), (Bytes{7, 0, 0}));

  Sim::Json good = card.saveState();
  for (auto edit : std::vector<std::function<void(Sim::Json&)>>{
           [](Sim::Json& j) { j["variant"] = "NTAG"; }, [](Sim::Json& j) { j["pages"] = "00"; },
           [](Sim::Json& j) { j["counters"][0] = 0x1000000; }, [](Sim::Json& j) { j.erase("signature"); }}) {
    Sim::Json broken = good;
    edit(broken);
    EXPECT_THROW(copy.loadState(broken), Sim::StateError) << broken.dump();
  }
}

// A user page written with the bytes it holds is counted as idle; lock, OTP and configuration
// pages, which a write may only add bits to or which read otherwise, are not.
TEST(Ultralight, UserPagesWrittenWithTheirBytesAreCountedIdle) {
  UltralightCard card(UltralightCard::Variant::Ev1Mf0ul21);
  Tag tag(card);
  EXPECT_EQ(tag.write(4, {0, 0, 0, 0}), Ack);
  EXPECT_EQ(tag.write(5, {1, 2, 3, 4}), Ack);
  EXPECT_EQ(tag.write(5, {1, 2, 3, 4}), Ack);
  EXPECT_EQ(card.idleWrites(), 2u);
  EXPECT_EQ(tag.write(3, card.page(3)), Ack);
  EXPECT_EQ(tag.write(38, card.page(38)), Ack);
  EXPECT_EQ(card.idleWrites(), 2u);
}

}  // namespace ultralight_test
}  // namespace
