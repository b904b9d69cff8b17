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

// Handlers take an Error that tests true as a failure; this default one tests false, so it also
// ends checkReadyForCardOperation as ready.
const RFID::Error Success;

}  // namespace

RFID::Error Manager::Impl::readerError() {
  return setError(100, m_reader->error().what());
}

void Manager::Impl::handle(const EnableRFMessage& message) {
  log(Log::Info, "Enabling RF (autoread=%d, usageLogs=%d, topupLogs=%d).", message.autoRead ? 1 : 0,
      static_cast<int>(message.usageLogs), static_cast<int>(message.topupLogs));
  // Any state outside these three, such as Initializing or Error, refuses the request with 101 and
  // leaves the stored read settings as they were.
  if (!inAnyOf(m_state, {Idle, Searching, CardFound})) {
    message.reply->emit(setError(101, ""), nullptr);
    return;
  }
  // Stored before the state changes, so that nothing done on entering Searching can see the old
  // settings.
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

// Fills reader for one card request, or returns the first reason against it, in the order state,
// card, SAMs, template. Its errors are plain values: the handler passes them through setError
// itself. On success reader is not null. It is either m_cardReader or one made for this request
// alone, which settle later adopts or drops.
RFID::Error Manager::Impl::checkReadyForCardOperation(const std::string& templateName,
                                                      std::shared_ptr<CardReader>& reader) {
  if (inAnyOf(m_state, {Initializing, Error})) return RFID::Error(101);
  if (m_state == Idle) return RFID::Error(102);
  if (!m_tag) return RFID::Error(200);
  const std::vector<std::shared_ptr<NFC::SAM>> sams = nfcSams();
  if (m_config.samEnabled() && sams.empty()) return RFID::Error(301);
  // Comes before m_cardReader is copied, so the request works with whatever reader this call
  // leaves there for the present SAMs.
  renewCardReader(sams);
  reader = m_cardReader;
  // An empty name or "auto" keeps the current reader, and so does its own name. With a current
  // reader named A, a request for B makes a new reader on the same tag and leaves m_cardReader
  // alone for now.
  if (!templateName.empty() && templateName != "auto" && (!reader || reader->name() != templateName))
    reader = CardReaderFactory::createFromTemplateName(templateName, m_tag, sams, 0);
  if (!reader) return RFID::Error(201, "Unknown card template: " + templateName);
  return Success;
}

// Brings m_cardReader back in line after an operation, which may have run on another reader. The
// same reader needs nothing. Another one that served the request becomes the current one, with the
// SAMs noted beside it; one that failed is not kept, and the current reader is made again.
void Manager::Impl::settle(const std::shared_ptr<CardReader>& reader, bool served) {
  if (reader == m_cardReader) return;
  if (served) {
    m_cardReader = reader;
    m_cardReaderSams = nfcSams();
    return;
  }
  // The other reader (another layout's, or the next server's) may have left the card in a
  // session or state the current reader's caches do not know: the reader is made afresh, by
  // its layout's template (the card, left inside an application, may refuse to be told apart
  // until it is activated anew), or from the card when it has none.
  if (m_cardReader)
    remakeCardReader(nfcSams());
  else
    makeCardReader(nfcSams());
}

void Manager::Impl::settleChanged(const std::shared_ptr<CardReader>& reader, uint8_t leds) {
  // The card has changed: the request is answered with it whatever this meets, or a host told
  // it failed would ask again (a debit twice).
  try {
    settle(reader, true);
    // Zero leaves the LEDs alone: create passes 0 and write passes 3. A false result does not
    // reach the reply, since the card operation itself has succeeded.
    if (leds) m_reader->setLEDs(leds);
  } catch (const std::exception& e) {
    log(Log::Error, "After the card changed: %s", e.what());
  }
}

// The three card handlers share this course: check, run through the SAMs, settle which reader is
// current, reply. A null card stands for failure, and the reason is then taken from
// reader->error().
void Manager::Impl::handle(const CreateCardMessage& message) {
  log(Log::Info, "Creating card.");
  std::shared_ptr<CardReader> reader;
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName, reader)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  // The data are checked before the card is made new, then written to it.
  const std::shared_ptr<Card> card =
      throughSams(reader, Attempts::EachServerBeforeAChange,
                  [&](CardReader& on) { return on.create(message.prePerso, message.data); });
  if (!card) {
    // The local pointer keeps the failed reader alive when settle makes the current one again, so
    // its error can still be read for the reply.
    settle(reader, false);
    message.reply->emit(setError(reader->error()), nullptr);
    // Runs after the reply, so the requester need not wait for it.
    checkPresenceAfterFailure();
    return;
  }
  settleChanged(reader, 0);
  message.reply->emit(Success, card);
}

void Manager::Impl::handle(const ReadCardMessage& message) {
  log(Log::Info, "Reading card.");
  std::shared_ptr<CardReader> reader;
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName, reader)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  // Reading again changes no data, so the attempts are not confined to the time before a change,
  // as those of create and write are.
  const std::shared_ptr<Card> card =
      throughSams(reader, Attempts::EachServer,
                  [&](CardReader& on) { return on.read(message.usageLogs, message.topupLogs); });
  settle(reader, card != nullptr);
  if (!card) {
    message.reply->emit(setError(reader->error()), nullptr);
    checkPresenceAfterFailure();
    return;
  }
  message.reply->emit(Success, card);
}

void Manager::Impl::handle(const WriteCardMessage& message) {
  log(Log::Info, "Writing card.");
  std::shared_ptr<CardReader> reader;
  if (const RFID::Error notReady = checkReadyForCardOperation(message.templateName, reader)) {
    message.reply->emit(setError(notReady), nullptr);
    return;
  }
  if (!message.uid.empty()) {
    // Without a card read or written yet, the card in the field is the one to compare with.
    const std::shared_ptr<Card> active = reader->activeCard();
    // The comparison below is of exact text, so the requested UID must have the form uidstr or
    // toHex gives, letter case included: 04a1 and 04A1 count as different cards.
    const std::string present = active ? active->uidstr() : LinuxLib::String::toHex(m_tag->uid());
    log(Log::Info, "Active    Card UID : %s", present.c_str());
    log(Log::Info, "Requested Card UID : %s", message.uid.c_str());
    if (present != message.uid) {
      message.reply->emit(setError(200, "Requested to write card with different UID"), nullptr);
      return;
    }
  }
  const std::shared_ptr<Card> card =
      throughSams(reader, Attempts::EachServerBeforeAChange,
                  [&](CardReader& on) { return on.write(message.data); });
  if (!card) {
    settle(reader, false);
    message.reply->emit(setError(reader->error()), nullptr);
    checkPresenceAfterFailure();
    return;
  }
  settleChanged(reader, 3);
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

// Serves both directions. Enabling also goes through sam(slot), so the manager must return a SAM
// there even while it is disabled, or the request ends with 301.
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
  // Volume is narrowed to 8 bits and the other three to 16, so they belong in 0 to 255 and 0 to
  // 65535; a volume of 256 would reach the reader as 0.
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
    // The null pointer becomes a JSON null, as this reply carries JSON and not a pointer.
    message.reply->emit(setError(101, "Device not initialized"), nullptr);
    return;
  }
  if (m_state == CardFound) {
    message.reply->emit(setError(103, "Cannot execute SAM command while processing card"), nullptr);
    return;
  }
  // Past the states above there has been an initialisation, which made the SAM manager.
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  // A steady clock does not jump when the system time is set, so the logged duration holds. A
  // failed command returns before the duration is taken.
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
