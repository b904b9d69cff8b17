// The Monet B/N-protocol reader and side channel against the terminal's model on loopback.
// ctest-labels: monet

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/BprotocolTransport.h"
#include "NFC/Drivers/Monet/Driver.h"
#include "NFC/Drivers/Monet/Settings.h"
#include "NFC/Drivers/Monet/SideChannelReader.h"
#include "NFC/Drivers/Monet/SideChannelTransport.h"
#include "NFC/Drivers/Monet/TripData.h"
#include "sim/models/cards/CardFactory.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MonetBench.h"
#include "tests/support/TestSupport.h"

using MonetReader::Bytes;
using Sim::MonetTerminal;
using TestSupport::fromHex;
using TestSupport::toHex;
using Channel = Sim::MonetTerminal::Channel;

namespace {
namespace monet_reader_test {

// Builds a terminal's answer: the echoed command in 'T', the result in 'R', then the extra fields
// in the order given. A command that differs from the request makes a wrong echo.
MonetTerminal::Message answer(const std::string& command, const std::string& result, int type = 1,
                              std::vector<std::pair<char, std::string>> more = {}) {
  MonetTerminal::Message message;
  message.type = type;
  message.fields = {{'T', command}, {'R', result}};
  message.fields.insert(message.fields.end(), more.begin(), more.end());
  return message;
}

// Scripted in place of an answer, this message without fields makes the model stay silent, as if
// the request had been lost.
const MonetTerminal::Message kSilence{};

// One card detection's outputs.
struct Search {
  int returned = 0;
  int type = 0;
  Bytes uid, ats;
  MonetReader::Result result;
  // Starts with a value no case expects, so a search that leaves the token untouched is noticed.
  std::string token = "stale";

  // The search runs in the constructor, so an object holds the outputs of exactly one call and can
  // also be used as a temporary.
  Search(MonetReader::SideChannelReader& reader, int timeoutMs, bool suppressAttachAnother = false) {
    returned = reader.searchTag(type, uid, ats, timeoutMs, result, token, suppressAttachAnother);
  }
};

// Connects the readers to the model over real sockets. The B and N protocols have a UDP client and
// a UDP server each, and the side channel is one TCP connection that all side readers of a test
// share.
class MonetReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ends = bench.device->endpoints();
    ASSERT_TRUE(bClient.connect(bench.address, ends.bPort));
    ASSERT_TRUE(bServer.listen(bench.hostBPort, "127.0.0.1"));
    ASSERT_TRUE(nClient.connect(bench.address, ends.nPort));
    ASSERT_TRUE(nServer.listen(bench.hostNPort, "127.0.0.1"));
    side.setReadTimeout(3000);
    side.connect(bench.address, ends.sidePort);
    // A TCP connect can succeed before the other side has accepted it. Without this wait a test
    // could send notifications while the model has no connection yet.
    ASSERT_TRUE(TestSupport::eventually([&] { return bench.device->sideChannelConnected(); }));
  }
  void TearDown() override { side.close(); }

  // Writes to the path that nReader was built with. A test can therefore change the configuration
  // after the reader exists, and a second call replaces the first text.
  std::string configFile(const std::string& json) {
    const auto path = dir.path() / "tessan.conf";
    TestSupport::writeFile(path, json);
    return path.string();
  }

  MonetReader::SideChannelReader sideReader(MonetReader::SideChannelReader::Options options = {}) {
    // The default name is relative to the working directory. Pointing it at a file that does not
    // exist keeps a configuration lying there out of the test, so the built-in settings apply.
    if (options.configFile == "tessan.conf") options.configFile = (dir.path() / "missing.conf").string();
    return MonetReader::SideChannelReader(sideTransport, options);
  }

  // Sends notifications and waits until the model has put them on the line.
  void notify(const std::vector<Bytes>& bodies) {
    bench.locked([&](MonetTerminal& t) {
      for (const Bytes& body : bodies) t.notify(body);
    });
  }

  // The order of these members matters: they are initialized from top to bottom, and the
  // transports and readers refer to the sockets, directory and bench above them. They are
  // destroyed in reverse, so a reader never outlives what it uses.
  MonetTest::TerminalBench bench;
  TestSupport::TempDir dir;
  LinuxLib::UDPClient bClient, nClient;
  LinuxLib::UDPServer bServer, nServer;
  LinuxLib::TCPClient side;
  MonetReader::BprotocolTransport bTransport{bClient, bServer, bench.address};
  MonetReader::BprotocolTransport nTransport{nClient, nServer, bench.address};
  MonetReader::SideChannelTransport sideTransport{side};
  // Collects the waits that nReader asks for. Its sleep function records the milliseconds and
  // returns at once, so a reboot wait costs the test no time.
  std::vector<int> sleeps;
  MonetReader::BprotocolReader bReader{bTransport};
  MonetReader::BprotocolReader nReader{
      nTransport, {(dir.path() / "tessan.conf").string(), 10000, [this](int ms) { sleeps.push_back(ms); }}};
};

TEST_F(MonetReaders, GetInfoTakesTheVersionAndTerminalIdAndRepeatsOnAWrongEcho) {
  MonetReader::Info info;
  EXPECT_EQ(bReader.getInfo(info), 0);
  EXPECT_EQ(info.version, "MONET-APP 4.2.1");
  EXPECT_EQ(info.terminalId, "MON00001");
  EXPECT_EQ(info.model, "Monet");
  EXPECT_EQ(info.numberOfSlots, 4);

  bench.locked([](MonetTerminal& t) {
    t.clearJournal();
    // The answer names command 86 while 80 was asked. The reader must drop it, with its "stale"
    // version, and ask again; the script is used up by then and the model answers normally. That
    // makes two requests.
    t.scriptAnswers("80", {answer("86", "000", 1, {{'g', "stale"}})});
  });
  EXPECT_EQ(bReader.getInfo(info), 0);
  EXPECT_EQ(info.version, "MONET-APP 4.2.1");
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "80").size(); }), 2u);

  // The first request of a transport carries eight blanks, later ones the terminal's id.
  bench.locked([](MonetTerminal& t) { t.scriptAnswers("80", {answer("80", "045"), answer("80", "046")}); });
  // The error answer 045 was repeated too, and the code of the second answer is the one returned.
  EXPECT_EQ(bReader.getInfo(info), 46);
  // The version read earlier in this test is cleared, so a failed call leaves no old value behind.
  EXPECT_EQ(info.version, "");
}

