// The Monet driver against the terminal's model on loopback, with stand-in programs for the
// PPP link (tests/support/MonetBench.h).
// ctest-labels: monet

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "NFC/Common/Tag.h"
#include "NFC/Drivers/Monet/Driver.h"
#include "sim/models/cards/CardFactory.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MonetBench.h"
#include "tests/support/TestSupport.h"

using NFC::Bytes;
using Sim::MonetTerminal;
using TestSupport::fromHex;
using TestSupport::toHex;
using Channel = Sim::MonetTerminal::Channel;
using namespace std::chrono_literals;

namespace {
namespace monet_driver_test {

class MonetDriver : public ::testing::Test {
 protected:
  // Stand-in programs; pppd raises the link unless told otherwise.
  void writeStubs(bool pppComesUp) { stubs = std::make_unique<MonetTest::LinkStubs>(pppComesUp); }
  Monet::Settings settings() const { return stubs->settings(bench.settings()); }
  std::string recorded(const std::string& name) const { return stubs->recorded(name); }
  const std::filesystem::path& folder() const { return stubs->dir.path(); }

  // For tests that start from an open driver. It replaces the stubs and so their records, and
  // clears the journal after opening, so that counts begin at zero. The open is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Monet::Driver> openDriver() {
    writeStubs(true);
    auto driver = std::make_unique<Monet::Driver>(settings(), Monet::Processes::system());
    EXPECT_TRUE(driver->open("/dev/null", 115200, nullptr));
    bench.locked([](MonetTerminal& t) { t.clearJournal(); });
    return driver;
  }

  // Counts the messages with this command code on channel B. Most calls poll it, because the
  // driver's timers send on their own.
  size_t countB(const std::string& command) {
    return bench.locked([&](MonetTerminal& t) { return t.received(Channel::B, command).size(); });
  }

