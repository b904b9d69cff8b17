#include "Korvel/SAM/SAMManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <tuple>

#include "core/String.h"

namespace RFID {

using LinuxLib::Log;

std::shared_ptr<SAMStatusFile> SAMManager::processStatuses() {
  static const auto statuses = std::make_shared<SAMStatusFile>();
  return statuses;
}

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config, Options options,
                       std::shared_ptr<SAMStatusFile> statuses)
    : m_reader(std::move(reader)),
      m_options(std::move(options)),
      m_slotCount(numberOfSlots()),
      m_config(config),
      m_statuses(std::move(statuses)) {
  loadKeyCache();
  m_statuses->readOnce(ownsStatusFile());
  loadKeys();
  probeSlots();
}

SAMManager::~SAMManager() {
  // Messages of SAM servers still queued are dropped; the one being handled finishes first.
  m_remoteEvents->stop();
  // Card readers may keep remote proxies, and with them the client: from now on they fail at
  // once, a call under way included (the asking of silent servers too), and the client serves
  // this manager no more.
  retireRemoteSams();
  m_pings.stop();
  m_polls.stop();
  for (const std::string& topic : m_serverTopics) m_mqtt->unsubscribeCommand(topic, true);
  if (m_unclaimedAnswers != 0) m_mqtt->unclaimedAnswer.disconnect(m_unclaimedAnswers);
  m_mqtt->stop();
}

void SAMManager::retireRemoteSams() {
  for (const SAMPtr& sam : sams())
    if (auto* remote = dynamic_cast<RemoteSam*>(sam->nfcSam().get())) remote->retire();
  retireProbers();
}

void SAMManager::log(Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  Log::print(level, "[SAMManager] " + text);
}

void SAMManager::probeSlots() {
  log(Log::Info, "Number of Slots   : %d", numberOfSlots());
  for (int slot = 0; slot < numberOfSlots(); ++slot)
    log(Log::Info, "SAM Slot #%d       : %s", slot, m_reader->isSlotEmpty(slot) ? "Not Present" : "Present");
}

int SAMManager::numberOfSlots() const {
  return m_reader ? m_reader->numberOfSlots() : 0;
}

bool SAMManager::isLocalSAM() const {
  return m_config.samServer().topics.empty();
}

bool SAMManager::ownsStatusFile() const {
  // Topics without a broker reach no SAM server: the SAMs in the slots are this device's own.
  return isLocalSAM() || m_config.samServer().broker.empty();
}

SAMManager::SAMPtr SAMManager::sam(int slot) {
  std::lock_guard lock(m_mutex);
  const auto found = m_sams.find(slot);
  return found == m_sams.end() ? nullptr : found->second;
}

SAMManager::SAMPtr SAMManager::findSAM(const std::string& uid) {
  std::lock_guard lock(m_mutex);
  for (const auto& [slot, sam] : m_sams)
    if (sam->info().uid == uid) return sam;
  return nullptr;
}

SAMManager::SAMPtr SAMManager::activeSam() {
  return m_activeSlot < 0 ? nullptr : findSAM(m_activeSlot);
}

std::vector<SAMManager::SAMPtr> SAMManager::sams() {
  std::lock_guard lock(m_mutex);
  std::vector<SAMPtr> all;
  for (const auto& [slot, sam] : m_sams) all.push_back(sam);
  return all;
}

namespace {

// Where a SAM goes in the list card readers choose from: first those of servers whose recent card
// operations show that they serve (and this device's own), then those of servers whose card
// operations show nothing yet (one that has just come back among them), then those of servers
// not yet heard from, then those of servers that answer again but have not answered a card
// operation in time since they left one unanswered or were retired, then those of servers
// whose card operations fail, last those of servers silent right now. Within each group a server
// on which the card at hand has failed goes after those on which it has not (the one on which
// it failed most recently last), then slot order holds, except that among the servers that
// fail cards those that completed some of their kept cards go ahead of those that completed
// none, and there, as among the silent ones, the one that failed most recently goes last: a
// server that has just hung is asked after one that hung before it. So one failure of the
// server that serves (a card taken away mid-read, a bad card) puts it behind servers whose
// cards complete or show nothing yet, but not behind those that only ever failed cards.
struct Standing {
  int rank = 0;
  uint64_t failedTheCard = 0;
  bool completedNone = false;
  uint64_t lastFailure = 0;
  // The SAM's place in slot order, which decides between equals (so a plain sort keeps it).
  std::size_t order = 0;
  bool operator<(const Standing& other) const {
    return std::tie(rank, failedTheCard, completedNone, lastFailure, order) <
           std::tie(other.rank, other.failedTheCard, other.completedNone, other.lastFailure, other.order);
  }
};

Standing standingOf(const SamServerHealth& health, const CardOutcomes::Verdict& verdict) {
  using Shows = CardOutcomes::Verdict::Shows;
  const uint64_t failedTheCard = verdict.failedTheCard;
  if (health.silent()) return {5, failedTheCard, false, health.lastFailure()};
  if (verdict.shows == Shows::FailsCards) return {4, failedTheCard, verdict.completedNone, verdict.failure};
  if (!health.servesCards()) return {3, failedTheCard};
  if (verdict.shows == Shows::Serves) return {0, failedTheCard};
  return {health.heardFrom() ? 1 : 2, failedTheCard};
}

}  // namespace

