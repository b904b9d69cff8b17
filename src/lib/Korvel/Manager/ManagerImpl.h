#pragma once
// The card manager's worker: a message-driven service named "Korvel" whose idle handler is
// the reader's state machine and whose message handlers serve the requests of other threads,
// all on one thread. It emits the facade's signals itself.
//
// One lock guards what other threads read (state, device information, last error, SAM
// manager); it is never held while a signal is emitted or the hardware is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Korvel/Manager/Manager.h"
#include "Korvel/Manager/ManagerMessages.h"
#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "core/MsgService.h"
#include "core/Request.h"

namespace RFID {

class Manager::Impl : public LinuxLib::MsgService<Manager::Impl> {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(Manager& events, const Config& config, std::shared_ptr<NFC::Reader> reader, ManagerOptions options);
  ~Impl() override;

  Status status() const;
  Info info() const;
  std::vector<std::shared_ptr<SAM>> sams() const;
  // Records a request that could not be carried out (104) as the last error.
  void recordError(const RFID::Error& error);
  // The outcome of the calling thread's last request (code 0 on success).
  void recordRequestError(const RFID::Error& error);
  // The calling thread's last failed request's error, when its last request failed; else the
  // last error.
  RFID::Error errorForCaller() const;

  // Sends one request and waits for its answer; the answer's error travels with it and is
  // kept as the calling thread's own. A request that was not carried out is 104. `value`
  // receives the answer on success only.
  template <typename Payload, typename Value>
  bool ask(const Payload& payload, Value& value) {
    RFID::Error answer(104);
    const LinuxLib::RequestResult outcome =
        LinuxLib::request(*this, payload, [&answer, &value](const RFID::Error& error, auto result) {
          answer = error;
          if (!error) value = std::move(result);
        });
    if (outcome != LinuxLib::RequestResult::Answered) {
      answer = RFID::Error(104);
      recordError(answer);
    }
    recordRequestError(answer);
    return !answer;
  }

  // Queues a message nobody waits for (the loop not running or its queue full: logged).
  template <typename Payload>
  void post(const Payload& payload) {
    if (!sendMsg(payload)) log(LinuxLib::Log::Level::Warning, "Message not queued");
  }

  // Every request is answered exactly once: a handler that fails is logged and answered 900.
  template <typename M>
  void onMessage(const M& message) {
    try {
      handle(message);
    } catch (const std::exception& e) {
      failed(message, e.what());
    } catch (...) {
      failed(message, "unknown exception");
    }
  }

 protected:
  void onStart() override;
  void onIdle() override;

 private:
  // Step of the state machine.
  void processStateInit();
  // What follows the reader's opening and its SAMs in an initialisation: Idle, tag types,
  // device information, firmware files.
  void finishInit();
  void processStateSearching();
  void processStateCardFound();
  void checkPresenceAfterFailure();
  void processStateUpdate();
  void checkHardware();
  // A reader that went away from its line puts the manager in its Error state, told.
  void checkReaderOpen();
  // The reader check found the reader gone: error 100, state Error, told (and a Monet terminal
  // asked to be reset).
  void readerLost();

  void setState(Manager::State state);
  // Logs "ERROR (%d): %s" and keeps the error as the last one; gives it back.
  RFID::Error setError(const RFID::Error& error);
  RFID::Error setError(RFID::Error::Code code, const std::string& message);
  void setInfo(const Info& info);
  Manager::State currentState() const;

  // Opening the reader: the injected driver when there is one, else the device's probe.
  bool openReader(const std::string& device, unsigned baudrate);
  // The SAM manager of a newly opened reader: the one kept for a re-initialisation for
  // missing or locked SAMs (its local SAMs released), else a new one, the old one's SAMs
  // released with samRemoved.
  std::shared_ptr<SAMManager> prepareSamManager();
  // Creates a SAM manager and connects its events.
  std::shared_ptr<SAMManager> startSamManager();
  std::shared_ptr<SAMManager> samManager() const;
  bool checkLockedSams(SAMManager& samManager) const;
  bool samsMissing(SAMManager& samManager) const;
  // SAMs missing or locked while SAMs are wanted, and re-initialisations left.
  bool samsWantReinit(SAMManager& samManager) const;
  // With a SAM server, waits (bounded) for its SAMs while SAMs are missing.
  void awaitRemoteSams(SAMManager& samManager);
  void handle(const SamsChangedMessage& message);
  std::chrono::milliseconds samCheckInterval() const;
  static bool due(std::optional<Clock::time_point>& last, std::chrono::milliseconds interval);