  MonetTest::TerminalBench bench;
  std::unique_ptr<MonetTest::LinkStubs> stubs;
};

// Turns a journal into short labels that can be compared as one list: channel letter and command
// code, or for the side channel the first byte of the frame. A side frame starting with 08 becomes
// S08, command 45 on B becomes B45, and a message of type 0 gets a /0, as in N90/0.
std::vector<std::string> exchangeOrder(const std::vector<MonetTerminal::Received>& journal) {
  std::vector<std::string> order;
  for (const auto& entry : journal) {
    // Side channel entries are told apart by their raw frame, the other two channels by the parsed
    // message, so each branch reads a different part of the entry.
    if (entry.channel == Channel::Side)
      order.push_back("S" + toHex(Bytes(entry.frame.begin(), entry.frame.begin() + 1)));
    else
      order.push_back((entry.channel == Channel::B ? "B" : "N") + entry.message.field('T') +
                      (entry.message.type == 0 ? "/0" : ""));
  }
  return order;
}

TEST_F(MonetDriver, OpenStartsTheLinkAndSetsUpAllThreeConnectionsInOrder) {
  writeStubs(true);
  Monet::Driver driver(settings(), Monet::Processes::system());
  ASSERT_TRUE(driver.open("/dev/null", 57600, nullptr));
  EXPECT_TRUE(driver.isOpen());
  // The record holds one line, so the program ran once.
  EXPECT_EQ(recorded("setserial.args"), "/dev/null low_latency\n");
  EXPECT_EQ(recorded("pppd.args"), "/dev/null 57600\n");
  // The download's closing acknowledgement is sent without waiting for the terminal.
  EXPECT_TRUE(TestSupport::eventually(
      [&] { return bench.locked([](MonetTerminal& t) { return t.journal().size(); }) == 14; }));
  EXPECT_EQ(exchangeOrder(bench.locked([](MonetTerminal& t) { return t.journal(); })),
            (std::vector<std::string>{"B80", "B45", "B86", "S00", "S30", "S31", "S08", "S40", "S55", "S39",
                                      "N91", "N80", "N90", "N90/0"}));
  const NFC::Driver::Info info = driver.info();
  EXPECT_EQ(info.manufacturer, "Terminal Technologies");
  EXPECT_EQ(info.model, "Monet");
  EXPECT_EQ(info.firmware, "MONET-APP 4.2.1");
  EXPECT_EQ(info.deviceUID, "MON00001");
  EXPECT_EQ(info.numberOfSlots, 4);

  // The link is up now: a new open reuses it, runs no program and skips the finished TMS exchange.
  std::filesystem::remove(folder() / "setserial.args");
  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  EXPECT_TRUE(driver.close());
  EXPECT_FALSE(driver.isOpen());
  // Closing a driver that is already closed succeeds too.
  EXPECT_TRUE(driver.close());
  ASSERT_TRUE(driver.open("/dev/null", 57600, nullptr));
  EXPECT_EQ(recorded("setserial.args"), "");
  // The same list as before without its four N entries. B and the side channel are set up anew by
  // each open, since close ended them.
  EXPECT_EQ(exchangeOrder(bench.locked([](MonetTerminal& t) { return t.journal(); })),
            (std::vector<std::string>{"B80", "B45", "B86", "S00", "S30", "S31", "S08", "S40", "S55", "S39"}));
}

TEST_F(MonetDriver, PppdIsOnlyEverGivenAnExistingCharacterDevice) {
  writeStubs(true);
  const auto regular = folder() / "not-a-device";
  TestSupport::writeFile(regular, "");
  // In turn: a relative path to a real device, an existing regular file, a path that does not
  // exist, and a device path with a shell command behind it. The last is one path that names
  // nothing, not a device followed by something to run.
  for (const std::string& device :
       {std::string("dev/null"), regular.string(), std::string("/nonexistent/ttyS9"),
        std::string("/dev/null; touch /tmp/x")}) {
    SCOPED_TRACE(device);
    Monet::Driver driver(settings(), Monet::Processes::system());
    EXPECT_FALSE(driver.open(device, 115200, nullptr));
    // Both records are empty, so the device was refused before either program was started.
    EXPECT_EQ(recorded("setserial.args"), "");
    EXPECT_EQ(recorded("pppd.args"), "");
  }
}

TEST_F(MonetDriver, ALinkThatNeverComesUpEndsOnlyThePppdThisDriverStarted) {
  writeStubs(false);
  // Another pppd on the machine, not ours to end.
  TestSupport::ChildProcess other({(folder() / "pppd").string(), "/dev/ttyOther", "9600"});
  Monet::Settings shortWait = settings();
  // Five rounds of polling keep the wait for a link that cannot come up short.
  shortWait.pppPollRounds = 5;
  Monet::Driver driver(shortWait, Monet::Processes::system());
  TestSupport::LogCapture log;
  EXPECT_FALSE(driver.open("/dev/null", 115200, nullptr));
  EXPECT_NE(log.text().find("[Monet] Failed to init pppd ===> kill pppd"), std::string::npos);
  // The driver has let go of the process id, so a later close cannot signal a number that the
  // system may have given to another process.
  EXPECT_EQ(driver.pppDaemon(), -1);
  EXPECT_TRUE(other.running());
  // Ours was started (its arguments are on record) and is gone, reaped.
  EXPECT_NE(recorded("pppd.args").find("/dev/null 115200"), std::string::npos);
  const pid_t ours = std::stoi(recorded("pppd.pid"));
  // Makes sure the id on record is not the other process, or the next check would be about the
  // wrong one.
  EXPECT_NE(ours, other.pid());
  // Signal 0 delivers nothing and just asks whether the process exists. A zombie still counts as
  // existing, so a failure here proves the reaping too.
  EXPECT_NE(::kill(ours, 0), 0);  // no such process: ended and reaped, not left a zombie
  // Without a link the driver did not try to talk to the terminal at all.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.journal().size(); }), 0u);
}

TEST_F(MonetDriver, AFailedOpenLeavesNoConnectionBehind) {
  writeStubs(true);
  // Frame 00 is the first one on the side channel, sent after B has been set up, so the open fails
  // with connections already made that it has to take down again.
  bench.locked([](MonetTerminal& t) { t.scriptFrames(0x00, {fromHex("800042")}); });  // a wrong echo byte
  Monet::Driver driver(settings(), Monet::Processes::system());
  EXPECT_FALSE(driver.open("/dev/null", 115200, nullptr));
  EXPECT_FALSE(driver.isOpen());
  // The terminal notices the closed connection in its own time, so this is asked repeatedly.
  EXPECT_TRUE(TestSupport::eventually([&] { return !bench.device->sideChannelConnected(); }));
}

TEST_F(MonetDriver, TheFirstEnableWaitsForItsTimerAndADisableMeanwhileCancelsIt) {
  auto driver = openDriver();
  EXPECT_TRUE(driver->enableRF());
  // enableRF has returned true although nothing was sent yet: the first enable after an open just
  // starts a timer, and its 85 follows later.
  EXPECT_EQ(countB("85"), 0u);
  EXPECT_TRUE(TestSupport::eventually([&] { return countB("85") == 1; }));
  EXPECT_TRUE(bench.locked([](MonetTerminal& t) { return t.tapMode(); }));

  // The delay belongs to the first enable of a driver, so the second half needs a new one. The old
  // driver must be gone before the new one connects to the same terminal.
  driver.reset();
  auto second = std::make_unique<Monet::Driver>(settings(), Monet::Processes::system());
  ASSERT_TRUE(second->open("/dev/null", 115200, nullptr));
  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  EXPECT_TRUE(second->enableRF());
  EXPECT_TRUE(second->disableRF());
  // Gives a timer that was not cancelled the time to send its 85, since an immediate check would
  // pass even with the timer still running.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(countB("85"), 0u);
  EXPECT_FALSE(bench.locked([](MonetTerminal& t) { return t.tapMode(); }));
}

TEST_F(MonetDriver, APaymentTapNobodyCompletesIsEndedByTheTransactionTimer) {
  auto driver = openDriver();
  ASSERT_TRUE(driver->enableRF());
  // The tap has to come after the 85, because the terminal accepts cards once tap mode is on.
  ASSERT_TRUE(TestSupport::eventually([&] { return countB("85") == 1; }));
  bench.locked([](MonetTerminal& t) {
    MonetTerminal::PaymentTap tap;
    tap.token = "CAFE0001";
    t.tapPaymentCard(tap);
  });
  NFC::Selection card;
  ASSERT_EQ(driver->searchCard(card, 2000), NFC::Driver::Search::Found);
  EXPECT_EQ(card.type, NFC::Tag::EMV);
  EXPECT_TRUE(driver->EMV_checkPresence());
  std::vector<std::string> tokens;
  // Starts at a value other than 0, so that the 0 below must have been written by the driver.
  int error = -1;
  EXPECT_TRUE(driver->EMV_getToken(tokens, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(tokens, std::vector<std::string>{"CAFE0001"});

  // No call completes or cancels the payment here; the transaction timer alone has to end it.
  EXPECT_TRUE(TestSupport::eventually([&] { return !driver->EMV_checkPresence(); }));
  const auto polls = bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "87"); });
  // One poll closes the transaction, and its missing sub-fields show that no trip data went with
  // it. ASSERT guards the access to the first element.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_TRUE(polls[0].subFields.empty());
}

