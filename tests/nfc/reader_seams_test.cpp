// The reader facade above any driver: built on a driver that is open already (the simulated
// one here), the table of reader families its probe walks, and the selection answer a search
// carries from the card model up to the tag object.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "NFC/Protocols/Classic.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/Ultralight.h"
#include "NFC/Reader/Reader.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/cards/UnknownCard.h"
#include "sim/models/readers/PtyPort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using TestSupport::toHex;

namespace {
namespace reader_seams_test {

// Hands back a driver that is already open, which is what a facade built on a driver expects. The
// 2 is its number of SAM slots: the tests find a channel at index 1 and none at index 2.
std::shared_ptr<Sim::Driver> openSimDriver() {
  auto driver = std::make_shared<Sim::Driver>(2);
  driver->open("sim", 0, nullptr);
  return driver;
}

TEST(ReaderOnADriver, StartsWithItsBeepAndBuildsTheChannels) {
  std::shared_ptr<Sim::Driver> driver = openSimDriver();
  NFC::Reader reader(driver);
  EXPECT_TRUE(reader.isOpen());
  // Exactly one beep: taking over an open driver still sends the start beep, because its answer
  // decides whether the driver is kept, as the next test shows.
  EXPECT_EQ(driver->beeps(), 1u);
  EXPECT_EQ(reader.manufacturer(), "Simulated reader");
  EXPECT_EQ(reader.type(), "local");
  EXPECT_TRUE(reader.iso14443());
  EXPECT_TRUE(reader.iso7816(1));
  // Slots count from 0, so with two slots index 2 is the first past the end and yields no channel.
  EXPECT_FALSE(reader.iso7816(2));

  driver->placeCard(std::make_shared<Sim::DesfireCard>());
  std::shared_ptr<NFC::Tag> tag = reader.searchTag(0);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(std::dynamic_pointer_cast<NFC::DESFire>(tag));
  // The tag works over the very channel the reader holds, not over one of its own.
  EXPECT_EQ(tag->iso14443(), reader.iso14443());
}

TEST(ReaderOnADriver, ADriverThatRefusesTheBeepIsNotKept) {
  std::shared_ptr<Sim::Driver> driver = openSimDriver();
  // The driver is already open, so the beep is the step at which taking it over can be made to
  // fail.
  driver->failNext(Sim::Driver::Op::Beep);
  NFC::Reader reader;
  EXPECT_FALSE(reader.open(driver));
  EXPECT_EQ(reader.error().operation(), "openDevice");
  EXPECT_EQ(reader.error().what(), "Device not responding");
  EXPECT_FALSE(reader.iso14443());
  // A null driver is turned down with false, like one that does not respond.
  EXPECT_FALSE(reader.open(std::shared_ptr<NFC::Driver>()));
}

// A probe table of test families, each counting how often it was asked.
struct ProbeTable {
  // One family of the table: the name and line kind the probe sees, and whether asking it yields a
  // driver or null.
  struct Row {
    std::string name;
    NFC::ReaderFamily::Line line;
    bool answers;
  };

  // Turns each row into a family whose callback notes the device it was asked for and then answers
  // or stays silent. The callbacks hold this and an index, so a table must not be copied or moved
  // once built: the copy's families would still count into the old object. The row is captured by
  // value because the constructor's argument is gone by the time the probe runs.
  explicit ProbeTable(std::vector<Row> rows) {
    asked.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row row = rows[i];
      families.push_back({row.name, row.line, [this, i, row](const std::string& device, int) {
                            asked[i].push_back(device);
                            return row.answers ? std::shared_ptr<NFC::Driver>(openSimDriver()) : nullptr;
                          }});
    }
  }