std::vector<SAMManager::SAMPtr> SAMManager::samsForCards(const std::string& card, const CardOutcomes::Servers& tried) {
  std::vector<SAMPtr> all = sams();
  const CardOutcomes::Servers listed = serversOf(all);
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&tried](const SAMPtr& sam) {
                             const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get());
                             return remote && std::find(tried.begin(), tried.end(), remote->sharedHealth()) !=
                                                  tried.end();
                           }),
            all.end());
  // Taken once per SAM: the health of a server may change while the list is sorted.
  std::vector<std::pair<Standing, SAMPtr>> ranked;
  for (const SAMPtr& sam : all) {
    Standing standing;
    if (const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get()))
      standing = standingOf(remote->health(), m_cardOutcomes.verdict(remote->health(), card, listed));
    standing.order = ranked.size();
    ranked.emplace_back(standing, sam);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ranked.size(); ++i) all[i] = std::move(ranked[i].second);
  return all;
}

std::vector<SAMManager::SAMPtr> SAMManager::samsToGoOnWith(const std::string& card,
                                                           const CardOutcomes::Servers& tried) {
  std::vector<SAMPtr> sams = samsForCards(card, tried);
  sams.erase(std::remove_if(sams.begin(), sams.end(),
                            [](const SAMPtr& sam) {
                              const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get());
                              return remote && remote->health().silent();
                            }),
             sams.end());
  return sams;
}

CardOutcomes::Servers SAMManager::serversOf(const std::vector<SAMPtr>& sams) {
  CardOutcomes::Servers servers;
  for (const SAMPtr& sam : sams)
    if (const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get()))
      if (std::find(servers.begin(), servers.end(), remote->sharedHealth()) == servers.end())
        servers.push_back(remote->sharedHealth());
  return servers;
}

CardOutcomes::Operation SAMManager::cardOperationStarts(const std::string& card) {
  return CardOutcomes::starts(card, serversOf(sams()));
}

void SAMManager::cardOperationEnded(const CardOutcomes::Operation& operation, bool completed) {
  m_cardOutcomes.ended(operation, completed);
}

void SAMManager::cardRequestEnded(const std::vector<CardOutcomes::Operation>& attempts, bool completed) {
  m_cardOutcomes.requestEnded(attempts, completed);
}

std::string SAMManager::serverNames(const CardOutcomes::Servers& servers) {
  std::vector<std::string> names(servers.size(), "(gone)");
  for (const SAMPtr& sam : sams())
    if (const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get()))
      for (std::size_t i = 0; i < servers.size(); ++i)
        if (servers[i] == remote->sharedHealth()) names[i] = remote->topic();
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::vector<bool> SAMManager::slots() {
  std::vector<bool> occupied;
  for (int slot = 0; slot < m_slotCount; ++slot) occupied.push_back(isSamPresent(slot));
  return occupied;
}

SAMManager::SAMPtr SAMManager::turnOnSAM(int slot) {
  std::shared_ptr<NFC::SAM> nfcSam = m_reader ? m_reader->turnOnSam(slot) : nullptr;
  return nfcSam ? makeSAM(nfcSam) : nullptr;
}

SAMManager::SAMPtr SAMManager::makeSAM(std::shared_ptr<NFC::SAM> nfcSam) const {
  auto sam = std::make_shared<SAM>(std::move(nfcSam));
  if (m_options.factoryKey) sam->setFactoryKey(*m_options.factoryKey);
  return sam;
}