TEST_F(MonetDriver, ACompletedPaymentStopsTheTransactionTimer) {
  auto driver = openDriver();
  ASSERT_TRUE(driver->enableRF());
  ASSERT_TRUE(TestSupport::eventually([&] { return countB("85") == 1; }));
  bench.locked([](MonetTerminal& t) { t.tapPaymentCard({}); });
  NFC::Selection card;
  ASSERT_EQ(driver->searchCard(card, 2000), NFC::Driver::Search::Found);
  std::vector<std::string> tokens;
  int error = -1;
  // Completing the payment sends the trip data and collects the tokens in one call. The default
  // tap yields four of them, where the tap above was given one of its own.
  EXPECT_TRUE(driver->EMV_completeTransaction(R"({"fare":250})", tokens, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(tokens.size(), 4u);
  // The payment is over as soon as the call returns, without waiting for the transaction timer.
  EXPECT_FALSE(driver->EMV_checkPresence());
  EXPECT_TRUE(TestSupport::eventually([&] { return countB("87") >= 1; }));
  std::this_thread::sleep_for(300ms);  // and no second one follows
  // A timer left running would have sent a further 87, as it does for a payment nobody completes.
  EXPECT_EQ(countB("87"), 1u);

  // A tap the terminal refused: the token comes back with the error.
  ASSERT_TRUE(driver->enableRF());
  bench.locked([](MonetTerminal& t) {
    MonetTerminal::PaymentTap tap;
    tap.errorNumber = 10;
    t.tapPaymentCard(tap);
  });
  ASSERT_EQ(driver->searchCard(card, 2000), NFC::Driver::Search::Found);
  // The vector still holds the four tokens of the first payment; emptied, the count of one below
  // stands for this call.
  tokens.clear();
  EXPECT_FALSE(driver->EMV_getToken(tokens, error));
  EXPECT_EQ(error, 10);
  EXPECT_EQ(tokens.size(), 1u);
}

TEST_F(MonetDriver, AnEnableEndsAPaymentNobodyCompletedBeforeTappingIsOnAgain) {
  writeStubs(true);
  Monet::Settings slowTimer = settings();
  // A full minute puts the timer out of reach of this test, so whatever ends the payment below
  // must be the enable.
  slowTimer.transactionTimeoutMs = 60000;
  auto driver = std::make_unique<Monet::Driver>(slowTimer, Monet::Processes::system());
  ASSERT_TRUE(driver->open("/dev/null", 115200, nullptr));
  ASSERT_TRUE(driver->enableRF());
  ASSERT_TRUE(TestSupport::eventually([&] { return countB("85") == 1; }));
  bench.locked([](MonetTerminal& t) {
    t.tapPaymentCard({});
    // Cleared after the 85 of the first enable, so the order checked at the end has just the
    // messages of the second one.
    t.clearJournal();
  });
  NFC::Selection card;
  ASSERT_EQ(driver->searchCard(card, 2000), NFC::Driver::Search::Found);
  ASSERT_TRUE(driver->EMV_checkPresence());
  EXPECT_TRUE(driver->enableRF());
  EXPECT_FALSE(driver->EMV_checkPresence());
  // The open transaction ends with a poll without trip data; tap mode goes off and on again.
  std::vector<std::string> order;
  // Keeps channel B alone and marks messages that carry sub-fields with +F. A closing poll with
  // trip data would read 87+F and fail the comparison.
  for (const auto& entry : bench.locked([](MonetTerminal& t) { return t.journal(); }))
    if (entry.channel == Channel::B)
      order.push_back(entry.message.field('T') + (entry.message.subFields.empty() ? "" : "+F"));
  EXPECT_EQ(order, (std::vector<std::string>{"87", "86", "85"}));
}

TEST_F(MonetDriver, AReaderThatCannotBeEnabledIsReportedDeadOnce) {
  MonetTerminal::Message refused;
  refused.fields = {{'T', "85"}, {'R', "012"}};
  auto driver = openDriver();
  // The terminal refuses 85 twice in a row, which uses up the driver's two attempts at enabling.
  bench.locked([&](MonetTerminal& t) { t.scriptAnswers("85", {refused, refused}); });
  ASSERT_TRUE(driver->enableRF());
  ASSERT_TRUE(TestSupport::eventually([&] { return countB("85") == 2; }));
  // The refusals arrive on the timer's side, after enableRF has already returned true, so status
  // is the place where the failure surfaces. Reading the false uses it up, which is why the next
  // call must be true again.
  EXPECT_TRUE(TestSupport::eventually([&] { return !driver->status(); }));
  EXPECT_TRUE(driver->status());  // once only; the terminal itself answers
}

TEST_F(MonetDriver, AnErrorNotificationDuringTheSearchIsNoCard) {
  auto driver = openDriver();
  bench.locked([](MonetTerminal& t) { t.notify({0x51}); });
  NFC::Selection card;
  // A recognisable value, to show that a search without a card leaves the caller's selection as it
  // was.
  card.type = 0x1234;
  EXPECT_EQ(driver->searchCard(card, 1000), NFC::Driver::Search::Empty);
  EXPECT_EQ(card.type, 0x1234);
}

TEST_F(MonetDriver, ADesfireCardIsServedUntilItLeaves) {
  auto card = MonetTest::desfireWithRecordFile(52);
  bench.locked([&](MonetTerminal& t) { t.addCard(card); });
  auto driver = openDriver();
  bench.locked([](MonetTerminal& t) { t.tapCard(0); });
  NFC::Selection selection;
  ASSERT_EQ(driver->searchCard(selection, 2000), NFC::Driver::Search::Found);
  EXPECT_EQ(selection.type, NFC::Tag::MifareDESFire);
  EXPECT_EQ(toHex(selection.uid), "04522C926B1D80");

  Bytes rx;
  // Selects the application. DESFire sends its id with the low byte first, so C3B2A1 is the
  // application that the card's saved state lists as A1B2C3.
  ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("5AC3B2A1"), rx));
  // GetVersion comes in three parts, where AF means that more follows and 00 ends it. The driver
  // learns from this exchange that the card is an EV1, and cuts the long write below accordingly.
  ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("60"), rx));
  EXPECT_EQ(rx[0], 0xAF);
  EXPECT_EQ(rx[2], 0x01);  // hardware major version 1: an EV1 card
  ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("AF"), rx));
  ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("AF"), rx));
  EXPECT_EQ(rx[0], 0x00);

  // On an EV1 card a 60-byte WriteRecord goes as 44 bytes and a continuation of 16.
  Bytes record(52);
  // The bytes run from A0 to D3 without repeating, so a lost or swapped piece would show in the
  // stored record.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0xA0 + i);
  // WriteRecord 3B to file 2 at offset 0, with the length as three bytes, low byte first: 340000
  // is 52. With the 52 record bytes that makes 60.
  Bytes write = fromHex("3B02000000340000");
  write.insert(write.end(), record.begin(), record.end());
  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  ASSERT_TRUE(driver->ISO14443_TDX4(write, rx));
  EXPECT_EQ(toHex(rx), "00");
  const auto frames = bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x41); });
  ASSERT_EQ(frames.size(), 2u);
  // The frame type, four header bytes, a length byte, 43 data bytes and a closing byte. The 3B
  // itself travels as the instruction in the header, so the 44 bytes of the first part leave 43 as
  // data.
  EXPECT_EQ(frames[0].size(), 1u + 4 + 1 + 43 + 1);
  // The continuation is wrapped in the same way, with AF as its instruction and 10 hex, 16 bytes,
  // as its length: 44 + 16 is the whole 60.
  EXPECT_EQ(toHex(Bytes(frames[1].begin(), frames[1].begin() + 6)), "4190AF000010");
  // C7 commits the transaction. A record written to a record file counts only after that, so the
  // card's state is read afterwards.
  ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("C7"), rx));
  EXPECT_EQ(card->saveState()["applications"]["A1B2C3"]["files"]["2"]["records"][0], toHex(record));

  // Only a card present gets its LEDs set.
  EXPECT_TRUE(driver->setLEDs(0x03));
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.leds(); }), 0x03);
  EXPECT_EQ(driver->ISO14443_checkPresence(), NFC::Driver::Presence::Present);
  // Taken out under the terminal's lock, because the terminal's side may be using the card at the
  // same moment.
  bench.locked([&](MonetTerminal&) { card->remove(); });
  EXPECT_EQ(driver->ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  EXPECT_TRUE(driver->setLEDs(0x02));
  // The call still reports success with no card there, but sends nothing.
  EXPECT_TRUE(bench.locked([](MonetTerminal& t) { return t.journal().empty(); }));
}