TEST_F(MonetReaders, TapModeIsStartedOnceAndStoppedWhateverTheTerminalSays) {
  EXPECT_EQ(bReader.enableRF(), 0);
  EXPECT_EQ(bReader.enableRF(), 0);
  // The second enableRF() found the reader's own flag set and sent nothing.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "85").size(); }), 1u);
  const auto start = bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "85")[0]; });
  EXPECT_EQ(start.field('k'), "2");

  EXPECT_EQ(bReader.disableRF(), 0);
  EXPECT_EQ(bReader.disableRF(), 0);  // 022: not in tap mode, counted as done
  EXPECT_FALSE(bReader.tapModeEnabled());
  EXPECT_EQ(bReader.enableRF(), 0);
  // Stopping cleared the flag, so this start went out as the second request.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "85").size(); }), 2u);

  // Already in tap mode (022) counts as success; another error leaves the flag clear.
  EXPECT_EQ(bReader.disableRF(), 0);
  bench.locked([](MonetTerminal& t) { t.scriptAnswers("85", {answer("85", "022"), answer("85", "012")}); });
  EXPECT_EQ(bReader.enableRF(), 0);
  EXPECT_TRUE(bReader.tapModeEnabled());
  // Clears the flag again. Otherwise the next enableRF() would return 0 without sending and the
  // scripted 012 would stay unused.
  EXPECT_EQ(bReader.disableRF(), 0);
  // An error answer is not repeated here, unlike in getInfo(): the script ends with 012, so a
  // second request would have been answered normally.
  EXPECT_EQ(bReader.enableRF(), 12);
  EXPECT_FALSE(bReader.tapModeEnabled());
}

TEST_F(MonetReaders, ATapModeStartLostOnTheWayIsSentOnceMore) {
  // Silence, in contrast to an error answer, is followed by a second attempt. The model answers
  // that one, so the caller sees plain success.
  bench.locked([](MonetTerminal& t) { t.scriptAnswers("85", {kSilence}); });
  EXPECT_EQ(bReader.enableRF(), 0);
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "85").size(); }), 2u);
}

TEST_F(MonetReaders, SwitchAntennaWaitsForTheClosingMessage) {
  EXPECT_EQ(bReader.switchAntenna(), 0);
  const auto request = bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "45"); });
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].subField('c'), "3");
  // In tap mode the terminal answers 030: the antenna is its own already.
  EXPECT_EQ(bReader.enableRF(), 0);
  // The reader turns 030 into 0, because the state the caller wants already exists.
  EXPECT_EQ(bReader.switchAntenna(), 0);
  bench.locked([](MonetTerminal& t) { t.scriptAnswers("45", {answer("45", "017")}); });
  // Other codes are passed on as decimal numbers, so 017 comes back as 17.
  EXPECT_EQ(bReader.switchAntenna(), 17);
}

TEST_F(MonetReaders, ADatagramFromAnotherSenderIsDroppedAndSetsNoTerminalId) {
  // The sender is told apart by its address, which needs a second loopback address for the
  // terminal.
  if (bench.address == "127.0.0.1")
    GTEST_SKIP() << "one loopback address only: no other sender to tell apart";
  const int forger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bench.hostBPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The start byte is a literal of its own because the B after it is a hex digit and would be read
  // into the escape. The eight characters after B101 are the terminal id that must not be taken
  // over.
  const std::string forged =
      "\x02"
      "B101EVILEVIL2612140930050000000BA5A5\x1CT80\x1CR000\x1Cgx\x03";
  ASSERT_EQ(::sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()));
  ::close(forger);

  TestSupport::LogCapture log;
  // A dropped datagram looks to the caller like no answer at all.
  EXPECT_EQ(bTransport.receive(300), nullptr);
  std::string id;
  bTransport.getTerminalId(id);
  // The id is still the eight blanks a transport starts with.
  EXPECT_EQ(id, "        ");
  EXPECT_NE(log.text().find("dropped: not the terminal"), std::string::npos);
  MonetReader::Info info;
  // The dropped datagram does no lasting harm: the next exchange works and brings the real id.
  EXPECT_EQ(bReader.getInfo(info), 0);
  EXPECT_EQ(info.terminalId, "MON00001");
}

