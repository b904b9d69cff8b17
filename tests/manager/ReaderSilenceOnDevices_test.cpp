// The card in the field through what the reader does meanwhile, on the real drivers: the Elatec
// TWN and the Yarus T2151 TLV terminal, each the device model on a pseudo terminal, opened
// through the facade's probe as the service opens them. A stall holds the device as a process
// stopped by a signal: what the host sent meanwhile is answered, in order, once it goes on. A
// short stall ends as the reader check's first question comes (its answers then come late, one
// behind); a long one outlasts the reader check and ends once the reader's error is told; an
// unplugged device closes its line. The host enables the field again once the reader is back.
// ctest-labels: drivers

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "NFC/Drivers/Monet/Settings.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/readers/ElatecDevice.h"
#include "sim/models/readers/T2151Device.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/CardInField.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"

namespace ManagerTest {
namespace {
namespace ReaderSilenceOnDevices_test {

using namespace CardInField;

enum class Device { Elatec, T2151 };

std::string nameOf(Device device) {
  return device == Device::Elatec ? "Elatec" : "T2151";
}

// A reader device on its line under a path that stays across an unplugging (a symbolic link).
class PluggedReader {
 public:
  virtual ~PluggedReader() = default;
  virtual int speed() const = 0;
  virtual void addCard(std::shared_ptr<Sim::CardModel> card) = 0;
  // Runs `action` between two exchanges of the device (at once while unplugged).
  virtual void between(const std::function<void()>& action) = 0;
  // Exchanges the device's model took part in since the last call.
  virtual size_t takeExchanges() = 0;
  // From the next look at the card (a search or a presence check), not amid the queries that
  // follow a search that found one.
  virtual void stall(std::optional<size_t> frames) = 0;
  virtual void resume() = 0;
  virtual void unplug() = 0;
  virtual void plug() = 0;
};

template <class Model, class Line>
class DeviceReader : public PluggedReader {
 public:
  using Make = std::function<std::unique_ptr<Line>(std::shared_ptr<Model>)>;
  DeviceReader(std::filesystem::path link, std::shared_ptr<Model> model, int speed, Make make,
               Sim::StalledFrames::Begins look)
      : m_link(std::move(link)),
        m_model(std::move(model)),
        m_speed(speed),
        m_make(std::move(make)),
        m_look(std::move(look)) {
    plug();
  }
  ~DeviceReader() override { unplug(); }

  int speed() const override { return m_speed; }
  void addCard(std::shared_ptr<Sim::CardModel> card) override {
    between([&] { m_model->addCard(std::move(card)); });
  }
  void between(const std::function<void()>& action) override {
    if (m_line)
      m_line->locked([&](Model&) { action(); });
    else
      action();
  }
  size_t takeExchanges() override {
    size_t count = 0;
    between([&] {
      count = m_model->journal().size();
      m_model->journal().clear();
    });
    return count;
  }
  void stall(std::optional<size_t> frames) override { m_line->stall(frames, m_look); }
  void resume() override { m_line->resume(); }
  void unplug() override {
    std::filesystem::remove(m_link);
    m_line.reset();
  }
  void plug() override {
    m_line = m_make(m_model);
    std::filesystem::create_symlink(m_line->devicePath(), m_link);
  }