TEST_F(MonetDriver, LongWriteRecordsReachTheCardWholeWhicheverWayTheyAreCut) {
  // A WriteRecord of 1 + 7 header bytes and the record: how it crosses the side channel on a
  // card whose GetVersion was not read (so not known as an EV1).
  struct Case {
    // The write is 8 bytes longer than this: 56 bytes for a record of 48, and 76 for one of 68.
    unsigned recordSize;
    std::vector<size_t> frameLengths;  // the 0x41 frames, in bytes
    bool storedFirst;                  // the driver answers AF to the first part itself
  } cases[] = {
      {48, {1 + 4 + 1 + 39 + 1, 1 + 4 + 1 + 16 + 1}, false},  // exactly 56: first part and continuation
      {68, {1 + 4 + 1 + 75 + 1}, true},  // a 60-byte first part and its continuation, joined as one 8B
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordSize);
    auto card = MonetTest::desfireWithRecordFile(c.recordSize);
    auto driver = openDriver();
    bench.locked([&](MonetTerminal& t) {
      t.addCard(card);
      // The card of the earlier round stays in the terminal's list, so the one just added is the
      // last.
      t.tapCard(t.cards().size() - 1);
    });
    NFC::Selection selection;
    ASSERT_EQ(driver->searchCard(selection, 2000), NFC::Driver::Search::Found);
    Bytes rx;
    ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("5AC3B2A1"), rx));
    Bytes record(c.recordSize);
    // The largest index is 67, giving 201, so the values do not wrap around and no byte of the
    // record repeats.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 3);
    Bytes write = fromHex("3B0200000000000000");
    // Exactly the command byte and its 7 header bytes must stand before the record, or the data
    // would be shifted.
    write.resize(8);
    // The low byte of the three-byte length; 48 and 68 both fit in it, so the other two stay 0.
    write[5] = static_cast<uint8_t>(c.recordSize);
    write.insert(write.end(), record.begin(), record.end());
    bench.locked([](MonetTerminal& t) { t.clearJournal(); });
    // In the second case the caller does the cutting: it hands over 76 - 16 = 60 bytes first and
    // the last 16 as a continuation. In the first case it passes all 56 at once and leaves the
    // cutting to the driver.
    const size_t whole = c.storedFirst ? write.size() - 16 : write.size();
    ASSERT_TRUE(driver->ISO14443_TDX4(Bytes(write.begin(), write.begin() + static_cast<long>(whole)), rx));
    if (c.storedFirst) {
      // This AF cannot come from the card, as the frame lengths below show that a single frame
      // with all the data went out.
      EXPECT_EQ(toHex(rx), "AF");
      Bytes rest{0xAF};
      rest.insert(rest.end(), write.end() - 16, write.end());
      ASSERT_TRUE(driver->ISO14443_TDX4(rest, rx));
    }
    EXPECT_EQ(toHex(rx), "00");
    std::vector<size_t> lengths;
    for (const Bytes& frame : bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x41); }))
      lengths.push_back(frame.size());
    // Compared as a whole list, so the number of frames and their order count as well as their
    // sizes.
    EXPECT_EQ(lengths, c.frameLengths);
    ASSERT_TRUE(driver->ISO14443_TDX4(fromHex("C7"), rx));
    EXPECT_EQ(card->saveState()["applications"]["A1B2C3"]["files"]["2"]["records"][0], toHex(record));
    // Ends the connections before the next round opens a driver of its own against the same
    // terminal.
    driver.reset();
  }
}