TEST_F(MonetReaders, ADatagramWithoutBodyBytesIsNoAnswerOneWithAnEmptyBodyIs) {
  // Sent from the terminal's own address, as the terminal would.
  const int terminal = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, bench.address.c_str(), &from.sin_addr);
  // The port stays zero, so the system picks a free one. The second datagram is accepted all the
  // same, which shows that the sender check goes by address and not by port.
  ASSERT_EQ(::bind(terminal, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bench.hostBPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string header =
      "\x02"
      "B201TERMINAL26121409300500000000A5A5";
  // Start byte and header are 1 + 36 = 37 bytes. The end byte makes 38, the shortest datagram that
  // counts as a message.
  for (const std::string& datagram : {header, header + "\x03"}) {
    ASSERT_EQ(
        ::sendto(terminal, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(datagram.size()));
  }
  ::close(terminal);
  EXPECT_EQ(bTransport.receive(1000), nullptr);  // 37 bytes
  const auto empty = bTransport.receive(1000);   // 38 bytes
  // The null pointer means that nothing usable came, so an empty body must give a message object,
  // valid but without fields.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->valid());
  EXPECT_TRUE(empty->fields().empty());
  EXPECT_EQ(empty->messageType(), 2);
  std::string id;
  bTransport.getTerminalId(id);
  // The id is taken from the eight characters after B201 in the header; the body does not matter
  // for it.
  EXPECT_EQ(id, "TERMINAL");
}

TEST_F(MonetReaders, CompletingAPaymentSendsTheTripDataAndCollectsTheCardData) {
  bench.locked([](MonetTerminal& t) {
    MonetTerminal::PaymentTap tap;
    tap.token = "0A0B0C0D";
    t.tapPaymentCard(tap);
  });
  std::vector<std::string> tokens;
  EXPECT_EQ(bReader.completeEMVtransaction("abc", tokens), 0);
  // The order of the entries is part of the result, as callers get no names with them. The card
  // number arrives with its middle already replaced by asterisks.
  EXPECT_EQ(tokens, (std::vector<std::string>{"04112233445566", "0A0B0C0D", "VISA", "476173******0119"}));
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.tripData(); }), MonetReader::encodeTripData("abc"));
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.tripData(); }).size(), 32u);

  // No trip data: 207 even though the terminal approves, and the card data still come back.
  tokens.clear();
  // The missing trip data is reported by the return value alone. The payment request still goes
  // out, so the card data of the tap are not lost.
  EXPECT_EQ(bReader.completeEMVtransaction("", tokens), 207);
  EXPECT_EQ(tokens.size(), 4u);
  auto polls = bench.locked([](MonetTerminal& t) { return t.received(Channel::B, "87"); });
  ASSERT_EQ(polls.size(), 2u);
  // Without trip data the request leaves out the sub-field block altogether; it does not send an
  // empty one.
  EXPECT_TRUE(polls[1].subFields.empty());
}

// Trip text whose encoded form has exactly `length` characters.
std::string tripOfEncodedLength(size_t length) {
  // Tries longer and longer texts until one fits. The text is close to random and hardly shrinks,
  // so the encoded length rises slowly, in steps of four. An empty result means that none fitted,
  // and callers must check for it.
  for (size_t n = 100; n < 400; ++n) {
    std::string trip;
    // The seed is set anew for every length, so the result depends on the length alone.
    uint32_t state = 99;
    for (size_t i = 0; i < n; ++i) {
      state = state * 1103515245 + 12345;
      trip.push_back(static_cast<char>('!' + (state >> 16) % 90));
    }
    if (MonetReader::encodeTripData(trip).size() == length) return trip;
  }
  return "";
}

TEST_F(MonetReaders, APeekAtTheTappedCardGivesTokenExpiryAndMaskedNumber) {
  bench.locked([](MonetTerminal& t) {
    MonetTerminal::PaymentTap tap;
    tap.token = "0A0B";
    tap.expiry = "2911";
    t.tapPaymentCard(tap);
  });
  std::vector<std::string> tokens;
  EXPECT_EQ(bReader.getEMVcardToken(tokens), 0);
  // The same tap as in a payment, but with the expiry in the second place and without the card
  // brand.
  EXPECT_EQ(tokens, (std::vector<std::string>{"0A0B", "2911", "476173******0119"}));
  bench.locked([](MonetTerminal& t) {
    // Result 031 is an error, yet the answer carries all three fields. The code must come back
    // together with them.
    t.scriptAnswers("88", {answer("88", "031", 1, {{'1', "-"}, {'E', "-"}, {'P', "-"}})});
  });
  tokens.clear();
  EXPECT_EQ(bReader.getEMVcardToken(tokens), 31);
  EXPECT_EQ(tokens.size(), 3u);  // an answer with an error still gives its fields
}

TEST_F(MonetReaders, TripDataUpTo256Base64CharactersIsSentLongerIsRefused) {
  const std::string fits = tripOfEncodedLength(256);
  // 260 is the next length base64 can have after 256, so the two texts lie directly on both sides
  // of the limit.
  const std::string tooLong = tripOfEncodedLength(260);
  ASSERT_FALSE(fits.empty());
  ASSERT_FALSE(tooLong.empty());
  std::vector<std::string> tokens;
  EXPECT_EQ(bReader.completeEMVtransaction(fits, tokens), 0);
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.tripData(); }).size(), 256u);
  EXPECT_EQ(bReader.completeEMVtransaction(tooLong, tokens), 206);
  // The 256 characters of the call before are gone as well, and no shortened form of the long text
  // reached the terminal.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.tripData(); }), "");
}

TEST_F(MonetReaders, CardDataAndTripDataReachTheLogOnlyMasked) {
  bench.locked([](MonetTerminal& t) {
    MonetTerminal::PaymentTap tap;
    tap.token = "DEADBEEF11223344";
    t.tapPaymentCard(tap);
  });
  TestSupport::LogCapture log;
  std::vector<std::string> tokens;
  const std::string trip = R"({"secretRoute":"Z9"})";
  EXPECT_EQ(bReader.completeEMVtransaction(trip, tokens), 0);
  const std::string text = log.text();
  EXPECT_EQ(text.find("DEADBEEF11223344"), std::string::npos);
  EXPECT_EQ(text.find("secretRoute"), std::string::npos);
  // The encoded form must stay out as well: it is merely compressed, and anyone could turn it back
  // into the text.
  EXPECT_EQ(text.find(MonetReader::encodeTripData(trip)), std::string::npos);
  // The masked token proves that the payment was logged and captured. Without this check an empty
  // log would pass the three above.
  EXPECT_NE(text.find("************3344"), std::string::npos);
}

