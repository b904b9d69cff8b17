#pragma once
// Two devices around a mosquitto broker for the remote-SAM tests and benchmark:
//  - the serving device, a child process (a mode of the test program itself): SAM models in the
//    slots of a Sim::Driver behind the SAM manager's command entry, answering SAM commands on
//    "<base>/sam/command" and announcing its SAMs in a retained "<base>/status" after every
//    connection, with the retained last will {"service": false} there, as a device with SAMs
//    of its own does; killed with SIGKILL, it leaves the broker to publish that will. Its SAMs
//    are the rig's own three, or one MIFARE SAM from a model's state file. It can be told
//    (through a file in its folder) to answer pings alone, as a device whose SAM requests never
//    reach its SAM (every other request arrives and is never answered); pings and key reads
//    alone, as a device whose SAM answers what it holds but hangs in card operations; card
//    operations too late for the requester's wait, as a slow SAM, and all else at once; card
//    operations refused at once, as a locked SAM refuses them, and all else served; or
//    everything too late, as a device too slow for any call. Told to (a file too), it publishes
//    its status again, as a device does when its state changes;
//  - the client device, in the test's process: a SAM manager without SAMs of its own whose SAM
//    server is that broker.
// servingSams() builds the serving device's SAMs, the same in every process, so that a test
// can hold local twins of them.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Korvel/SAM/SAMManager.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "core/TaskThread.h"
#include "net/MQTTClient.h"
#include "net/MQTTRpcClient.h"
#include "net/MQTTRpcProtocol.h"
#include "sim/driver/Driver.h"
#include "sim/models/common/Json.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/ChildModes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/QuietMqttListener.h"
#include "tests/support/TestSupport.h"

namespace RemoteSamRig {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kBrokerVariable = "TESSAN_REMOTE_SAM_BROKER";
constexpr const char* kBaseVariable = "TESSAN_REMOTE_SAM_BASE";
constexpr const char* kUnlockVariable = "TESSAN_REMOTE_SAM_UNLOCK";
constexpr const char* kSamStateVariable = "TESSAN_REMOTE_SAM_STATE";
constexpr const char* kAnswersVariable = "TESSAN_REMOTE_SAM_ANSWERS";
constexpr const char* kSlotsVariable = "TESSAN_REMOTE_SAM_SLOTS";
// What the serving device is told to answer (the names of answerNames), a file in its folder,
// and what it answers since, beside it. Not a signal: under the thread sanitizer one broke off
// the device's broker connections, so its last will came.
constexpr const char* kAnswerFile = "answer";
constexpr const char* kAnsweringFile = "answering";
// Present: the serving device publishes its status again, and takes the file away.
constexpr const char* kAnnounceFile = "announce";
// How long after a card operation the slow serving device answers it: beyond the requester's
// wait of 2 s.
constexpr auto kLateAnswer = 2500ms;

// The serving device's slots.
constexpr int kAv3Slot = 0, kQjSlot = 1, kAv2Slot = 2, kSlots = 3;

// AV3 key entries: a host key, a DESFire native card key (EV1 cards), an AES offline key (EV2
// cards, diversified with the card's UID), an offline crypto key for MACs and ciphers.
constexpr uint8_t kHostEntry = 0x00, kEv1CardEntry = 0x10, kEv2CardEntry = 0x14, kOfflineEntry = 0x18;
constexpr uint8_t kOfflineVersion = 3;
inline const Bytes& hostKey() {
  static const Bytes key = TestSupport::fromHex("404142434445464748494A4B4C4D4E4F");
  return key;
}
inline const Bytes& ev1CardKey() {
  static const Bytes key = TestSupport::fromHex("0123456789ABCDEFFEDCBA9876543210");
  return key;
}
inline const Bytes& ev2CardMasterKey() {
  static const Bytes key = TestSupport::fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  return key;
}
inline const Bytes& offlineKey() {
  static const Bytes key = TestSupport::fromHex("C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0");
  return key;
}

// QJ SAM keys and balances.
constexpr uint8_t kQjCardKeyNo = 0x02, kQjTicketKeyNo = 0x05;
inline const Bytes& qjCardMaster() {
  static const Bytes key = TestSupport::fromHex("101112131415161718191A1B1C1D1E1F");
  return key;
}
inline const Bytes& qjTicketMaster() {
  static const Bytes key = TestSupport::fromHex("202122232425262728292A2B2C2D2E2F");
  return key;
}

struct ServingSams {
  std::shared_ptr<Sim::MifareSam> av3 = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  std::shared_ptr<Sim::QjSam> qj = std::make_shared<Sim::QjSam>();
  std::shared_ptr<Sim::MifareSam> av2 = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
};

// Personalised and not locked, so that they serve without an unlock.
inline ServingSams servingSams() {
  ServingSams sams;
  sams.av3->personalise(
      {{kHostEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey())},
       {kEv1CardEntry,
        Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, ev1CardKey())},
       {kEv2CardEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                                  ev2CardMasterKey())},
       {kOfflineEntry,
        Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, offlineKey(),
                                   {kOfflineVersion, kOfflineVersion, kOfflineVersion})}},
      "RIG", false);
  sams.av2->personalise(
      {{kHostEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey())}},
      "RIG2", false);
  // Every SAM has a UID of its own; the models start with the same one.
  Sim::Json av2 = sams.av2->saveState();
  av2["uid"] = "04AB2AB2AB2AB2";
  sams.av2->loadState(av2);
  sams.qj->keys().cardMaster[kQjCardKeyNo] = qjCardMaster();
  sams.qj->keys().ticket[kQjTicketKeyNo] = qjTicketMaster();
  sams.qj->balances() = {
      .samTransSN = 41, .valueBal = 5000, .countBal = 12, .daysBal = 30, .minutesBal = 600};
  return sams;
}