// The terminal numbers its SAM slots from 1 and the driver from 0, so the SAM inserted in slot 2
// is powered here as slot 1, and the terminal's slot 4 is the driver's slot 3.
TEST_F(MonetDriver, SamsArePoweredWithTheirAtrsAndSlotsOutOfRangeAreRefused) {
  auto av3 = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  auto qj = std::make_shared<Sim::QjSam>();
  auto odd = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) {
    t.insertSam(2, av3, av3->atr());
    t.insertSam(3, qj, qj->atr());
    // This SAM is given an answer to reset that is not its own, which the driver has to turn down.
    t.insertSam(4, odd, fromHex("3B021400"));
  });
  auto driver = openDriver();
  Bytes atr;
  // The AV3 announces itself in its historical bytes; the facade is handed the AV2 form.
  ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));
  EXPECT_EQ(atr, Sim::MifareSam::AtrAv2);
  ASSERT_TRUE(driver->ISO7816_powerOn(2, &atr));
  EXPECT_EQ(atr, qj->atr());
  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  EXPECT_FALSE(driver->ISO7816_powerOn(3, &atr));
  // Two power-on frames for the one call: the driver tries a second time before it gives up.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x60).size(); }), 2u);

  bench.locked([](MonetTerminal& t) { t.clearJournal(); });
  // The valid slots are 0 to 3. Both sides of that range, 4 and -1, read as state 0, and the empty
  // journal below shows that the terminal was not asked.
  EXPECT_EQ(driver->ISO7816_slotState(4), 0);
  EXPECT_EQ(driver->ISO7816_slotState(-1), 0);
  EXPECT_FALSE(driver->ISO7816_powerOn(4, &atr));
  EXPECT_FALSE(driver->ISO7816_powerOff(7));
  EXPECT_TRUE(bench.locked([](MonetTerminal& t) { return t.journal().empty(); }));

  EXPECT_TRUE(driver->ISO7816_powerOff(1));
  // Slot 1 of the driver goes out as 02, the terminal's number for it.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return toHex(t.receivedFrames(0x61).back()); }), "6102");
  EXPECT_EQ(driver->ISO7816_slotState(1), NFC::Driver::SlotPoweredOff);
  // Powering one slot off leaves its neighbour as it was.
  EXPECT_EQ(driver->ISO7816_slotState(2), NFC::Driver::SlotPoweredOn);

  // The terminal has chosen the line: a PPS request is confirmed, anything else refused.
  Bytes rx;
  EXPECT_TRUE(driver->ISO7816_transceive(2, fromHex("FF1196"), rx));
  // A confirmed PPS request comes back as the same bytes it was sent with.
  EXPECT_EQ(toHex(rx), "FF1196");
  EXPECT_FALSE(driver->ISO7816_transceive(2, fromHex("00A4"), rx));
}