SAMManager::SAMPtr SAMManager::addSAM(const SAMPtr& sam) {
  const SAM::Info info = sam->info();
  if (this->sam(info.slot)) log(Log::Warning, "SAM already exists. Overwritting.");
  log(Log::Info, "\n%s", info.toString().c_str());
  SAMPtr displaced;
  {
    std::lock_guard lock(m_mutex);
    SAMPtr& entry = m_sams[info.slot];
    displaced = entry;
    entry = sam;
    ++m_generation;
  }
  m_samsChanged.notify_all();
  if (m_statuses->hasFlag(info.slot) && !m_statuses->isEnabled(info.slot)) {
    log(Log::Warning, "The SAM was found disabled ===> Update SAM status to 'disabled'");
    sam->setStatus(false);
  }
  return displaced;
}

bool SAMManager::removeSAM(const SAMPtr& sam) {
  const int slot = sam->info().slot;
  {
    std::lock_guard lock(m_mutex);
    const auto entry = m_sams.find(slot);
    if (entry == m_sams.end() || entry->second != sam) return false;
    m_sams.erase(entry);
    ++m_generation;
  }
  m_samsChanged.notify_all();
  return true;
}

bool SAMManager::waitForSams(const std::function<bool()>& satisfied, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(m_mutex);
      seen = m_generation;
    }
    if (satisfied()) return true;
    std::unique_lock lock(m_mutex);
    if (!m_samsChanged.wait_until(lock, deadline, [&] { return m_generation != seen; })) break;
  }
  return satisfied();
}

void SAMManager::noteChange() {
  {
    std::lock_guard lock(m_mutex);
    ++m_generation;
  }
  m_samsChanged.notify_all();
}

void SAMManager::releaseLocalSams() {
  for (const SAMPtr& sam : sams()) {
    if (dynamic_cast<const RemoteSam*>(sam->nfcSam().get()) != nullptr) continue;
    if (removeSAM(sam)) samRemoved.emit(sam);
  }
}

void SAMManager::releaseAll() {
  // Queued messages of SAM servers are dropped, and later ones too.
  m_remoteEvents->stop();
  retireRemoteSams();
  m_pings.stop();
  m_polls.stop();
  for (const SAMPtr& sam : sams())
    if (removeSAM(sam)) samRemoved.emit(sam);
}

void SAMManager::probe() {
  // A manager kept over a new opening of the reader takes its slot count anew.
  m_slotCount = numberOfSlots();
  for (const SAMPtr& sam : sams()) {
    if (sam->check()) continue;
    if (dynamic_cast<const RemoteSam*>(sam->nfcSam().get()) != nullptr) {
      // Its server is out of reach: operations that still hold it fail at once.
      dropRemoteSAM(sam);
      continue;
    }
    if (removeSAM(sam)) samRemoved.emit(sam);
  }
  for (int slot = 0; slot < m_slotCount; ++slot) {
    if (isSamPresent(slot)) continue;
    SAMPtr sam = initializeSAM(slot);
    if (!sam) continue;
    addSAM(sam);
    samFound.emit(sam);
  }
  if (!m_config.samServer().broker.empty() && !m_mqtt->isRunning()) initMqtt();
}

bool SAMManager::handleStatus(const SAMPtr& sam, bool enabled) {
  if (!ownsStatusFile()) return true;
  const int slot = sam->info().slot;
  if (sam->isEnabled() == enabled) {
    log(Log::Info, enabled ? "SAM %d already enabled" : "SAM %d already disabled", slot);
    return true;
  }
  log(Log::Info, enabled ? "Enabling SAM %d" : "Disabling SAM %d", slot);
  if (!m_statuses->update(slot, enabled)) return false;
  sam->setStatus(enabled);
  samChanged.emit(sam);
  return true;
}

Error SAMManager::changeStatus(int slot, bool enabled) {
  SAMPtr found = findSAM(slot);
  if (!found) return Error(301, "SAM in requested slot, is not initialized");
  if (!handleStatus(found, enabled)) return Error(100, "Internal Error");
  return Error();
}

Error SAMManager::enableSam(int slot) {
  return changeStatus(slot, true);
}

Error SAMManager::disableSam(int slot) {
  return changeStatus(slot, false);
}

}  // namespace RFID
