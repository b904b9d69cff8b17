// The two Duneva Ultralight C tickets on the Ultralight C and MIFARE SAM models: the ticket
// key against an independent AN10922 computation, personalisation as the MF0ICU2 data sheet
// lays out key, AUTH0/AUTH1 and lock pages, alternating layouts with every MAC checked against
// the TVM SAM model, the MAC inputs as hand-written bytes, the version test, and the tickets
// without SAMs or without a SAM in slot 0.
// ctest-labels: ultralight

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "tests/cards/DunevaTicketRig.h"
#include "tests/support/LogCapture.h"

namespace DunevaTicketTest {
namespace {
namespace DunevaTicket_test {

// ---- The independent computation, checked first against published vectors ----

TEST(DunevaTicketKey, TheIndependentComputationReproducesPublishedVectors) {
  const auto& an10922 = TestSupport::vectors().at("an10922_diversification");
  const auto hex = [](const nlohmann::json& set, const char* key) {
    return fromHex(set.at(key).get<std::string>());
  };
  // NXP AN10922 AES-128 example: the subkeys and the diversified key.
  const Bytes aesMaster = hex(an10922, "master_key");  // also the 2TDEA example's
  const auto [k1, k2] = subkeys(Block::Aes128, aesMaster);
  EXPECT_EQ(k1, hex(an10922, "cmac_subkey_k1"));
  EXPECT_EQ(k2, hex(an10922, "cmac_subkey_k2"));
  Bytes input{0x01};
  const Bytes m = hex(an10922, "diversification_input_m");
  input.insert(input.end(), m.begin(), m.end());
  EXPECT_EQ(cmac(Block::Aes128, aesMaster, input, 2), hex(an10922, "diversified_key"));

  // NXP AN10922, section 2.4.1, the 2TDEA example (not among the stored vectors): master key
  // 00112233445566778899AABBCCDDEEFF, M = UID 04782E21801D80, AID 3042F5, system identifier
  // 4E58502041. The note's key carries key-version bits in bit 0 of each byte, which DES
  // ignores; both sides are compared with those bits cleared.
  const auto withoutVersionBits = [](Bytes key) {
    for (uint8_t& b : key) b &= 0xFE;
    return key;
  };
  EXPECT_EQ(withoutVersionBits(an10922TwoKeyTdes(aesMaster, fromHex("04782E21801D803042F54E58502041"))),
            withoutVersionBits(fromHex("16F9587D9E8910C96B9649D007107DD6")));

  // The 64-bit CMAC the two-key TDEA diversification is made of, on NIST's TDEA CMAC examples.
  const auto& tdes = TestSupport::vectors().at("tdes_cmac");
  const Bytes message = hex(tdes, "message_full");
  const Bytes key = hex(tdes.at("two_key"), "key");
  for (const auto& c : tdes.at("two_key").at("cases")) {
    const size_t length = c.at("message_length").get<size_t>();
    SCOPED_TRACE("NIST two-key TDEA CMAC, " + std::to_string(length) + " bytes");
    EXPECT_EQ(
        cmac(Block::TwoKeyTdes, key, Bytes(message.begin(), message.begin() + static_cast<long>(length))),
        hex(c, "mac"));
  }
}

// ---- Personalisation and the ticket key ----

struct Version {
  const char* name;
  bool second;
  Bytes createdFlag, flagA;  // page 13 with layout B active (after create) and with A active
  Bytes lockBytes;           // page 2 bytes 2-3 after create with SAMs
  Bytes infoMacTail;         // what follows the 26 shared information bytes in the MAC input
  bool macGap;               // whether two zero bytes follow the information MAC
};

const Version kVersions[] = {
    {"DunevaLUC", false, fromHex("00000001"), fromHex("00000000"), fromHex("0000"), fromHex("0000"), true},
    {"DunevaLUCv2", true, fromHex("01000000"), fromHex("00000000"), fromHex("0700"), fromHex("FF00"), false},
};

// Hand-written from the tables for ticketData(second, 1).
const Bytes kHeader = fromHex("01000000");
const Bytes kSharedInfo = fromHex(
    "01000061"
    "04030201"
    "07"
    "04A1B2C3D4E5F6"
    "01"
    "02"
    "3412"
    "0201"
    "03"
    "EFBE"
    "09");
const Bytes kLayout = fromHex(
    "01000070"
    "6500"
    "01"
    "05"
    "01000062"
    "01"
    "02"
    "03"
    "04"
    "EFCDAB00"
    "2A00"
    "0302"
    "0100"
    "0504"
    "06"
    "08"
    "0000");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class DunevaTicket : public DunevaTicketRig, public ::testing::WithParamInterface<Version> {
 protected:
  // A whole create on the chip in the field: the memory it leaves, and the exchange (from the
  // create's first) that writes its first key page, page 44.
  struct WholeCreate {
    Bytes memory;
    size_t firstKeyWrite = 0;
    size_t writesBeforeKey = 0;  // WRITE commands before page 44's
  };
  WholeCreate createWhole(const RFID::CardReaderFactory::Sams& sams) {
    m_card->journal().clear();
    EXPECT_TRUE(reader(GetParam().name, sams)->create(false));
    WholeCreate whole{memory(0, 48 * 4), 0};
    const auto& commands = m_card->journal().commands();
    while (whole.firstKeyWrite < commands.size() &&
           !(commands[whole.firstKeyWrite].size() > 1 && commands[whole.firstKeyWrite][0] == kCmdWrite &&
             commands[whole.firstKeyWrite][1] == 44))
      ++whole.firstKeyWrite;
    EXPECT_LT(whole.firstKeyWrite, commands.size());
    for (size_t i = 0; i < whole.firstKeyWrite; ++i)
      if (!commands[i].empty() && commands[i][0] == kCmdWrite) ++whole.writesBeforeKey;
    return whole;
  }
  // The data of a ticket as create makes it: every field zero.
  static void expectAsCreated(const VariantMap& data) {
    for (const auto& key : data.keys())
      EXPECT_EQ(data.get(key).toString(), key == "info/cardElectronicId" ? "00000000000000" : "0") << key;
  }
};

TEST_P(DunevaTicket, CreateWithSamsPersonalisesTheTicketAsTheDataSheetSaysAndTheTvmSamDerivesItsKey) {
  const Version& v = GetParam();
  TestSupport::LogCapture log;
  const auto sams = bothSams();
  auto created = reader(v.name, sams)->create(false);
  ASSERT_TRUE(created);
  expectAsCreated(created->data());

  // Key pages 44-47: each half in reverse byte order; the key is the AN10922 one.
  const Bytes kd = an10922TwoKeyTdes(kMasterKey, kUid);
  EXPECT_EQ(cardKey(), kd);
  for (uint8_t b : Bytes(kd.begin(), kd.begin() + 8)) EXPECT_EQ(b & 1, 0);
  // AUTH0 = 5 (byte 0 of page 42), AUTH1 = 0 (byte 0 of page 43); the version mark in lock byte 0.
  EXPECT_EQ(m_card->page(42)[0], 5);
  EXPECT_EQ(m_card->page(43)[0], 0);
  EXPECT_EQ(lockBytes01(), v.lockBytes);
  EXPECT_EQ(m_card->page(13), v.createdFlag);

  // A new reader authenticates through the TVM SAM's diversified entry.
  activate();
  auto back = reader(v.name, sams)->read(0, 0);
  ASSERT_TRUE(back);
  // Neither the key nor its intermediates (cipher0, K1, K2, the halves) reach the log.
  const auto [k1, k2] = subkeys(Block::TwoKeyTdes, kMasterKey);
  const Bytes cipher0 = cbcEncrypt(Block::TwoKeyTdes, kMasterKey, Bytes(8, 0));
  for (const Bytes& secret :
       {kd, cipher0, k1, k2, Bytes(kd.begin(), kd.begin() + 8), Bytes(kd.begin() + 8, kd.end())})
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find(TestSupport::toHex(secret)), std::string::npos) << line;
}

TEST_P(DunevaTicket, BothSamGenerationsDeriveTheSameTicketKey) {
  const Version& v = GetParam();
  for (auto generation : {Sim::MifareSam::Generation::AV2, Sim::MifareSam::Generation::AV3}) {
    SCOPED_TRACE(generation == Sim::MifareSam::Generation::AV2 ? "AV2" : "AV3");
    SetUp();
    m_samGeneration = generation;
    const auto sams = bothSams();
    ASSERT_TRUE(reader(v.name, sams)->create(false));
    EXPECT_EQ(cardKey(), an10922TwoKeyTdes(kMasterKey, kUid));
    activate();
    EXPECT_TRUE(reader(v.name, sams)->read(0, 0));
  }
}

TEST_P(DunevaTicket, WritesAlternateLayoutsWithMacsTheTvmSamMakes) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  auto ticket = reader(v.name, sams);
  ASSERT_TRUE(ticket->create(false));

