// The OrvoLUC Ultralight EV1 ticket: its 80-byte record against bytes written by hand, and the
// reader on the MF0UL21 model with the MIFARE SAM model: create, read and write round trips,
// the SAM-derived password and MAC, exchange counts from the journals, FAST_READ failing over
// to READ, writes of changed pages only, refusals, development mode without a SAM, the first
// MIFARE SAM of the list, the SAM's logical channel restored on every path, and the factory's
// choice between the two ticket versions.
// ctest-labels: ultralight

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Korvel/Cards/OrvoLUC/CardReader.h"
#include "Korvel/Cards/OrvoLUCv2/CardReader.h"
#include "tests/cards/TicketRig.h"
#include "tests/cards/TicketSamples.h"
#include "tests/support/LogCapture.h"

namespace {
namespace OrvoLucTicket_test {

using namespace TicketTest;
using LinuxLib::Variant;

const Bytes kGolden = fromHex(kOrvoLucSampleHex);

TEST(OrvoLucRecord, EncodesAndDecodesTheHandWrittenRecord) {
  ASSERT_EQ(kGolden.size(), 80u);
  const auto& record = OrvoLUC::CardReader::record();
  EXPECT_EQ(toHex(record.encode(orvoLucSample())), toHex(kGolden));
  VariantMap decoded;
  record.decode(kGolden, 0, decoded);
  EXPECT_EQ(decoded, orvoLucSample());
  EXPECT_EQ(decoded["state/status"].type(), Variant::Int);
  EXPECT_EQ(decoded["state/cardType/hasPeriodPass"].type(), Variant::Bool);
}

// A value its field cannot hold is refused, naming the key: nothing is cut or guessed, since a
// number cut to its low bits is another number on the ticket.
TEST(OrvoLucRecord, ValuesMustFitTheirFieldsAndFlagsPackIntoByteEight) {
  struct Case {
    const char* key;
    Variant value;
    size_t offset;
    const char* bytes;  // none: refused
  };
  const Case cases[] = {
      {"info/version", Variant(0x0F), 8, "AF"},
      {"info/version", Variant(17), 8, nullptr},
      {"state/cardType/hasStoredJourneys", Variant(false), 8, "21"},
      {"state/cardType/hasPeriodPass", Variant("no"), 8, "81"},
      {"state/cardType/hasPeriodPass", Variant("perhaps"), 8, nullptr},
      {"state/status", Variant(255), 0, "FF"},
      {"state/status", Variant(300), 0, nullptr},
      {"state/status", Variant(-1), 0, nullptr},
      {"state/statusDeviceId", Variant(70000), 2, nullptr},
      {"usageLog/vehicleId", Variant("0x1234"), 62, "3412"},
      {"usageLog/vehicleId", Variant("12ab"), 62, nullptr},
      {"info/carrierId", Variant(0x1FF), 64, nullptr},
      {"info/expiryDate", Variant("2024-02-30"), 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString());
    VariantMap data = orvoLucSample();
    data[c.key] = c.value;
    if (!c.bytes) {
      try {
        OrvoLUC::CardReader::record().encode(data);
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
      }
      continue;
    }
    const Bytes bytes = OrvoLUC::CardReader::record().encode(data);
    const Bytes expected = fromHex(c.bytes);
    EXPECT_EQ(toHex(Bytes(bytes.begin() + static_cast<long>(c.offset),
                          bytes.begin() + static_cast<long>(c.offset + expected.size()))),
              c.bytes);
  }
}

TEST(OrvoLucRecord, CarrierMayBeAbsentEveryOtherKeyIsRequired) {
  VariantMap data = orvoLucSample();
  data.erase("info/carrierId");
  EXPECT_EQ(OrvoLUC::CardReader::record().encode(data)[64], 0x00);
  for (const char* key : {"usageLog/vehicleId", "state/cardType/hasPeriodPass", "info/expiryDate"}) {
    VariantMap missing = orvoLucSample();
    missing.erase(key);
    try {
      OrvoLUC::CardReader::record().encode(missing);
      ADD_FAILURE() << key << " was not required";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Key not found: ") + key);
    }
  }
}

class OrvoLucReader : public TicketRig {
 protected:
  // A ticket created and written with the SAM, then a new reader as for the next tap.
  std::shared_ptr<RFID::CardReader> issuedTicket() {
    insertMifareSam();
    auto issuer = reader("OrvoLUC");
    EXPECT_NE(issuer->create(false), nullptr) << issuer->error().what();
    EXPECT_NE(issuer->write(orvoLucSample()), nullptr) << issuer->error().what();
    activate();
    clearJournals();
    return reader("OrvoLUC");
  }
};

TEST_F(OrvoLucReader, CreateProtectsTheCardWithTheDerivedPasswordAndSealsTheRecord) {
  insertMifareSam();
  auto ticket = reader("OrvoLUC");
  const auto created = ticket->create(true);
  ASSERT_NE(created, nullptr) << ticket->error().what();
  Bytes blank(80, 0x00);
  blank[8] = 0x01;
  EXPECT_EQ(toHex(pages(4, 20)), toHex(blank));
  EXPECT_EQ(toHex(pages(24, 2)), toHex(mac(blank, 8)));
  // MOD 0, AUTH0 4; ACCESS 80 (reads protected too), VCTID 5; the password and PACK.
  const Bytes d = derived();
  EXPECT_EQ(toHex(pages(37, 4)), "0000000480050000" + toHex(Bytes(d.begin(), d.begin() + 6)) + "0000");
  EXPECT_EQ(created->data()["info/version"].toInt(), 1);
  EXPECT_FALSE(created->data()["state/cardType/hasPeriodPass"].toBool());
  EXPECT_EQ(created->name(), "OrvoLUC");

  // Without the password the pages no longer read.
  activate();
  auto stranger = reader("OrvoLUC", {});
  EXPECT_EQ(stranger->read(0, 0), nullptr);
}

// Create on a new reader, one that has not read the ticket, as a request may come first: a
// ticket in use (pages from 4 on behind the derived password) gets the password before its
// first page; an open one (blank, or made without a SAM) gets none, which it would refuse and
// go deaf for the rest of the tap. A ticket behind another password changes nothing.
TEST_F(OrvoLucReader, CreateByANewReaderPresentsThePasswordOnlyToATicketInUse) {
  struct Case {
    const char* ticket;
    bool presented;
    const char* error;  // none: created
  };
  const Case cases[] = {
      {"blank", false, nullptr},
      {"made without a SAM", false, nullptr},
      {"in use", true, nullptr},
      {"behind another password", true, "verifyPassword: Error authenticating password"},
  };
  const Bytes d = derived();
  const std::string protection = "0000000480050000" + toHex(Bytes(d.begin(), d.begin() + 6)) + "0000";
  Bytes made(80, 0x00);
  made[8] = 0x01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket);
    freshCard();
    m_sam.reset();
    const std::string ticket = c.ticket;
    if (ticket == "made without a SAM") {
      ASSERT_NE(reader("OrvoLUC", {})->create(false), nullptr);
      ASSERT_NE(reader("OrvoLUC", {})->write(orvoLucSample()), nullptr);
      insertMifareSam();
    } else if (ticket != "blank") {
      issuedTicket();
      if (ticket == "behind another password") putPages(39, {0x12, 0x34, 0x56, 0x78});
    } else {
      insertMifareSam();
    }
    activate();
    const Bytes before = pages(0, 41);
    clearJournals();
    auto fresh = reader("OrvoLUC");
    const auto created = fresh->create(false);
    const auto codes = cardCommands();
    const auto firstWrite = std::find(codes.begin(), codes.end(), kCmdWrite);
    EXPECT_EQ(std::count(codes.begin(), firstWrite, kCmdPwdAuth), c.presented ? 1 : 0);
    if (c.error) {
      EXPECT_EQ(created, nullptr);
      EXPECT_EQ(fresh->error().what().rfind(c.error, 0), 0u) << fresh->error().what();
      EXPECT_EQ(firstWrite, codes.end());
      EXPECT_EQ(pages(0, 41), before);
      continue;
    }
    ASSERT_NE(created, nullptr) << fresh->error().what();
    EXPECT_EQ(toHex(pages(4, 20)), toHex(made));
    EXPECT_EQ(toHex(pages(24, 2)), toHex(mac(made, 8)));
    EXPECT_EQ(toHex(pages(37, 4)), protection);
    activate();
    auto next = reader("OrvoLUC");
    const auto read = next->read(0, 0);
    ASSERT_NE(read, nullptr) << next->error().what();
    EXPECT_EQ(read->data(), created->data());
  }
}