inline void insert(Sim::Driver& driver, const ServingSams& sams) {
  driver.insertSam(kAv3Slot, sams.av3, sams.av3->atr());
  driver.insertSam(kQjSlot, sams.qj, sams.qj->atr());
  driver.insertSam(kAv2Slot, sams.av2, sams.av2->atr());
}

// Which of the rig's SAMs a serving device holds, in which slots: all three as above; its AV3
// alone; its QJ SAM alone (a device of another scheme); its QJ SAM in slot 0 and its AV3 in
// slot 1.
enum class Slots { Rig, MifareOnly, QjOnly, QjFirst };
inline const std::map<Slots, std::string>& slotNames() {
  static const std::map<Slots, std::string> names = {{Slots::Rig, "rig"},
                                                     {Slots::MifareOnly, "mifare_only"},
                                                     {Slots::QjOnly, "qj_only"},
                                                     {Slots::QjFirst, "qj_first"}};
  return names;
}
inline Slots slotsNamed(const char* name) {
  for (const auto& [slots, known] : slotNames())
    if (name != nullptr && known == name) return slots;
  return Slots::Rig;
}
inline void insert(Sim::Driver& driver, const ServingSams& sams, Slots slots) {
  switch (slots) {
    case Slots::Rig:
      insert(driver, sams);
      break;
    case Slots::MifareOnly:
      driver.insertSam(0, sams.av3, sams.av3->atr());
      break;
    case Slots::QjOnly:
      driver.insertSam(0, sams.qj, sams.qj->atr());
      break;
    case Slots::QjFirst:
      driver.insertSam(0, sams.qj, sams.qj->atr());
      driver.insertSam(1, sams.av3, sams.av3->atr());
      break;
  }
}

// A connection that only carries the serving device's last will: the device's status turns
// {"service": false} at the broker the moment the process dies.
class LastWill : public TestSupport::QuietMqttListener {
 public:
  LastWill(const std::string& broker, const std::string& base) {
    m_connection.setClientId("will_" + base + "_" + std::to_string(getpid()));
    m_connection.setUrl(broker);
    m_connection.setWill(base + "/status", R"({ "service": false })", 1, true);
    m_connection.connect();
  }

 private:
  MQTTClient m_connection{this};
};

// What the serving device answers: everything; pings alone; pings and key reads alone;
// everything, card operations too late; everything, card operations refused; everything, card
// operations refused as requests with bad arguments (306, as a server of another version
// refuses the client's argument form); everything, every second card operation refused (the
// first served); or everything too late.
enum class Answers {
  Everything,
  PingsOnly,
  PingsAndKeyReads,
  CardOperationsLate,
  CardOperationsRefused,
  CardOperationsBadArguments,
  EverySecondCardOperationRefused,
  AllLate
};
inline const std::map<Answers, std::string>& answerNames() {
  static const std::map<Answers, std::string> names = {
      {Answers::Everything, "everything"},
      {Answers::PingsOnly, "pings"},
      {Answers::PingsAndKeyReads, "reads"},
      {Answers::CardOperationsLate, "late"},
      {Answers::CardOperationsRefused, "refused"},
      {Answers::CardOperationsBadArguments, "bad_arguments"},
      {Answers::EverySecondCardOperationRefused, "every_second_refused"},
      {Answers::AllLate, "all_late"}};
  return names;
}
// The refusal of a locked MIFARE SAM ("conditions of use not satisfied"), as the serving
// device's command handler sends it.
constexpr uint16_t kLockedSamStatus = 0x6985;
inline std::optional<Answers> answersNamed(const std::string& name) {
  for (const auto& [answers, known] : answerNames())
    if (known == name) return answers;
  return std::nullopt;
}
inline std::atomic<Answers> g_answers{Answers::Everything};
// Test names and messages show it by its name.
inline void PrintTo(Answers answers, std::ostream* out) {
  *out << answerNames().at(answers);
}

