#pragma once
// The SAMs the card manager may use: one RFID::SAM per occupied slot of the reader, kept in a
// slot map by slot number (remote SAMs of other devices take their own numbers in the same
// map), the enabled flag of slots 0 to 9 in the status file, and the key cache that unlocks
// them. New MIFARE SAMs are personalised from key-store files in the key-store directory,
// downloaded first from the key-management host when one is configured.
//
// When a SAM server is configured, the SAMs of other devices are learnt from their status
// messages over MQTT and kept in the same slot map as proxies (Korvel/SAM/MqttAdapter.h,
// QJMqttAdapter.h). Each is known by its serving device and its slot there, and has a number
// of its own on this device from FirstRemoteSlot on, so no announcement can take the place of
// a SAM in this device's reader or of another server's SAM.
//
// What holds for one SAM of a server holds for all its SAMs (the server runs their commands one
// at a time): the proxies of a server share one health record (RemoteSam.h). The SAMs of a
// server that left a call unanswered are listed for card readers after those that answer, and
// the server is asked again until it answers or has left a few calls in a row unanswered: then
// its SAMs are retired, with a log line naming it. A server whose last SAM command went
// unanswered is asked with a SAM command that changes nothing (a key read), since its pings may
// be answered while its SAM commands hang; any other server with a ping its serving device
// answers without the SAM. A SAM from a retained status message, which may tell of a device
// long gone, is asked so until its server has answered once. A server that left a card
// operation unanswered (or answered it too late) may still answer all that: its SAMs go after
// those of servers that serve cards until it answers a card operation in time, and it is
// retired once it has left a few of them unanswered since it last served one. A server is
// judged by its own recent card operations, whichever cards they were on, by whether they
// completed at the card, not by its SAM's replies (CardOutcomes.h): one whose card operations
// fail answers, its SAMs go after those of servers that serve (and of servers that answer again
// after they left card operations unanswered, which may serve), and it is not retired. A server
// whose card operations show nothing yet (one that has just come back among them) goes after
// those whose card operations complete. A server that has just left a call unanswered goes
// after every server that answers, those that failed card operations before included, and a
// request that fails through those is not made again through it until it has answered its
// checks: a hang costs one read.
//
// A server retired for its silence is not given up: it is asked again with a key read at the
// retired servers' pace (each asking waits no longer than that pace), and once it answers one
// in time, the SAMs it had are listed again under their numbers, after those of servers that
// serve cards until it serves a card operation again. An answer that comes too late for its
// call (one the server owed, or its card operations answered only late) does not list it: its
// next asking does, so a server that answers only late stays retired and is asked at that
// pace. What a retirement judged counts no more: a server listed again is retired again only
// for calls it leaves unanswered afterwards, not by its status messages. A status message of
// the server as it comes (after a reconnection) lists its SAMs at once; its last will, or a
// status message that no longer lists them, ends the asking.
//
// The card manager's thread runs everything here except the status and removal messages of SAM
// servers and the watch over silent servers, which run one at a time on a thread of the
// manager's own (never on the MQTT library's, which alone delivers the replies a new proxy may
// wait for); their signals are emitted there. The asking runs on two threads of its own, one
// for listed servers and one for retired ones. The slot map has its own lock, never held while
// a signal is emitted, a SAM is contacted or a file is written. Key values never reach the log.
//
// Remote proxies share the manager's MQTT client: a card reader may keep one after the manager
// has gone. The manager retires them and stops the client before it goes, so they fail at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/SAM/CardOutcomes.h"
#include "Korvel/SAM/KeyStore.h"
#include "Korvel/SAM/MqttHandler.h"
#include "Korvel/SAM/RemoteSam.h"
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
  // A server that left a call unanswered is asked again after this long; after this many
  // unanswered calls in a row its SAMs are retired.
  std::chrono::milliseconds silentSamPing{2000};
  unsigned silentSamRetirement = 3;
  // A server whose SAMs were retired for its silence is asked again this often (its answer is
  // waited for no longer than this, nor than a SAM call waits).
  std::chrono::milliseconds retiredSamPoll{3000};
};