  const VariantMap first = ticketData(v.second, 1);
  ASSERT_TRUE(ticket->write(first)) << ticket->error().what();
  // The MAC inputs, byte by byte.
  const Bytes infoInput = cat({kSharedInfo, v.infoMacTail});
  const Bytes infoMac = tvmMac(infoInput);
  const Bytes layoutInput = cat({kHeader, kSharedInfo, v.second ? v.infoMacTail : Bytes{}, infoMac,
                                 v.macGap ? fromHex("0000") : Bytes{}, v.flagA, kLayout});
  ASSERT_EQ(layoutInput.size(), 72u);
  EXPECT_EQ(pages(4, 9), cat({kHeader, kSharedInfo, v.second ? v.infoMacTail : Bytes{}, infoMac,
                              v.macGap ? fromHex("0000") : Bytes{}}));
  EXPECT_EQ(m_card->page(13), v.flagA);
  EXPECT_EQ(m_card->page(14), tvmMac(layoutInput));
  EXPECT_EQ(pages(16, 8), kLayout);

  const VariantMap second = ticketData(v.second, 2);
  ASSERT_TRUE(ticket->write(second)) << ticket->error().what();
  EXPECT_EQ(m_card->page(13), v.createdFlag);
  EXPECT_EQ(pages(16, 8), kLayout) << "the older copy stays";

