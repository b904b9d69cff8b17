/*
 * Forwards the manager's public calls to Impl, mostly by packing the arguments into a message.
 * Requests go through ask, which reports success and fills in an answer of the type passed to it;
 * the quick beeps and stop go through post and bring nothing back. State, error and SAM queries
 * call Impl directly without a message. The loop that runSync or runAsync starts has to be running
 * for a request to succeed.
 */
#include "Korvel/Manager/Manager.h"

#include "Korvel/Manager/ManagerImpl.h"

namespace RFID {


// m_impl is declared after the signals, so they are already constructed when Impl is handed this
// manager.
Manager::Manager(const Config& config, std::shared_ptr<NFC::Reader> reader, ManagerOptions options)
    : m_impl(std::make_unique<Impl>(*this, config, std::move(reader), std::move(options))) {}

Manager::~Manager() {
  // Impl is destroyed here, while the signals of this object still exist.
  m_impl.reset();
}

Info Manager::info() const {
  return m_impl->info();
}

Manager::Status Manager::status() const {
  return m_impl->status();
}

RFID::Error Manager::error() const {
  return m_impl->errorForCaller();
}

std::vector<std::shared_ptr<SAM>> Manager::sams() {
  return m_impl->sams();
}

int Manager::idlePeriod() const {
  return m_impl->idlePeriod();
}

bool Manager::enableRF(bool autoRead, unsigned int usageLogs, unsigned int topupLogs) {
  EnableRFMessage message;
  message.autoRead = autoRead;
  message.usageLogs = usageLogs;
  message.topupLogs = topupLogs;
  // ask needs somewhere to put an answer; this request has none of interest, so only the success
  // flag is used.
  std::shared_ptr<Card> ignored;
  return m_impl->ask(message, ignored);
}

bool Manager::disableRF() {
  std::shared_ptr<Card> ignored;
  return m_impl->ask(DisableRFMessage{}, ignored);
}

std::shared_ptr<Card> Manager::createCard(const std::string& templateName, bool prePerso,
                                          const LinuxLib::VariantMap& data) {
  CreateCardMessage message;
  message.templateName = templateName;
  message.prePerso = prePerso;
  message.data = data;
  std::shared_ptr<Card> card;
  // The card counts only when ask succeeded; on failure the caller gets an empty pointer, whatever
  // the local holds.
  return m_impl->ask(message, card) ? card : nullptr;
}

std::shared_ptr<Card> Manager::readCard(const std::string& templateName, unsigned int usageLogs,
                                        unsigned int topupLogs) {
  ReadCardMessage message;
  message.templateName = templateName;
  message.usageLogs = usageLogs;
  message.topupLogs = topupLogs;
  std::shared_ptr<Card> card;
  return m_impl->ask(message, card) ? card : nullptr;
}

std::shared_ptr<Card> Manager::writeCard(const LinuxLib::VariantMap& data, const std::string& templateName,
                                         const std::string& uid) {
  WriteCardMessage message;
  message.templateName = templateName;
  message.uid = uid;
  message.data = data;
  std::shared_ptr<Card> card;
  return m_impl->ask(message, card) ? card : nullptr;
}

bool Manager::unlockSam(int slot, std::shared_ptr<Key> key) {
  UnlockSamMessage message;
  message.slot = slot;
  message.key = std::move(key);
  std::shared_ptr<SAM> sam;
  // The SAM that comes back is dropped: callers learn only whether the request succeeded, and see
  // the SAMs through sams() or status().
  return m_impl->ask(message, sam);
}

bool Manager::enableSam(int slot) {
  SetSamEnableMessage message;
  message.slot = slot;
  std::shared_ptr<SAM> sam;
  return m_impl->ask(message, sam);
}

bool Manager::disableSam(int slot) {
  SetSamDisableMessage message;
  message.slot = slot;
  std::shared_ptr<SAM> sam;
  return m_impl->ask(message, sam);
}

bool Manager::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                         nlohmann::json& result) {
  SamCommandMessage message;
  message.slot = slot;
  message.channel = channel;
  message.command = command;
  message.args = args;
  // A separate local receives the answer, so a failed command leaves the caller's `result`
  // untouched.
  nlohmann::json answer;
  if (!m_impl->ask(message, answer)) return false;
  result = std::move(answer);
  return true;
}

bool Manager::beep(int volume, int frequency, int onTime, int offTime) {
  BeepMessage message;
  message.volume = volume;
  message.frequency = frequency;
  message.onTime = onTime;
  message.offTime = offTime;
  std::shared_ptr<Card> ignored;
  return m_impl->ask(message, ignored);
}

bool Manager::setLed(unsigned char mask) {
  SetLedMessage message;
  message.mask = mask;
  std::shared_ptr<Card> ignored;
  return m_impl->ask(message, ignored);
}


namespace {

// The short beep of beepOK and beepError.
BeepMessage shortBeep(int frequency) {
  // The two callers differ in pitch alone: 2600 for success, and half of that, 1300, for an error.
  BeepMessage message;
  message.volume = 50;
  message.frequency = frequency;
  message.onTime = 70;
  message.offTime = 30;
  return message;
}

}  // namespace

bool Manager::beepOK() {
  // Unlike beep(), this does not wait, so the true below says nothing about whether the beep was
  // sounded.
  m_impl->post(shortBeep(2600));
  return true;
}

bool Manager::beepError() {
  m_impl->post(shortBeep(1300));
  return true;
}

void Manager::runSync() {
  // The flag picks the thread: true keeps the loop on the caller's, so this call returns only when
  // the loop ends; runAsync passes false.
  m_impl->run(true);
}

void Manager::runAsync() {
  m_impl->run(false);
}

void Manager::stop() {
  // As this is only posted, stop() may return while the loop is still running; a caller must not
  // take its return as the end of the loop.
  m_impl->post(StopMessage{});
}

}  // namespace RFID