TEST_F(MonetDriver, SamCommandsReportEveryStatusWordTheSamAnswered) {
  auto av2 = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  auto qj = std::make_shared<Sim::QjSam>();
  bench.locked([&](MonetTerminal& t) {
    t.insertSam(1, av2, av2->atr());
    t.insertSam(2, qj, qj->atr());
  });
  auto driver = openDriver();
  Bytes atr;
  ASSERT_TRUE(driver->ISO7816_powerOn(0, &atr));
  ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));

  NFC::Driver::APDUHeader header;
  header.cla = 0x80;
  header.ins = 0x60;
  header.sendLe = true;
  header.le = 0;
  Bytes response;
  int sw = 0;
  ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
  // Only the high byte of the status word is compared, because the low byte may carry further
  // information in a success.
  EXPECT_EQ(sw >> 8, 0x90);
  // Frame type 62, the terminal's slot 01, the four header bytes 80 60 00 00 and an Le of 00.
  // Without data there is no length byte between them.
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x62).back(); })),
            "62018060000000");
  // Le is a single byte here, so 256 cannot be written as it stands; asking for 256 bytes is done
  // with an Le of 0.
  header.le = 256;
  EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));

  // An error status is still the SAM's answer.
  header.ins = 0xFE;
  header.le = 0;
  // Filled beforehand to show that an error status without data empties the response and does not
  // leave old bytes in it.
  response = {0xEE};
  sw = 0;
  // True means that the SAM answered, whatever its status says. Callers have to look at sw to
  // learn whether the command worked.
  EXPECT_TRUE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
  EXPECT_NE(sw >> 8, 0x90);
  EXPECT_TRUE(response.empty());

  // The QJ SAM's T=0 commands are relayed, never answered by the driver itself.
  NFC::Driver::TPDUHeader select{0x00, 0xA4, 0x04, 0x00, 0x0A};
  const Bytes aid = Sim::QjSam::DefaultAid;
  // Zeroed again, so that the check below cannot be met by the status of the command before.
  sw = 0;
  EXPECT_TRUE(driver->ISO7816_exchangeTPDU(1, select, &aid, &response, sw));
  EXPECT_NE(sw, 0);
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x62).back(); })),
            "620200A404000A" + toHex(aid));
  EXPECT_FALSE(driver->ISO7816_exchangeTPDU(3, select, &aid, &response, sw));  // an empty slot
}