  activate();
  auto fresh = reader(v.name, sams);
  auto back = fresh->read(5, 5);
  ASSERT_TRUE(back) << fresh->error().what();
  expectSameData(back->data(), second);
  // A third write goes back to layout A.
  ASSERT_TRUE(fresh->write(first));
  EXPECT_EQ(m_card->page(13), v.flagA);
  activate();
  back = reader(v.name, sams)->read(0, 0);
  ASSERT_TRUE(back);
  expectSameData(back->data(), first);
}

TEST_P(DunevaTicket, WithoutSamsTheTicketKeepsTheDefaultKeyAndZeroMacs) {
  const Version& v = GetParam();
  const Bytes factoryKey = cardKey();
  const Bytes config = pages(42, 2);
  auto ticket = reader(v.name, {});
  ASSERT_TRUE(ticket->create(false));
  EXPECT_EQ(cardKey(), factoryKey);
  EXPECT_EQ(pages(42, 2), config);
  EXPECT_EQ(lockBytes01(), fromHex("0000"));
  ASSERT_TRUE(ticket->write(ticketData(v.second, 1)));
  EXPECT_EQ(m_card->page(14), Bytes(4, 0));
  EXPECT_EQ(m_card->page(v.second ? 12 : 11)[v.second ? 0 : 2], 0);
  activate();
  auto back = reader(v.name, {})->read(0, 0);
  ASSERT_TRUE(back);
  expectSameData(back->data(), ticketData(v.second, 1));
}

TEST_P(DunevaTicket, SamsButNoneInSlotZero) {
  const Version& v = GetParam();
  ASSERT_TRUE(reader(v.name, {})->create(false));  // a development ticket
  activate();
  auto accreditation = insertAccreditationSam(1);
  auto ticket = reader(v.name, {accreditation});
  // The default key still opens it, but no MAC can be checked.
  EXPECT_FALSE(ticket->read(0, 0));
  EXPECT_EQ(ticket->error().what(), "verifySignature: No active TVM SAM");
  activate();
  ticket = reader(v.name, {accreditation});
  EXPECT_FALSE(ticket->create(false));
  EXPECT_EQ(ticket->error().what(), "generateAuthKey: SAM missing: minimum required is 2");
}

TEST_P(DunevaTicket, WithoutAnAccreditationSamInSlotOneCreateFailsWithItsReason) {
  const Version& v = GetParam();
  const Bytes before = memory(0, 48 * 4);
  auto ticket = reader(v.name, {insertTvmSam(0), insertAccreditationSam(2)});
  EXPECT_FALSE(ticket->create(false));
  EXPECT_EQ(ticket->error().what(), "generateAuthKey: No active Accrediation SAM");
  EXPECT_EQ(memory(0, 48 * 4), before);
}

TEST_P(DunevaTicket, AChangedByteFailsItsMacAndAResetAuthenticatesAgain) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  auto ticket = reader(v.name, sams);
  ASSERT_TRUE(ticket->create(false));
  ASSERT_TRUE(ticket->write(ticketData(v.second, 1)));  // layout A active
  // A new tap: without a reset the reader would take the chip as still authenticated.
  activate();
  ticket->resetCardState();
  ASSERT_TRUE(ticket->read(0, 0)) << ticket->error().what();