// A device reads at the tap. A new chip, or one whose create was broken off before its
// password went in, refuses the derived password the read presents (a NAK) and answers
// nothing more until it is woken: the same reader's create must still make the ticket, of
// either version, as a create of a new chip makes it.
TEST_F(OrvoLucReader, TheReaderWhoseReadWasRefusedCreatesTheTicket) {
  insertMifareSam();
  for (const char* name : {"OrvoLUC", "OrvoLUCv2"}) {
    freshCard();
    ASSERT_NE(reader(name)->create(false), nullptr);
    const Bytes made = pages(0, 41);
    for (const size_t tornAt : {0, 1, 3}) {
      SCOPED_TRACE(std::string(name) + (tornAt ? ", a create torn in page write " + std::to_string(tornAt)
                                               : std::string(", a new chip")));
      freshCard();
      if (tornAt) {
        m_card->faults().tearAtWrite(tornAt);
        EXPECT_EQ(reader(name)->create(false), nullptr);
        m_card->faults().clear();
        activate();
      }
      auto ticket = reader(name);
      EXPECT_EQ(ticket->read(0, 0), nullptr);
      ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
      EXPECT_EQ(toHex(pages(0, 41)), toHex(made));
      activate();
      EXPECT_NE(reader(name)->read(0, 0), nullptr);
    }
  }
}

