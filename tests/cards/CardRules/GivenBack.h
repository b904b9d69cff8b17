#pragma once
// A host's record given back whole (CardRules.h): the logs it read given back through every reader
// a write meets.

#include "tests/cards/CardRules/Suite.h"

namespace CardRules {

// ---- A host's record given back whole ----

// The data of a write as a host that gives back what it read sends them: of each log the path
// appends to, the new entries first, then the entries read behind them.
inline VariantMap givenBack(const std::vector<std::string>& logArrays, const VariantMap& read,
                            const VariantMap& changed) {
  VariantMap data = changed;
  for (const std::string& array : logArrays) {
    if (changed.get(array) == read.get(array)) continue;
    const unsigned fresh = changed.get(array + "/_size").toUInt(), held = read.get(array + "/_size").toUInt();
    for (unsigned i = 0; i < held; ++i)
      data.set(array + "/" + std::to_string(fresh + i), read.get(array + "/" + std::to_string(i)));
    data.set(array + "/_size", Variant(fresh + held));
  }
  return data;
}

// Rule 2 and 6 through every reader a write meets: a host's write giving back the log entries
// it read, made through the tap's reader, through one that read the card without its logs, or
// through a new one, is answered by what the card holds (its commit lost before the card, or
// its answer lost), and made again at the next tap it leaves the card as the path leaves it.
TEST_P(CardWriteRules, AWriteGivingBackTheLogsIsJudgedAlikeThroughEveryReader) {
  if (!applicable(Rule::ThroughAnyReader)) GTEST_SKIP() << m_skipReason;
  if (layout().logArrays.empty() && layout().logHead.empty()) GTEST_SKIP() << "the layout keeps no log";
  if (layout().family != Family::DESFire) GTEST_SKIP() << "a ticket keeps no transaction to commit";
  enum class Through { Taps, WithoutLogs, New };
  const std::pair<Through, const char*> readers[] = {
      {Through::Taps, "the tap's reader"}, {Through::WithoutLogs, "a reader without the logs"}, {Through::New, "a new reader"}};
  const std::pair<const char*, std::optional<Sim::Fault>> cuts[] = {
      {"uncut", std::nullopt}, {"commit lost", Sim::Fault::silence()}, {"commit unanswered", Sim::Fault::lostAnswer()}};
  for (const WritePath& path : layout().writes) {
    if (path.isCreate()) continue;
    withRun(path, [&](const PathRun& run) {
      for (const auto& [through, readerName] : readers)
        for (const auto& [cutName, cut] : cuts) {
          VariantMap read;
          auto reader = readerFor(path, read);
          const VariantMap data = givenBack(layout().logArrays, read, path.change(read));
          if (through != Through::Taps) {
            m_rig.activate();
            reader = newReader();
            if (through == Through::WithoutLogs && !reader->read(0, 0)) {
              check(false, path.name + ", " + readerName + ", " + cutName, "the read fails", reader->error().what());
              continue;
            }
          }
          if (cut) m_rig.card().faults().injectAtCommand(*cut, 0xC7);
          const bool written = reader->write(data) != nullptr;
          const std::string error = written ? "" : reader->error().what();
          std::string readError;
          const auto after = readAtNextTap(&readError);
          const std::string holds = !after                                          ? "card unreadable"
                                    : cardFields(*after) == cardFields(run.after)  ? "card new"
                                    : cardFields(*after) == cardFields(run.before) ? "card old"
                                                                                    : "card part";
          const bool nothing = error.find("nothing was written") != std::string::npos;
          const bool part = error.find("holds part of the write") != std::string::npos;
          const std::string answer = written ? "done" : nothing ? "failed, nothing was written"
                                                    : part    ? "failed, holds part"
                                                              : "failed otherwise";
          const bool truthful = written ? holds == "card new"
                                        : (nothing && holds == "card old") || (part && holds == "card part");
          // The host's retry at the next tap leaves the card as the path does.
          bool once = true;
          std::string retried;
          if (!written) {
            auto next = newReader();
            const bool again = next->write(data) != nullptr;
            const auto final = readAtNextTap(&readError);
            once = again && final && cardFields(*final) == cardFields(run.after);
            retried = std::string("; made again ") + (!again ? "refused: " + next->error().what() : once ? "once" : "otherwise");
          }
          check(truthful && once, path.name + ", " + readerName + ", " + cutName, answer + ", " + holds + retried,
                error + (holds == "card part" && after ? ";" + differingKeys(run.after, *after) : ""));
        }
    });
  }
  report(Rule::ThroughAnyReader);
}

// The answer of a write that gives back the logs read is the card as it now holds them: each log
// of the answer is the newest entries the card reads (the write's own new ones in the order given,
// which a write of several appends the other way round), never more than it holds.
TEST_P(CardWriteRules, AWriteIsAnsweredWithEachLogAsTheCardHoldsIt) {
  if (!applicable(Rule::ThroughAnyReader)) GTEST_SKIP() << m_skipReason;
  if (layout().logArrays.empty()) GTEST_SKIP() << "the layout keeps no log array";
  if (layout().family != Family::DESFire) GTEST_SKIP() << "a ticket keeps no log a write gives back";
  for (const WritePath& path : layout().writes) {
    if (path.isCreate()) continue;
    VariantMap read;
    auto reader = readerFor(path, read);
    const VariantMap data = givenBack(layout().logArrays, read, path.change(read));
    if (data == path.change(read)) continue;
    const auto answer = reader->write(data);
    if (!answer) {
      check(false, path.name, "failed", reader->error().what());
      continue;
    }
    for (const std::string& array : layout().logArrays) {
      if (!answer->data().exists(array + "/_size")) continue;
      const std::vector<VariantMap> shown = entries(answer->data(), array);
      m_rig.activate();
      auto next = newReader();
      const auto asked = static_cast<unsigned>(shown.size() + 1);
      const auto card = next->read(asked, asked);
      const std::vector<VariantMap> held = card ? entries(card->data(), array) : std::vector<VariantMap>{};
      bool same = card && shown.size() <= held.size();
      std::vector<bool> matched(shown.size(), false);
      for (size_t n = 0; same && n < shown.size(); ++n) {
        // Among the newest the card holds, as many as the answer shows.
        const auto shows = [&](const VariantMap& entry) {
          for (const auto& [field, value] : shown[n])
            if (!(entry.get(field) == value)) return false;
          return true;
        };
        bool found = false;
        for (size_t m = 0; m < shown.size() && !found; ++m)
          if (!matched[m] && shows(held[m])) matched[m] = found = true;
        same = found;
      }
      check(same, path.name + ", " + array,
            !card ? "card unreadable"
                  : "the answer shows " + std::to_string(shown.size()) + " entries, the card holds " +
                        std::to_string(held.size()) + (shown.size() <= held.size() ? ", otherwise" : ""),
            card ? "" : next->error().what());
    }
  }
  report(Rule::ThroughAnyReader);
}

}  // namespace CardRules
