// The OrvoLUCv2 Ultralight EV1 ticket: its common block and layout against bytes written by
// hand, byte 8 and the zone nibbles, and the reader on the MF0UL21 model with the MIFARE SAM
// model: create on a blank card, writes that rewrite the common block, fill layouts A and B in
// turn and name the layout in byte 0 of the flag page last, the live layout by the flag rule
// of the read, the toStopId fallback, refusals and exchange counts.
// ctest-labels: ultralight

#include <gtest/gtest.h>

#include <algorithm>

#include "Korvel/Cards/OrvoLUCv2/CardReader.h"
#include "tests/cards/TicketRig.h"
#include "tests/cards/TicketSamples.h"
#include "tests/support/LogCapture.h"

namespace {
namespace OrvoLucV2Ticket_test {

using namespace TicketTest;
using LinuxLib::Variant;
using OrvoLUCv2::CardReader;

const Bytes kCommon = fromHex(kOrvoLucV2CommonHex);
const Bytes kLayout = fromHex(kOrvoLucV2LayoutHex);

TEST(OrvoLucV2Record, EncodesAndDecodesTheHandWrittenBlocks) {
  ASSERT_EQ(kCommon.size(), 28u);
  ASSERT_EQ(kLayout.size(), 44u);
  EXPECT_EQ(toHex(CardReader::commonBlock().encode(orvoLucV2Sample())), toHex(kCommon));
  EXPECT_EQ(toHex(CardReader::layout().encode(orvoLucV2Sample())), toHex(kLayout));
  VariantMap decoded;
  CardReader::commonBlock().decode(kCommon, 0, decoded);
  CardReader::layout().decode(kLayout, 0, decoded);
  EXPECT_EQ(decoded, orvoLucV2Sample());
}

// The nibbles of byte 8 and of the zone bytes hold 0 to 15; a wider value is refused, naming
// its key, rather than cut or replaced.
TEST(OrvoLucV2Record, ByteEightAndZoneNibbles) {
  struct Case {
    const char* key;
    Variant value;
    bool inLayout;
    size_t offset;
    int byte;  // -1: refused
  };
  const Case cases[] = {
      {"state/statusDeviceType", Variant(17), false, 8, -1},
      {"info/version", Variant(18), false, 8, -1},
      {"state/statusDeviceType", Variant(15), false, 8, 0xF3},
      {"info/version", Variant(5), false, 8, 0x55},
      {"usageLog/zone0Id", Variant(16), true, 34, -1},
      {"usageLog/zone0Id", Variant(15), true, 34, 0xF2},
      {"usageLog/zone0Count", Variant(20), true, 34, -1},
      {"usageLog/zone1Count", Variant(15), true, 35, 0x3F},
      {"usageLog/zone1Id", Variant(300), true, 35, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString());
    VariantMap data = orvoLucV2Sample();
    data[c.key] = c.value;
    const auto& block = c.inLayout ? CardReader::layout() : CardReader::commonBlock();
    if (c.byte < 0) {
      EXPECT_THROW(block.encode(data), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(block.encode(data)[c.offset], c.byte);
  }
}

class OrvoLucV2Reader : public TicketRig {
 protected:
  // A ticket created with the SAM and read by a new reader, as at the next tap.
  std::shared_ptr<RFID::CardReader> createdTicket() {
    insertMifareSam();
    auto issuer = reader("OrvoLUCv2");
    EXPECT_NE(issuer->create(false), nullptr) << issuer->error().what();
    activate();
    clearJournals();
    auto ticket = reader("OrvoLUCv2");
    EXPECT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
    clearJournals();
    return ticket;
  }
  // Flag page: the live layout in byte 0, bytes 1 to 3 zero.
  static std::string flagPage(uint8_t layout) { return toHex(Bytes{layout, 0, 0, 0}); }
  Bytes sealed(const Bytes& layout) const {
    Bytes out = layout;
    const Bytes m = mac(layout, 4);
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }
};

TEST_F(OrvoLucV2Reader, CreateMarksTheCardAndLeavesLayoutBLiveWithZeros) {
  insertMifareSam();
  auto ticket = reader("OrvoLUCv2");
  const auto created = ticket->create(false);
  ASSERT_NE(created, nullptr) << ticket->error().what();
  EXPECT_EQ(toHex(m_card->page(3)), "02000000");
  Bytes common(28, 0x00);
  common[8] = 0x03;
  EXPECT_EQ(toHex(pages(4, 7)), toHex(common));
  EXPECT_EQ(toHex(m_card->page(11)), flagPage(1));
  const Bytes zeroLayout = sealed(Bytes(44, 0x00));
  EXPECT_EQ(toHex(pages(12, 12)), toHex(zeroLayout));
  EXPECT_EQ(toHex(pages(24, 12)), toHex(zeroLayout));
  const Bytes d = derived();
  EXPECT_EQ(toHex(pages(37, 4)), "0000000480050000" + toHex(Bytes(d.begin(), d.begin() + 6)) + "0000");
  EXPECT_EQ(created->data()["info/version"].toInt(), 3);
  EXPECT_EQ(created->data()["product0/productId"].toInt(), 0);
  EXPECT_EQ(created->name(), "OrvoLUCv2");
}

// The ticket leaves the field before each command of a create, on a blank ticket and on one
// made and written before; at the next tap the next create completes it, protection and all:
// no tear leaves a ticket that refuses its password for good.
TEST_F(OrvoLucV2Reader, ACreateTornAnywhereIsCompletedByTheNextCreate) {
  insertMifareSam();
  const Bytes d = derived();
  const std::string protectedConfig = "0000000480050000" + toHex(Bytes(d.begin(), d.begin() + 6)) + "0000";
  for (const bool madeBefore : {false, true}) {
    SCOPED_TRACE(madeBefore ? "a ticket made before" : "a blank ticket");
    freshCard();
    if (madeBefore) {
      ASSERT_NE(reader("OrvoLUCv2")->create(false), nullptr);
      activate();
      auto writer = reader("OrvoLUCv2");
      ASSERT_NE(writer->write(orvoLucV2Sample()), nullptr) << writer->error().what();
      activate();
    }
    const Sim::Json before = m_card->saveState();
    auto whole = reader("OrvoLUCv2");
    clearJournals();
    ASSERT_NE(whole->create(false), nullptr) << whole->error().what();
    const size_t exchanges = m_card->journal().size();
    for (size_t k = 0; k < exchanges; ++k) {
      SCOPED_TRACE("removed before exchange " + std::to_string(k + 1));
      m_card->loadState(before);
      activate();
      auto torn = reader("OrvoLUCv2");
      m_card->faults().inject(Sim::Fault::removal(), k);
      torn->create(false);
      m_card->faults().clear();
      activate();
      auto next = reader("OrvoLUCv2");
      const auto created = next->create(false);
      ASSERT_NE(created, nullptr) << next->error().what();
      EXPECT_EQ(created->data()["info/version"].toInt(), 3);
      EXPECT_EQ(created->data()["product0/productId"].toInt(), 0);
      EXPECT_EQ(toHex(pages(37, 4)), protectedConfig);
    }
  }
}

// A create builds the ticket from its data before the first page: data it cannot hold leave a
// ticket in use as it was; a part of a block is made whole as a new ticket holds the rest.
TEST_F(OrvoLucV2Reader, ACreateWithDataWritesTheTicketTheyGiveOrLeavesTheTicketAsItWas) {
  insertMifareSam();
  ASSERT_NE(reader("OrvoLUCv2")->create(false), nullptr);
  activate();
  ASSERT_NE(reader("OrvoLUCv2")->write(orvoLucV2Sample()), nullptr);
  activate();
  const Sim::Json inUse = m_card->saveState();
  for (const auto& [key, value] : std::vector<std::pair<const char*, Variant>>{
           {"state/status", Variant()}, {"state/status", Variant("abc")}, {"product0/initialValue", Variant(256)}}) {
    SCOPED_TRACE(std::string(key) + " " + value.toString());
    VariantMap data = orvoLucV2Sample();
    data.set(key, value);
    auto ticket = reader("OrvoLUCv2");
    clearJournals();
    EXPECT_EQ(ticket->create(false, data), nullptr);
    EXPECT_NE(ticket->error().what().find(key), std::string::npos) << ticket->error().what();
    EXPECT_EQ(m_card->saveState(), inUse);
    activate();
  }
  VariantMap status;
  status.set("state/status", Variant(1));
  auto ticket = reader("OrvoLUCv2");
  ASSERT_NE(ticket->create(false, status), nullptr) << ticket->error().what();
  activate();
  auto read = reader("OrvoLUCv2")->read(0, 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->data()["state/status"].toInt(), 1);
  EXPECT_EQ(read->data()["info/version"].toInt(), 3);
  EXPECT_EQ(read->data()["product0/productId"].toInt(), 0);

  activate();
  ticket = reader("OrvoLUCv2");
  ASSERT_NE(ticket->create(false, orvoLucV2Sample()), nullptr) << ticket->error().what();
  activate();
  read = reader("OrvoLUCv2")->read(0, 0);
  ASSERT_NE(read, nullptr);
  for (const auto& [key, value] : orvoLucV2Sample()) EXPECT_EQ(read->data()[key].toString(), value.toString()) << key;
}

// A created ticket is read-protected from page 4 on. Its mark in page 3 still reads without
// the password, as the chip reads below a protected area: at the next tap the factory takes
// it for this layout, and a create on a fresh reader completes.
TEST_F(OrvoLucV2Reader, AProtectedTicketIsTakenForThisLayoutAtTheNextTap) {
  createdTicket();
  activate();
  auto ultralight = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
  EXPECT_EQ(CardReader::readCardVersion(ultralight), 2);
  activate();
  ultralight = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
  const auto chosen = RFID::CardReaderFactory::create(RFID::Config(), ultralight, {m_sam});
  EXPECT_NE(dynamic_cast<CardReader*>(chosen.get()), nullptr);
  activate();
  auto again = reader("OrvoLUCv2");
  const auto created = again->create(false);
  ASSERT_NE(created, nullptr) << again->error().what();
  EXPECT_EQ(created->data()["info/version"].toInt(), 3);
}

TEST_F(OrvoLucV2Reader, WritesFillTheIdleLayoutAndNameItInTheFlagPageLast) {
  auto ticket = createdTicket();
  // Layout B is live after create: the first write fills A. The common block goes first, in
  // place: the pages whose bytes change.
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr) << ticket->error().what();
  Bytes created(28, 0x00);
  created[8] = 0x03;
  std::vector<int> expected;
  for (int p = 4; p <= 10; ++p)
    if (!std::equal(kCommon.begin() + (p - 4) * 4, kCommon.begin() + (p - 3) * 4,
                    created.begin() + (p - 4) * 4))
      expected.push_back(p);
  for (int p = 12; p <= 23; ++p) expected.push_back(p);
  expected.push_back(11);
  EXPECT_EQ(writtenPages(), expected);
  EXPECT_EQ(toHex(pages(4, 7)), toHex(kCommon));
  EXPECT_EQ(toHex(m_card->page(11)), flagPage(0));
  EXPECT_EQ(toHex(pages(12, 12)), toHex(sealed(kLayout)));

  // The second write fills B and sends only the pages that change there, then the flag.
  clearJournals();
  VariantMap next = orvoLucV2Sample();
  next["product0/remainingValue"] = 8;
  ASSERT_NE(ticket->write(next), nullptr) << ticket->error().what();
  Bytes layoutB = kLayout;
  layoutB[3] = 8;
  EXPECT_EQ(toHex(pages(24, 12)), toHex(sealed(layoutB)));
  EXPECT_EQ(toHex(m_card->page(11)), flagPage(1));
  EXPECT_EQ(writtenPages().back(), 11);

  activate();
  auto fresh = reader("OrvoLUCv2");
  const auto read = fresh->read(0, 0);
  ASSERT_NE(read, nullptr) << fresh->error().what();
  EXPECT_EQ(read->data(), next);
}

TEST_F(OrvoLucV2Reader, AnyFlagButZeroNamesLayoutBForTheWriteAsForTheRead) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr);  // A, flag 0
  VariantMap inB = orvoLucV2Sample();
  inB["usageLog/vehicleId"] = 0x0707;
  ASSERT_NE(ticket->write(inB), nullptr);  // B, flag 1
  putPages(11, {0x02, 0, 0, 0});           // another writer's flag value
  auto fresh = reader("OrvoLUCv2");
  const auto read = fresh->read(0, 0);
  ASSERT_NE(read, nullptr) << fresh->error().what();
  EXPECT_EQ(read->data()["usageLog/vehicleId"].toInt(), 0x0707);
  // The live layout B stays untouched: the write goes to A.
  const Bytes liveB = pages(24, 12);
  clearJournals();
  VariantMap next = inB;
  next["usageLog/vehicleId"] = 0x0808;
  ASSERT_NE(fresh->write(next), nullptr) << fresh->error().what();
  EXPECT_EQ(toHex(pages(24, 12)), toHex(liveB));
  EXPECT_EQ(toHex(m_card->page(11)), flagPage(0));
  for (const int page : writtenPages()) EXPECT_TRUE(page < 24) << page;
}

TEST_F(OrvoLucV2Reader, AFirstVersionToStopIdKeepsTheCardsZones) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr);
  ASSERT_NE(ticket->read(0, 0), nullptr);
  VariantMap old = orvoLucV2Sample();
  old["usageLog/toStopId"] = 0x0404;
  old["usageLog/vehicleId"] = 0x0A0A;  // something to write
  old["usageLog/zone0Id"] = 9;
  old["usageLog/zone1Count"] = 9;
  old.erase("usageLog/zone0Count");
  TestSupport::LogCapture capture;
  ASSERT_NE(ticket->write(old), nullptr) << ticket->error().what();
  EXPECT_NE(capture.text().find("WARN: Invalid field 'usageLog.toStopId'. Skipping writing."),
            std::string::npos);
  EXPECT_EQ(toHex(pages(24, 11)).substr(68, 4), "1234");  // bytes 34-35 of layout B as on the card
}

