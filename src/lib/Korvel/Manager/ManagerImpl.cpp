/*
 * Takes the reader from opening through its states to its loss, and answers other threads'
 * questions about it. onStart() and onIdle() make the steps: processStateInit() opens the reader
 * and gathers the SAMs, then finishInit() goes to Idle and, when firmware files are waiting, on to
 * Updating. checkHardware() sends a lost reader to Error and missing SAMs back to Initializing; in
 * both states onIdle() initialises again. m_samRetry and m_initRetries carry a retry for SAMs from
 * one step to the next. setState() fits the reader to a new state before it signals it.
 */
#include "Korvel/Manager/ManagerImpl.h"

#include <atomic>
#include <map>
#include <utility>

#include "Korvel/Manager/FirmwareFiles.h"

namespace RFID {

using LinuxLib::Log;

namespace {

// Atomic, as managers may be made on several threads at once. The first manager gets 1, the next
// 2.
uint64_t nextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

// setState() looks a name up with at(), which throws for a state that is not listed, so a new
// state needs its entry here.
const std::map<Manager::State, std::string>& stateNames() {
  static const std::map<Manager::State, std::string> names{
      {Manager::Initializing, "Initializing"}, {Manager::Idle, "Idle"},
      {Manager::Searching, "Searching"},       {Manager::CardFound, "CardFound"},
      {Manager::Updating, "Updating"},         {Manager::Error, "Error"},
  };
  return names;
}

// What entering a state shows on the reader.
struct StateLook {
  uint8_t leds;
  NFC::Driver::Screen screen;
};

// Initializing has no case of its own and looks like Idle: LEDs 0 and the Idle screen.
StateLook lookOf(Manager::State state) {
  switch (state) {
    case Manager::Searching:
      return {1, NFC::Driver::Screen::Searching};
    case Manager::CardFound:
      return {3, NFC::Driver::Screen::CardFound};
    case Manager::Updating:
      return {0, NFC::Driver::Screen::Updating};
    case Manager::Error:
      return {8, NFC::Driver::Screen::Error};
    default:
      return {0, NFC::Driver::Screen::Idle};
  }
}

}  // namespace

// Without a `reader` a default one is made, so m_reader starts out non-null. `options` has been
// moved from when the body runs, which therefore reads m_options.
Manager::Impl::Impl(Manager& events, const Config& config, std::shared_ptr<NFC::Reader> reader,
                    ManagerOptions options)
    : MsgService("Korvel"),
      m_events(events),
      m_config(config),
      m_options(std::move(options)),
      m_reader(reader ? std::move(reader) : std::make_shared<NFC::Reader>()),
      m_serial(nextSerial()) {
  // A bad setting is reported now, not when a card first needs it.
  m_config.check();
  // Set by hand because m_state already starts as Initializing: setState() returns early for the
  // current state and would not set the period.
  setIdlePeriod(m_options.idlePeriods[Initializing]);
}

Manager::Impl::~Impl() {
  // The handlers use the members: the loop must be over before they go.
  stop();
  waitStop();
}

// The first initialisation is made here rather than at the first idle step. An exception is only
// logged; onIdle() then carries on from whatever state was reached, which is Initializing if the
// failure came early.
void Manager::Impl::onStart() {
  try {
    processStateInit();
  } catch (const std::exception& e) {
    log(Log::Error, "Initialisation failed: %s", e.what());
  }
}

void Manager::Impl::onIdle() {
  switch (m_state) {
    case Initializing:
    case Error:
      if (!waitingForReboot()) processStateInit();
      break;
    case Idle:
      checkHardware();
      break;
    case Searching:
      processStateSearching();
      checkHardware();
      break;
    case CardFound:
      processStateCardFound();
      break;
    case Updating:
      processStateUpdate();
      break;
  }
}

Manager::State Manager::Impl::currentState() const {
  std::lock_guard lock(m_lock);
  return m_state;
}

void Manager::Impl::setState(Manager::State state) {
  // Entering the current state again does nothing. A reader that stays away therefore brings
  // onStateChanged(Error) once, though each failed opening emits onError.
  if (state == m_state) return;
  {
    // Held for the write alone: a handler of the signal below may call status(), which takes
    // m_lock too, and a std::mutex locked twice by one thread deadlocks.
    std::lock_guard lock(m_lock);
    m_state = state;
  }
  // The other states leave the RF field as it is, so a card found while Searching keeps its field
  // in CardFound.
  if (state == Idle || state == Updating) m_reader->disableRF();
  if (state == Searching) m_reader->enableRF();
  setIdlePeriod(m_options.idlePeriods[state]);
  const StateLook look = lookOf(state);
  m_reader->setLEDs(look.leds);
  m_reader->setScreen(look.screen);
  log(Log::Info, "State changed: %d (%s)", static_cast<int>(state), stateNames().at(state).c_str());
  m_events.onStateChanged.emit(state);
}

// Neither the state nor onError is touched here; callers that want them do that themselves, as
// readerLost() does.
RFID::Error Manager::Impl::setError(const RFID::Error& error) {
  log(Log::Error, "ERROR (%d): %s", error.code(), error.what().c_str());
  std::lock_guard lock(m_lock);
  m_error = error;
  return error;
}

RFID::Error Manager::Impl::setError(RFID::Error::Code code, const std::string& message) {
  log(Log::Error, "ERROR (%d): %s", code, message.c_str());
  const RFID::Error error(code, message);
  std::lock_guard lock(m_lock);
  m_error = error;
  return error;
}

// Does not log, unlike setError(). ask() calls it on the requesting thread, hence the lock.
void Manager::Impl::recordError(const RFID::Error& error) {
  std::lock_guard lock(m_lock);
  m_error = error;
}

void Manager::Impl::setInfo(const Info& info) {
  log(Log::Info, "RFID Device ready : %s", info.path().c_str());
  log(Log::Info, "Manufacturer      : %s", info.manufacturer().c_str());
  log(Log::Info, "Model             : %s", info.model().c_str());
  log(Log::Info, "Firmware          : %s", info.firmware().c_str());
  log(Log::Info, "Type              : %s", info.type().c_str());
  log(Log::Info, "DeviceUID         : %s", info.deviceUID().c_str());
  {
    std::lock_guard lock(m_lock);
    m_info = info;
  }
  m_events.onInfoChanged.emit(info);
}

bool Manager::Impl::openReader(const std::string& device, unsigned baudrate) {
  if (!m_options.driver) return m_reader->open(device, static_cast<int>(baudrate));
  // The injected driver is opened directly, not through the reader, so the reader lets go of its
  // previous opening first.
  m_reader->close();
  std::string text;
  if (!m_options.driver->open(device, static_cast<int>(baudrate), &text)) {
    // Puts the driver's text into the reader, where processStateInit() fetches it for error 100.
    m_reader->setError("openDevice", -1, text);
    return false;
  }
  return m_reader->open(m_options.driver);
}

std::shared_ptr<SAMManager> Manager::Impl::prepareSamManager() {
  const std::shared_ptr<SAMManager> current = samManager();
  // Read and cleared at once: the flag holds for one initialisation, and processStateInit() sets
  // it again if SAMs are still missing.
  const bool keep = std::exchange(m_samRetry, false);
  if (current && keep) {
    // The reader's SAMs belong to its previous opening; a SAM server's SAMs stay.
    current->releaseLocalSams();
    return current;
  }
  if (current) current->releaseAll();
  return startSamManager();
}

std::shared_ptr<SAMManager> Manager::Impl::startSamManager() {
  log(Log::Info, "Starting SAMManager...");
  auto statuses = m_options.samStatuses ? m_options.samStatuses : SAMManager::processStatuses();
  auto samManager = std::make_shared<SAMManager>(m_reader, m_config, m_options.samManager, statuses);
  // The state event that follows lets the front-ends republish the status, which lists the
  // SAMs. These may run on the thread that brought news of another device's SAM.
  const auto forward = [this](LinuxLib::Signal<SAM::Info const&>& signal) {
    return [this, &signal](const SAMManager::SAMPtr& sam) {
      signal.emit(sam->info());
      m_events.onStateChanged.emit(currentState());
    };
  };
  // A SAM that comes or changes while a retry waits for SAMs may let the initialisation go on.
  const auto wakingRetry = [this](auto handler) {
    return [this, handler](const SAMManager::SAMPtr& sam) {
      handler(sam);
      const Manager::State state = currentState();
      // Posted, not acted on here: this may run on another thread, while m_samRetry and the reader
      // belong to the manager's. The handler checks the state again, as it may have changed by
      // then.
      if (state == Initializing || state == Error) post(SamsChangedMessage{});
    };
  };
  samManager->samFound.connect(wakingRetry(forward(m_events.onSamFound)));
  samManager->samRemoved.connect(forward(m_events.onSamRemoved));
  samManager->samChanged.connect(wakingRetry(forward(m_events.onSamChanged)));
  // Declared outside the locked block so that, if this is the last reference, the old manager is
  // destroyed after m_lock is released.
  std::shared_ptr<SAMManager> previous;
  {
    std::lock_guard lock(m_lock);
    previous = std::exchange(m_samManager, samManager);
  }
  return samManager;
}

std::shared_ptr<SAMManager> Manager::Impl::samManager() const {
  std::lock_guard lock(m_lock);
  return m_samManager;
}

// A locked local SAM gives true even beside unlocked ones; a locked remote SAM alone gives false.
bool Manager::Impl::checkLockedSams(SAMManager& samManager) const {
  // Opening this reader again cannot unlock a SAM of another device: its device serves it.
  for (const auto& sam : samManager.sams())
    if (!sam->isRemote() && !sam->info().unlocked) return true;
  return false;
}

bool Manager::Impl::samsMissing(SAMManager& samManager) const {
  return samManager.sams().empty() || checkLockedSams(samManager);
}

// With 3 retries, counts 0, 1 and 2 give true and 3 gives false; -1 sets no limit and 0 allows
// none. Once the retries are spent, the initialisation finishes without its SAMs and the count
// stays, so checkHardware() does not start the cycle again.
bool Manager::Impl::samsWantReinit(SAMManager& samManager) const {
  const int retries = m_config.initReTries();
  return samsMissing(samManager) && (m_initRetries < retries || retries == -1);
}

// Blocks the manager's thread for up to remoteSamWait. A timeout is not reported: the caller finds
// out by asking samsWantReinit() next.
void Manager::Impl::awaitRemoteSams(SAMManager& samManager) {
  if (!samManager.usesSamServer() || !samsMissing(samManager)) return;
  log(Log::Info, "Waiting for the SAM server's SAMs...");
  samManager.waitForSams([&] { return !samsMissing(samManager); }, m_options.remoteSamWait);
}

void Manager::Impl::processStateInit() {
  const std::string device = m_config.device();
  const unsigned baudrate = m_config.baudrate();
  log(Log::Info, "Opening RFID reader device : %s @ %d baud", device.c_str(), static_cast<int>(baudrate));
  if (!openReader(device, baudrate)) {
    // The reader that comes back may be another one: it gets a new SAM manager.
    m_samRetry = false;
    // Recorded before the state changes, so a handler of onStateChanged that calls status()
    // already gets this error.
    const RFID::Error error = setError(100, m_reader->error().what());
    setState(Error);
    m_events.onError.emit(error);
    return;
  }
  const std::shared_ptr<SAMManager> samManager = prepareSamManager();
  if (m_config.samEnabled()) {
    samManager->probe();
    awaitRemoteSams(*samManager);
    if (samsWantReinit(*samManager)) {
      log(Log::Error, "ERROR No SAM Found. Re-Initiating");
      ++m_initRetries;
      m_samRetry = true;
      // The state is left as it is, Initializing or Error, and in both onIdle() calls this method
      // again.
      return;
    }
  }
  finishInit();
}

void Manager::Impl::handle(const SamsChangedMessage&) {
  // Only while a retry waits for SAMs: the reader is open and its SAM manager kept.
  const Manager::State state = currentState();
  if (!m_samRetry || (state != Initializing && state != Error)) return;
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  // One SAM's news may leave another one locked; the retry then goes on waiting.
  if (!samManager || samsMissing(*samManager)) return;
  m_samRetry = false;
  finishInit();
}

void Manager::Impl::finishInit() {
  // An initialisation that found its SAMs gives the next loss of them every retry again.
  if (const std::shared_ptr<SAMManager> samManager = this->samManager(); samManager && !samsMissing(*samManager))
    m_initRetries = 0;
  // Idle comes before the device information, so listeners get the state, then onInfoChanged, then
  // Updating if there are files.
  setState(Idle);
  const std::string device = m_config.device();

  const unsigned lf = m_config.tagTypesLF();
  const unsigned hf = m_config.tagTypesHF();
  log(Log::Info, "Setting allowed Tag types: LF = 0x%x, HF = 0x%x", lf, hf);
  if (!m_reader->setTagTypes(lf, hf)) log(Log::Warning, "WARNING: Could not set allowed tag types");

  Info info;
  info.setPath(device);
  info.setManufacturer(m_reader->manufacturer());
  info.setModel(m_reader->model());
  info.setType(m_reader->type());
  info.setFirmware(m_reader->firmware());
  info.setDeviceUID(m_reader->deviceUID());
  setInfo(info);
  log(Log::Info, "App update result : %s", m_reader->appUpdateResult().c_str());
  log(Log::Info, "Sys update result : %s", m_reader->sysUpdateResult().c_str());

  const std::string firmwarePath = m_config.firmwarePath();
  log(Log::Info, "Checking for firmware updates in : %s", firmwarePath.c_str());
  // Only the count is used; processStateUpdate() makes its own list when the pass begins.
  const size_t files = listFirmwareFiles(firmwarePath).size();
  log(Log::Info, "Found %d file(s)", static_cast<int>(files));
  if (files > 0) setState(Updating);
}

// An empty `last` is due at once, and `last` moves only when the answer is true. With 1000 ms and
// a check at 0, a call at 400 is refused and one at 1000 is due.
bool Manager::Impl::due(std::optional<Clock::time_point>& last, std::chrono::milliseconds interval) {
  const Clock::time_point now = Clock::now();
  if (last && now - *last < interval) return false;
  last = now;
  return true;
}

// The option wins over the configured period, which is taken in milliseconds. An interval of 0
// turns the SAM check off in checkHardware().
std::chrono::milliseconds Manager::Impl::samCheckInterval() const {
  if (m_options.samCheckInterval) return *m_options.samCheckInterval;
  return std::chrono::milliseconds(m_config.samCheckPeriod());
}

void Manager::Impl::checkHardware() {
  if (due(m_lastReaderCheck, m_options.readerCheckInterval)) checkReaderOpen();
  const std::chrono::milliseconds interval = samCheckInterval();
  // due() stands last because it stamps the time: a check that is switched off must not move
  // m_lastSamCheck.
  if (!m_config.samEnabled() || interval.count() == 0 || !due(m_lastSamCheck, interval)) return;
  // Idle and Searching come after an initialisation, which made the SAM manager.
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  samManager->probe();
  if (samsWantReinit(*samManager)) {
    // Makes prepareSamManager() keep this SAM manager. The retry is not counted here but in
    // processStateInit(), if SAMs are still missing there.
    m_samRetry = true;
    setState(Initializing);
  }
}

void Manager::Impl::checkReaderOpen() {
  if (!m_reader->isOpen()) readerLost();
}

// Only reports the loss; the reader is opened again by onIdle(), which initialises in Error.
void Manager::Impl::readerLost() {
  const RFID::Error error = setError(100, "Device I/O error");
  setState(Error);
  m_events.onError.emit(error);
  if (m_reader->model() == "Monet") {
    log(Log::Debug, "Sending 'onReaderResetRequired' signal...");
    m_events.onReaderResetRequired.emit();
  }
}

// State, error and SAM manager are copied under one lock so that they belong together. The SAMs
// are asked for after it is released, the shared pointer keeping their manager alive. An error is
// given only in state Error.
Manager::Status Manager::Impl::status() const {
  Status status;
  std::shared_ptr<SAMManager> samManager;
  {
    std::lock_guard lock(m_lock);
    status.state = m_state;
    if (m_state == Error) status.error = m_error;
    samManager = m_samManager;
  }
  // Null until a first opening of the reader has succeeded.
  if (samManager) {
    status.sams = samManager->sams();
    status.slots = samManager->slots();
  }
  switch (status.state) {
    case Idle:
    case Searching:
    case CardFound:
      status.active = true;
      log(Log::Debug, "m_state = %d ===> Set status.active = true", static_cast<int>(status.state));
      break;
    default:
      log(Log::Debug, "m_state = %d ===> Set status.active = false", static_cast<int>(status.state));
      break;
  }
  return status;
}

Info Manager::Impl::info() const {
  std::lock_guard lock(m_lock);
  return m_info;
}

// The calling thread's last failed request, by manager; it goes with the thread.
std::map<uint64_t, RFID::Error>& Manager::Impl::threadRequestErrors() {
  thread_local std::map<uint64_t, RFID::Error> errors;
  return errors;
}

// Needs no lock, as the map belongs to the calling thread. A success erases the entry, so an old
// failure is not given for a later request.
void Manager::Impl::recordRequestError(const RFID::Error& error) {
  if (error)
    threadRequestErrors()[m_serial] = error;
  else
    threadRequestErrors().erase(m_serial);
}

// If one thread's request failed with 104, that thread gets 104 here, while a thread whose last
// request succeeded gets m_error.
RFID::Error Manager::Impl::errorForCaller() const {
  const auto& mine = threadRequestErrors();
  if (const auto found = mine.find(m_serial); found != mine.end()) return found->second;
  std::lock_guard lock(m_lock);
  return m_error;
}

// Gives an empty list, not a failure, before there is a SAM manager.
std::vector<std::shared_ptr<SAM>> Manager::Impl::sams() const {
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  return samManager ? samManager->sams() : std::vector<std::shared_ptr<SAM>>{};
}

}  // namespace RFID
