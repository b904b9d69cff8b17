// The card in the field: finding it, reading it at once when asked to, noticing it leave.

#include <algorithm>

#include "Korvel/Manager/ManagerImpl.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;

std::vector<std::shared_ptr<NFC::SAM>> Manager::Impl::nfcSams() const {
  std::vector<std::shared_ptr<NFC::SAM>> list;
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  if (!samManager) return list;
  for (const auto& sam : samManager->samsForCards(m_tag ? String::toHex(m_tag->uid()) : std::string()))
    list.push_back(sam->nfcSam());
  return list;
}

std::shared_ptr<Card> Manager::Impl::throughSams(const CardReader& reader,
                                                 const std::function<std::shared_ptr<Card>()>& operation) {
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  if (!samManager || !m_tag) return operation();
  const CardOutcomes::Operation watched = samManager->cardOperationStarts(String::toHex(m_tag->uid()));
  std::shared_ptr<Card> card = operation();
  // Data refused once the card was read through a server's SAM are the request's fault.
  if (card || !reader.refusedTheData()) samManager->cardOperationEnded(watched, card != nullptr);
  return card;
}

void Manager::Impl::makeCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams,
                                   const std::string& templateName) {
  m_cardReader = templateName.empty()
                     ? CardReaderFactory::create(m_config, m_tag, sams)
                     : CardReaderFactory::createFromTemplateName(templateName, m_tag, sams, 0);
  m_cardReaderSams = sams;
}

void Manager::Impl::renewCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams) {
  if (!m_cardReader || sams == m_cardReaderSams) return;
  for (const auto& before : m_cardReaderSams) {
    if (std::find(sams.begin(), sams.end(), before) != sams.end()) continue;
    const bool replaced =
        std::any_of(sams.begin(), sams.end(), [&before](const auto& sam) { return sameKind(before, sam); });
    if (!replaced) return;
  }
  log(Log::Info, "The SAMs changed: the card reader is made anew");
  const std::shared_ptr<CardReader> previous = m_cardReader;
  const std::vector<std::shared_ptr<NFC::SAM>> previousSams = m_cardReaderSams;
  // By its template: the card, authenticated by the reader before, may refuse to be told apart
  // again until it is activated anew.
  makeCardReader(sams, previous->name());
  if (m_cardReader) return;
  // Kept with the SAMs it was made with, so that the next request tries again.
  log(Log::Warning, "The card reader could not be made anew: the one before is kept");
  m_cardReader = previous;
  m_cardReaderSams = previousSams;
}

NFC::Driver::SearchStep Manager::Impl::searchStep() const {
  NFC::Driver::SearchStep step = m_reader->searchStep();
  if (m_options.searchPace) step.pause = static_cast<int>(m_options.searchPace->count());
  return step;
}

// One step of the search: the requests that came meanwhile are served before the next.
void Manager::Impl::processStateSearching() {
  const NFC::Driver::SearchStep step = searchStep();
  m_tag = m_reader->searchTag(step.timeout);
  if (!m_tag) {
    setIdlePeriod(step.pause);
    return;
  }
  setIdlePeriod(m_options.idlePeriods[Searching]);
  m_missingSince.reset();
  log(Log::Info, "Card Found!");
  log(Log::Info, "Type: %d", static_cast<int>(m_tag->type()));
  log(Log::Info, "UID : %s", String::toHex(m_tag->uid()).c_str());
  log(Log::Info, "ATS : %s", String::toHex(m_tag->ats()).c_str());
  const std::vector<std::shared_ptr<NFC::SAM>> sams = nfcSams();
  makeCardReader(sams);
  m_events.onCardFound.emit(m_tag);
  setState(CardFound);
  if (m_autoRead) autoRead(sams);
}

void Manager::Impl::autoRead(const std::vector<std::shared_ptr<NFC::SAM>>& sams) {
  std::shared_ptr<Card> card;
  RFID::Error error;
  if (m_config.samEnabled() && sams.empty()) {
    error = setError(301, "");
    card = Card::make(m_tag, "unknown");
  } else if (!m_cardReader) {
    error = setError(201, "");
    card = Card::make(m_tag, "unknown");
  } else {
    card = throughSams(*m_cardReader, [this] { return m_cardReader->read(m_usageLogs, m_topupLogs); });
    if (!card && m_tag->type() == NFC::Tag::MifareUltralight && m_reader->model() == "Elatec") {
      log(Log::Info, "UL card read failed! ===> Retry");
      m_reader->searchTag(10);
      card = throughSams(*m_cardReader, [this] { return m_cardReader->read(m_usageLogs, m_topupLogs); });
    }
    if (!card) {
      error = setError(m_cardReader->error());
      card = Card::make(m_tag, m_cardReader->name());
    } else if (m_tag->type() == NFC::Tag::EMV && m_cardReader->error()) {
      error = setError(m_cardReader->error());
    }
  }
  m_events.onCardAutoRead.emit(card, error.clone());
}

bool Manager::Impl::isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag) {
  switch (tag->type()) {
    case NFC::Tag::ISO14443A:
    case NFC::Tag::MifareDESFire:
    case NFC::Tag::MifarePlus2K:
    case NFC::Tag::MifarePlus4K:
      return true;
    default:
      return false;
  }
}

bool Manager::Impl::cardStillThere() {
  if (m_tag->type() == NFC::Tag::EMV) {
    if (m_reader->iso14443()->driver()->EMV_checkPresence()) return true;
    log(Log::Info, "EMV transaction concluded");
    return false;
  }
  if (isCheckPresenceSupported(m_tag)) {
    if (m_reader->iso14443()->checkPresence()) return true;
    log(Log::Info, "Card removed (tag not present)");
    return false;
  }
  const NFC::Driver::SearchStep step = searchStep();
  const std::shared_ptr<NFC::Tag> found = m_reader->searchTag(step.timeout);
  if (found && found->uid() != m_tag->uid()) {
    log(Log::Info, "Card removed (tag changed)");
    return false;
  }
  if (found) {
    m_missingSince.reset();
    setIdlePeriod(m_options.idlePeriods[CardFound]);
    return true;
  }
  // Looked for again after the reader's pause, until it has been missing long enough.
  const Clock::time_point now = Clock::now();
  if (!m_missingSince) m_missingSince = now;
  if (now - *m_missingSince < m_options.removalAfter) {
    setIdlePeriod(step.pause);
    return true;
  }
  log(Log::Info, "Card removed (tag not found)");
  return false;
}

void Manager::Impl::processStateCardFound() {
  const bool searched = !isCheckPresenceSupported(m_tag) && m_tag->type() != NFC::Tag::EMV;
  if (!cardStillThere()) cardRemoved();
  // A search woke the card anew: the reader's authentication and caches are gone.
  if (searched && m_cardReader) m_cardReader->resetCardState();
}

// A card command that failed may have failed because the card left. The idle check would notice
// that only at its next period; a host retrying at once would meanwhile be told of a transponder
// time-out, not that the card is gone. (An EMV card's presence check ends its transaction: it is
// left to the idle check.)
void Manager::Impl::checkPresenceAfterFailure() {
  if (m_state == CardFound && m_tag && m_tag->type() != NFC::Tag::EMV) processStateCardFound();
}

void Manager::Impl::cardRemoved() {
  m_missingSince.reset();
  m_events.onCardRemoved.emit(m_tag);
  setState(Searching);
  m_tag.reset();
}

}  // namespace RFID