TEST_F(OrvoLucV2Reader, AMissingKeyFailsBeforeAnyPageIsSent) {
  auto ticket = createdTicket();
  VariantMap data = orvoLucV2Sample();
  data.erase("usageLog/zone1Count");
  EXPECT_EQ(ticket->write(data), nullptr);
  EXPECT_EQ(ticket->error().what(), "encodeData: Key not found: usageLog/zone1Count");
  EXPECT_TRUE(writtenPages().empty());
}

TEST_F(OrvoLucV2Reader, ALayoutWhoseMacFailsFailsTheRead) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr);
  Bytes forged = kLayout;
  forged[3] = 99;
  putPages(12, forged);
  auto fresh = reader("OrvoLUCv2");
  EXPECT_EQ(fresh->read(0, 0), nullptr);
  EXPECT_EQ(fresh->error().what().rfind("verifySignature: ", 0), 0u) << fresh->error().what();
}

// A read checks what the card holds, so a repeat read on the same reader reads the card again
// (the password is presented again; the MAC key stays active in the SAM).
TEST_F(OrvoLucV2Reader, ARepeatReadReadsTheCardAgain) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->read(0, 0), nullptr);
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdPwdAuth, kCmdFastRead, kCmdFastRead}));
  EXPECT_EQ(samCommands(), (std::vector<std::pair<int, uint8_t>>{{2, kSamVerifyMac}}));
}