TEST_F(MonetReaders, TheDownloadWaitsOutAnAnnouncedRebootAndAcknowledgesTheEnd) {
  bench.locked([](MonetTerminal& t) {
    // The reboot is announced twice, to show that the repeated notice does not start a second
    // wait.
    t.setDownloadNotices({"Params loaded", "Will reboot", "Will reboot"});
  });
  std::vector<std::vector<int>> progress;
  bool willReboot = false, mightReboot = false;
  EXPECT_EQ(nReader.updateParamsFirmware(
                willReboot, 300,
                [&](int p, int m, int s) {
                  progress.push_back({p, m, s});
                },
                mightReboot),
            0);
  EXPECT_TRUE(willReboot);
  // One wait is six sleeps of 10000 ms, a minute in all; two waits would have left twelve entries.
  EXPECT_EQ(sleeps, std::vector<int>(6, 10000));  // one reboot wait only
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(progress[1], (std::vector<int>{1, 1, 49}));
  EXPECT_EQ(progress.back(), (std::vector<int>{100, 0, 0}));
  // The closing acknowledgement goes out without waiting for the terminal.
  std::vector<MonetTerminal::Message> calls;
  // The reader returns without an answer to its last message, so the terminal may not have
  // received it yet. The list is fetched anew on each try until both messages are there.
  EXPECT_TRUE(TestSupport::eventually([&] {
    calls = bench.locked([](MonetTerminal& t) { return t.received(Channel::N, "90"); });
    return calls.size() == 2;
  }));
  // Stops here if a message is missing, since the lines below index the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].type, 1);
  EXPECT_EQ(calls[0].field('V'), "1");
  // Type 0 marks the message that asks for no answer, while the opening request has type 1.
  EXPECT_EQ(calls[1].type, 0);
  EXPECT_EQ(calls[1].fields.size(), 1u);  // only 'T'
}

TEST_F(MonetReaders, AMightRebootNoticeLeavesTheFirmwareMarkerInTheConfiguredDirectory) {
  const auto firmware = dir.path() / "fw";
  std::filesystem::create_directory(firmware);
  // The directory is written without its trailing '/': the marker still lands inside it.
  configFile(R"({"rfid":{"firmwarePath":")" + firmware.string() + R"("}})");
  // This notice leaves the decision to the host, unlike "Will reboot": the reader writes a marker
  // file and ends the download early with 902.
  bench.locked([](MonetTerminal& t) { t.setDownloadNotices({"Might reboot"}); });
  bool willReboot = false, mightReboot = false;
  EXPECT_EQ(nReader.updateParamsFirmware(
                willReboot, 300, [](int, int, int) {}, mightReboot),
            902);
  EXPECT_TRUE(mightReboot);
  // Joining directory and name without a separator would have made a file "fwMonetFW.mfh" beside
  // the directory.
  EXPECT_TRUE(std::filesystem::exists(firmware / "MonetFW.mfh"));

  // Without a firmware directory the download goes on to its end.
  configFile("{}");
  // The flag is an output that still holds true from the first download, so it is reset before the
  // second.
  mightReboot = false;
  EXPECT_EQ(nReader.updateParamsFirmware(
                willReboot, 300, [](int, int, int) {}, mightReboot),
            0);
}

TEST_F(MonetReaders, TheTimeAndMaintenanceVersionComeOverTheNprotocol) {
  EXPECT_EQ(nReader.setTerminalDateTime(), 0);
  // Starts with another text, so the check below shows that the reader has replaced it.
  std::string version = "old";
  EXPECT_EQ(nReader.getMaintenanceAppVersion(version), 0);
  EXPECT_EQ(version, "MAINT 1.0.3");
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.received(Channel::N, "91").size(); }), 1u);
}

TEST_F(MonetReaders, EchoAndTheApplicationListSetUpTheSideChannel) {
  auto reader = sideReader();
  EXPECT_EQ(reader.echo(), 0);
  EXPECT_EQ(reader.configAIDs(), 0);
  auto aids = bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x31); });
  ASSERT_EQ(aids.size(), 1u);
  // After command 31 comes the prefix 01020304, then for each AID the byte 01, its length and its
  // bytes: 01 03 A9C002 and 01 03 A9C003. These are the defaults, used because sideReader() points
  // to a missing file.
  EXPECT_EQ(toHex(aids[0]), "31010203040103A9C0020103A9C003");

  // Keys that are not hex are logged and skipped, the others loaded in order.
  MonetReader::SideChannelReader::Options options;
  // Lower-case hex counts as well: a9c011 is loaded like the upper-case key, and the bad key
  // between the two does not stop the list.
  options.configFile =
      configFile(R"({"rfid":{"cardTypes":{"desfire":{"A9C010":"x","NOTHEX":"y","a9c011":"z"}}}})");
  auto configured = sideReader(options);
  TestSupport::LogCapture log;
  EXPECT_EQ(configured.configAIDs(), 0);
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.aids(); }),
            (std::vector<Bytes>{fromHex("A9C010"), fromHex("A9C011")}));
  EXPECT_NE(log.text().find("not hex text, skipped: NOTHEX"), std::string::npos);

  bench.locked([](MonetTerminal& t) { t.refuseAid(fromHex("A9C011")); });
  // One AID refused by the terminal makes the whole call fail with 208, although the model was
  // told to refuse just the second.
  EXPECT_EQ(configured.configAIDs(), 208);
}

TEST_F(MonetReaders, TheAidListPrefixAndTheDefaultAidsAreSettings) {
  bench.locked([](MonetTerminal& t) {
    t.clearJournal();
    // The model has to know the same prefix as the reader, because the reader puts it in front of
    // the AID list. The cleared journal makes index 0 below a frame of this test.
    t.setAidListPrefix(fromHex("A55A"));
  });
  MonetReader::SideChannelReader::Options options;
  options.aidListPrefix = fromHex("A55A");
  options.defaultAids = {fromHex("112233"), fromHex("A000000003")};
  auto reader = sideReader(options);
  EXPECT_EQ(reader.configAIDs(), 0);
  // Command 30 carries the prefix and nothing else.
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x30); }).at(0)), "30A55A");
  // The AIDs differ in length to show that the length byte follows the data: 01 03 before 112233,
  // and 01 05 before A000000003.
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x31); }).at(0)),
            "31A55A01031122330105A000000003");

  // An AID in the configuration longer than any AID can be is skipped, like one that is not hex.
  options.configFile = configFile(R"({"rfid":{"cardTypes":{"desfire":{")" + std::string(34, 'A') +
                                  R"(":"x","A9C010":"y"}}}})");
  // The long key has 34 digits, which is 17 bytes and one more than allowed.
  auto configured = sideReader(options);
  TestSupport::LogCapture log;
  EXPECT_EQ(configured.configAIDs(), 0);
  // The two default AIDs are still in the options but are not loaded: AIDs from the configuration
  // replace them and are not added to them.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.aids(); }), (std::vector<Bytes>{fromHex("A9C010")}));
  EXPECT_NE(log.text().find("longer than 16 bytes, skipped"), std::string::npos);
}