  struct Case {
    const char* name;
    size_t offset;  // in the memory from page 0
  };
  for (const Case& c : {Case{"information byte", 5 * 4 + 1}, Case{"header byte", 4 * 4},
                        Case{"active layout byte", 16 * 4 + 9}, Case{"layout MAC byte", 14 * 4}}) {
    SCOPED_TRACE(c.name);
    const Sim::Json saved = m_card->saveState();
    Sim::Json state = saved;
    Bytes all = fromHex(state["pages"].get<std::string>());
    all[c.offset] ^= 0x10;
    state["pages"] = toHex(all);
    m_card->loadState(state);
    activate();
    auto fresh = reader(v.name, sams);
    EXPECT_FALSE(fresh->read(0, 0));
    EXPECT_EQ(fresh->error().what().rfind("verifySignature: ", 0), 0u) << fresh->error().what();
    m_card->loadState(saved);
  }
}

TEST_P(DunevaTicket, CreateNeverWipesAPersonalisedTicket) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  ASSERT_TRUE(reader(v.name, sams)->create(false));
  activate();
  auto ticket = reader(v.name, sams);
  ASSERT_TRUE(ticket->write(ticketData(v.second, 3)));
  const Bytes before = pages(0, 48);
  // Read first (the authenticated state of the old guard), then create.
  activate();
  ticket = reader(v.name, sams);
  ASSERT_TRUE(ticket->read(0, 0));
  EXPECT_FALSE(ticket->create(false));
  EXPECT_EQ(ticket->error().what(), "create: Card already initialized");
  EXPECT_EQ(pages(0, 48), before);
}

TEST_P(DunevaTicket, AMissingKeyWritesNothing) {
  const Version& v = GetParam();
  auto ticket = reader(v.name, {});
  ASSERT_TRUE(ticket->create(false));
  VariantMap data = ticketData(v.second, 1);
  data.erase("usageLog/ptoReference");
  m_card->journal().clear();
  EXPECT_FALSE(ticket->write(data));
  EXPECT_EQ(ticket->error().what(), "encodeCardData: Key not found: usageLog/ptoReference");
  EXPECT_TRUE(writtenPages().empty());
}

// A TVM SAM whose MACs come back longer than asked, as a remote SAM (or whoever answers in its
// place on the broker) may send them.
class LongMacSam : public NFC::MifareSAM {
 public:
  using MifareSAM::MifareSAM;
  ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t size) override {
    const ErrorCode code = MifareSAM::generateMAC(data, mac, size);
    mac.resize(mac.size() + 200, 0xEE);
    return code;
  }
};