 private:
  std::filesystem::path m_link;
  std::shared_ptr<Model> m_model;
  int m_speed;
  Make m_make;
  Sim::StalledFrames::Begins m_look;
  std::unique_ptr<Line> m_line;
};

struct Row {
  Device device;
  ReaderDoes reader;
  Chip chip;
  CardDoes card;
  std::vector<std::string> told;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << nameOf(row.device) << "/" << nameOf(row.reader) << "/" << nameOf(row.chip) << "/" << nameOf(row.card);
}

class ReaderSilenceOnDevices : public testing::TestWithParam<Row> {
 protected:
  ReaderSilenceOnDevices() {
    // A probe that falls through to the payment terminal gives up at once: no PPP link here.
    Monet::Settings quick = m_monet;
    quick.pppPollRounds = 1;
    quick.pppPollMs = 1;
    Monet::Settings::setDefaults(quick);
    const std::filesystem::path link = dir.path() / "rfid";
    if (GetParam().device == Device::Elatec) {
      reader = std::make_unique<DeviceReader<Sim::ElatecTwn, Sim::ElatecDevice>>(
          link, std::make_shared<Sim::ElatecTwn>(), 115200,
          [](std::shared_ptr<Sim::ElatecTwn> model) {
            return std::make_unique<Sim::ElatecDevice>(Sim::ElatecFraming::BinaryCrc, std::move(model));
          },
          [](const Sim::Bytes& frame) {  // the function SearchTag (0500) or CheckPresence (1202)
            return frame.size() >= 2 && ((frame[0] == 0x05 && frame[1] == 0x00) || (frame[0] == 0x12 && frame[1] == 0x02));
          });
    } else {
      using Sim::RemoteTerminal;
      reader = std::make_unique<DeviceReader<RemoteTerminal, Sim::T2151Device>>(
          link,
          std::make_shared<RemoteTerminal>(RemoteTerminal::Family::T2151,
                                           RemoteTerminal::defaultIdentity(RemoteTerminal::Family::T2151)),
          115200,
          [](std::shared_ptr<RemoteTerminal> model) { return std::make_unique<Sim::T2151Device>(model, 115200); },
          [](const Sim::Bytes& request) {  // the command item (tag 1): SearchTag (19) or CheckPresence (32)
            return request.size() >= 4 && request[0] == 1 && (request[3] == 19 || request[3] == 32);
          });
    }
    config.setDevice(link.string());
    config.setBaudrate(static_cast<unsigned>(reader->speed()));
    config.setSamEnabled(false);
    config.setSamServer({});
    config.setFirmwarePath((dir.path() / "firmware").string());
    config.setSamKeyStorePath((dir.path() / "keystore").string());
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    std::filesystem::create_directories(dir.path() / "firmware");
    options.readerCheckInterval = std::chrono::milliseconds(0);
    options.idlePeriods[RFID::Manager::CardFound] = 5;
    options.idlePeriods[RFID::Manager::Error] = 200;
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
  }
  ~ReaderSilenceOnDevices() override {
    manager.reset();
    reader.reset();
    Monet::Settings::setDefaults(m_monet);
  }

  // Lets the manager talk to the reader a while: what it has to tell is told by then.
  void settle() {
    reader->takeExchanges();
    size_t exchanges = 0;
    ASSERT_TRUE(TestSupport::eventually([&] { return (exchanges += reader->takeExchanges()) >= 10; }));
  }

  TestSupport::TempDir dir;
  std::unique_ptr<PluggedReader> reader;
  RFID::Config config;
  RFID::ManagerOptions options;
  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC"}, script};
  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<EventLog> events;

 private:
  const Monet::Settings m_monet = Monet::Settings::defaults();
};

TEST_P(ReaderSilenceOnDevices, TellsTheCardOnlyAsTheReaderSeesIt) {
  const Row row = GetParam();
  const std::shared_ptr<Sim::CardModel> card =
      row.chip == Chip::Desfire
          ? std::shared_ptr<Sim::CardModel>(
                std::make_shared<Sim::DesfireCard>(TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A))))
          : std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11);
  card->remove();
  reader->addCard(card);
  manager = std::make_unique<RFID::Manager>(config, nullptr, options);
  events = std::make_unique<EventLog>(*manager);
  manager->runAsync();
  ASSERT_TRUE(events->waitForPrefix("info ", 1, std::chrono::seconds(30))) << manager->error().what();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  reader->between([&] { card->place(); });
  ASSERT_TRUE(events->waitForPrefix("autoread ", 1, std::chrono::seconds(30)));
  settle();
  events->clear();
  TestSupport::LogCapture log;