// The read that ends create checks what create wrote: it reads the card, not what the
// reader remembers of its own writes.
TEST_F(OrvoLucV2Reader, CreateEndsWithAReadOfTheCard) {
  insertMifareSam();
  auto ticket = reader("OrvoLUCv2");
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  const auto codes = cardCommands();
  const auto lastWrite = std::find(codes.rbegin(), codes.rend(), kCmdWrite);
  ASSERT_NE(lastWrite, codes.rend());
  EXPECT_EQ(std::count(codes.rbegin(), lastWrite, kCmdFastRead), 2) << "the common block and the live layout";
}

// The reader that read the ticket holds the MAC key active in the SAM; its entry is then set
// back to the SAM's factory value, which holds no offline key. Create asks the SAM for its keys
// before its first page, as the read at its end needs them: refused, the ticket is left as it was.
TEST_F(OrvoLucV2Reader, CreateFindsTheMacKeyGoneBeforeItsFirstPage) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr) << ticket->error().what();
  const Bytes before = pages(0, 41);
  m_samModel->keyStore().entry(0x16) = Sim::MifareSam(Sim::MifareSam::Generation::AV3).keyStore().entry(0x16);
  clearJournals();
  EXPECT_EQ(ticket->create(false), nullptr);
  EXPECT_NE(ticket->error().what().find("0x16"), std::string::npos) << ticket->error().what();
  EXPECT_TRUE(writtenPages().empty());
  EXPECT_EQ(pages(0, 41), before);
}