TEST(MonetSettings, TheAidListSettingsTakeHexTextOfOneToSixteenBytes) {
  const struct {
    std::string text;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"A9C002", "A9C002"},
      {"a9c003", "A9C003"},
      {"01020304", "01020304"},
      {std::string(32, 'F'), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {std::string(34, 'F'), nullptr},
      {"", nullptr},
      {"A9C", nullptr},
      {"A9C0ZZ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both settings follow the same rules, so every text goes through both parsers.
    for (auto parse : {&Monet::Settings::aidFromText, &Monet::Settings::aidListPrefixFromText}) {
      if (c.bytes) {
        EXPECT_EQ(toHex(parse(c.text)), c.bytes);
      } else {
        EXPECT_THROW(parse(c.text), std::invalid_argument);
      }
    }
  }
}

TEST_F(MonetReaders, ADesfireCardIsReportedAndItsLongWriteRecordIsJoined) {
  // The record size of 68 is chosen so that a write does not fit into one 60-byte command and has
  // to be split.
  auto card = MonetTest::desfireWithRecordFile(68);
  bench.locked([&](MonetTerminal& t) {
    t.addCard(card);
    t.tapCard(0);
  });
  auto reader = sideReader();
  const Search search(reader, 2000);
  EXPECT_EQ(search.returned, 900);
  EXPECT_EQ(search.type, 0x100);
  EXPECT_EQ(toHex(search.uid), "04522C926B1D80");
  EXPECT_FALSE(search.ats.empty());

  Bytes response;
  // Command 5A selects an application. DESFire sends the AID with its lowest byte first, so C3B2A1
  // selects A1B2C3.
  EXPECT_EQ(reader.passThroughAPDU(fromHex("5AC3B2A1"), response, 1000), 0);
  EXPECT_EQ(toHex(response), "00");
  Bytes record(68);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  // The write command is 3B, file 02, then offset 0 and length 0x44 = 68, both in three bytes with
  // the lowest first. With these 8 bytes, 52 bytes of data fill the 60.
  Bytes first = fromHex("3B02000000440000");
  first.insert(first.end(), record.begin(), record.begin() + 52);
  ASSERT_EQ(first.size(), 60u);
  response.clear();
  EXPECT_EQ(reader.passThroughAPDU(first, response, 1000), 0);
  // The reader itself answers AF, "more data", and keeps the first part for later.
  EXPECT_EQ(toHex(response), "AF");
  // The one frame counted is the selection from before; the first part of the record has not gone
  // to the terminal.
  EXPECT_TRUE(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x41); }).size() == 1u);
  Bytes second{0xAF};
  // The remaining 16 bytes follow the AF that continues the command.
  second.insert(second.end(), record.begin() + 52, record.end());
  EXPECT_EQ(reader.passThroughAPDU(second, response, 1000), 0);
  EXPECT_EQ(toHex(response), "00");
  const auto frames = bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x41); });
  ASSERT_EQ(frames.size(), 2u);
  // The joined command has a length byte of 0x4B = 75: the 59 bytes after the command byte of the
  // first part, plus the 16 of the second. Its instruction is 8B where the first part had 3B, and
  // the AF of the second part is left out.
  EXPECT_EQ(toHex(frames[1]), "41908B00004B" + toHex(Bytes(first.begin() + 1, first.end())) +
                                  toHex(Bytes(record.begin() + 52, record.end())) + "00");
  // Command C7 commits the transaction. A record written to a DESFire card takes effect with the
  // commit, so the stored record is compared after it.
  EXPECT_EQ(reader.passThroughAPDU(fromHex("C7"), response, 1000), 0);
  EXPECT_EQ(card->saveState()["applications"]["A1B2C3"]["files"]["2"]["records"][0], toHex(record));

  // A command without data goes without a length byte; the answer comes back status first.
  EXPECT_EQ(reader.passThroughAPDU(fromHex("6F"), response, 1000), 0);
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x41).back(); })),
            "41906F000000");
  EXPECT_EQ(toHex(response), "000102");

  EXPECT_EQ(reader.checkDESFirePresence(), NFC::Driver::Presence::Present);
  // The card is taken away under the bench's lock because the model works with the same object.
  bench.locked([&](MonetTerminal&) { card->remove(); });
  EXPECT_EQ(reader.checkDESFirePresence(), NFC::Driver::Presence::Absent);
}