TEST_P(DunevaTicket, AMacOfAnyOtherLengthIsRefusedBeforeAPageChanges) {
  const Version& v = GetParam();
  {
    auto issuer = reader(v.name, bothSams());
    ASSERT_TRUE(issuer->create(false)) << issuer->error().what();
    ASSERT_TRUE(issuer->write(ticketData(v.second, 1))) << issuer->error().what();
  }
  const Bytes written = memory(0, 48 * 4);
  SetUp();  // a blank ticket beside the written one
  const Bytes blank = memory(0, 48 * 4);
  const RFID::CardReaderFactory::Sams sams{insertTvmSam<LongMacSam>(0), insertAccreditationSam(1)};
  auto ticket = reader(v.name, sams);
  EXPECT_FALSE(ticket->create(false));
  EXPECT_EQ(ticket->error().what(), "generateSignature: MAC of 204 bytes from the SAM, 4 expected");
  EXPECT_EQ(memory(0, 48 * 4), blank);

  Sim::Json state = m_card->saveState();
  state["pages"] = toHex(written);
  m_card->loadState(state);
  activate();
  ticket = reader(v.name, sams);
  EXPECT_FALSE(ticket->write(ticketData(v.second, 2)));
  EXPECT_EQ(ticket->error().what(), "generateSignature: MAC of 204 bytes from the SAM, 4 expected");
  EXPECT_EQ(memory(0, 48 * 4), written);
}

// A device reads at the tap. On a new chip, or on one whose create was broken off before its
// key, the TVM SAM's key is refused (a NAK) and the chip answers nothing more until it is woken:
// the same reader's create must still find the default key and make the ticket.
TEST_P(DunevaTicket, TheReaderWhoseReadWasRefusedCreatesTheTicket) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  const Sim::Json blank = m_card->saveState();
  const WholeCreate whole = createWhole(sams);
  ASSERT_FALSE(HasFailure());
  const Bytes& made = whole.memory;
  const size_t firstKeyWrite = whole.firstKeyWrite;

  struct Case {
    const char* name;
    std::function<void()> breakOff;  // none: a new chip
  };
  const Case cases[] = {
      {"a new chip", nullptr},
      {"a create torn in its tenth page write", [&] { m_card->faults().tearAtWrite(10); }},
      {"a create broken off before its key",
       [&] { m_card->faults().inject(Sim::Fault::removal(), firstKeyWrite); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_card->loadState(blank);
    activate();
    if (c.breakOff) {
      c.breakOff();
      EXPECT_FALSE(reader(v.name, sams)->create(false));
      m_card->faults().clear();
      activate();
    }
    auto ticket = reader(v.name, sams);
    EXPECT_FALSE(ticket->read(0, 0));
    EXPECT_EQ(ticket->error().what(), "authenticate: InvalidArgument");
    ASSERT_TRUE(ticket->create(false)) << ticket->error().what();
    EXPECT_EQ(memory(0, 48 * 4), made);
    activate();
    EXPECT_TRUE(reader(v.name, sams)->read(0, 0));
  }
}

// A create broken off between its key pages (the card taken away, or the answer to a key page
// lost) leaves the chip a key made of the ticket key's first pages and the default key's
// others. The next create knows the ticket key: it opens the chip with such a key, writes the
// pages still missing, and a new reader reads the ticket. No key reaches the log.
TEST_P(DunevaTicket, ACreateBrokenOffBetweenItsKeyPagesIsCompletedByTheNextCreate) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  const Sim::Json blank = m_card->saveState();
  const WholeCreate whole = createWhole(sams);
  ASSERT_FALSE(HasFailure());
  const Bytes kd = an10922TwoKeyTdes(kMasterKey, kUid);
  for (size_t pages = 1; pages <= 3; ++pages) {
    const std::tuple<const char*, Sim::Fault, size_t> breaks[] = {
        {"card removed", Sim::Fault::removal(), whole.firstKeyWrite + pages},
        {"answer lost", Sim::Fault::lostAnswer(), whole.firstKeyWrite + pages - 1}};
    for (const auto& [name, fault, at] : breaks) {
      SCOPED_TRACE(std::string(name) + " after key page " + std::to_string(pages));
      m_card->loadState(blank);
      activate();
      m_card->faults().inject(fault, at);
      EXPECT_FALSE(reader(v.name, sams)->create(false));
      m_card->faults().clear();
      // The chip holds the ticket key's first pages and the default key's others.
      EXPECT_EQ(memory(44, pages * 4), Bytes(whole.memory.begin() + 44 * 4,
                                             whole.memory.begin() + static_cast<long>(44 + pages) * 4));
      EXPECT_NE(memory(44 + pages, 4), Bytes(whole.memory.begin() + static_cast<long>(44 + pages) * 4,
                                             whole.memory.begin() + static_cast<long>(45 + pages) * 4));
      activate();
      TestSupport::LogCapture log;
      auto ticket = reader(v.name, sams);
      ASSERT_TRUE(ticket->create(false)) << ticket->error().what();
      EXPECT_EQ(memory(0, 48 * 4), whole.memory);
      EXPECT_EQ(cardKey(), kd);
      for (const Bytes& secret : {kd, Bytes(kd.begin(), kd.begin() + 8), Bytes(kd.begin() + 8, kd.end())})
        for (const auto& line : log.lines())
          EXPECT_EQ(line.find(TestSupport::toHex(secret)), std::string::npos) << line;
      activate();
      EXPECT_TRUE(reader(v.name, sams)->read(0, 0));
    }
  }
}