  // Card detection.
  // The SAMs for card readers, in the order they are to choose from for the card in the field.
  std::vector<std::shared_ptr<NFC::SAM>> nfcSams() const;
  // A card operation (a read, a write, a create) on the card in the field through a card reader.
  using CardOperation = std::function<std::shared_ptr<Card>(CardReader&)>;
  enum class Attempts { EachServer, EachServerBeforeAChange };
  // Runs the operation through `reader` and tells the SAM manager what it showed of the SAM
  // servers it went through. An operation that failed through a server's SAM with the card
  // still in the field is made again through a card reader on the next listed server's SAM,
  // each server once, until one completes it; `reader` becomes the last attempt's. With
  // EachServerBeforeAChange (a write, a create) only while the failed attempt sent nothing
  // that may change the card or spend the SAM's value (CardReader::sentAChange): made again,
  // it could change the card or pay twice. Only a request that completed judges the servers
  // (CardOutcomes.h). A failure no server caused judges none: the card left, the data were
  // refused, or a lost answer was settled from the card. A create that changed the card and was
  // not read back, its SAM's server silent, is read back through the next server instead.
  std::shared_ptr<Card> throughSams(std::shared_ptr<CardReader>& reader, Attempts attempts,
                                    const CardOperation& operation);
  // The failure of the operation just made through `reader` may be the SAM's.
  bool failedThroughTheSam(const CardReader& reader);
  // The SAM kinds a request through `reader` may go on with: that of the SAM the layout took;
  // for a layout that chooses at each step, those `failed`'s servers held among the `listed`
  // when the attempt began (a server that has left since is still known by them).
  static std::vector<std::shared_ptr<NFC::SAM>> kindsTaken(const CardReader& reader,
                                                           const std::vector<std::shared_ptr<SAM>>& listed,
                                                           const CardOutcomes::Servers& failed);
  // A card reader of `reader`'s layout on the SAMs of the servers not `tried` that answer
  // (SAMManager::samsToGoOnWith), in their ranked order, so that the layout takes the first one
  // of its kind (one of `kinds`) wherever it stands; none, logged, when none of them holds one.
  std::shared_ptr<CardReader> throughNextServer(SAMManager& samManager, const CardReader& reader,
                                                const CardOutcomes::Servers& tried,
                                                const std::vector<std::shared_ptr<NFC::SAM>>& kinds);
  // Settles the create `reader` could not read back (CardReader::createNotReadBack) through a
  // card reader on the next server (throughNextServer), which becomes `reader`; none, `reader`
  // kept with its error, when there is none.
  std::shared_ptr<Card> readBackThroughNextServer(SAMManager& samManager, std::shared_ptr<CardReader>& reader,
                                                  const CardOutcomes::Servers& tried,
                                                  const std::vector<std::shared_ptr<NFC::SAM>>& kinds);
  // The reader says at once that the card has left the field (a presence check).
  bool cardLeft();
  // A card reader for the card in the field (no template) or for a template, with the SAMs
  // given.
  void makeCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams,
                      const std::string& templateName = {});
  // Makes the card reader anew when its SAMs are no longer the list's (one left, or one stopped
  // answering), so the next operation uses a SAM that is there. A reader whose SAM left with
  // no other of its kind to take its place is kept: its operation says the SAM has gone.
  void renewCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams);
  // Makes the card reader anew by its template with `sams`; the one before is kept, with the
  // SAMs it was made with, when that fails.
  void remakeCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams);
  void autoRead(const std::vector<std::shared_ptr<NFC::SAM>>& sams);
  static bool isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag);
  // What watching the card in the field found: it is there (or the reader was silent and is
  // still there), the reader said it is gone, or the reader is lost and the card with it.
  enum class Watch { There, Gone, ReaderLost };
  Watch watchCard();
  Watch presenceAnswered();
  Watch searchAnswered();
  // A check the reader answered ends its silence; logged once a silence.
  void readerAnswers(const char* check);
  // A check the reader did not answer: logged once a silence; once it has lasted the reader
  // check's period, the reader check decides.
  Watch readerSilent(const char* check);
  void cardRemoved();
  // The reader's steps of a search, with the pause the options may set.
  NFC::Driver::SearchStep searchStep() const;

  // Firmware.
  std::vector<std::string> listFirmwareFiles(const std::string& directory) const;
  // Moves a handled file to its new name; a file that cannot be moved is not offered again.
  void markFirmware(const std::string& path, const std::string& suffix);
  // What one file of a pass leaves to do: the next file, nothing more (it was installed
  // already), or a new opening of the reader once it has rebooted.
  enum class UpdateOutcome { Next, EndPass, Reboot };
  UpdateOutcome updateFirmware(const std::string& path);
  void endUpdatePass(bool reboot);
  // Puts the next initialisation off until the reader has had `wait` to reboot.
  void waitForReboot(std::chrono::milliseconds wait);
  // Whether an initialisation must wait still for the reader to reboot.
  bool waitingForReboot();

  // Requests.
  // Whether a card request can be served, and the card reader it runs on: the current one
  // for "" and "auto" and for its own name, else one made for the named template.
  RFID::Error checkReadyForCardOperation(const std::string& templateName,
                                         std::shared_ptr<CardReader>& reader);
  // After a card request on `reader`: a reader made for a name becomes the current one once it
  // served the card. A name that is unknown or does not fit the card fails its request alone:
  // "auto" goes on with the layout chosen from the card.
  void settle(const std::shared_ptr<CardReader>& reader, bool served);
  // settle() after a request that changed the card, then the LEDs `leds` (none: 0) lit; a
  // failure of either is logged, never the request's.
  void settleChanged(const std::shared_ptr<CardReader>& reader, uint8_t leds);
  void handle(const EnableRFMessage& message);
  void handle(const DisableRFMessage& message);
  void handle(const CreateCardMessage& message);
  void handle(const ReadCardMessage& message);
  void handle(const WriteCardMessage& message);
  void handle(const UnlockSamMessage& message);
  void handle(const SetSamEnableMessage& message);
  void handle(const SetSamDisableMessage& message);
  void handle(const BeepMessage& message);
  void handle(const SetLedMessage& message);
  void handle(const SamCommandMessage& message);
  void handle(const StopMessage& message);
  void changeSamStatus(const std::shared_ptr<SamReply>& reply, int slot, bool enable);
  // The reader refused: 100 with its text.
  RFID::Error readerError();

  static std::map<uint64_t, RFID::Error>& threadRequestErrors();

  template <typename M>
  void failed(const M& message, const char* what) {
    log(LinuxLib::Log::Level::Error, "Request failed: %s", what);
    if constexpr (requires { message.reply; }) {
      const RFID::Error error = setError(900, "");
      message.reply->emit(error, {});
    }
  }

  Manager& m_events;
  mutable std::mutex m_lock;  // m_state, m_info, m_error, m_samManager
  Manager::State m_state = Initializing;
  Info m_info;
  RFID::Error m_error;
  Config m_config;
  ManagerOptions m_options;
  std::shared_ptr<NFC::Tag> m_tag;
  std::shared_ptr<NFC::Reader> m_reader;
  std::shared_ptr<CardReader> m_cardReader;
  // The SAMs the card reader was made with.
  std::vector<std::shared_ptr<NFC::SAM>> m_cardReaderSams;
  bool m_autoRead = false;
  std::shared_ptr<SAMManager> m_samManager;
  unsigned int m_usageLogs = 1;
  unsigned int m_topupLogs = 0;
  // Re-initialisations made for missing or locked SAMs since the SAMs were last found.
  int m_initRetries = 0;
  // The next initialisation is a retry for missing or locked SAMs: it keeps the SAM manager.
  bool m_samRetry = false;
  // Since when the card in the field, watched by searches, has not been found.
  std::optional<Clock::time_point> m_missingSince;
  // Since when the checks of the card in the field have got no answer from the reader (logged
  // once a silence), or since the reader check last found the silent reader there.
  std::optional<Clock::time_point> m_silentSince;
  std::optional<Clock::time_point> m_lastReaderCheck;
  std::optional<Clock::time_point> m_lastSamCheck;
  // Tells this manager's entries in each thread's record of failed requests from those of
  // other managers, also of one made later at the same address.
  const uint64_t m_serial;
  // Files flashed in this process that could not be renamed afterwards.
  std::set<std::string> m_flashed;
  // The files of the update pass under way still to handle.
  std::optional<std::vector<std::string>> m_updatePass;
  // While set, the reader reboots after an update: no initialisation before.
  std::optional<Clock::time_point> m_initNotBefore;
};

}  // namespace RFID