TEST_F(MonetReaders, UltralightFramesAreRelayedWithTheirCrc) {
  std::shared_ptr<Sim::CardModel> card =
      Sim::loadCard(Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples/ultralight-ev1.json"));
  bench.locked([&](MonetTerminal& t) {
    t.addCard(card);
    t.tapCard(0);
  });
  auto reader = sideReader();
  const Search search(reader, 2000);
  EXPECT_EQ(search.returned, 900);
  EXPECT_EQ(search.type, 0x40);
  EXPECT_EQ(toHex(search.uid), "041D6E528A3C80");

  Bytes reply;
  EXPECT_EQ(reader.sendCmdISO14443_3(fromHex("300426EE"), reply, 30), 0);
  // The 001E is the 30 passed as timeout. The frame ends in 3004, so the caller's CRC bytes 26EE
  // have been taken off.
  EXPECT_EQ(toHex(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x4F).back(); })),
            "4F001E0700103004");
  const Bytes pages = TestSupport::fromHex("74657373616E20556C7472616C696768");
  // The reply carries a CRC again, so the caller sees the frame as the card would send it: four
  // pages of four bytes and two bytes of CRC_A.
  EXPECT_EQ(toHex(reply), toHex(pages) + toHex(Sim::Crypto::crcA(pages)));

  const Bytes write = fromHex(
      "A20561626364"
      "0000");  // the CRC bytes are the relay's to drop
  reply.clear();
  EXPECT_EQ(reader.sendCmdISO14443_3(write, reply, 30), 0);
  // An acknowledgement is the bare 0A. No CRC is added to it, unlike the reply with data above.
  EXPECT_EQ(toHex(reply), "0A");
  // This byte was 07 for the read and is 05 for the write, so the reader chooses it by command.
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x4F).back(); })[3], 5);

  EXPECT_EQ(reader.checkLUCPresence(500), NFC::Driver::Presence::Present);
  bench.locked([&](MonetTerminal&) { card->remove(); });
  EXPECT_EQ(reader.checkLUCPresence(500), NFC::Driver::Presence::Absent);
  EXPECT_EQ(bench.locked([](MonetTerminal& t) { return t.receivedFrames(0x39).size(); }), 1u);
}

TEST_F(MonetReaders, UltralightPasswordsAndAcknowledgementsDoNotReachTheLog) {
  std::shared_ptr<Sim::CardModel> card =
      Sim::loadCard(Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples/ultralight-ev1.json"));
  bench.locked([&](MonetTerminal& t) {
    t.addCard(card);
    t.tapCard(0);
  });
  auto reader = sideReader();
  const Search search(reader, 2000);
  // The commands below need a detected card, so the test stops here if there is none.
  ASSERT_EQ(search.returned, 900);
  TestSupport::LogCapture log;
  Bytes reply;
  // Command 1B sends the four password bytes 5A3C9E71. The results of both calls are ignored, as
  // the test looks at the log alone.
  reader.sendCmdISO14443_3(fromHex("1B5A3C9E710000"), reply, 30);
  reader.passThroughAPDU(fromHex("AA0077E1C3A5"), reply, 100);
  const std::string text = log.text();
  // The pattern leaves out the command byte and the trailing zeros, so the password is found
  // whatever is printed around it.
  EXPECT_EQ(text.find("5A3C9E71"), std::string::npos) << text;
  EXPECT_EQ(text.find("77E1C3A5"), std::string::npos) << text;
}

TEST_F(MonetReaders, SamSlotsAnswerThroughTheTerminal) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) { t.insertSam(1, sam, sam->atr()); });
  auto reader = sideReader();
  EXPECT_EQ(reader.setSAMclock(1), 0);
  Bytes atr;
  EXPECT_EQ(reader.powerOnSAM(1, atr), 0);
  EXPECT_EQ(atr, sam->atr());
  Bytes response{0xEE};
  int sw = 0;
  EXPECT_EQ(reader.SAMpassThroughAPDU(1, fromHex("8060000000"), response, sw), 0);
  // The high byte alone is compared, so 0x9000 passes and so does any other status of the form
  // 90xx.
  EXPECT_EQ(sw >> 8, 0x90);
  EXPECT_FALSE(response.empty());

  response = {0xEE};
  // The SAM answers, but with an error status. The call then gives 200, the status is handed over
  // in sw, and the response keeps the 0xEE it held before.
  EXPECT_EQ(reader.SAMpassThroughAPDU(1, fromHex("80FE000000"), response, sw), 200);
  EXPECT_NE(sw >> 8, 0x90);
  EXPECT_EQ(toHex(response), "EE");
  EXPECT_EQ(reader.powerOffSAM(1), 0);
  EXPECT_NE(reader.powerOnSAM(3, atr), 0);  // an empty slot
}

TEST_F(MonetReaders, SamApduTracesShowTheHeaderOnly) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) { t.insertSam(1, sam, sam->atr()); });
  auto reader = sideReader();
  Bytes atr, response;
  int sw = 0;
  ASSERT_EQ(reader.powerOnSAM(1, atr), 0);
  TestSupport::LogCapture log;
  // A key change: the key bytes must not be traced.
  reader.SAMpassThroughAPDU(1,
                            fromHex("80C1000012"
                                    "00112233445566778899AABBCCDDEEFF0102"),
                            response, sw);
  const std::string text = log.text();
  EXPECT_EQ(text.find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
  // The trace shows command 62, slot 01 and the four header bytes 80C10000. It stops before the
  // length byte 12, so no byte of the key can follow.
  EXPECT_NE(text.find("620180C10000..."), std::string::npos);
  // Nor the answer's data: command and status only.
  EXPECT_NE(text.find("E200..."), std::string::npos);
}

TEST_F(MonetReaders, TapTokensReachTheLogOnlyMasked) {
  auto reader = sideReader();
  TestSupport::LogCapture log;
  // In the second message 08 is the token's length and the eight bytes after it are the token. As
  // 16 hex characters they are logged as twelve asterisks and CCDD.
  notify({fromHex("50"), fromHex("530000000811223344AABBCCDD")});
  const Search search(reader, 1000);
  EXPECT_EQ(search.returned, 901);
  EXPECT_EQ(search.token, "11223344AABBCCDD");
  const std::string text = log.text();
  EXPECT_EQ(text.find("11223344"), std::string::npos);
  EXPECT_NE(text.find("************CCDD"), std::string::npos);
}