TEST_F(OrvoLucReader, ACreatedTicketReadsAndWritesBackAsItCameAndRefusesBadDates) {
  insertMifareSam();
  auto ticket = reader("OrvoLUC");
  const auto created = ticket->create(false);
  ASSERT_NE(created, nullptr) << ticket->error().what();
  const Bytes before = pages(4, 22);
  clearJournals();
  ASSERT_NE(ticket->write(created->data()), nullptr) << ticket->error().what();
  EXPECT_TRUE(writtenPages().empty());
  EXPECT_EQ(pages(4, 22), before);

  for (const char* text : {"2024-13-01T00:00:00Z", "yesterday", "2024-03-15 10:20:30"}) {
    SCOPED_TRACE(text);
    VariantMap data = orvoLucSample();
    data["usageLog/timestamp"] = std::string(text);
    EXPECT_EQ(ticket->write(data), nullptr);
    EXPECT_EQ(ticket->error().what().rfind("write: Invalid value of usageLog/timestamp", 0), 0u)
        << ticket->error().what();
    EXPECT_EQ(pages(4, 22), before);
  }
}

TEST_F(OrvoLucReader, WrittenTicketHoldsTheHandWrittenBytesAndReadsBack) {
  auto ticket = issuedTicket();
  EXPECT_EQ(toHex(pages(4, 20)), toHex(kGolden));
  EXPECT_EQ(toHex(pages(24, 2)), toHex(mac(kGolden, 8)));
  const auto read = ticket->read(0, 0);
  ASSERT_NE(read, nullptr) << ticket->error().what();
  EXPECT_EQ(read->data(), orvoLucSample());
  EXPECT_EQ(read->uidstr(), toHex(kUid));
}

// A repeat read reads the card again, since a read is what checks a write; the password and
// the offline keys are not derived or activated again.
TEST_F(OrvoLucReader, FirstReadTakesSixExchangesARepeatReadThree) {
  auto ticket = issuedTicket();
  ASSERT_NE(ticket->read(0, 0), nullptr);
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdPwdAuth, kCmdFastRead}));
  using Sam = std::vector<std::pair<int, uint8_t>>;
  EXPECT_EQ(
      samCommands(),
      (Sam{
          {1, kSamActivateOffline}, {1, kSamEncipherOffline}, {2, kSamActivateOffline}, {2, kSamVerifyMac}}));
  clearJournals();
  ASSERT_NE(ticket->read(0, 0), nullptr);
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdPwdAuth, kCmdFastRead}));
  EXPECT_EQ(samCommands(), (Sam{{2, kSamVerifyMac}}));
}