  std::vector<NFC::ReaderFamily> families;
  // One list per row, in table order and not in the order of asking; each entry is the device name
  // that the family was given.
  std::vector<std::vector<std::string>> asked;
};

TEST(ReaderFamilies, TheProbeKeepsTheFirstFamilyThatAnswers) {
  using Line = NFC::ReaderFamily::Line;
  // A line that opens but carries no reader, so the probe gets past opening the device and the
  // rows alone decide the outcome.
  Sim::PtyPort line;
  struct Case {
    const char* what;
    std::vector<ProbeTable::Row> rows;
    // Matched to rows by index. A 0 states that the probe stopped before that family, as for
    // "later" in the first case.
    std::vector<size_t> askedCounts;
    bool opens;
    std::string error;
  } cases[] = {
      {"a silent family, then one that answers",
       {{"silent", Line::Serial, false}, {"sim", Line::Serial, true}, {"later", Line::Serial, true}},
       {1, 1, 0},
       true,
       ""},
      {"no family answers",
       {{"silent", Line::Serial, false}, {"mute", Line::Serial, false}},
       {1, 1},
       false,
       "NFC device not found"},
      {"a network family goes first, whatever its place in the table",
       {{"sim", Line::Serial, true}, {"network", Line::Network, false}},
       {1, 1},
       true,
       ""},
      {"no family at all", {}, {}, false, "NFC device not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeTable table(c.rows);
    // The table is declared before the reader and so outlives it, which the callbacks pointing
    // into the table need.
    NFC::Reader reader(table.families);
    TestSupport::LogCapture log;
    EXPECT_EQ(reader.open(line.devicePath(), 115200), c.opens);
    EXPECT_EQ(reader.error().what(), c.error);
    // In the network case the counts prove the order: walked as written, "sim" would answer first
    // and "network" would stay at 0, so its 1 shows that it was asked before.
    for (size_t i = 0; i < c.askedCounts.size(); ++i) {
      ASSERT_EQ(table.asked[i].size(), c.askedCounts[i]) << c.rows[i].name;
      if (!table.asked[i].empty()) {
        EXPECT_EQ(table.asked[i][0], line.devicePath());
      }
    }
    if (c.opens) {
      // The logged name comes from the driver that answered, not from the table: the row is called
      // "sim".
      EXPECT_NE(log.text().find("Found 'Simulated reader' device : 1.0"), std::string::npos);
    }
  }
}

TEST(ReaderFamilies, AnUnopenableDeviceEndsTheProbeAfterTheNetworkFamilies) {
  using Line = NFC::ReaderFamily::Line;
  // The serial row would answer if asked, so its empty list below can only mean that the probe
  // never reached it.
  ProbeTable table({{"serial", Line::Serial, true}, {"network", Line::Network, false}});
  NFC::Reader reader(table.families);
  EXPECT_FALSE(reader.open("reader1:2000", 115200));
  EXPECT_EQ(reader.error().operation(), "makeDevice");
  // This is the system's reason for the failed open. "NFC device not found" is kept for a device
  // that opens but that no family answers on.
  EXPECT_EQ(reader.error().what(), "No such file or directory");
  EXPECT_EQ(table.asked[1], std::vector<std::string>{"reader1:2000"});
  EXPECT_TRUE(table.asked[0].empty());
}

TEST(ReaderFamilies, TheProductTableTriesTheElatecReaderFirstOnASerialLine) {
  // Splitting by line kind keeps the table's order, so element 0 of each list is the family tried
  // first on that kind of line.
  std::vector<std::string> serial, network;
  for (const NFC::ReaderFamily& family : NFC::readerFamilies())
    (family.line == NFC::ReaderFamily::Line::Serial ? serial : network).push_back(family.name);
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(serial[0], "Elatec TWN");
  // Only the presence of this family is required; its place among the serial ones is free.
  EXPECT_NE(std::find(serial.begin(), serial.end(), "Yarus T2151"), serial.end());
  ASSERT_FALSE(network.empty());
  EXPECT_EQ(network[0], "FEIG cVEND");
}

// What each card model answers to a selection, through the simulated driver and the facade.
TEST(Selection, EachCardModelArrivesAtItsTagWithItsSelectAnswers) {
  // Plain stands for a tag that is none of the three special classes; it is proved by all three
  // casts below failing.
  enum class Class { DESFire, Ultralight, Classic, Plain };
  struct Case {
    const char* model;
    std::shared_ptr<Sim::CardModel> card;
    int type;
    Class made;
  } cases[] = {
      {"DESFire EV1", std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1), 0x0100, Class::DESFire},
      {"DESFire EV2", std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev2), 0x0100, Class::DESFire},
      {"Ultralight", std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ultralight), 0x0040,
       Class::Ultralight},
      {"Ultralight C", std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::UltralightC), 0x0040,
       Class::Ultralight},
      {"Ultralight EV1", std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11), 0x0040,
       Class::Ultralight},
      {"Classic 1K", std::make_shared<Sim::ClassicCard>(Sim::ClassicCard::Size::OneK), 0x0004, Class::Classic},
      {"Classic 4K", std::make_shared<Sim::ClassicCard>(Sim::ClassicCard::Size::FourK), 0x0008, Class::Classic},
      {"unknown card with a DESFire's answers", std::make_shared<Sim::UnknownCard>(), 0x0100, Class::DESFire},
      {"unknown card of no known kind", std::make_shared<Sim::UnknownCard>(3, 0x0004, 0x28), 0x0001,
       Class::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // A fresh driver and reader for each case, so that no card of an earlier case is still in the
    // field.
    std::shared_ptr<Sim::Driver> driver = openSimDriver();
    NFC::Reader reader(driver);
    driver->placeCard(c.card);
    const Sim::CardIdentity id = c.card->identity();

    std::shared_ptr<NFC::Tag> tag = reader.searchTag(0);
    ASSERT_TRUE(tag);
    const NFC::Selection card = tag->selection();
    EXPECT_EQ(card.type, c.type);
    // The type is worked out a second time from SAK, ATQA and the presence of an ATS, so the
    // simulated driver cannot drift from the product's own classification.
    EXPECT_EQ(NFC::Selection::typeOf(id.sak, id.atqa, !id.ats.empty()), c.type) << "the product's table";
    EXPECT_EQ(toHex(card.uid), toHex(id.uid));
    EXPECT_EQ(toHex(card.ats), toHex(id.ats));
    EXPECT_EQ(card.sak, id.sak);
    EXPECT_EQ(card.atqa, id.atqa);
    EXPECT_EQ(tag->type(), c.type);
    const bool isDesfire = bool(std::dynamic_pointer_cast<NFC::DESFire>(tag));
    const bool isUltralight = bool(std::dynamic_pointer_cast<NFC::Ultralight>(tag));
    const bool isClassic = bool(std::dynamic_pointer_cast<NFC::Classic>(tag));
    EXPECT_EQ(isDesfire, c.made == Class::DESFire);
    EXPECT_EQ(isUltralight, c.made == Class::Ultralight);
    EXPECT_EQ(isClassic, c.made == Class::Classic);

    // The reduced form the card manager re-selects with says the same.
    int type = 0;
    NFC::Bytes uid, ats;
    // Asks the driver directly, below the facade. This form fills in type, UID and ATS but has no
    // place for SAK and ATQA.
    ASSERT_TRUE(tag->iso14443()->driver()->searchTag(type, uid, ats, 0));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(toHex(uid), toHex(id.uid));
  }
}

}  // namespace reader_seams_test
}  // namespace
