#pragma once
// The SAMs the card manager may use: one RFID::SAM per occupied slot of the reader, kept in a
// slot map by slot number (remote SAMs of other devices take their own numbers in the same
// map), the enabled flag of slots 0 to 9 in the status file, and the key cache that unlocks
// them. New MIFARE SAMs are personalised from key-store files in the key-store directory,
// downloaded first from the key-management host when one is configured.
//
// When a SAM server is configured, the SAMs of other devices are learnt from their status
// messages over MQTT and kept in the same slot map as proxies (Korvel/SAM/MqttAdapter.h,
// QJMqttAdapter.h), under the slot number each has in its own device.
//
// The card manager's thread runs everything here except the status and removal messages of SAM
// servers, which run one at a time on a thread of the manager's own (never on the MQTT
// library's, which alone delivers the replies a new proxy may wait for); their signals are
// emitted there. The slot map has its own lock, never held while a signal is emitted, a SAM is
// contacted or a file is written. Key values never reach the log.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Korvel/SAM/KeyStore.h"
#include "Korvel/SAM/RemoteSam.h"
#include "Korvel/SAM/MqttHandler.h"
#include "Korvel/SAM/SAM.h"
#include "Korvel/SAM/SAMStatusFile.h"
#include "Korvel/Values/Config.h"
#include "Korvel/Values/Error.h"
#include "NFC/Reader/Reader.h"
#include "core/Log.h"
#include "core/Signal.h"
#include "core/TaskThread.h"
#include "net/MQTTRpcClient.h"

namespace RFID {

// Files and limits of a SAM manager.
struct SAMManagerOptions {
  // The key cache, DAT form.
  std::string keyCacheFile = "ks.dat";
  // Key-store file of the unlock keys the device is provisioned with; none when empty.
  std::string provisionedKeysFile;
  // Bounds each listing and download from the key-management host, connection included.
  long downloadTimeoutSeconds = 60;
  // Where "generateMac" and "verifyMac" of a MIFARE SAM read a file a request names.
  std::string macDataDirectory = MqttHandler::DefaultMacDataDirectory;
  // The SAM commands other processes and devices may send; every command when unset. A
  // command outside the set is answered 305 "SAM Command is not supported".
  std::optional<std::set<std::string>> allowedSamCommands;
  // The factory key every SAM the manager makes starts personalisation from (16 or 24 bytes);
  // SAM::FactoryKey when unset.
  std::optional<std::vector<uint8_t>> factoryKey;
};

class SAMManager {
 public:
  using SAMPtr = std::shared_ptr<SAM>;

  using Options = SAMManagerOptions;

  // The flags of the process, read by the first manager that uses them.
  static std::shared_ptr<SAMStatusFile> processStatuses();

  SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config, Options options = {},
             std::shared_ptr<SAMStatusFile> statuses = processStatuses());
  ~SAMManager();
  SAMManager(const SAMManager&) = delete;
  SAMManager& operator=(const SAMManager&) = delete;

  LinuxLib::Signal<SAMPtr> samFound;
  LinuxLib::Signal<SAMPtr> samRemoved;
  LinuxLib::Signal<SAMPtr> samChanged;

  // Drops SAMs that no longer answer, brings every empty reader slot into service and, the
  // first time a SAM server's broker is configured, starts the client for remote SAMs.
  void probe();
  // Logs the slot count and each slot's presence.
  void probeSlots();

  SAMPtr sam(int slot);
  SAMPtr findSAM(int slot) { return sam(slot); }
  SAMPtr findSAM(const std::string& uid);
  bool isSamPresent(int slot) { return findSAM(slot) != nullptr; }
  // The SAM unlocked last; empty before any unlock.
  SAMPtr activeSam();
  std::vector<SAMPtr> sams();
  // One flag per slot of the reader as it was when the manager was made: whether the map
  // holds a SAM there. From any thread: the reader itself is not asked.
  std::vector<bool> slots();
  int numberOfSlots() const;
  // True when no SAM server topics are configured: this device holds its SAMs itself.
  bool isLocalSAM() const;

  // 301 without a SAM in the slot, 100 "Internal Error" when the status file cannot be updated.
  Error enableSam(int slot);
  Error disableSam(int slot);

  // The "personalize" SAM command: "keys" is a key-store file name inside the key-store
  // directory, or keys in a JSON form. 306 for missing, null or unreadable keys, a file name
  // that is no plain name or a file that cannot be loaded. Nothing goes into the cache.
  Error handlePersonalizeCmd(const SAMPtr& sam, const nlohmann::json& args);

