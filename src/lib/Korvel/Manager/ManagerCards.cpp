// The card in the field: finding it, reading it at once when asked to, noticing it leave.

#include <algorithm>

#include "Korvel/Manager/ManagerImpl.h"
#include "Korvel/Readers/SamKinds.h"
#include "Korvel/SAM/RemoteSam.h"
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

// Trying the next server departs from the slot order in which the SAMs are listed, as their
// ranking does: the SAMs of servers that serve go first, so a request pays for an extra attempt
// only after the fleet changed.
std::shared_ptr<Card> Manager::Impl::throughSams(std::shared_ptr<CardReader>& reader, Attempts attempts,
                                                 const CardOperation& operation) {
  const std::shared_ptr<SAMManager> samManager = this->samManager();
  if (!samManager || !m_tag) return operation(*reader);
  const std::string uid = String::toHex(m_tag->uid());
  std::vector<CardOutcomes::Operation> made;
  CardOutcomes::Servers tried;
  std::shared_ptr<Card> card;
  bool readBackElsewhere = false;
  for (;;) {
    const std::vector<std::shared_ptr<SAM>> listed = samManager->sams();
    made.push_back(samManager->cardOperationStarts(uid));
    card = operation(*reader);
    made.back().close();
    const CardOutcomes::Servers through = made.back().askedThrough();
    tried.insert(tried.end(), through.begin(), through.end());
    if (!card && reader->createNotReadBack() && !through.empty()) {
      // A create that changed the card whose SAM's server fell silent: the card is read back
      // through the next server that answers, so the request is answered by what it holds.
      card = readBackThroughNextServer(*samManager, reader, tried, kindsTaken(*reader, listed, through));
      readBackElsewhere = true;
      break;
    }
    if (card || through.empty() || !failedThroughTheSam(*reader)) break;
    if (attempts == Attempts::EachServerBeforeAChange && reader->sentAChange()) {
      log(Log::Info, "Failed through the SAM of %s after the card may have changed: not made again",
          samManager->serverNames(through).c_str());
      break;
    }
    std::shared_ptr<CardReader> next = throughNextServer(*samManager, *reader, tried, kindsTaken(*reader, listed, through));
    if (!next) break;
    log(Log::Info, "Failed through the SAM of %s: made again through the next server",
        samManager->serverNames(through).c_str());
    reader = std::move(next);
  }
  if (made.size() > 1)
    log(card ? Log::Info : Log::Warning, "%s through the SAMs of %s, tried in turn", card ? "Completed" : "Failed",
        samManager->serverNames(tried).c_str());
  // What the card was read back to hold judges no server.
  samManager->cardRequestEnded(made, card != nullptr && !readBackElsewhere);
  return card;
}

std::shared_ptr<Card> Manager::Impl::readBackThroughNextServer(
    SAMManager& samManager, std::shared_ptr<CardReader>& reader, const CardOutcomes::Servers& tried,
    const std::vector<std::shared_ptr<NFC::SAM>>& kinds) {
  std::shared_ptr<CardReader> next = throughNextServer(samManager, *reader, tried, kinds);
  if (!next) return nullptr;
  log(Log::Info, "The create is read back through the next server");
  const std::shared_ptr<Card> card = next->settleCreateOf(*reader->createNotReadBack());
  reader = std::move(next);
  return card;
}

bool Manager::Impl::failedThroughTheSam(const CardReader& reader) {
  // Data refused, or a lost answer the card settled: the SAM served. A card that left the field
  // is not carried to another server.
  return !reader.refusedTheData() && !reader.settledFromTheCard() && !cardLeft();
}

std::vector<std::shared_ptr<NFC::SAM>> Manager::Impl::kindsTaken(const CardReader& reader,
                                                               const std::vector<std::shared_ptr<SAM>>& listed,
                                                               const CardOutcomes::Servers& failed) {
  if (reader.sam()) return {reader.sam()};
  std::vector<std::shared_ptr<NFC::SAM>> kinds;
  for (const auto& sam : listed) {
    const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get());
    if (remote && std::find(failed.begin(), failed.end(), remote->sharedHealth()) != failed.end())
      kinds.push_back(sam->nfcSam());
  }
  return kinds;
}

std::shared_ptr<CardReader> Manager::Impl::throughNextServer(SAMManager& samManager, const CardReader& reader,
                                                             const CardOutcomes::Servers& tried,
                                                             const std::vector<std::shared_ptr<NFC::SAM>>& kinds) {
  const std::vector<std::shared_ptr<SAM>> untried =
      samManager.samsToGoOnWith(String::toHex(m_tag->uid()), tried);
  // The layout takes the first SAM of its kind in the list it is given: servers ranked ahead
  // holding other kinds only are passed over by the layout itself.
  const bool another = std::any_of(untried.begin(), untried.end(), [&kinds](const std::shared_ptr<SAM>& sam) {
    return std::any_of(kinds.begin(), kinds.end(),
                       [&sam](const std::shared_ptr<NFC::SAM>& kind) { return sameKind(kind, sam->nfcSam()); });
  });
  if (!another) {
    log(Log::Warning,
        "No server left untried that answers holds a SAM of the kind the layout takes: not made again");
    return nullptr;
  }
  std::vector<std::shared_ptr<NFC::SAM>> sams;
  for (const auto& sam : untried) sams.push_back(sam->nfcSam());
  std::shared_ptr<CardReader> next = CardReaderFactory::createFromTemplateName(reader.name(), m_tag, sams, 0);
  if (!next) log(Log::Warning, "No card reader could be made on the next server's SAM: not made again");
  return next;
}