TEST_F(MonetDriver, ASamThatStoppedAnsweringRestartsTheServiceWhenTheTerminalAsksForAnotherCard) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) { t.insertSam(1, sam, sam->atr()); });
  auto driver = openDriver();
  Bytes atr, response;
  ASSERT_TRUE(driver->ISO7816_powerOn(0, &atr));
  // The SAM goes quiet after it was powered, so the failure comes in the exchange and not at
  // power-on.
  bench.locked([&](MonetTerminal&) { sam->faults().inject(Sim::Fault::silence()); });
  NFC::Driver::APDUHeader header;
  header.cla = 0x80;
  header.ins = 0x60;
  int sw = 0;
  EXPECT_FALSE(driver->ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
  // The failed exchange alone restarts nothing. The driver remembers it, and acts when the
  // terminal next asks for another card.
  EXPECT_EQ(recorded("restart.args"), "");
  bench.locked([](MonetTerminal& t) { t.notify({0x03, 0x04}); });
  NFC::Selection card;
  // The search still reports a find to its caller; the restart runs beside it.
  EXPECT_EQ(driver->searchCard(card, 2000), NFC::Driver::Search::Found);
  EXPECT_TRUE(TestSupport::eventually([&] { return recorded("restart.args") == "tessan\n"; }));
  // The restart program has ended and is reaped, not left a zombie.
  const pid_t restart = std::stoi(recorded("restart.pid"));
  // Checking with signal 0 fails once the process has been waited for, and a zombie would keep it
  // succeeding until the polling ran out.
  EXPECT_TRUE(TestSupport::eventually([&] { return ::kill(restart, 0) != 0; }));
}

TEST_F(MonetDriver, ARestartThatNeverEndsIsEndedAfterItsBound) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) { t.insertSam(1, sam, sam->atr()); });
  writeStubs(true);
  Monet::Settings hanging = settings();
  // Replaces the restart program with one that does not end by itself, while the rest of the
  // settings stays the same.
  hanging.restartCommand = {(folder() / "restart-hangs").string()};
  // The driver has to end the program after 300 ms, which keeps the polling below short.
  hanging.restartBoundMs = 300;
  Monet::Driver driver(hanging, Monet::Processes::system());
  ASSERT_TRUE(driver.open("/dev/null", 115200, nullptr));
  Bytes atr, response;
  ASSERT_TRUE(driver.ISO7816_powerOn(0, &atr));
  bench.locked([&](MonetTerminal&) { sam->faults().inject(Sim::Fault::silence()); });
  NFC::Driver::APDUHeader header;
  header.cla = 0x80;
  header.ins = 0x60;
  int sw = 0;
  EXPECT_FALSE(driver.ISO7816_exchangeAPDU(0, header, nullptr, &response, sw));
  bench.locked([](MonetTerminal& t) { t.notify({0x03, 0x04}); });
  NFC::Selection card;
  EXPECT_EQ(driver.searchCard(card, 2000), NFC::Driver::Search::Found);
  // The program writes its id at its own pace, and stoi throws on empty text, so the record has to
  // be there before it is read.
  ASSERT_TRUE(TestSupport::eventually([&] { return !recorded("restart.pid").empty(); }));
  const pid_t restart = std::stoi(recorded("restart.pid"));
  EXPECT_TRUE(TestSupport::eventually([&] { return ::kill(restart, 0) != 0; }));  // ended and reaped
}

