#pragma once
// The create rows the rule tables run (CardRules.h): a create read back and cut at each of its
// commands, the card it makes of a new chip, and what it needs of the SAMs.

#include "tests/cards/CardRules/Suite.h"

namespace CardRules {

// Where a create's read-back starts, after its last change: the last selection of a DESFire
// application, or a ticket's first read; none for a write.
inline std::optional<size_t> CardWriteRules::readBackStart(const WritePath& path, const PathRun& run) const {
  if (!path.isCreate() || run.changeEnds.empty()) return std::nullopt;
  size_t start = run.changeEnds.back() + 1;
  if (layout().family == Family::DESFire)
    for (size_t i = start; i < run.exchanges; ++i)
      if (!run.commands[i].empty() && run.commands[i][0] == 0x5A) start = i;
  if (start >= run.exchanges) return std::nullopt;
  return start;
}

// A create that has made the card reads it back for its answer: a read whose answer is lost
// is made again, and the create answered done; a card that leaves before it is read back
// fails the create, saying the card may hold the new card.
inline void CardWriteRules::readBackRows(const WritePath& path, const PathRun& run, size_t exchange) {
  for (const bool gone : {false, true}) {
    VariantMap before;
    auto reader = readerFor(path, before);
    m_rig.card().faults().inject(gone ? Sim::Fault::removal() : Sim::Fault::lostAnswer(), exchange);
    const bool made = perform(*reader, path, before) != nullptr;
    const std::string error = made ? "" : reader->error().what();
    const bool mayHold = error.find("may hold") != std::string::npos;
    std::string readError;
    const auto after = readAtNextTap(&readError);
    const std::string state = cardState(after, run, true) + ", " + samState(run);
    if (gone)
      check(!made && mayHold && after == run.after, path.name + ", card gone at the read-back",
            std::string(made ? "done, " : mayHold ? "failed, may hold the new card, " : "failed, saying otherwise, ") +
                state,
            error);
    else
      check(made && after == run.after && ledgers() == run.ledgersAfter, path.name + ", read-back's answer lost",
            std::string(made ? "done, " : "failed, ") + state, error + readError);
  }
}

// The code of the path's k-th card-changing command (the first frame of its exchanges).
inline uint8_t CardWriteRules::changeCode(const PathRun& run, size_t k) {
  size_t first = run.changeEnds[k];
  while (first > 0 && !run.commands[first].empty() && run.commands[first][0] == 0xAF) --first;
  return run.commands[first].empty() ? 0 : run.commands[first][0];
}

// Each card-changing command of a create cut: lost before the card, its answer lost after
// the card made it, or the card gone once it made it; and each other command the create sends
// after its first change (a selection, an authentication, a listing) lost. The card as the
// cut leaves it decides the answer: holding byte for byte what the whole create makes and
// still in the field, the create is done, answering as the uncut create; gone, it fails saying
// the card may hold the new card (or the write, for a create that writes the card as it is);
// else, the card answering its read-back, it fails saying what the card holds, never plainly
// and never that it may hold it.
// A create that failed is made whole by the next create at the next tap.
inline void CardWriteRules::createCutRows(const WritePath& path, const PathRun& run) {
  struct Cut {
    std::string where;
    size_t exchange;
    Sim::Fault fault;
  };
  std::vector<Cut> cuts;
  const std::pair<const char*, Sim::Fault> kinds[] = {
      {"lost", Sim::Fault::silence()}, {"unanswered", Sim::Fault::lostAnswer()}, {"gone", Sim::Fault::goneAfter()}};
  char where[96];
  for (size_t k = 0; k < run.changeEnds.size(); ++k)
    for (const auto& [kind, fault] : kinds) {
      std::snprintf(where, sizeof where, ", change %zu (%02X) %s", k + 1, changeCode(run, k), kind);
      cuts.push_back({where, run.changeEnds[k], fault});
    }
  if (!run.changeEnds.empty()) {
    const size_t end = readBackStart(path, run).value_or(run.exchanges);
    for (size_t i = run.changeEnds.front() + 1; i < end; ++i) {
      const Bytes& command = run.commands[i];
      if (command.empty() || changesCard(command) || continues(command)) continue;
      std::snprintf(where, sizeof where, ", command %zu (%02X) lost", i + 1, command[0]);
      cuts.push_back({where, i, Sim::Fault::silence()});
    }
  }
  for (const Cut& cut : cuts) {
    VariantMap before;
    auto reader = readerFor(path, before);
    m_rig.card().faults().inject(cut.fault, cut.exchange);
    const auto made = perform(*reader, path, before);
    const std::string error = made ? "" : reader->error().what();
    const bool gone = !m_rig.card().present();
    const bool whole = m_rig.card().holds(*run.cardAfter);
    const bool answered = made && made->data() == run.answer;
    // A create that takes the card as it is and writes the data is settled as a write.
    const bool mayHold = error.find("may hold") != std::string::npos;
    const bool notIt = error.find("not the new card") != std::string::npos ||
                       error.find("nothing was written") != std::string::npos ||
                       error.find("holds part of the write") != std::string::npos;
    std::string readError;
    const auto after = readAtNextTap(&readError);
    std::string outcome = std::string(!made      ? (mayHold ? "failed, may hold it, "
                                                    : notIt ? "failed, saying what it holds, "
                                                            : "failed plainly, ")
                                      : answered ? "done, "
                                                 : "done, answering otherwise, ") +
                          (whole ? "card as made, " : "") + cardState(after, run, true) + ", " + samState(run);
    bool repaired = true;
    if (!made) {
      auto next = newReader();
      readWith(*next);
      repaired = again(*next, path, run) != nullptr && readAtNextTap() == std::optional<VariantMap>(run.after);
      outcome += repaired ? ", made by the next create" : ", not made by the next create";
    }
    // A create's failure settled from the card is marked so: it says nothing of the SAM.
    const bool marked = made || error.find("new card") == std::string::npos || reader->settledFromTheCard();
    if (!marked) outcome += ", not marked as settled from the card";
    const bool answerHeld = marked && (gone    ? !made && mayHold
                                       : whole ? answered && after == std::optional<VariantMap>(run.after) &&
                                                     ledgers() == run.ledgersAfter
                                               : !made && notIt && !mayHold);
    check(answerHeld && repaired, path.name + cut.where, outcome,
          made ? (answered ? readError : differingKeys(run.answer, made->data())) : error);
  }
}

// What the create path makes of a new chip, as a new reader reads it; learnt once a path.
inline const std::optional<VariantMap>& CardWriteRules::createdOnNewChip(const WritePath& path) {
  const auto made = m_madeOnNewChip.find(path.name);
  if (made != m_madeOnNewChip.end()) return made->second;
  m_rig.restore(*m_blank);
  auto reader = newReader();
  return m_madeOnNewChip[path.name] = perform(*reader, path, {}) ? readNew() : std::nullopt;
}

// Each key entry the device's SAMs hold, with what takes it out of its SAM: a MIFARE SAM's
// entry goes back to its factory state, a QJ SAM's key goes.
inline std::vector<std::pair<std::string, std::function<void()>>> CardWriteRules::samEntryRemovals() const {
  std::vector<std::pair<std::string, std::function<void()>>> removals;
  const auto name = [](size_t slot, unsigned entry) {
    char text[48];
    std::snprintf(text, sizeof text, "SAM %zu without entry 0x%02X", slot, entry);
    return std::string(text);
  };
  const auto& sams = m_rig.samsInSlots();
  for (size_t slot = 0; slot < sams.size(); ++slot) {
    if (auto mifare = std::dynamic_pointer_cast<Sim::MifareSam>(sams[slot].model)) {
      const auto factory = std::make_shared<Sim::MifareSam>(mifare->generation());
      for (unsigned n = 0; n < Sim::SamKeyStore::EntryCount; ++n) {
        const auto entry = static_cast<uint8_t>(n);
        if (mifare->keyStore().entry(entry) == factory->keyStore().entry(entry)) continue;
        removals.emplace_back(name(slot, n), [mifare, factory, entry] {
          mifare->keyStore().entry(entry) = factory->keyStore().entry(entry);
        });
      }
    } else if (auto qj = std::dynamic_pointer_cast<Sim::QjSam>(sams[slot].model)) {
      for (const auto table : {&Sim::QjSamKeys::cardMaster, &Sim::QjSamKeys::ticket})
        for (const auto& held : qj->keys().*table) {
          const uint8_t entry = held.first;
          removals.emplace_back(name(slot, entry),
                                [qj, table, entry] { (qj->keys().*table).erase(entry); });
        }
    }
  }
  return removals;
}

}  // namespace CardRules