class SAMManager {
 public:
  using SAMPtr = std::shared_ptr<SAM>;

  using Options = SAMManagerOptions;

  // The numbers of remote SAMs on this device start after the slots of the status file.
  static constexpr int FirstRemoteSlot = 10;
  // At most this many remote SAMs (known by server and slot) at once; at most this many read
  // from one server's status message.
  static constexpr std::size_t MaxRemoteSams = 64;
  static constexpr std::size_t MaxSamsPerServer = 16;
  // At most this many servers retired for their silence are asked again; beyond, the one
  // retired first is given up.
  static constexpr std::size_t MaxRetiredServers = 16;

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
  // The SAMs in the order card readers are to choose from for the card (its uid): first this
  // device's own and those of servers whose recent card operations complete, then those of
  // servers whose card operations show nothing yet, then those of servers not yet heard from;
  // after them come those of servers that answer but have not answered a card operation in time
  // since they left one unanswered or were retired, then those of servers whose card operations
  // fail; last those of servers that left their last call or SAM command unanswered. Within
  // each group servers on which this card failed go after the others, otherwise slot order
  // holds; among those that fail and those that are silent, the one that failed most recently
  // goes last.
  // `tried`: the servers a request on the card went through already, whose SAMs are left out
  // (each server is tried once per request).
  std::vector<SAMPtr> samsForCards(const std::string& card = {}, const CardOutcomes::Servers& tried = {});
  // The SAMs a request on the card that failed through the `tried` servers goes on with, in the
  // order of samsForCards: none of a server that left its last call or SAM command unanswered.
  // Such a server is asked by no request until it has answered its checks, whatever the other
  // servers do: a hang costs one request its wait.
  std::vector<SAMPtr> samsToGoOnWith(const std::string& card, const CardOutcomes::Servers& tried);
  // A card operation (read, write, create) on the card through the SAMs: begun, and ended with
  // whether it completed at the card, which judges the servers whose SAMs it asked.
  CardOutcomes::Operation cardOperationStarts(const std::string& card);
  void cardOperationEnded(const CardOutcomes::Operation& operation, bool completed);
  // A request made again through the next server while it failed: its attempts, each an
  // operation begun with cardOperationStarts and closed, judge as CardOutcomes::requestEnded.
  void cardRequestEnded(const std::vector<CardOutcomes::Operation>& attempts, bool completed);
  // The topic of each server, for the log.
  std::string serverNames(const CardOutcomes::Servers& servers);
  // One flag per slot of the reader as the last probe found it: whether the map holds a SAM
  // there. From any thread: the reader itself is not asked.
  std::vector<bool> slots();
  int numberOfSlots() const;
  // True when no SAM server topics are configured: this device holds its SAMs itself.
  bool isLocalSAM() const;
  // SAM server topics and a broker: SAMs of other devices are to be found.
  bool usesSamServer() const;

  // Waits until `satisfied` holds (asked again after every change of the slot map or of a
  // remote SAM's flags) or the limit has passed; gives its last answer.
  bool waitForSams(const std::function<bool()>& satisfied, std::chrono::milliseconds limit);
  // The reader was opened again: its SAMs of the previous opening leave the map, each with
  // samRemoved, and the next probe brings the slots into service anew. Remote SAMs stay.
  void releaseLocalSams();
  // The manager is replaced: it takes no more messages of SAM servers, and every SAM leaves
  // the map with samRemoved (remote ones retired).
  void releaseAll();

  // 301 without a SAM in the slot, 100 "Internal Error" when the status file cannot be updated.
  Error enableSam(int slot);
  Error disableSam(int slot);

  // The "personalize" SAM command: "keys" is a key-store file name inside the key-store
  // directory, or keys in a JSON form. 306 for missing, null or unreadable keys, a file name
  // that is no plain name or a file that cannot be loaded. Nothing goes into the cache.
  Error handlePersonalizeCmd(const SAMPtr& sam, const nlohmann::json& args);