  // A SAM command for the SAM in `slot`: "unlock", "personalize", "enable" and "disable" are
  // handled here, any other by the command handler of the SAM's family. `result` receives the
  // command's data on success and stays as it was otherwise. Every command gets exactly one
  // answer: an exception is answered 100 "Internal Error". Arguments never reach the log.
  Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                          nlohmann::json& result);

  // Puts the SAM under its slot number; gives the SAM it displaced, if any. For the SAMs of
  // other devices as well as local ones.
  SAMPtr addSAM(const SAMPtr& sam);
  // Takes the SAM out of its slot; a SAM that has taken its place meanwhile stays.
  void removeSAM(const SAMPtr& sam);

  // Remote SAMs. initMqtt configures the client from the "samServer" record and subscribes the
  // status and removal topics of every server topic; the first probe that finds a broker runs
  // it. The handlers take a server's status message (SAMs announced, flags) and removal
  // message; the client hands them over to the manager's thread for remote SAMs.
  void initMqtt();
  void handleRfidStatusMessage(const MQTT::Message& message);
  void handleRfidRemovedMessage(const MQTT::Message& message);
  // Takes over a server's enabled flag for its SAM with the uid; other SAMs keep theirs.
  void checkUpdateRemoteStatus(const std::string& topic, const std::string& uid, bool enabled);
  // The SAM of the server at `topic` with the uid, if the map holds one.
  SAMPtr findRemoteSAM(const std::string& topic, const std::string& uid);
  bool isRemoteClientConnected() const { return m_mqtt.isConnected(); }

  // Slot initialisation: power on, personalise when required, unlock with cached keys.
  SAMPtr initializeSAM(int slot);
  bool isPersonalizationRequired(const SAMPtr& sam);
  Error handleAutoPersonalize(const SAMPtr& sam);
  // Fetches the key-store files of the configured template into `directory`; false when no
  // host is configured or a transfer failed.
  bool downloadFromHsm(const std::string& directory);
  Error unlockSAM(const SAMPtr& sam, const std::shared_ptr<Key>& key, int attempts);

 private:
  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // No SAM server to take the flags from: this device keeps the status file.
  bool ownsStatusFile() const;
  SAMPtr turnOnSAM(int slot);
  // A SAM on `nfcSam` with the manager's factory key.
  SAMPtr makeSAM(std::shared_ptr<NFC::SAM> nfcSam) const;
  void loadKeys();
  Error changeStatus(int slot, bool enabled);
  bool handleStatus(const SAMPtr& sam, bool enabled);
  // Loads a key-store file; a file that is missing or malformed gives false, never an exception.
  static bool loadStore(const std::string& path, KeyStore& store);
  void saveCache();
  bool tryCachedKey(const SAMPtr& sam, const std::string& id, int slot);
  bool isSamCommandAllowed(const std::string& command) const;
  Error dispatchSamCommand(const SAMPtr& sam, int channel, const std::string& command, const nlohmann::json& args,
                           nlohmann::json& result);
  Error handleUnlockCmd(const SAMPtr& sam, const nlohmann::json& args);
  Error handleFamilyCommand(const SAMPtr& sam, int channel, const std::string& command, const nlohmann::json& args,
                            nlohmann::json& result) const;
  // Builds the proxy of one announced SAM and adds it; nothing for a SAM already known.
  void addRemoteSAM(const std::string& topic, const nlohmann::json& description);
  // Hands a server's message to the thread for remote SAMs.
  void onRemoteMessage(const MQTT::Message& message, void (SAMManager::*handler)(const MQTT::Message&));
  void warnOfUnprotectedServer(const Config::SAMServer& server) const;

  std::shared_ptr<NFC::Reader> m_reader;
  Options m_options;
  KeyStore m_keyCache;
  // Declared before the slot map: remote proxies use the client until they go, and the
  // client's handlers post to the thread until the client goes.
  LinuxLib::TaskThread m_remoteEvents;
  MQTT::Client m_mqtt{"", "MQTT"};
  std::map<int, SAMPtr> m_sams;
  // The reader's slot count when the manager was made (a new manager comes with every
  // opening of the reader), for the threads that must not touch the reader.
  const int m_slotCount;
  int m_activeSlot = -1;
  Config& m_config;
  std::shared_ptr<SAMStatusFile> m_statuses;
  std::mutex m_mutex;
};

}  // namespace RFID