// Requests that only read what the SAM holds (a MIFARE SAM's key entries and counters, a QJ
// SAM's key version and balance); every other one but a ping is a card operation.
inline bool isKeyRead(const std::string& command) {
  return command == "getKeyEntry" || command == "getKUCEntry" || command == "getIssuerKeyVersion" ||
         command == "getSAMbalance";
}

// The serving device's reader: the rig's SAMs in `slots`, or a MIFARE SAM from the state file
// given.
inline std::shared_ptr<Sim::Driver> servingReader(const char* samState, Slots slots) {
  std::shared_ptr<Sim::Driver> driver;
  if (samState == nullptr) {
    driver = std::make_shared<Sim::Driver>(kSlots);
    insert(*driver, servingSams(), slots);
  } else {
    driver = std::make_shared<Sim::Driver>(1);
    auto sam = std::make_shared<Sim::MifareSam>();
    sam->loadState(Sim::loadJsonFile(samState));
    driver->insertSam(0, sam, sam->atr());
  }
  driver->open("sim", 0, nullptr);
  return driver;
}

// The serving device: answers SAM commands on "<base>/sam/command", echoes "<base>/echo" on
// "<base>/echoed" and announces its SAMs until it is killed. `unlock`: its SAMs are unlocked
// with the host key first, as a device's key cache does, and announced unlocked.
inline int serve(const std::string& broker, const std::string& base, bool unlock, const char* samState,
                 Slots slots) {
  LastWill will(broker, base);
  const std::shared_ptr<Sim::Driver> driver = servingReader(samState, slots);
  RFID::Config config;
  config.setSamServer({});
  config.setSamKeyStorePath("keystore");
  RFID::SAMManager manager(std::make_shared<NFC::Reader>(driver), config);
  manager.probe();
  if (unlock) {
    const nlohmann::json key{
        {"key", {{"position", kHostEntry}, {"version", 0}, {"data", TestSupport::toHex(hostKey())}}}};
    nlohmann::json unused;
    for (const auto& sam : manager.sams())
      manager.executeSamCommand(sam->info().slot, 0, "unlock", key, unused);
  }

  MQTT::Client client(base, "SamServer");
  // Sends the late answers; goes before the client.
  LinuxLib::TaskThread late;
  MQTT::Config settings(base, "SamServer");
  settings.setUrl(broker);
  client.setConfig(settings);
  // Requests run on the MQTT library's thread, one at a time, as on a device's manager thread.
  // Card operations answered so far, for EverySecondCardOperationRefused.
  unsigned cardOperations = 0;
  client.subscribeCommand(
      RFID::SamCommand::Topic + "/request/#",
      [&manager, &client, &base, &late, &cardOperations](const MQTT::Message& message) {
        const auto parsed = RFID::SamCommand::parseRequest(message.payload);
        const Answers answers = g_answers;
        std::string reply;
        bool lateAnswer = false;
        if (parsed.error) {
          reply = RFID::SamCommand::compact(RFID::SamCommand::failureReply(parsed.error));
        } else {
          const RFID::SamCommand::Request& request = parsed.request;
          const bool ping = request.command == RFID::SamCommand::Ping;
          const bool cardOperation = !ping && !isKeyRead(request.command);
          if (answers == Answers::PingsOnly && !ping) return;
          if (answers == Answers::PingsAndKeyReads && cardOperation) return;
          lateAnswer =
              (answers == Answers::CardOperationsLate && cardOperation) || answers == Answers::AllLate;
          const bool refused =
              cardOperation &&
              (answers == Answers::CardOperationsRefused ||
               (answers == Answers::EverySecondCardOperationRefused && ++cardOperations % 2 == 0));
          nlohmann::json data;
          const RFID::Error error = refused ? RFID::Error(RFID::SamCommand::SamFailure,
                                                          NFC::MifareSAM::errorToStr(kLockedSamStatus))
                                    : answers == Answers::CardOperationsBadArguments && cardOperation
                                        ? RFID::Error(RFID::SamCommand::InvalidParameter)
                                        : manager.executeSamCommand(request.slot, request.channel,
                                                                    request.command, request.args, data);
          reply = RFID::SamCommand::compact(RFID::SamCommand::reply(error, data));
        }
        // The handler is given the topic relative to the base.
        const MQTT::RpcData rpc = MQTT::parseRequestTopic("", message.topic);
        const MQTT::Message answer{MQTT::responseTopic(base, rpc), reply, MQTT::Retained::No, message.qos};
        if (lateAnswer)
          late.postAfter(static_cast<int>(kLateAnswer.count()), [&client, answer] { client.publish(answer, false); });
        else
          client.publish(answer, false);
      },
      true);
  // A bare echo beside the SAM commands, for the benchmark: what came on "echo" goes out on
  // "echoed", at the level it came.
  client.subscribeCommand(
      "echo",
      [&client](const MQTT::Message& message) {
        client.publish({"echoed", message.payload, MQTT::Retained::No, message.qos}, true);
      },
      true);
  const auto announce = [&manager, &client] {
    nlohmann::json sams = nlohmann::json::array();
    for (const auto& sam : manager.sams()) sams.push_back(sam->info().toJson());
    const nlohmann::json status{{"device", {{"sams", sams}}}, {"service", true}};
    client.publish({"status", status.dump(), MQTT::Retained::Yes, MQTT::QoS::AtMostOnce}, true);
  };
  client.connected.connect(announce);
  client.start();
  // What it is told to answer, and what it answers since; its status again when told.
  for (std::string answering;;) {
    std::error_code unused;
    if (std::filesystem::exists(kAnswerFile, unused))
      if (const auto told = answersNamed(TestSupport::readFile(kAnswerFile))) g_answers = *told;
    if (std::filesystem::exists(kAnnounceFile, unused)) {
      announce();
      std::filesystem::remove(kAnnounceFile, unused);
    }
    const std::string now = answerNames().at(g_answers);
    if (now != answering) {
      TestSupport::writeFile(std::string(kAnsweringFile) + ".new", now);
      std::filesystem::rename(std::string(kAnsweringFile) + ".new", kAnsweringFile);
      answering = now;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The serving device, a mode of every test program that includes this rig: runs when the
// environment asks for it.
inline const bool kServingDeviceMode = TestSupport::registerChildMode([]() -> std::optional<int> {
  const char* broker = std::getenv(kBrokerVariable);
  const char* base = std::getenv(kBaseVariable);
  if (broker == nullptr || base == nullptr) return std::nullopt;
  if (const char* answers = std::getenv(kAnswersVariable))
    if (const auto named = answersNamed(answers)) g_answers = *named;
  return serve(broker, base, std::getenv(kUnlockVariable) != nullptr, std::getenv(kSamStateVariable),
               slotsNamed(std::getenv(kSlotsVariable)));
});

// The serving device as a child process (this program again, in its serving mode).
class ServingDevice {
 public:
  enum class Sams { AsTheyAre, Unlocked };
  using Answers = RemoteSamRig::Answers;

  // `samState`: a MIFARE SAM model's state file whose SAM it serves alone, in its slot 0, in
  // place of the rig's SAMs.
  ServingDevice(const std::string& broker, const std::string& base, Sams sams = Sams::AsTheyAre,
                Answers answers = Answers::Everything, const std::string& samState = "",
                Slots slots = Slots::Rig) {
    std::map<std::string, std::string> variables = {{kBrokerVariable, broker}, {kBaseVariable, base}};
    if (slots != Slots::Rig) variables[kSlotsVariable] = slotNames().at(slots);
    if (sams == Sams::Unlocked) variables[kUnlockVariable] = "1";
    if (answers != Answers::Everything) variables[kAnswersVariable] = answerNames().at(answers);
    if (!samState.empty()) variables[kSamStateVariable] = samState;
    TestSupport::ChildSetup setup;
    setup.error = TestSupport::ChildStream::file(m_dir.path() / "stderr", O_WRONLY | O_CREAT | O_APPEND, 0644);
    setup.workingDir = m_dir.path();
    setup.environment = TestSupport::environmentWith(variables);
    m_process = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{"/proc/self/exe"}, setup);
  }
  ServingDevice(const TestSupport::MosquittoBroker& broker, const std::string& base,
                Sams sams = Sams::AsTheyAre, Answers answers = Answers::Everything, Slots slots = Slots::Rig)
      : ServingDevice(broker.address(), base, sams, answers, "", slots) {}
  ~ServingDevice() { m_process.reset(); }
  ServingDevice(const ServingDevice&) = delete;
  ServingDevice& operator=(const ServingDevice&) = delete;

  // Dies at once, as a device that loses its power: the broker publishes its last will.
  void kill() {
    m_process->kill(SIGKILL);
    m_process->wait();
  }
  // Publishes its status again; true once it has.
  bool announce() {
    TestSupport::writeFile(m_dir.path() / kAnnounceFile, "");
    return TestSupport::eventually(
        [&] {
          std::error_code unused;
          return !std::filesystem::exists(m_dir.path() / kAnnounceFile, unused);
        },
        10s);
  }
  // Hangs, its connection kept, until resume: no request is answered meanwhile.
  void pause() { m_process->kill(SIGSTOP); }
  void resume() { m_process->kill(SIGCONT); }
  // True once it answers so.
  bool answer(Answers answers) {
    const std::string& told = answerNames().at(answers);
    TestSupport::writeFile(m_dir.path() / (std::string(kAnswerFile) + ".new"), told);
    std::filesystem::rename(m_dir.path() / (std::string(kAnswerFile) + ".new"), m_dir.path() / kAnswerFile);
    return TestSupport::eventually(
        [&] {
          std::error_code unused;
          return std::filesystem::exists(m_dir.path() / kAnsweringFile, unused) &&
                 TestSupport::readFile(m_dir.path() / kAnsweringFile) == told;
        },
        10s);
  }

 private:
  TestSupport::TempDir m_dir;
  std::unique_ptr<TestSupport::ChildProcess> m_process;
};

// A device without SAMs of its own whose SAM server is the broker, with its signals counted.
class ClientDevice {
 public:
  explicit ClientDevice(const TestSupport::MosquittoBroker& broker,
                        std::vector<std::string> topics = {"orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"},
                        RFID::SAMManager::Options options = {}) {
    m_driver->open("sim", 0, nullptr);
    m_config.setSamServer({broker.address(), "", "", std::move(topics)});
    m_config.setSamKeyStorePath((m_dir.path() / "keystore").string());
    options.keyCacheFile = (m_dir.path() / "ks.dat").string();
    manager = std::make_unique<RFID::SAMManager>(
        std::make_shared<NFC::Reader>(m_driver), m_config, options,
        std::make_shared<RFID::SAMStatusFile>((m_dir.path() / "SAMstatuses").string()));
    manager->samFound.connect([this](const std::shared_ptr<RFID::SAM>& sam) {
      {
        std::lock_guard lock(m_foundLock);
        m_foundUids.insert(sam->info().uid);
      }
      ++found;
    });
    manager->samRemoved.connect([this](auto) { ++removed; });
    manager->samChanged.connect([this](auto) { ++changed; });
  }

  // Starts the client for remote SAMs, as the card manager's first probe does.
  void start() { manager->probe(); }
  // Waits until the manager holds `count` SAMs.
  bool waitForSams(size_t count, std::chrono::milliseconds timeout = 10s) {
    return TestSupport::eventually([&] { return manager->sams().size() == count; }, timeout);
  }
  // The SAM of the serving device at `topic` in its slot.
  std::shared_ptr<RFID::SAM> samOf(const std::string& topic, int slot) {
    return manager->findRemoteSAM(topic, slot);
  }
  // This device's number for that SAM; -1 without one.
  int numberOf(const std::string& topic, int slot) {
    const auto sam = samOf(topic, slot);
    return sam ? sam->info().slot : -1;
  }

  // Whether a SAM with the uid has been announced with samFound (its handlers have run).
  bool wasFound(const std::string& uid) {
    std::lock_guard lock(m_foundLock);
    return m_foundUids.count(uid) != 0;
  }

  std::atomic<int> found{0}, removed{0}, changed{0};

 private:
  std::mutex m_foundLock;
  std::set<std::string> m_foundUids;
  // Before the manager, which uses them to its end.
  TestSupport::TempDir m_dir;
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(0);
  RFID::Config m_config;

 public:
  std::unique_ptr<RFID::SAMManager> manager;
};

}  // namespace RemoteSamRig
