/*
 * Works out which SAM servers took part in a card operation and what their recent outcomes show.
 * starts notes each listed server's counters; comparing them with the present counters names the
 * servers involved, until close freezes the answer. requestEnded turns a request's attempts into
 * calls of ended, which files an outcome under each server that answered, and verdict reads those
 * lists. The lock guards the records and the numbering; recordOf and failsEverywhere take none and
 * rely on the caller holding it.
 */
#include "Korvel/SAM/CardOutcomes.h"

#include <algorithm>

namespace RFID {

CardOutcomes::Operation CardOutcomes::starts(const std::string& card, const Servers& listed) {
  Operation operation;
  operation.m_card = card;
  for (const auto& server : listed)
    operation.m_before.push_back({server, server->cardOperationsAsked(), server->cardOperationsLeftUnanswered()});
  return operation;
}

void CardOutcomes::ended(const Operation& operation, bool completed) {
  std::lock_guard lock(m_lock);
  m_records.erase(std::remove_if(m_records.begin(), m_records.end(),
                                 [](const Record& record) { return record.server.expired(); }),
                  m_records.end());
  for (const auto& server : operation.answeredThrough()) {
    auto& outcomes = recordOf(server).outcomes;
    // The card's older outcome is removed before the new one is appended, so the list stays in
    // order of number, as the eviction below and verdict need: A1, B2 and a new outcome of A give
    // B2, A3.
    outcomes.erase(std::remove_if(outcomes.begin(), outcomes.end(),
                                  [&](const Outcome& outcome) { return outcome.card == operation.m_card; }),
                   outcomes.end());
    outcomes.push_back({operation.m_card, completed, ++m_told});
    if (outcomes.size() > KeptCards) outcomes.erase(outcomes.begin());
  }
}

void CardOutcomes::Operation::close() {
  if (m_closed) return;
  // Both lists must be taken before m_closed is set, since from then on the two methods return the
  // stored lists.
  m_asked = askedThrough();
  m_answered = answeredThrough();
  m_closed = true;
}

CardOutcomes::Servers CardOutcomes::Operation::askedThrough() const {
  if (m_closed) return m_asked;
  Servers asked;
  for (const auto& before : m_before)
    if (before.server->cardOperationsAsked() != before.asked) asked.push_back(before.server);
  return asked;
}

CardOutcomes::Servers CardOutcomes::Operation::answeredThrough() const {
  if (m_closed) return m_answered;
  Servers answered;
  for (const auto& before : m_before) {
    if (before.server->cardOperationsAsked() == before.asked) continue;  // its SAMs took no part
    if (before.server->cardOperationsLeftUnanswered() != before.leftUnanswered) continue;
    answered.push_back(before.server);
  }
  return answered;
}

void CardOutcomes::requestEnded(const std::vector<Operation>& attempts, bool completed) {
  if (!completed || attempts.empty()) return;
  // ended locks for itself and std::mutex is not recursive, so the lock must not be held here.
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) ended(attempts[i], false);
  ended(attempts.back(), true);
}

const CardOutcomes::Record* CardOutcomes::recordOf(const SamServerHealth& server) const {
  for (const Record& record : m_records)
    if (record.server.lock().get() == &server) return &record;
  return nullptr;
}

CardOutcomes::Record& CardOutcomes::recordOf(const std::shared_ptr<SamServerHealth>& server) {
  for (Record& record : m_records)
    if (record.server.lock() == server) return record;
  return m_records.emplace_back(Record{server, {}});
}

bool CardOutcomes::failsEverywhere(const std::string& card, const Servers& listed) const {
  // A listed server with no outcome of the card makes this false. With a single server listed, its
  // own failure is enough to make it true.
  return std::all_of(listed.begin(), listed.end(), [&](const auto& server) {
    const Record* record = recordOf(*server);
    return record && std::any_of(record->outcomes.begin(), record->outcomes.end(), [&](const Outcome& outcome) {
             return outcome.card == card && !outcome.completed;
           });
  });
}

CardOutcomes::Verdict CardOutcomes::verdict(const SamServerHealth& server, const std::string& card,
                                            const Servers& listed) const {
  std::lock_guard lock(m_lock);
  Verdict verdict;
  const Record* record = recordOf(server);
  if (!record) return verdict;
  for (auto outcome = record->outcomes.rbegin(); outcome != record->outcomes.rend(); ++outcome) {
    if (outcome->card == card && !outcome->completed) verdict.failedTheCard = outcome->number;
    if (outcome->completed) verdict.completedNone = false;
  }
  // The newest outcome not skipped decides: if A completed, then B and C failed, and only C failed
  // on every listed server, C is passed over and B gives FailsCards.
  for (auto outcome = record->outcomes.rbegin(); outcome != record->outcomes.rend(); ++outcome) {
    if (outcome->completed) {
      verdict.shows = Verdict::Shows::Serves;
      return verdict;
    }
    if (failsEverywhere(outcome->card, listed)) continue;  // the card's own failure
    verdict.shows = Verdict::Shows::FailsCards;
    verdict.failure = outcome->number;
    return verdict;
  }
  return verdict;
}

}  // namespace RFID