TEST_F(OrvoLucReader, FastReadFailingFallsBackToReadFourPagesAtATime) {
  auto ticket = issuedTicket();
  // The answer to FAST_READ (the exchange after PWD_AUTH) arrives broken.
  m_card->faults().inject(Sim::Fault::badCrc(), 1);
  const auto read = ticket->read(0, 0);
  ASSERT_NE(read, nullptr) << ticket->error().what();
  EXPECT_EQ(read->data(), orvoLucSample());
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdPwdAuth, kCmdFastRead, kCmdRead, kCmdRead, kCmdRead,
                                                  kCmdRead, kCmdRead, kCmdRead}));
}

TEST_F(OrvoLucReader, OneFieldWriteSendsOnlyItsPageAndTheMac) {
  auto ticket = issuedTicket();
  ASSERT_NE(ticket->read(0, 0), nullptr);
  clearJournals();
  VariantMap data = orvoLucSample();
  data["usageLog/vehicleId"] = 0x0606;  // bytes 62-63: page 19
  const auto written = ticket->write(data);
  ASSERT_NE(written, nullptr) << ticket->error().what();
  EXPECT_EQ(writtenPages(), (std::vector<int>{19, 24, 25}));
  EXPECT_EQ(written->data(), data);
  Bytes expected = kGolden;
  expected[62] = 0x06;
  expected[63] = 0x06;
  EXPECT_EQ(toHex(pages(4, 20)), toHex(expected));
  EXPECT_EQ(toHex(pages(24, 2)), toHex(mac(expected, 8)));
}

TEST_F(OrvoLucReader, AWriteWithAMissingKeyFailsBeforeAnyPageIsSent) {
  auto ticket = issuedTicket();
  VariantMap data = orvoLucSample();
  data.erase("usageLog/routeId");
  EXPECT_EQ(ticket->write(data), nullptr);
  EXPECT_EQ(ticket->error().what(), "serializeData: Key not found: usageLog/routeId");
  EXPECT_TRUE(writtenPages().empty());

  data = orvoLucSample();
  data.erase("info/carrierId");
  ASSERT_NE(ticket->write(data), nullptr);
  EXPECT_EQ(m_card->page(20)[0], 0x00);
}

TEST_F(OrvoLucReader, WrongPackFailsWithoutShowingEitherPack) {
  auto ticket = issuedTicket();
  const uint16_t wrong = static_cast<uint16_t>(pack() ^ 0x5AA5);
  putPages(40, {static_cast<uint8_t>(wrong >> 8), static_cast<uint8_t>(wrong), 0, 0});
  ticket = reader("OrvoLUC");
  TestSupport::LogCapture capture;
  EXPECT_EQ(ticket->read(0, 0), nullptr);
  EXPECT_EQ(ticket->error().what(), "verifyPassword: Password authenticate mismatch");
  const std::string log = capture.text();
  for (const uint16_t value : {pack(), wrong})
    for (const char* format : {"%04x", "%04X"}) {
      char text[8];
      snprintf(text, sizeof text, format, value);
      EXPECT_EQ(log.find(text), std::string::npos) << text << " in\n" << log;
    }
  const Bytes d = derived();
  EXPECT_EQ(log.find(toHex(Bytes(d.begin(), d.begin() + 4))), std::string::npos) << log;
}