bool Manager::Impl::cardLeft() {
  // Without a presence check (a search would wake the card anew) the card is taken as there; a
  // reader that did not answer says nothing of the card.
  return isCheckPresenceSupported(m_tag) &&
         m_reader->iso14443()->checkPresence() == NFC::Driver::Presence::Absent;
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
  remakeCardReader(sams);
}

void Manager::Impl::remakeCardReader(const std::vector<std::shared_ptr<NFC::SAM>>& sams) {
  const std::shared_ptr<CardReader> previous = m_cardReader;
  const std::vector<std::shared_ptr<NFC::SAM>> previousSams = m_cardReaderSams;
  // By its template: the card, authenticated by a reader before, may refuse to be told apart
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
  m_silentSince.reset();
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
    std::shared_ptr<CardReader> reader = m_cardReader;
    const auto read = [this, &reader] {
      return throughSams(reader, Attempts::EachServer,
                         [this](CardReader& on) { return on.read(m_usageLogs, m_topupLogs); });
    };
    card = read();
    if (!card && m_tag->type() == NFC::Tag::MifareUltralight && m_reader->model() == "Elatec") {
      log(Log::Info, "UL card read failed! ===> Retry");
      m_reader->searchTag(10);
      card = read();
    }
    settle(reader, card != nullptr);
    if (!card) {
      error = setError(reader->error());
      card = Card::make(m_tag, reader->name());
    } else if (m_tag->type() == NFC::Tag::EMV && reader->error()) {
      error = setError(reader->error());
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

Manager::Impl::Watch Manager::Impl::watchCard() {
  if (m_tag->type() == NFC::Tag::EMV) {
    if (m_reader->iso14443()->driver()->EMV_checkPresence()) return Watch::There;
    log(Log::Info, "EMV transaction concluded");
    return Watch::Gone;
  }
  if (isCheckPresenceSupported(m_tag)) return presenceAnswered();
  return searchAnswered();
}

// Only the reader's word that the card is not there is a removal. A reader that did not answer
// (stalled, busy, its answer lost) is asked again at the next check: a card lying still is not
// told removed and found again, which a host would take for a new tap and charge twice.
Manager::Impl::Watch Manager::Impl::presenceAnswered() {
  switch (m_reader->iso14443()->checkPresence()) {
    case NFC::Driver::Presence::Present:
      readerAnswers("presence check");
      return Watch::There;
    case NFC::Driver::Presence::Absent:
      log(Log::Info, "Card removed (tag not present)");
      return Watch::Gone;
    case NFC::Driver::Presence::NoAnswer:
      break;
  }
  return readerSilent("presence check");
}

// A card without a presence check is searched for again; a search the reader did not answer is
// its silence, not an empty field.
Manager::Impl::Watch Manager::Impl::searchAnswered() {
  const NFC::Driver::SearchStep step = searchStep();
  const NFC::Reader::SearchResult search = m_reader->search(step.timeout);
  if (search.answer == NFC::Driver::Search::NoAnswer) {
    // What the searches before the silence missed tells nothing of the field after it.
    m_missingSince.reset();
    return readerSilent("search");
  }
  readerAnswers("search");
  if (search.tag && search.tag->uid() != m_tag->uid()) {
    log(Log::Info, "Card removed (tag changed)");
    return Watch::Gone;
  }
  if (search.tag) {
    m_missingSince.reset();
    setIdlePeriod(m_options.idlePeriods[CardFound]);
    return Watch::There;
  }
  // Looked for again after the reader's pause, until it has been missing long enough.
  const Clock::time_point now = Clock::now();
  if (!m_missingSince) m_missingSince = now;
  if (now - *m_missingSince < m_options.removalAfter) {
    setIdlePeriod(step.pause);
    return Watch::There;
  }
  log(Log::Info, "Card removed (tag not found)");
  return Watch::Gone;
}

void Manager::Impl::readerAnswers(const char* check) {
  if (m_silentSince) log(Log::Info, "The reader answers the %s again", check);
  m_silentSince.reset();
}

// A silence is judged by the reader check, as in Idle and Searching once its period has passed:
// a silence the reader ends before the check gives up is nothing. A reader the check finds gone
// took the card in its field with it: the card is told removed before the reader's error.
Manager::Impl::Watch Manager::Impl::readerSilent(const char* check) {
  const Clock::time_point now = Clock::now();
  if (!m_silentSince) {
    log(Log::Warning, "The reader did not answer the %s: the card is taken as there until it does", check);
    m_silentSince = now;
  }
  if (now - *m_silentSince < m_options.readerCheckInterval) return Watch::There;
  if (m_reader->isOpen()) {
    m_silentSince = Clock::now();  // checked again a period later, should the silence go on
    return Watch::There;
  }
  log(Log::Warning, "The reader is lost: the card in its field is told removed");
  return Watch::ReaderLost;
}

void Manager::Impl::processStateCardFound() {
  const bool searched = !isCheckPresenceSupported(m_tag) && m_tag->type() != NFC::Tag::EMV;
  const Watch watch = watchCard();
  if (watch != Watch::There) cardRemoved();
  if (watch == Watch::ReaderLost) readerLost();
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
  m_silentSince.reset();
  m_events.onCardRemoved.emit(m_tag);
  setState(Searching);
  m_tag.reset();
}

}  // namespace RFID