TEST_F(MonetReaders, SearchTagReadsTheTerminalsNotifications) {
  struct Case {
    const char* what;
    std::vector<Bytes> notifications;
    bool suppressAttachAnother;
    // 901 means that the tap was handled as a payment, and its outcome is then in the result code.
    // 900 means a card to work with. Other values are the error itself, with the result code left
    // at 0.
    int returned;
    int type;
    int resultCode;
    std::string token;
  };
  // After 53 and one more byte comes a signed 16-bit result: FFF6 is -10 and is reported as 10. A
  // length and the token follow, and a missing or short part gives 201. A detection, 50, followed
  // by something other than a tap result or an error screen is a plain card, 900. In a 38 notice
  // the sixth byte is the UID length; 09 with just seven bytes after it is refused.
  const std::vector<Case> cases = {
      {"tap with token", {fromHex("50"), fromHex("530000000401020304")}, false, 901, 0x200, 0, "01020304"},
      {"tap refused by the card", {fromHex("50"), fromHex("5300FFF6")}, false, 901, 0x200, 10, ""},
      {"tap result without token", {fromHex("50"), fromHex("53000000")}, false, 901, 0x200, 201, ""},
      {"tap result with length but no token",
       {fromHex("50"), fromHex("5300000004")},
       false,
       901,
       0x200,
       201,
       ""},
      {"tap result cut short", {fromHex("50"), fromHex("5300")}, false, 901, 0x200, 201, ""},
      {"use one card after detection", {fromHex("50"), fromHex("0303")}, false, 901, 0x200, 203, ""},
      {"another screen after detection", {fromHex("50"), fromHex("0308")}, false, 900, 0x100, 0, ""},
      {"unknown command after detection", {fromHex("50"), fromHex("0102")}, false, 900, 0x100, 0, ""},
      {"tap error screen", {fromHex("0309")}, false, 901, 0x200, 204, ""},
      {"see phone screen", {fromHex("0306")}, false, 901, 0x200, 205, ""},
      {"use one card screen", {fromHex("0303")}, false, 901, 0x200, 203, ""},
      {"other error screen", {fromHex("0307")}, false, 901, 0x200, 200, ""},
      {"attach another card", {fromHex("0304")}, false, 901, 0x200, 200, ""},
      {"attach another card, suppressed", {fromHex("0304")}, true, 200, 0x100, 0, ""},
      {"a no-error screen, then tap error",
       {fromHex("0308"), fromHex("0301"), fromHex("0309")},
       false,
       901,
       0x200,
       204,
       ""},
      {"error notification", {fromHex("51")}, false, 204, 0, 0, ""},
      {"short non-EMV card notice", {fromHex("3800000000")}, false, 201, 0, 0, ""},
      {"non-EMV notice whose UID runs past its end",
       {fromHex("380000000009AABBCCDD020100")},
       false,
       201,
       0,
       0,
       ""},
      {"ISO 14443-4 B card", {fromHex("380000000004AABBCCDD02010B")}, false, 900, 0x02, 0, ""},
  };
  // One reader serves all the cases, so a case also fails if something is left over from the one
  // before.
  auto reader = sideReader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notify(c.notifications);
    const Search search(reader, 1000, c.suppressAttachAnother);
    EXPECT_EQ(search.returned, c.returned);
    EXPECT_EQ(search.type, c.type);
    EXPECT_EQ(search.result.code, c.resultCode);
    EXPECT_EQ(search.token, c.token);
    // A search can end before it has read all the messages of its case. What is left must not be
    // taken for the start of the next one.
    sideTransport.dropPendingMessages();
  }
  // With no time to wait and nothing pending, the search reports 202.
  EXPECT_EQ(Search(reader, 0).returned, 202);
}

// The card manager searches in short steps; a payment card's tap seen by one still waits for
// its result, which the terminal sends once the payment application has read the card.
TEST_F(MonetReaders, ATapSeenByAShortSearchStepWaitsForItsResult) {
  auto reader = sideReader();
  notify({fromHex("50")});
  // The result is sent from a second thread because the search blocks this one.
  std::thread terminal([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    notify({fromHex("530000000401020304")});
  });
  // The step length comes from the driver, so the test follows any change made there.
  const Search search(reader, Monet::Driver::kSearchStepMs);
  // The thread is joined before anything is checked; destroying it while still joinable would end
  // the program.
  terminal.join();
  EXPECT_EQ(search.returned, 901);
  EXPECT_EQ(search.type, 0x200);
  EXPECT_EQ(search.token, "01020304");
}

TEST_F(MonetReaders, AnotherCardAskedForAfterASamTimeoutRestartsTheService) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  bench.locked([&](MonetTerminal& t) { t.insertSam(2, sam, sam->atr()); });
  int restarts = 0;
  MonetReader::SideChannelReader::Options options;
  // Counts the restarts where the real callback would restart the service.
  options.restartService = [&] { ++restarts; };
  auto reader = sideReader(options);
  Bytes atr, response;
  int sw = 0;
  ASSERT_EQ(reader.powerOnSAM(2, atr), 0);
  bench.locked([&](MonetTerminal&) { sam->faults().inject(Sim::Fault::silence()); });
  // The silent SAM makes the command end with 202, and the reader remembers it. The flag still
  // matters when the later search is asked for another card.
  EXPECT_EQ(reader.SAMpassThroughAPDU(2, fromHex("8060000000"), response, sw), 202);
  EXPECT_TRUE(reader.samCommandTimedOut());

  notify({fromHex("0304")});
  EXPECT_EQ(Search(reader, 1000).returned, 901);
  // The search still reports its usual 901; the restart comes on top and happens once.
  EXPECT_EQ(restarts, 1);
}

TEST_F(MonetReaders, IdleMessagesEndTheWaitAndReportALateNonEmvCard) {
  auto reader = sideReader();
  notify({fromHex("0102"), fromHex("0301")});
  // False means that no late card was seen, not that the wait failed.
  EXPECT_FALSE(reader.getIdleMessages(2000));
  notify({fromHex("380000000004AABBCCDD020400"), fromHex("0102"), fromHex("0301")});
  // The card notice comes first and two other messages follow it, so the reader has to remember
  // the card until the wait is over.
  EXPECT_TRUE(reader.getIdleMessages(2000));
}