TEST_F(OrvoLucReader, PasswordAndPackOfEitherLayoutNeverReachTheLog) {
  insertMifareSam();
  const Bytes d = derived();
  const std::string password = toHex(Bytes(d.begin(), d.begin() + 4));
  const std::string packHex = toHex(Bytes(d.begin() + 4, d.begin() + 6));
  for (const char* layout : {"OrvoLUC", "OrvoLUCv2"}) {
    SCOPED_TRACE(layout);
    freshCard();
    TestSupport::LogCapture capture;
    auto ticket = reader(layout);
    const auto created = ticket->create(false);
    ASSERT_NE(created, nullptr) << ticket->error().what();
    activate();
    ticket = reader(layout);
    const auto read = ticket->read(0, 0);
    ASSERT_NE(read, nullptr) << ticket->error().what();
    ASSERT_NE(ticket->write(read->data()), nullptr) << ticket->error().what();
    std::string log = capture.text();
    for (char& c : log) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(log.find("PASSWORD VERIFIED"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(packHex), std::string::npos) << log;
  }
}

TEST_F(OrvoLucReader, AMacThatDoesNotMatchFailsTheRead) {
  auto ticket = issuedTicket();
  Bytes changed = kGolden;
  changed[33] ^= 0x01;  // one more journey, without the SAM's MAC
  putPages(4, changed);
  ticket = reader("OrvoLUC");
  EXPECT_EQ(ticket->read(0, 0), nullptr);
  EXPECT_EQ(ticket->error().what().rfind("verifyMac: ", 0), 0u) << ticket->error().what();
}

TEST_F(OrvoLucReader, WithoutASamTheTicketIsOpenUnsealedAndEachSamStepWarns) {
  TestSupport::LogCapture capture;
  auto ticket = reader("OrvoLUC", {});
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  ASSERT_NE(ticket->write(orvoLucSample()), nullptr) << ticket->error().what();
  EXPECT_EQ(toHex(pages(4, 20)), toHex(kGolden));
  EXPECT_EQ(toHex(pages(24, 2)), "0000000000000000");
  EXPECT_EQ(m_card->page(37)[3], 0xFF);  // AUTH0 as the factory left it: no protection
  size_t warnings = 0;
  for (const std::string& line : capture.lines())
    if (line.find("[OrvoLUC] No active SAM") != std::string::npos) ++warnings;
  // create: password, MAC; its read: MAC; write: MAC.
  EXPECT_EQ(warnings, 4u) << capture.text();

  // With a SAM, the open card fails: it does not hold the derived password.
  insertMifareSam();
  activate();
  auto sealed = reader("OrvoLUC");
  EXPECT_EQ(sealed->read(0, 0), nullptr);
  EXPECT_EQ(sealed->error().what().rfind("verifyPassword: Error authenticating password", 0), 0u)
      << sealed->error().what();
}

TEST_F(OrvoLucReader, TakesTheFirstMifareSamOfTheList) {
  const auto qj = insertQjSam(1);
  const auto mifare = insertMifareSam(0);
  TestSupport::LogCapture capture;
  auto ticket = reader("OrvoLUC", {qj, mifare});
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  ASSERT_NE(ticket->write(orvoLucSample()), nullptr) << ticket->error().what();
  EXPECT_EQ(toHex(pages(24, 2)), toHex(mac(kGolden, 8)));
  EXPECT_EQ(capture.text().find("No active SAM"), std::string::npos);
}

TEST_F(OrvoLucReader, TheSamsLogicalChannelIsRestoredOnEveryPath) {
  auto ticket = issuedTicket();
  m_sam->setLogicalChannel(0);
  ASSERT_NE(ticket->read(0, 0), nullptr);
  EXPECT_EQ(m_sam->logicalChannel(), 0);

  // Refusals of each SAM step on a new reader: activation, encipherment, MAC check.
  for (size_t refused = 0; refused < 4; ++refused) {
    SCOPED_TRACE(refused);
    activate();
    ticket = reader("OrvoLUC");
    m_samModel->faults().inject(Sim::Fault::forcedStatus({0x69, 0x82}), refused);
    EXPECT_EQ(ticket->read(0, 0), nullptr);
    EXPECT_EQ(m_sam->logicalChannel(), 0) << ticket->error().what();
    m_samModel->faults().clear();
  }
  activate();
  ticket = reader("OrvoLUC");
  ASSERT_NE(ticket->read(0, 0), nullptr);
  m_samModel->faults().inject(Sim::Fault::forcedStatus({0x69, 0x82}));
  VariantMap data = orvoLucSample();
  data["usageLog/vehicleId"] = 1;
  EXPECT_EQ(ticket->write(data), nullptr);
  EXPECT_EQ(ticket->error().what().rfind("generateMac: ", 0), 0u) << ticket->error().what();
  EXPECT_EQ(m_sam->logicalChannel(), 0);
}

// A MIFARE SAM whose MACs and encipherments come back `delta` bytes off, as a remote SAM (or
// whoever answers in its place on the broker) may send them.
class OffLengthSam : public NFC::MifareSAM {
 public:
  using MifareSAM::MifareSAM;
  ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t size) override {
    return offBy(macDelta, MifareSAM::generateMAC(data, mac, size), mac);
  }
  ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher) override {
    return offBy(cipherDelta, MifareSAM::encipherOfflineData(plain, cipher), cipher);
  }
  int macDelta = 0;
  int cipherDelta = 0;

 private:
  static ErrorCode offBy(int delta, ErrorCode code, Bytes& answer) {
    answer.resize(static_cast<size_t>(static_cast<int>(answer.size()) + delta), 0xEE);
    return code;
  }
};