  switch (row.reader) {
    case ReaderDoes::SilentShort:
      reader->stall(2);  // the look at the card, then the reader check's first question
      break;
    case ReaderDoes::SilentLong:
      reader->stall(std::nullopt);
      break;
    case ReaderDoes::LineLost:
      reader->unplug();
      break;
    case ReaderDoes::Answers:
    case ReaderDoes::FieldOff:
      ADD_FAILURE() << "no row of this table: the in-process driver's and the TCP service's tables hold them";
      break;
  }
  if (row.card == CardDoes::TakenAway) reader->between([&] { card->remove(); });
  if (row.reader != ReaderDoes::SilentShort) {
    ASSERT_TRUE(events->waitFor("error 100 Device I/O error", 1, std::chrono::seconds(60)))
        << testing::PrintToString(events->events());
    if (row.reader == ReaderDoes::SilentLong)
      reader->resume();
    else
      reader->plug();
    ASSERT_TRUE(events->waitFor("state Idle", 1, std::chrono::seconds(60)));
    ASSERT_TRUE(manager->enableRF(true, 1, 0));
  }
  ASSERT_TRUE(TestSupport::eventually([&] { return told(events->events()).size() >= row.told.size(); },
                                      std::chrono::seconds(30)))
      << testing::PrintToString(events->events());
  settle();
  EXPECT_EQ(told(events->events()), row.told) << testing::PrintToString(events->events());
  const std::string text = log.text();
  const size_t silence = text.find("The reader did not answer the ");
  ASSERT_NE(silence, std::string::npos) << text;
  EXPECT_EQ(text.find("The reader did not answer the ", silence + 1), std::string::npos) << "logged once";
}

const std::vector<std::string> Nothing{};
const std::vector<std::string> Removed{"removed"};
const std::vector<std::string> LostWithTheCard{"removed", "lost", "back", "found", "read"};

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSilenceOnDevices,
    testing::Values(Row{Device::Elatec, ReaderDoes::SilentShort, Chip::Desfire, CardDoes::LiesStill, Nothing},
                    Row{Device::Elatec, ReaderDoes::SilentShort, Chip::Desfire, CardDoes::TakenAway, Removed},
                    Row{Device::Elatec, ReaderDoes::SilentShort, Chip::Ultralight, CardDoes::LiesStill, Nothing},
                    Row{Device::Elatec, ReaderDoes::SilentShort, Chip::Ultralight, CardDoes::TakenAway, Removed},
                    Row{Device::Elatec, ReaderDoes::SilentLong, Chip::Desfire, CardDoes::LiesStill, LostWithTheCard},
                    Row{Device::Elatec, ReaderDoes::LineLost, Chip::Desfire, CardDoes::LiesStill, LostWithTheCard},
                    Row{Device::T2151, ReaderDoes::SilentShort, Chip::Desfire, CardDoes::LiesStill, Nothing},
                    Row{Device::T2151, ReaderDoes::SilentShort, Chip::Desfire, CardDoes::TakenAway, Removed},
                    Row{Device::T2151, ReaderDoes::SilentShort, Chip::Ultralight, CardDoes::LiesStill, Nothing},
                    Row{Device::T2151, ReaderDoes::SilentShort, Chip::Ultralight, CardDoes::TakenAway, Removed},
                    Row{Device::T2151, ReaderDoes::SilentLong, Chip::Desfire, CardDoes::LiesStill, LostWithTheCard},
                    Row{Device::T2151, ReaderDoes::LineLost, Chip::Desfire, CardDoes::LiesStill, LostWithTheCard}),
    [](const testing::TestParamInfo<Row>& info) {
      return nameOf(info.param.device) + "_" + nameOf(info.param.reader) + "_" + nameOf(info.param.chip) + "_" +
             nameOf(info.param.card);
    });

}  // namespace ReaderSilenceOnDevices_test
}  // namespace
}  // namespace ManagerTest
