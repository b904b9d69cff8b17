#pragma once
// The card manager: one thread that owns the reader, its SAMs and the card in the field. It
// opens the reader, keeps the SAM manager, searches for cards, picks each card's reader
// through the factory, reads a card the moment it arrives when asked to, notices when it
// leaves and updates the reader's firmware. Other threads reach it through synchronous
// requests (the caller blocks until the manager's thread has answered) and a few direct
// read-only operations; it reports through the signals below, emitted on its own thread
// (the SAM signals also on the thread that brought news of another device's SAM).
//
//   RFID::Manager manager(config, nullptr);     // a reader of its own, probed on the device
//   manager.onCardFound.connect(...);
//   manager.runSync();                           // the loop; returns after stop()
//
// A request fails at once with 104 while the loop does not run, when the queue holds 100
// messages, when it is made from the manager's own thread (an event handler: it would wait
// for itself) and when the loop stops before handling it. Signal handlers run on the
// emitting thread and must not make requests of the same manager.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"
#include "Korvel/SAM/SAM.h"
#include "Korvel/SAM/SAMManager.h"
#include "Korvel/SAM/SAMStatusFile.h"
#include "Korvel/Values/Card.h"
#include "Korvel/Values/Config.h"
#include "Korvel/Values/Error.h"
#include "Korvel/Values/Info.h"
#include "NFC/Common/Driver.h"
#include "NFC/Common/Tag.h"
#include "NFC/Reader/Reader.h"
#include "core/Signal.h"
#include "core/VariantMap.h"

namespace RFID {

// How the manager paces itself and reaches the hardware. The defaults are the service's own;
// tests shorten the periods and hand in a driver.
struct ManagerOptions {
  // Idle period of each state in milliseconds, by state number (Initializing, Idle,
  // Searching, CardFound, Updating, Error): how long after one step of the state the next is
  // due, whether requests come meanwhile or not (they are served between steps).
  std::array<int, 6> idlePeriods{1000, 100, 0, 100, 100, 2000};
  // How often Idle and Searching ask the reader whether it is still there; in CardFound, how
  // long the reader may be silent before it is asked.
  std::chrono::milliseconds readerCheckInterval{5000};
  // How often Idle and Searching probe the SAMs; unset: the "samCheckMsec" setting.
  std::optional<std::chrono::milliseconds> samCheckInterval;
  // A search for a card is made of the reader's short steps (one poll of the field each), so
  // that no request waits for a whole search. The rest after a step that found nothing; unset:
  // the reader's own pause between polls.
  std::optional<std::chrono::milliseconds> searchPace;
  // How long a card without a presence check goes unfound by the searches that watch it before
  // it counts as gone: one missed poll is not a removal.
  std::chrono::milliseconds removalAfter{100};
  // Waits after a firmware update that reboots the reader, and after a system update.
  std::chrono::milliseconds rebootWait{60000};
  std::chrono::milliseconds systemRebootWait{300000};
  // Carries out those waits on the manager's thread. Empty: the reader is opened again once the
  // wait is over, and the requests meanwhile are answered at once (the state is Initializing).
  std::function<void(std::chrono::milliseconds)> wait;
  // A driver to open in place of probing the configured device (the device and speed are
  // still handed to its open). Empty: the reader probes the device families.
  std::shared_ptr<NFC::Driver> driver;
  // How long an initialisation waits for the SAMs of a SAM server to be announced before it
  // counts them missing (the broker's connection and the servers' retained status messages).
  std::chrono::milliseconds remoteSamWait{3000};
  // Files and limits of the SAM manager. One is made at the first opening of the reader and
  // after a reopening that follows a lost reader or an update; re-initialisations for missing
  // or locked SAMs keep it with the SAMs of other devices it found.
  SAMManagerOptions samManager;
  // The SAM enabled flags; empty: those of the process ("SAMstatuses").
  std::shared_ptr<SAMStatusFile> samStatuses;
};

class Manager {
 public:
  enum State { Initializing = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };

  // A snapshot for the front-ends' status message.
  struct Status {
    State state = Initializing;
    // The last error in the state Error; code 0 in every other state.
    RFID::Error error;
    std::vector<std::shared_ptr<SAM>> sams;
    // One flag per reader slot: whether a SAM is registered there.
    std::vector<bool> slots;
    // True in Idle, Searching and CardFound.
    bool active = false;
  };

  // Reads every setting of `config` once and raises std::invalid_argument naming the first
  // bad one. An empty `reader` makes the manager build its own. Nothing touches the reader
  // before the loop runs.
  Manager(const Config& config, std::shared_ptr<NFC::Reader> reader, ManagerOptions options = {});
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  LinuxLib::Signal<State> onStateChanged;
  LinuxLib::Signal<Info> onInfoChanged;
  LinuxLib::Signal<RFID::Error> onError;
  LinuxLib::Signal<std::shared_ptr<NFC::Tag>> onCardFound;
  LinuxLib::Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
  // The card is never empty; the error never empty either, code 0 on success.
  LinuxLib::Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
  LinuxLib::Signal<SAM::Info const&> onSamFound;
  LinuxLib::Signal<SAM::Info const&> onSamRemoved;
  LinuxLib::Signal<SAM::Info const&> onSamChanged;
  LinuxLib::Signal<> onReaderResetRequired;
  // Percent done, minutes and seconds still to go.
  LinuxLib::Signal<int, int, int> onUpdateProgress;

  // Direct operations, from any thread.
  Info info() const;
  Status status() const;
  // After a request of this thread failed: that request's error, whatever other threads did
  // meanwhile. Otherwise the manager's last error.
  RFID::Error error() const;
  std::vector<std::shared_ptr<SAM>> sams();
  // The current idle period in milliseconds.
  int idlePeriod() const;

  // Requests: true, or a card, on success; false or an empty card with the reason in error().
  bool enableRF(bool autoRead, unsigned int usageLogs, unsigned int topupLogs);
  bool disableRF();
  // "" and "auto" name the card reader chosen when the card was found.
  std::shared_ptr<Card> createCard(const std::string& templateName, bool prePerso,
                                   const LinuxLib::VariantMap& data);
  std::shared_ptr<Card> readCard(const std::string& templateName, unsigned int usageLogs,
                                 unsigned int topupLogs);
  // A non-empty `uid` must be the UID of the card in the field (upper-case hex).
  std::shared_ptr<Card> writeCard(const LinuxLib::VariantMap& data, const std::string& templateName,
                                  const std::string& uid);
  bool unlockSam(int slot, std::shared_ptr<Key> key);
  bool enableSam(int slot);
  bool disableSam(int slot);
  // `result` receives the command's answer on success and stays as it was otherwise.
  bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                  nlohmann::json& result);
  bool beep(int volume, int frequency, int onTime, int offTime);
  bool setLed(unsigned char mask);
  // Queued without waiting; always true.
  bool beepOK();
  bool beepError();

  // Runs the loop on the calling thread until stop().
  void runSync();
  // Runs the loop on a new thread; the destructor stops it and waits for it.
  void runAsync();
  // Asks the loop to end after the messages queued before; does not wait.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace RFID