TEST_F(MonetDriver, TheFirmwareDownloadIsTriedAgainUntilTheTerminalFinishesIt) {
  auto driver = openDriver();
  MonetTerminal::Message failed;
  failed.fields = {{'T', "90"}, {'R', "045"}};
  // The first two requests are answered with a failure. With the scripted answers used up, the
  // terminal handles the third one itself and the download can finish.
  bench.locked([&](MonetTerminal& t) { t.scriptAnswers("90", {failed, failed}); });
  // Starts as true, so the false below shows that the driver wrote the result itself.
  bool rebootRequired = true;
  int lastPercent = -1;
  EXPECT_TRUE(driver->updateFirmware("ignored", rebootRequired, [&](int p, int, int) { lastPercent = p; }));
  EXPECT_FALSE(rebootRequired);
  EXPECT_EQ(lastPercent, 100);
  size_t requests = 0;
  // Command 90 is used for other messages than requests, such as the closing acknowledgement. A V
  // field of 1 picks out the requests: two failed and one that succeeded.
  for (const auto& message : bench.locked([](MonetTerminal& t) { return t.received(Channel::N, "90"); }))
    if (message.field('V') == "1") ++requests;
  EXPECT_EQ(requests, 3u);

  bench.locked(
      [&](MonetTerminal& t) { t.scriptAnswers("90", std::vector<MonetTerminal::Message>(5, failed)); });
  EXPECT_FALSE(driver->updateFirmware("ignored", rebootRequired, [](int, int, int) {}));
}

// A terminal that falls silent while it serves a card is no card gone: the DESFire card's
// presence check and the Ultralight card's search get no answer, the card stays served and is
// there once the terminal answers again, and the driver logs nothing above Debug (the manager
// tells the silence, once). The terminal counts as there while the side channel the card is
// served through is; once the terminal went away, closing it, not.
class MonetSilence : public MonetDriver, public testing::WithParamInterface<bool> {};

TEST_P(MonetSilence, IsNoCardGoneAndTheTerminalIsThereWhileItsSideChannelIs) {
  const bool desfire = GetParam();
  std::shared_ptr<Sim::CardModel> card =
      desfire ? MonetTest::desfireWithRecordFile(52)
              : Sim::loadCard(Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples/ultralight-ev1.json"));
  bench.locked([&](MonetTerminal& t) { t.addCard(card); });
  auto driver = openDriver();
  bench.locked([](MonetTerminal& t) { t.tapCard(0); });
  NFC::Selection selection;
  ASSERT_EQ(driver->searchCard(selection, 2000), NFC::Driver::Search::Found);
  // Puts two ways of looking at a card into the same words. A DESFire card has a presence check.
  // For the Ultralight card a search without waiting does the job, where finding the same UID
  // means that the card is still there.
  const auto look = [&] {
    if (desfire) {
      switch (driver->ISO14443_checkPresence()) {
        case NFC::Driver::Presence::Present:
          return std::string("there");
        case NFC::Driver::Presence::Absent:
          return std::string("gone");
        case NFC::Driver::Presence::NoAnswer:
          return std::string("no answer");
      }
    }
    NFC::Selection found;
    switch (driver->searchCard(found, 0)) {
      case NFC::Driver::Search::Found:
        return found.uid == selection.uid ? std::string("there") : std::string("another card");
      case NFC::Driver::Search::Empty:
        return std::string("gone");
      case NFC::Driver::Search::NoAnswer:
        return std::string("no answer");
    }
    return std::string();
  };
  // The starting point has to be right, or the answers during the silence would prove nothing.
  ASSERT_EQ(look(), "there");

  TestSupport::LogCapture log;
  // At this level Debug lines are left out, so any line of the driver's found in the log below is
  // one it should not have written.
  LinuxLib::Log::setLevel(LinuxLib::Log::Info);
  MonetTest::HeldTerminal held(bench);
  EXPECT_EQ(look(), "no answer");
  // Silence alone does not make the terminal count as gone, because its side channel is still
  // connected.
  EXPECT_TRUE(driver->status());
  held.release();
  // The same card is served again with no new tap and no new search by the test, so the driver
  // kept it through the silence.
  EXPECT_EQ(look(), "there");
  EXPECT_EQ(log.text().find("[Monet]"), std::string::npos) << log.text();

  // This closes the side channel, where holding the terminal above just kept it from answering.
  bench.device.reset();
  // The card is still not reported as gone, since a terminal that went away says nothing about the
  // card. The change shows in status alone.
  EXPECT_EQ(look(), "no answer");
  EXPECT_FALSE(driver->status());
}

// Runs the test once for each card, true being the DESFire one, and gives the two runs readable
// names in place of their index.
INSTANTIATE_TEST_SUITE_P(Cards, MonetSilence, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Desfire" : "Ultralight";
                         });

}  // namespace monet_driver_test
}  // namespace