// The MAC key's entry holds another key since the reader read the ticket (a key changed in
// the SAM): create seals the ticket with the key the SAM holds now, as its read-back checks
// it, not with the one the reader activated before.
TEST_F(OrvoLucV2Reader, CreateSealsWithTheMacKeyTheSamHoldsNow) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
  for (size_t i = 0; i < 16; ++i) m_samModel->keyStore().entry(0x16).keys[i] ^= 0x5A;
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  auto fresh = reader("OrvoLUCv2");
  EXPECT_NE(fresh->read(0, 0), nullptr) << fresh->error().what();
}

// The common block carries no MAC: the format gives a reader nothing to check it by, so a
// block changed without the SAM (or broken off halfway) is read as it stands.
TEST_F(OrvoLucV2Reader, TheCommonBlockIsReadAsItStands) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr);
  Bytes changed = kCommon;
  changed[20] = 0x63;  // a top-up of 99, without the SAM
  putPages(4, changed);
  auto fresh = reader("OrvoLUCv2");
  const auto read = fresh->read(0, 0);
  ASSERT_NE(read, nullptr) << fresh->error().what();
  EXPECT_EQ(read->data()["topupLog/transactionAmount"].toInt(), 0x63);
}

// Bytes 1 to 3 of the flag page are not read; a write leaves them zero, as the format says
// (readers of an earlier build kept a seal there).
TEST_F(OrvoLucV2Reader, FlagPageBytesOneToThreeAreIgnoredAndWrittenZero) {
  auto ticket = createdTicket();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr);  // A live
  putPages(11, {0x00, 0x5A, 0xA5, 0x3C});
  auto fresh = reader("OrvoLUCv2");
  const auto read = fresh->read(0, 0);
  ASSERT_NE(read, nullptr) << fresh->error().what();
  EXPECT_EQ(read->data(), orvoLucV2Sample());
  VariantMap next = orvoLucV2Sample();
  next["topupLog/transactionAmount"] = 30;
  ASSERT_NE(fresh->write(next), nullptr) << fresh->error().what();
  EXPECT_EQ(toHex(m_card->page(11)), flagPage(1));
}

TEST_F(OrvoLucV2Reader, WithoutASamItRunsOpenWithZeroMacs) {
  TestSupport::LogCapture capture;
  auto ticket = reader("OrvoLUCv2", {});
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  ASSERT_NE(ticket->write(orvoLucV2Sample()), nullptr) << ticket->error().what();
  EXPECT_EQ(toHex(m_card->page(23)), "00000000");
  EXPECT_EQ(m_card->page(37)[3], 0xFF);
  EXPECT_NE(capture.text().find("[OrvoLUCv2] No active SAM"), std::string::npos);
  activate();
  auto fresh = reader("OrvoLUCv2", {});
  const auto read = fresh->read(0, 0);
  ASSERT_NE(read, nullptr) << fresh->error().what();
  EXPECT_EQ(read->data(), orvoLucV2Sample());
}

}  // namespace OrvoLucV2Ticket_test
}  // namespace