// Each SAM answer a ticket copies, the MAC onto the ticket and the enciphered UID into its
// password, is refused when shorter or longer than it is: never cut or padded onto the card.
TEST_F(OrvoLucReader, ASamAnswerOfAnyOtherLengthIsRefusedBeforeAPageChanges) {
  struct Case {
    const char* layout;
    int macDelta, cipherDelta;
    const char* error;
  };
  const Case cases[] = {
      {"OrvoLUC", -4, 0, "generateMac: MAC of 4 bytes from the SAM, 8 expected"},
      {"OrvoLUC", 8, 0, "generateMac: MAC of 16 bytes from the SAM, 8 expected"},
      {"OrvoLUCv2", -1, 0, "generateSignature: MAC of 3 bytes from the SAM, 4 expected"},
      {"OrvoLUCv2", 4, 0, "generateSignature: MAC of 8 bytes from the SAM, 4 expected"},
      {"OrvoLUC", 0, 16, "encipherOfflineData: Enciphered UID of 32 bytes from the SAM, 16 expected"},
      {"OrvoLUCv2", 0, -8, "generatePassword: Enciphered UID of 8 bytes from the SAM, 16 expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.error);
    freshCard();
    const Bytes blank = pages(0, 41);
    auto sam = std::static_pointer_cast<OffLengthSam>(insertMifareSam<OffLengthSam>());
    sam->macDelta = c.macDelta;
    sam->cipherDelta = c.cipherDelta;
    auto ticket = reader(c.layout);
    EXPECT_EQ(ticket->create(false), nullptr);
    EXPECT_EQ(ticket->error().what(), c.error);
    EXPECT_EQ(pages(0, 41), blank);
  }
  // A ticket in use is left as it was by a write.
  auto ticket = issuedTicket();
  const Bytes issued = pages(0, 41);
  auto sam = std::static_pointer_cast<OffLengthSam>(insertMifareSam<OffLengthSam>());
  sam->macDelta = 2;
  ticket = reader("OrvoLUC");
  VariantMap data = orvoLucSample();
  data["usageLog/vehicleId"] = 1;
  EXPECT_EQ(ticket->write(data), nullptr);
  EXPECT_EQ(ticket->error().what(), "generateMac: MAC of 10 bytes from the SAM, 8 expected");
  EXPECT_EQ(pages(0, 41), issued);
}

TEST_F(OrvoLucReader, TheFactoryPicksTheVersionByTheOtpMark) {
  insertMifareSam();
  const auto pick = [this](const Bytes& otp) {
    putPages(3, otp);
    auto ultralight = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
    return RFID::CardReaderFactory::create(RFID::Config(), ultralight, {m_sam});
  };
  EXPECT_NE(dynamic_cast<OrvoLUC::CardReader*>(pick({0x00, 0, 0, 0}).get()), nullptr);
  EXPECT_NE(dynamic_cast<OrvoLUC::CardReader*>(pick({0x01, 0, 0, 0}).get()), nullptr);
  EXPECT_NE(dynamic_cast<OrvoLUCv2::CardReader*>(pick({0x02, 0, 0, 0}).get()), nullptr);
  auto ultralight = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
  EXPECT_EQ(OrvoLUCv2::CardReader::readCardVersion(ultralight), 2);
  // A READ that fails reads as no mark.
  m_card->faults().inject(Sim::Fault::silence());
  EXPECT_EQ(OrvoLUCv2::CardReader::readCardVersion(ultralight), 0);
  EXPECT_EQ(OrvoLUCv2::CardReader::readCardVersion(nullptr), 0);
}

}  // namespace OrvoLucTicket_test
}  // namespace