// A create whose last key page went in, its answer never back (the answer to that page lost,
// or the card taken away before the create's read), is reported failed with the ticket made.
// The same create made again opens the chip with the whole ticket key, finds what it writes,
// writes nothing and answers with the ticket, as a create does.
TEST_P(DunevaTicket, ACreateWhoseAnswerWasLostAfterItsLastKeyPageSucceedsWhenMadeAgain) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  const Sim::Json blank = m_card->saveState();
  const WholeCreate whole = createWhole(sams);
  ASSERT_FALSE(HasFailure());
  const std::tuple<const char*, Sim::Fault, size_t> breaks[] = {
      {"answer to the last key page lost", Sim::Fault::lostAnswer(), whole.firstKeyWrite + 3},
      {"card removed after the last key page", Sim::Fault::removal(), whole.firstKeyWrite + 4}};
  for (const auto& [name, fault, at] : breaks) {
    SCOPED_TRACE(name);
    m_card->loadState(blank);
    activate();
    m_card->faults().inject(fault, at);
    EXPECT_FALSE(reader(v.name, sams)->create(false));
    m_card->faults().clear();
    ASSERT_EQ(memory(0, 48 * 4), whole.memory);
    activate();
    m_card->journal().clear();
    auto ticket = reader(v.name, sams);
    const auto created = ticket->create(false);
    ASSERT_TRUE(created) << ticket->error().what();
    EXPECT_TRUE(writtenPages().empty());
    EXPECT_EQ(memory(0, 48 * 4), whole.memory);
    expectAsCreated(created->data());
    activate();
    EXPECT_TRUE(reader(v.name, sams)->read(0, 0));
  }
}

// The whole ticket key opens any ticket made for this UID: create answers success only for
// one that holds exactly what it writes. Any other is refused and left as it is.
TEST_P(DunevaTicket, ATicketTheWholeKeyOpensIsCreatedOnlyWhenItHoldsWhatCreateWrites) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  const Sim::Json blank = m_card->saveState();
  const char* other = v.second ? "DunevaLUC" : "DunevaLUCv2";
  const auto made = [&](const char* name) {
    m_card->loadState(blank);
    activate();
    ASSERT_TRUE(reader(name, sams)->create(false));
    activate();
  };
  struct Case {
    const char* name;
    std::function<void()> ticket;
  };
  std::vector<Case> cases{
      {"in use",
       [&] {
         made(v.name);
         ASSERT_TRUE(reader(v.name, sams)->write(ticketData(v.second, 2)));
         activate();
       }},
      {"made by the other version's create", [&] { made(other); }},
      {"made, then AUTH0 set to page 6",
       [&] {
         made(v.name);
         Bytes config = memory(42, 4);
         config[0] = 6;
         putPages(42, config);
       }},
      {"made, then a byte of layout A changed",
       [&] {
         made(v.name);
         Bytes layout = memory(16, 4);
         layout[0] ^= 1;
         putPages(16, layout);
       }},
  };
  if (v.second)
    cases.push_back({"made, without the version mark", [&] {
                       made(v.name);
                       Bytes lock = memory(2, 4);
                       lock[2] = 0;
                       putPages(2, lock);
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.ticket();
    ASSERT_FALSE(HasFatalFailure());
    const Bytes before = memory(0, 48 * 4);
    m_card->journal().clear();
    auto ticket = reader(v.name, sams);
    EXPECT_FALSE(ticket->create(false));
    EXPECT_EQ(ticket->error().what(), "create: Card already initialized");
    EXPECT_TRUE(writtenPages().empty());
    EXPECT_EQ(memory(0, 48 * 4), before);
  }
}

// A tear inside a key page leaves that page half the ticket key's and half the default's: no
// key anybody holds opens the chip, and the next create is refused and writes nothing.
TEST_P(DunevaTicket, ACreateTornInsideAKeyPageLeavesTheChipRefused) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  const Sim::Json blank = m_card->saveState();
  const WholeCreate whole = createWhole(sams);
  ASSERT_FALSE(HasFailure());
  for (size_t page = 0; page < 4; ++page) {
    SCOPED_TRACE("torn in key page " + std::to_string(44 + page));
    m_card->loadState(blank);
    activate();
    m_card->faults().tearAtWrite(whole.writesBeforeKey + page + 1);
    EXPECT_FALSE(reader(v.name, sams)->create(false));
    m_card->faults().clear();
    const Bytes torn = memory(0, 48 * 4);
    // The torn page's first half is the ticket key's, its second half is not.
    const long at = static_cast<long>(44 + page) * 4;
    EXPECT_TRUE(std::equal(torn.begin() + at, torn.begin() + at + 2, whole.memory.begin() + at));
    EXPECT_FALSE(std::equal(torn.begin() + at, torn.begin() + at + 4, whole.memory.begin() + at));
    activate();
    auto ticket = reader(v.name, sams);
    EXPECT_FALSE(ticket->create(false));
    EXPECT_EQ(ticket->error().what(), "create: Card already initialized");
    EXPECT_EQ(memory(0, 48 * 4), torn);
  }
}

