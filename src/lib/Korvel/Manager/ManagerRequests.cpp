// The requests of other threads, each served between two steps of the state machine and
// answered exactly once through its reply signal.

#include <chrono>

#include "Korvel/Manager/ManagerImpl.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;

namespace {

bool inAnyOf(Manager::State state, std::initializer_list<Manager::State> states) {
  for (Manager::State s : states)
    if (s == state) return true;
  return false;
}

const RFID::Error Success;

}  // namespace

RFID::Error Manager::Impl::readerError() {
  return setError(100, m_reader->error().what());
}

void Manager::Impl::handle(const EnableRFMessage& message) {
  log(Log::Info, "Enabling RF (autoread=%d, usageLogs=%d, topupLogs=%d).", message.autoRead ? 1 : 0,
      static_cast<int>(message.usageLogs), static_cast<int>(message.topupLogs));
  if (!inAnyOf(m_state, {Idle, Searching, CardFound})) {
    message.reply->emit(setError(101, ""), nullptr);
    return;
  }
  m_autoRead = message.autoRead;
  m_usageLogs = message.usageLogs;
  m_topupLogs = message.topupLogs;
  setState(Searching);
  message.reply->emit(Success, nullptr);
}

void Manager::Impl::handle(const DisableRFMessage& message) {
  log(Log::Info, "Disabling RF.");
  if (!inAnyOf(m_state, {Idle, Searching, CardFound})) {
    message.reply->emit(setError(101, ""), nullptr);
    return;
  }
  setState(Idle);
  message.reply->emit(Success, nullptr);
}

RFID::Error Manager::Impl::checkReadyForCardOperation(const std::string& templateName) {
  if (inAnyOf(m_state, {Initializing, Error})) return RFID::Error(101);
  if (m_state == Idle) return RFID::Error(102);
  if (!m_tag) return RFID::Error(200);
  const std::vector<std::shared_ptr<NFC::SAM>> sams = nfcSams();
  if (m_config.samEnabled() && sams.empty()) return RFID::Error(301);
  if (!templateName.empty() && templateName != "auto" && (!m_cardReader || m_cardReader->name() != templateName))
    makeCardReader(sams, templateName);
  else
    renewCardReader(sams);
  if (!m_cardReader) return RFID::Error(201, "Unknown card template: " + templateName);
  return Success;
}

void Manager::Impl::handle(const CreateCardMessage& message) {
  log(Log::Info, "Creating card.");
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  std::shared_ptr<Card> card = m_cardReader->create(message.prePerso);
  if (card && !message.data.empty()) card = m_cardReader->write(message.data);
  if (!card) {
    message.reply->emit(setError(m_cardReader->error()), nullptr);
    return;
  }
  message.reply->emit(Success, card);
}

void Manager::Impl::handle(const ReadCardMessage& message) {
  log(Log::Info, "Reading card.");
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  const std::shared_ptr<Card> card = m_cardReader->read(message.usageLogs, message.topupLogs);
  if (!card) {
    message.reply->emit(setError(m_cardReader->error()), nullptr);
    return;
  }
  message.reply->emit(Success, card);
}

void Manager::Impl::handle(const WriteCardMessage& message) {
  log(Log::Info, "Writing card.");
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  if (!message.uid.empty()) {
    // Without a card read or written yet, the card in the field is the one to compare with.
    const std::shared_ptr<Card> active = m_cardReader->activeCard();
    const std::string present = active ? active->uidstr() : LinuxLib::String::toHex(m_tag->uid());
    log(Log::Info, "Active    Card UID : %s", present.c_str());
    log(Log::Info, "Requested Card UID : %s", message.uid.c_str());
    if (present != message.uid) {
      message.reply->emit(setError(200, "Requested to write card with different UID"), nullptr);
      return;
    }
  }
  const std::shared_ptr<Card> card = m_cardReader->write(message.data);
  if (!card) {
    message.reply->emit(setError(m_cardReader->error()), nullptr);
    return;
  }
  m_reader->setLEDs(3);
  message.reply->emit(Success, card);
}

void Manager::Impl::handle(const UnlockSamMessage& message) {
  log(Log::Info, "Unlocking SAM (slot=%d)", message.slot);
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  const std::shared_ptr<SAM> sam = samManager ? samManager->sam(message.slot) : nullptr;
  if (!sam) {
    message.reply->emit(setError(301, "SAM in requested slot, is not initialized"), nullptr);
    return;
  }
  if (const RFID::Error failed = sam->unlock(0, message.key)) {
    message.reply->emit(setError(failed), nullptr);
    return;
  }
  message.reply->emit(Success, sam);
}

void Manager::Impl::handle(const SetSamEnableMessage& message) {
  log(Log::Info, "Request to enable SAM %d received", message.slot);
  changeSamStatus(message.reply, message.slot, true);
}

void Manager::Impl::handle(const SetSamDisableMessage& message) {
  log(Log::Info, "Request to disable SAM %d received", message.slot);
  changeSamStatus(message.reply, message.slot, false);
}

void Manager::Impl::changeSamStatus(const std::shared_ptr<SamReply>& reply, int slot, bool enable) {
  if (m_state == CardFound) {
    reply->emit(setError(103, "Cannot change SAM status while processing card"), nullptr);
    return;
  }
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  const std::shared_ptr<SAM> sam = samManager ? samManager->sam(slot) : nullptr;
  if (!sam) {
    reply->emit(setError(301, "SAM in requested slot, is not initialized"), nullptr);
    return;
  }
  if (const RFID::Error failed = enable ? samManager->enableSam(slot) : samManager->disableSam(slot)) {
    reply->emit(setError(failed), nullptr);
    return;
  }
  reply->emit(Success, sam);
}

void Manager::Impl::handle(const BeepMessage& message) {
  log(Log::Info, "Beeping buzzer : vol=%d, freq=%d, on=%d, off=%d", message.volume, message.frequency,
      message.onTime, message.offTime);
  if (inAnyOf(m_state, {Initializing, Error})) {
    message.reply->emit(setError(101, ""), nullptr);
    return;
  }
  if (!m_reader->beep(static_cast<uint8_t>(message.volume), static_cast<uint16_t>(message.frequency),
                      static_cast<uint16_t>(message.onTime), static_cast<uint16_t>(message.offTime))) {
    message.reply->emit(readerError(), nullptr);
    return;
  }
  message.reply->emit(Success, nullptr);
}

void Manager::Impl::handle(const SetLedMessage& message) {
  if (!m_reader->setLEDs(message.mask)) {
    message.reply->emit(readerError(), nullptr);
    return;
  }
  message.reply->emit(Success, nullptr);
}

void Manager::Impl::handle(const SamCommandMessage& message) {
  log(Log::Info, "Executing SAM command : %s", message.command.c_str());
  if (inAnyOf(m_state, {Initializing, Error})) {
    message.reply->emit(setError(101, "Device not initialized"), nullptr);
    return;
  }
  if (m_state == CardFound) {
    message.reply->emit(setError(103, "Cannot execute SAM command while processing card"), nullptr);
    return;
  }
  // Past the states above there has been an initialisation, which made the SAM manager.
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json answer;
  if (const RFID::Error failed =
          samManager->executeSamCommand(message.slot, message.channel, message.command, message.args, answer)) {
    message.reply->emit(setError(failed), nullptr);
    return;
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
  log(Log::Info, "SAM command executed successfully : %s", message.command.c_str());
  log(Log::Info, "Operation completed in %.1f msec(s)", spent.count());
  message.reply->emit(Success, answer);
}

void Manager::Impl::handle(const StopMessage&) {
  stop();
}

}  // namespace RFID