// A terminal's end of the side channel on a socket pair, with a thread writing to the host.
class SideChannelPeer {
 public:
  SideChannelPeer() {
    int ends[2];
    // The close-on-exec flag keeps both ends out of programs started by the process, where an open
    // copy would keep the connection alive.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    // The client works on the first end and is closed through its own close(). The second end
    // stays with this class, which closes it itself.
    client = LinuxLib::TCPClient(ends[0]);
    m_terminal = ends[1];
  }
  ~SideChannelPeer() {
    // The writer must be finished before the socket is closed, or it could send on a descriptor
    // that is closed or already used for something else.
    stop();
    client.close();
    ::close(m_terminal);
  }

  // Writes `opening`, then `bytes` again and again for at most `limit`, pausing `pause` after
  // each round.
  void repeat(const Bytes& bytes, std::chrono::milliseconds limit, std::chrono::microseconds pause,
              const Bytes& opening = {}) {
    // Everything is captured by copy. The parameters are references to the caller's values, often
    // temporaries, which are gone while the thread is still writing.
    m_writer = std::thread([=, this] {
      const auto end = std::chrono::steady_clock::now() + limit;
      // An empty opening sends zero bytes, which is no error. If the first send fails, the loop
      // below is not entered.
      if (::send(m_terminal, opening.data(), opening.size(), 0) < 0) m_stop = true;
      while (!m_stop && std::chrono::steady_clock::now() < end) {
        // A send may take just a part of the bytes. Going on from the count sent keeps the frames
        // whole, even when the host reads slowly.
        for (size_t sent = 0; sent < bytes.size() && !m_stop;) {
          // Does not block when the buffer is full, so the loop keeps seeing m_stop and stop() can
          // join the thread.
          const ssize_t n = ::send(m_terminal, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
          if (n > 0)
            sent += static_cast<size_t>(n);
          else
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // the host's buffer is full
        }
        std::this_thread::sleep_for(pause);
      }
      // Set as the thread's last step. While writing() is true, the host has returned from its
      // call without the stream having ended.
      m_writing = false;
    });
  }
  bool writing() const { return m_writing; }
  void stop() {
    // The flag is set before joining, or the join could last until the time limit. The check for a
    // joinable thread allows a second call, as from the destructor after a test's own stop().
    m_stop = true;
    if (m_writer.joinable()) m_writer.join();
  }
  // Everything the host wrote so far.
  Bytes received() {
    Bytes bytes;
    uint8_t buffer[4096];
    // Reads until nothing more is waiting, without blocking. Data the host sends later need
    // another call.
    for (ssize_t n; (n = ::recv(m_terminal, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
  }

  LinuxLib::TCPClient client;

 private:
  int m_terminal = -1;
  std::thread m_writer;
  // Set by the test's thread and read by the writer, so it has to be atomic.
  std::atomic<bool> m_stop{false};
  // Starts as true, so a check made before the new thread has begun to run does not read false.
  std::atomic<bool> m_writing{true};
};

TEST(MonetSideChannel, ATerminalFloodingNotificationsDoesNotHoldARequestBack) {
  SideChannelPeer terminal;
  Bytes notifications;  // 'Display State' 8, many at a time
  // A frame is the length 0002 followed by 0308. One round holds 1024 of them, 4096 bytes, and the
  // rounds follow without a pause.
  for (int i = 0; i < 1024; ++i) notifications = Sim::concat(notifications, fromHex("00020308"));
  terminal.repeat(notifications, std::chrono::seconds(10), std::chrono::microseconds(0));
  // The request must meet a flood already under way; sent earlier, it could go out before the
  // first notification came.
  ASSERT_TRUE(TestSupport::eventually([&] { return terminal.client.available(0); }));
  MonetReader::SideChannelTransport transport(terminal.client);
  auto request = MonetReader::SideChannelReader::makeCommand(MonetReader::SET_LEDS);
  request->pushTAG(MonetReader::Data, {0x03});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport.transmit(request));
  EXPECT_TRUE(terminal.writing());  // sent while the flood still went on
  // The bound is half the flood's ten seconds, so a transmit that waits for the line to fall quiet
  // fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  terminal.stop();
  // The request is framed with its length too: 0002, command 0C and data 03.
  EXPECT_NE(toHex(terminal.received()).find("00020C03"), std::string::npos);
}

TEST(MonetSideChannel, AFrameTrickledOutEndsTheReceiveWithinItsWait) {
  SideChannelPeer terminal;
  // The longest length, then its bytes one a millisecond: all of them would take a minute.
  terminal.repeat(fromHex("00"), std::chrono::seconds(3), std::chrono::milliseconds(1), fromHex("FFFF"));
  MonetReader::SideChannelTransport transport(terminal.client);
  const auto start = std::chrono::steady_clock::now();
  // The wait has to cover the frame as a whole. A wait started afresh for each byte would not run
  // out, since a byte comes every millisecond. The bytes returned do not matter here.
  transport.readBytes(100);
  // Leaves a slow machine ample room above the 100 ms asked for, but stays well below the three
  // seconds of writing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The writer is still busy, so the receive ended by its own wait and not because the data
  // stopped.
  EXPECT_TRUE(terminal.writing());
}

TEST(MonetSideChannel, AMessageTooLongForOneFrameIsRefusedNotCut) {
  SideChannelPeer terminal;
  MonetReader::SideChannelTransport transport(terminal.client);
  auto request = MonetReader::SideChannelReader::makeCommand(MonetReader::AddAID);
  // With the command byte the message has 65536 bytes, one more than a two-byte length can state;
  // cut to 16 bits the length would read 0.
  request->pushTAG(MonetReader::Data, Bytes(0xFFFF));
  EXPECT_FALSE(transport.transmit(request));
  // Not even the length may go out, because the terminal would take the next frame for the rest of
  // this one.
  EXPECT_TRUE(terminal.received().empty());
}

}  // namespace monet_reader_test
}  // namespace
