// ctest-labels: tcp
// What the TCP card service answers of the card in the field through what the reader does
// meanwhile: the service on a card manager that runs, on the in-process driver with one of the
// maker's OrvoDESv1 cards and its personalised SAM, a host written here over loopback. A card
// that is gone, or that nobody watches, is never answered; a card lying still, or found again
// once the reader is back, is.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/app/TCPService.h"
#include "tests/app/MakerCardRig.h"
#include "tests/support/CardInField.h"
#include "tests/support/TcpCardHost.h"
#include "tests/support/TestSupport.h"

namespace {
namespace TCPCardInField_test {

using namespace CardInField;
using json = nlohmann::json;
using Op = Sim::Driver::Op;
using TcpCardTest::command;

const std::string Ack = "03D004FF29";
const std::string Uid = "04522C926B1D80";
const std::string NoCard = "0BC00401" + std::string(14, '0') + "FF30";

// A reader that is lost, or a field switched off by the host's Reset, is asked while the manager
// does not watch the card; the host then searches again (the reader back).
struct Row {
  ReaderDoes reader;
  CardDoes card;
  // The card reports (C1) the host gets after the reader's doing, in all.
  int reports;
  // What Get Info answers: "card" (the card's UID) or "none" (card not found); with a lost reader
  // or the field off, first while the manager does not watch, then after the host's new Search.
  std::vector<std::string> answers;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << nameOf(row.reader) << "/" << nameOf(row.card);
}

class TcpCardInField : public testing::TestWithParam<Row>, protected AppTest::MakerCardRig {
 protected:
  TcpCardInField() {
    placeMakerCard("orvodesv1-card.json", {{0x000003, "OrvoDESv1"}});
    RFID::ManagerOptions options = managerOptions();
    options.readerCheckInterval = std::chrono::milliseconds(0);
    options.idlePeriods[RFID::Manager::CardFound] = 5;
    options.idlePeriods[RFID::Manager::Error] = 10;
    manager = std::make_unique<RFID::Manager>(rfid, nullptr, options);
    manager->runAsync();
    port = TestSupport::startOnFreePort([&](uint16_t candidate) {
      service.reset();
      service = std::make_unique<IPC::TCP::Service>(
          IPC::TCP::Config({{"enabled", true}, {"listen_port", candidate}, {"localonly", true}}), *manager);
      service->run(false);
      return TestSupport::eventually([&] { return service->listeningPort() == candidate; });
    });
  }
  ~TcpCardInField() override {
    service.reset();
    manager.reset();
  }

  bool reached(RFID::Manager::State state) {
    return TestSupport::eventually([&] { return manager->status().state == state; }, std::chrono::seconds(30));
  }
  size_t looks() {
    return driver->with(
        [](Sim::Driver& d) { return d.callCount(Op::CheckPresence) + d.callCount(Op::SearchTag); });
  }
  // Lets the manager look at the field a few times: what it has to tell is told by then.
  void settle() {
    const size_t before = looks();
    ASSERT_TRUE(TestSupport::eventually([&] { return looks() >= before + 5; }));
  }

  void send(const TcpCardTest::Bytes& bytes) { ASSERT_EQ(host.write(bytes), int(bytes.size())); }
  std::string frame() { return TcpCardTest::readFrame(host); }
  // Search: ACK, and the card's report.
  void search() {
    send(command(0xE1));
    EXPECT_EQ(frame(), Ack);
  }
  std::string report() { return frame().substr(0, 20); }
  // What Get Info answers: "card", "none" or the frame itself.
  std::string info() {
    send(command(0xE6));
    EXPECT_EQ(frame(), Ack);
    const std::string answer = frame();
    if (answer == NoCard) return "none";
    if (answer.substr(0, 20) == "6DC404" + Uid) return "card";
    return answer;
  }

  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<IPC::TCP::Service> service;
  uint16_t port = 0;
  LinuxLib::TCPClient host;
};

TEST_P(TcpCardInField, AnswersOnlyTheCardTheManagerWatches) {
  const Row row = GetParam();
  host.setReadTimeout(30000);
  host.connect("127.0.0.1", port);
  ASSERT_TRUE(reached(RFID::Manager::Idle));
  search();
  ASSERT_EQ(report(), "47C104" + Uid);
  ASSERT_EQ(info(), "card");
  settle();

  std::vector<std::string> answers;
  if (row.reader == ReaderDoes::FieldOff) {
    send(command(0xE0));  // Reset: the field off, nothing answered
    EXPECT_EQ(frame(), Ack);
    ASSERT_TRUE(reached(RFID::Manager::Idle));
  }
  driver->with([&](Sim::Driver& d) { happens(d, *card, row.reader, row.card); });
  int reports = 0;
  if (row.reader == ReaderDoes::SilentLong || row.reader == ReaderDoes::LineLost) {
    ASSERT_TRUE(reached(RFID::Manager::Error));
  }
  if (row.reader == ReaderDoes::SilentLong || row.reader == ReaderDoes::LineLost || row.reader == ReaderDoes::FieldOff) {
    answers.push_back(info());
    driver->with([](Sim::Driver& d) {
      d.answerAgain();
      d.plug();
    });
    ASSERT_TRUE(reached(RFID::Manager::Idle));
    search();
  }
  for (; reports < row.reports; ++reports) ASSERT_EQ(report(), "47C104" + Uid) << "report " << reports + 1;
  settle();
  answers.push_back(info());
  EXPECT_EQ(answers, row.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpCardInField,
    testing::Values(Row{ReaderDoes::Answers, CardDoes::LiesStill, 0, {"card"}},
                    Row{ReaderDoes::Answers, CardDoes::TakenAway, 0, {"none"}},
                    Row{ReaderDoes::Answers, CardDoes::PutBack, 1, {"card"}},
                    Row{ReaderDoes::SilentShort, CardDoes::LiesStill, 0, {"card"}},
                    Row{ReaderDoes::SilentShort, CardDoes::TakenAway, 0, {"none"}},
                    Row{ReaderDoes::SilentShort, CardDoes::PutBack, 1, {"card"}},
                    Row{ReaderDoes::SilentLong, CardDoes::LiesStill, 1, {"none", "card"}},
                    Row{ReaderDoes::SilentLong, CardDoes::TakenAway, 0, {"none", "none"}},
                    Row{ReaderDoes::SilentLong, CardDoes::PutBack, 1, {"none", "card"}},
                    Row{ReaderDoes::LineLost, CardDoes::LiesStill, 1, {"none", "card"}},
                    Row{ReaderDoes::LineLost, CardDoes::TakenAway, 0, {"none", "none"}},
                    Row{ReaderDoes::LineLost, CardDoes::PutBack, 1, {"none", "card"}},
                    Row{ReaderDoes::FieldOff, CardDoes::LiesStill, 1, {"none", "card"}},
                    Row{ReaderDoes::FieldOff, CardDoes::TakenAway, 0, {"none", "none"}}),
    [](const testing::TestParamInfo<Row>& info) {
      return nameOf(info.param.reader) + "_" + nameOf(info.param.card);
    });

}  // namespace TCPCardInField_test
}  // namespace