  // A SAM command for the SAM in `slot`: "ping" (answered at once, the SAM untouched),
  // "unlock", "personalize", "enable" and "disable" are handled here, any other by the command
  // handler of the SAM's family. `result` receives the
  // command's data on success and stays as it was otherwise. Every command gets exactly one
  // answer: an exception is answered 100 "Internal Error". Arguments never reach the log.
  Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                          nlohmann::json& result);

  // Puts a SAM of this device's reader under its slot number; gives the SAM it displaced, if any.
  SAMPtr addSAM(const SAMPtr& sam);
  // Takes the SAM out of its slot; a SAM that has taken its place meanwhile stays. False when
  // the map did not hold it (another thread took it out first).
  bool removeSAM(const SAMPtr& sam);

  // Remote SAMs. initMqtt configures the client from the "samServer" record and subscribes the
  // status and removal topics of every server topic; the first probe that finds a broker runs
  // it. The handlers take a server's status message (its whole SAM list with their flags, or
  // its last will) and removal message; the client hands them over to the manager's thread
  // for remote SAMs. Messages are bounded in size and nesting before they are read; a
  // malformed SAM entry is logged and skipped alone.
  void initMqtt();
  void handleRfidStatusMessage(const MQTT::Message& message);
  void handleRfidRemovedMessage(const MQTT::Message& message);
  // Takes over a server's enabled flag for one of its SAMs; true (and samChanged) when it changed.
  bool checkUpdateRemoteStatus(const SAMPtr& sam, bool enabled);
  // The SAM of the server at `topic` with the uid, or in the server's slot, if the map holds one.
  SAMPtr findRemoteSAM(const std::string& topic, const std::string& uid);
  SAMPtr findRemoteSAM(const std::string& topic, int servingSlot);
  bool isRemoteClientConnected() const { return m_mqtt->isConnected(); }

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
  // The key cache of an earlier run, when there is one.
  void loadKeyCache();
  void saveCache();
  bool tryCachedKey(const SAMPtr& sam, const std::string& id, int slot);
  bool isSamCommandAllowed(const std::string& command) const;
  Error dispatchSamCommand(const SAMPtr& sam, int channel, const std::string& command,
                           const nlohmann::json& args, nlohmann::json& result);
  Error handleUnlockCmd(const SAMPtr& sam, const nlohmann::json& args);
  Error handleFamilyCommand(const SAMPtr& sam, int channel, const std::string& command,
                            const nlohmann::json& args, nlohmann::json& result) const;
  // Where an announcement comes from: a status message the broker kept (which may be older
  // than its device), one that comes as the server sends it, or the SAMs of a retired server
  // that answers again (their flags as they were).
  enum class Announced { Retained, Live, Relisted };
  // One entry of a server's status message: a new SAM is added, a known one takes over its
  // flag; its serving slot joins `listed`. Raises for a malformed entry.
  void takeAnnouncement(const std::string& server, const nlohmann::json& entry, Announced source,
                        std::set<int>& listed);
  SAMPtr makeRemoteSAM(const std::string& server, int servingSlot, int type, const nlohmann::json& entry);
  std::shared_ptr<NFC::SAM> makeProxy(const std::string& server, int servingSlot, int type,
                                      const nlohmann::json& entry);
  // The health record the proxies of the server share: that of its listed SAMs or of its
  // retirement, else a new one.
  std::shared_ptr<SamServerHealth> healthOf(const std::string& server);
  // The health records of the servers of the remote SAMs among `sams`, each once.
  static CardOutcomes::Servers serversOf(const std::vector<SAMPtr>& sams);
  // One of the server's SAMs in the map, if any.
  SAMPtr anySamOf(const std::string& server);
  // This device's number for the server's slot: the same as long as the process runs.
  int remoteNumber(const std::string& server, int servingSlot);
  // Adds a remote SAM under its number, unless the number is taken.
  bool placeRemoteSAM(const SAMPtr& sam);
  // Remote-SAM thread: after a call the server left unanswered, the end of a check, or a
  // status message. Retires the server's SAMs when it left too many calls in a row, or card
  // operations since it last served one, unanswered; else, while it is silent or not yet heard
  // from, asks it again after `delay` (unless that is due already).
  void watchServer(const std::string& server, std::chrono::milliseconds delay);
  // Retires every SAM of the server, and asks it again at the retired servers' pace.
  void retireServer(const std::string& server);
  // Remote-SAM thread: asks every retired server again `delay` from now, unless that is due
  // already; lists again the SAMs of those that answer in time. Rounds start the retired
  // servers' pace apart.
  void pollRetiredServers(std::chrono::milliseconds delay);
  void relistServer(const std::string& server);
  // Remote-SAM thread: an answer no call of this device waited for came on a command target.
  // The server is heard from, though not answering in time: a retired one stays retired until
  // its next asking answers.
  void takeUnclaimedAnswer(const std::string& target);
  void forgetRetiredServer(const std::string& server);
  // A SAM its retired server took away is not listed again.
  void forgetRetiredSam(const std::string& server, const std::string& uid);
  // Retires the proxies that ask retired servers: their calls end at once.
  void retireProbers();
  // Retires every remote proxy of the map, and the probers.
  void retireRemoteSams();
  // The client's handler of a server's messages: hands them to the remote-SAM thread.
  MQTT::Client::CommandHandler remoteHandler(void (SAMManager::*handler)(const MQTT::Message&));
  // Retires the proxy (its operations fail at once), takes it out of the map, samRemoved.
  void dropRemoteSAM(SAMPtr sam);
  void dropServerSams(const std::string& server, const std::function<bool(int servingSlot)>& dropSlot);
  void warnOfUnprotectedServer(const Config::SAMServer& server) const;
  // Wakes waitForSams after a change that is no map entry's.
  void noteChange();

  std::shared_ptr<NFC::Reader> m_reader;
  Options m_options;
  KeyStore m_keyCache;
  // Shared with what posts to it from elsewhere (the client's handlers, the proxies' silence
  // observers), which may outlive the manager: once stopped it drops their posts.
  std::shared_ptr<LinuxLib::TaskThread> m_remoteEvents = std::make_shared<LinuxLib::TaskThread>();
  LinuxLib::TaskThread m_pings;
  LinuxLib::TaskThread m_polls;
  // Shared with the remote proxies.
  std::shared_ptr<MQTT::Client> m_mqtt = std::make_shared<MQTT::Client>("", "MQTT");
  // The topics whose handlers initMqtt registered, and its connection to the client's
  // unclaimed answers (0: none).
  std::vector<std::string> m_serverTopics;
  int m_unclaimedAnswers = 0;
  // The SAM servers with a check due; the remote-SAM thread's.
  std::set<std::string> m_checkDue;
  // A server retired for its silence: the SAM entries it had (with their flags then), its
  // health record, the proxy through which it is asked, and when it was retired.
  struct RetiredServer {
    std::vector<nlohmann::json> entries;
    std::shared_ptr<SamServerHealth> health;
    std::shared_ptr<NFC::SAM> prober;
    uint64_t order = 0;
  };
  // The remote-SAM thread's, as is whether a poll of them is due.
  std::map<std::string, RetiredServer> m_retiredServers;
  uint64_t m_retirements = 0;
  bool m_pollDue = false;
  std::map<int, SAMPtr> m_sams;
  // The reader's slot count as the card manager's thread last read it (made, probe), for
  // the threads that must not touch the reader while that thread may reopen it.
  std::atomic<int> m_slotCount;
  // Counts the changes of the slot map and of remote SAMs' flags, for waitForSams.
  uint64_t m_generation = 0;
  std::condition_variable m_samsChanged;
  // The numbers given to remote SAMs, by server and serving slot; the remote-SAM thread's.
  std::map<std::pair<std::string, int>, int> m_remoteNumbers;
  int m_activeSlot = -1;
  Config& m_config;
  std::shared_ptr<SAMStatusFile> m_statuses;
  CardOutcomes m_cardOutcomes;
  std::mutex m_mutex;
};

}  // namespace RFID