// A command the chip refuses ends the write and leaves the chip deaf; the device, the ticket
// still in the field, sends the write again through the same reader, which must wake the chip
// and authenticate again before it reads the ticket anew.
TEST_P(DunevaTicket, AWriteSentAgainAfterTheChipRefusedACommandGoesThrough) {
  const Version& v = GetParam();
  const auto sams = bothSams();
  ASSERT_TRUE(reader(v.name, sams)->create(false));
  activate();
  auto ticket = reader(v.name, sams);
  ASSERT_TRUE(ticket->read(0, 0));
  const VariantMap data = ticketData(v.second, 4);
  m_card->faults().inject(Sim::Fault::forcedStatus({0x00}));
  EXPECT_FALSE(ticket->write(data));
  m_card->faults().clear();
  ASSERT_TRUE(ticket->write(data)) << ticket->error().what();
  activate();
  const auto back = reader(v.name, sams)->read(0, 0);
  ASSERT_TRUE(back);
  expectSameData(back->data(), data);
}

INSTANTIATE_TEST_SUITE_P(Versions, DunevaTicket, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The version test and the factory's choice ----

TEST_F(DunevaTicketRig, TheVersionMarkPicksTheReader) {
  struct Case {
    const char* name;
    uint8_t lock0;
    bool unreadable;
    int version;
    const char* chosen;
  };
  const Case cases[] = {
      {"no mark", 0x00, false, 2, "DunevaLUC"},
      {"the mark", 0x07, false, 5, "DunevaLUCv2"},
      {"one block-locking bit", 0x02, false, 5, "DunevaLUCv2"},
      {"page-locking bits only", 0xF8, false, 2, "DunevaLUC"},
      {"page 2 unreadable", 0x07, true, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Sim::Json state = m_card->saveState();
    Bytes memory = fromHex(state["pages"].get<std::string>());
    memory[2 * 4 + 2] = c.lock0;
    state["pages"] = toHex(memory);
    m_card->loadState(state);
    activate();
    auto ultralight = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
    if (c.unreadable) m_card->faults().inject(Sim::Fault::silence());
    EXPECT_EQ(DunevaLUCv2::CardReader::readCardVersion(ultralight), c.version);
    if (!c.chosen) continue;
    activate();
    auto tag = std::make_shared<NFC::Ultralight>(m_channel, m_tag->uid(), m_tag->ats());
    auto chosen = RFID::CardReaderFactory::processUltralightCard({"DunevaLUC", "DunevaLUCv2"}, tag, {});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name(), c.chosen);
  }
}

}  // namespace DunevaTicket_test
}  // namespace
}  // namespace DunevaTicketTest
