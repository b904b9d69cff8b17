#pragma once
// Rules 5 and 6 (CardRules.h): a write torn, or cut at a command whose answer is lost, is answered
// by what the card holds, and never applied twice.

#include "tests/cards/CardRules/Creates.h"

namespace CardRules {

// A write whose commit goes unanswered is answered by what the card holds, read back while it
// is in the field: done, answering what the write without the loss answers, when the card
// took the commit; failed, saying so, when the commit never reached it, and the same write
// made again is made once; failed, saying the card may hold the write, when the card leaves
// before it is read back.
inline void CardWriteRules::commitOutcomeRows(const WritePath& path, const PathRun& run, size_t commit) {
  const auto attempt = [&](const std::function<void()>& arm, std::string& error) {
    VariantMap before;
    auto reader = readerFor(path, before);
    arm();
    auto written = perform(*reader, path, before);
    error = written ? "" : reader->error().what();
    return std::make_pair(reader, written);
  };
  const auto cardNow = [&](std::string& error) {
    const auto after = readAtNextTap(&error);
    return std::make_pair(after, cardState(after, run) + ", " + samState(run));
  };
  std::string error, readError;
  {
    const auto [reader, written] =
        attempt([&] { m_rig.card().faults().inject(Sim::Fault::lostAnswer(), commit); }, error);
    const bool answered = written && written->data() == run.answer;
    const auto [after, state] = cardNow(readError);
    check(answered && after == run.after && ledgers() == run.ledgersAfter, path.name + ", commit's answer lost",
          std::string(!written ? "failed, " : answered ? "done, " : "done, answering otherwise, ") + state,
          !written ? error : !answered ? differingKeys(run.answer, written->data()) : readError);
  }
  {
    const auto [reader, written] = attempt(
        [&] {
          m_rig.card().faults().inject(Sim::Fault::lostAnswer(), commit);
          m_rig.card().faults().inject(Sim::Fault::removal(), commit + 1);
        },
        error);
    const bool mayHold = error.find("may hold the write") != std::string::npos &&
                         error.find("nothing was written") == std::string::npos;
    const auto [after, state] = cardNow(readError);
    check(!written && mayHold && after == run.after, path.name + ", commit's answer lost, card gone",
          std::string(written ? "done, " : mayHold ? "failed, may hold the write, " : "failed, saying otherwise, ") +
              state,
          error);
  }
  {
    const auto [reader, written] =
        attempt([&] { m_rig.card().faults().inject(Sim::Fault::silence(), commit); }, error);
    const bool saysSo = error.find("nothing was written") != std::string::npos ||
                        error.find("holds part of the write") != std::string::npos;
    // A write whose changes the card makes at once (standard data files) holds them all
    // without the commit: it is answered done, as the card holds it.
    const bool again = !written && reader->write(path.change(run.before)) != nullptr;
    const bool answered = written && written->data() == run.answer;
    const auto [after, state] = cardNow(readError);
    check(((!written && saysSo && again) || answered) && after == run.after && ledgers() == run.ledgersAfter,
          path.name + ", commit lost, then the same write again",
          std::string(written ? (answered ? "done, " : "done, answering otherwise, ")
                      : saysSo ? "failed, saying so, "
                               : "failed, saying otherwise, ") +
              (written ? "" : again ? "written again, " : "refused again, ") + state,
          error + (again || written ? "" : "; again: " + reader->error().what()));
  }
}

// The data a host sends for a write that gives only what it changes: of `changed`, each value
// `read` holds otherwise or lacks, with the whole of its group (the key's first part: a file's
// fields, a log array) as a write takes a group.
inline VariantMap CardWriteRules::changesOnly(const VariantMap& read, const VariantMap& changed) {
  VariantMap data;
  for (const auto& [key, value] : changed)
    if (!read.exists(key) || !(read[key] == value)) data.set(key, value);
  for (const std::string& key : data.keys()) {
    const std::string group = key.substr(0, key.find('/'));
    if (group != key) data.set(group, changed.get(group));
  }
  return data;
}

// A host's record once a write answered: the record it read, with the answer laid over it (a
// log array the answer gives as it gives it).
inline VariantMap CardWriteRules::over(VariantMap record, const VariantMap& answer) {
  static const std::string count = "/_size";
  for (const auto& entry : answer)
    if (entry.first.size() > count.size() && entry.first.compare(entry.first.size() - count.size(), count.size(), count) == 0)
      record.erase(entry.first.substr(0, entry.first.size() - count.size()));
  for (const auto& [key, value] : answer) record.set(key, value);
  return record;
}

// A write cut at each of its card-changing commands in turn (the command lost before the
// card, its answer lost, or the card gone once it carried the command out) is answered by
// what the card then holds, read at the next tap: done only with the card holding the write;
// "nothing was written" or a plain failure only with the card as before; "holds part of the
// write" only with part of it; "may hold the write" only once the card has left. A write left
// failed, made again (the host's retry, the next tap's reader after a card gone), is made
// once. The write starts from a reader that has read the card, or, given `first`, one that
// has then made `first` on the same tap, given only what it changes (where the layout takes
// that) and answered done, the
// write's data made from the record read with that answer over it: the card before and after
// the write are then those `first`, and the same data after it, make each by a reader of its
// own.
inline void CardWriteRules::cutRows(const WritePath& path, const PathRun& run, const WritePath* first) {
  const std::string start = first ? ", after " + first->name + " answered done" : "";
  Made old{run.before, run.ledgersBefore}, made{run.after, run.ledgersAfter};
  bool wholeFirst = false;
  const auto firstData = [&](const VariantMap& read) {
    return wholeFirst ? first->change(read) : changesOnly(read, first->change(read));
  };
  if (first) {
    std::string error;
    VariantMap read;
    auto reader = readerFor(path, read);
    auto answer = reader->write(changesOnly(read, first->change(read)));
    if (!answer) {
      // A layout that takes a value only with others (a log entry with its header): the whole
      // record.
      wholeFirst = true;
      reader = readerFor(path, read);
      answer = reader->write(first->change(read));
    }
    if (!answer) error = first->name + ": " + reader->error().what();
    const auto one = answer ? readAtNextTap(&error) : std::nullopt;
    if (one) old = Made{*one, ledgers()};
    reader = newReader();
    const bool both = one && readWith(*reader, &error) && reader->write(path.change(over(read, answer->data())));
    if (one && !both) error = path.name + ": " + reader->error().what();
    const auto two = both ? readAtNextTap(&error) : std::nullopt;
    if (!two) {
      check(false, path.name + start, "the writes fail made apart", error);
      return;
    }
    made = Made{*two, ledgers()};
  }
  // A reader on the same tap, as the write finds it, and the write's data.
  const auto prepare = [&](VariantMap& data) {
    VariantMap read;
    auto reader = readerFor(path, read);
    data = path.change(read);
    if (first) {
      const auto answer = reader->write(firstData(read));
      if (!answer) throw std::runtime_error(first->name + " fails: " + reader->error().what());
      data = path.change(over(read, answer->data()));
      m_rig.clearJournals();
    }
    return reader;
  };
  std::vector<size_t> ends = run.changeEnds;
  if (first) {
    VariantMap data;
    auto reader = prepare(data);
    if (!reader->write(data)) {
      check(false, path.name + start, "the path itself fails", reader->error().what());
      return;
    }
    ends = changeEndsOf(m_rig.cardCommands());
  }
  const std::vector<std::pair<std::string, Sim::Fault>> cuts{
      {"lost", Sim::Fault::silence()}, {"unanswered", Sim::Fault::lostAnswer()}, {"gone", Sim::Fault::goneAfter()}};
  // The commands a write changes the card with: data, values, records and commits. (A create's
  // own, applications, files and keys, have rows of their own.)
  static const std::set<uint8_t> writeCommands{0x3D, 0x0C, 0xDC, 0x1C, 0x3B, 0xEB, 0xC7};
  std::vector<Bytes> commands = run.commands;
  if (first) commands = m_rig.cardCommands();
  for (size_t k = 0; k < ends.size(); ++k)
    for (const auto& [cut, fault] : cuts) {
      const size_t opening = [&] {
        size_t i = ends[k];
        while (i > 0 && continues(commands[i])) --i;
        return i;
      }();
      if (!writeCommands.count(commands[opening][0])) continue;
      VariantMap data;
      auto reader = prepare(data);
      m_rig.card().faults().inject(fault, ends[k]);
      const bool written = reader->write(data) != nullptr;
      const std::string error = written ? "" : reader->error().what();
      const bool gone = !m_rig.card().present();
      std::string readError;
      const auto after = readAtNextTap(&readError);
      // By the card's fields: what the SAMs spent is judged on its own.
      const std::string holds = !after                                          ? "card unreadable"
                                : cardFields(*after) == cardFields(made.record) ? "card new"
                                : cardFields(*after) == cardFields(old.record)  ? "card old"
                                                                                : "card part";
      const bool mayHold = error.find("may hold the write") != std::string::npos;
      const bool nothing = error.find("nothing was written") != std::string::npos;
      const bool part = error.find("holds part of the write") != std::string::npos;
      std::string answer;
      bool truthful = false;
      if (written) {
        answer = "done";
        truthful = holds == "card new" && ledgers() == made.ledgers;
      } else if (mayHold && !nothing) {
        answer = "failed, may hold the write";
        truthful = gone;
      } else if (part) {
        answer = "failed, holds part";
        truthful = holds == "card part";
      } else {
        answer = nothing ? "failed, nothing was written" : "failed plain";
        truthful = holds == "card old";
      }
      // The host's retry: the same data again, by the same reader while the card stayed, or
      // by the next tap's reader once it read the card.
      bool once = true;
      std::string retried;
      if (!written) {
        if (gone) {
          reader = newReader();
          readWith(*reader);
        }
        // Refused only as data given twice are, the card holding the write already.
        const bool again = reader->write(data) != nullptr;
        const auto final = readAtNextTap(&readError);
        once = (again || (holds == "card new" && !layout().movedByEachWrite.empty())) && final &&
               cardFields(*final) == cardFields(made.record) && ledgers() == made.ledgers;
        retried = std::string("; made again ") + (!again ? "refused" : once ? "once" : "otherwise") +
                  (again ? "" : ": " + reader->error().what());
      }
      check(truthful && once,
            path.name + start + ", change " + std::to_string(k + 1) + " " + cut,
            answer + ", " + holds + retried,
            error + (!after ? "; " + readError : holds == "card part" ? ";" + differingKeys(made.record, *after) : ""));
    }
}

// ---- Rule 5 ----

TEST_P(CardWriteRules, ATornWriteLeavesOldOrNew) {
  if (!applicable(Rule::TornWrite)) GTEST_SKIP() << m_skipReason;
  for (const WritePath& path : layout().writes) {
    withRun(path, [&](const PathRun& run) {
      // After a tear the card comes back for the next tap: a new reader reads it, and must
      // read the old or the new record (after a create broken off, which may leave a card that
      // is not yet the layout's, the read may fail); then the path made again must succeed and leave the
      // new record. A path that reported success must have left the new record. The reader
      // that read makes the path again, as a device does at a tap. True when the read changed
      // the card (it repairs what the tear left).
      const auto recover = [&](const std::string& where, bool written) {
        bool oldOrNew = true;
        std::string detail;
        std::string error;
        auto next = newReader();
        const Rig::State tornCard = m_rig.card().state();
        const auto after = readWith(*next, &error);
        const bool repairs = !m_rig.card().holds(*tornCard);
        const std::string tornState = cardState(after, run, path.isCreate());
        if (!after) {
          detail = "no read (" + error + ")";
        } else {
          detail = compare(*after, run, oldOrNew);
          // A create broken off may leave a card that is not yet the layout's, which is refused,
          // but never a record of neither.
          if (path.isCreate()) oldOrNew = tornState != "card mixed";
        }
        const bool samNew = ledgers() == run.ledgersAfter;
        const std::string samTorn = samState(run);
        oldOrNew = oldOrNew && (samTorn == "SAM unspent" || samNew);
        bool truthful = !written || (after && *after == run.after && samNew);
        std::string missing;
        if (written && truthful) {
          missing = lacks(path);
          truthful = missing.empty();
          if (!truthful) detail += "; the card lacks" + missing;
          next = newReader();
          readWith(*next);
        }
        std::string outcome = std::string(written ? "reported written, " : "") + tornState +
                              (missing.empty() ? "" : ", lacking what the write leaves") + ", " + samTorn;
        const auto made = again(*next, path, run);
        if (!made) detail += std::string("; next ") + verb(path) + " fails (" + next->error().what() + ")";
        const auto final = readAtNextTap(&error);
        if (made && (!final || !(*final == run.after))) {
          bool ignored = true;
          detail += std::string("; after the next ") + verb(path) + " " +
                    (final ? compare(*final, run, ignored) : "no read (" + error + ")");
        }
        outcome += std::string("; the next ") + verb(path) + (made ? " done, " : " refused, ") +
                   cardState(final, run, path.isCreate()) + ", " + samState(run);
        // A create made again completes the card, or finds it made and says so.
        const bool recovered = made && final == std::optional<VariantMap>(run.after);
        // A read may fail after a torn create or on a ticket whose next write repairs it; the
        // next create or write must succeed in any case.
        check(oldOrNew && truthful && recovered &&
                  (after || path.isCreate() || layout().family == Family::Ultralight),
              where, outcome, detail);
        return repairs;
      };
      // The path broken off as `arm` says, then the next tap. When the read of that tap
      // repairs the card, each of its own memory writes is torn in turn and recovered from.
      // False when the armed fault was never reached.
      const auto tearAndRecover = [&](const std::string& where, const std::function<void()>& arm) {
        VariantMap before;
        auto reader = readerFor(path, before);
        arm();
        const bool written = perform(*reader, path, before) != nullptr;
        if (m_rig.card().present()) return false;
        m_rig.activate();
        const Rig::Snapshot torn = m_rig.snapshot();
        const std::string row = path.name + ", " + where;
        if (!recover(row, written)) return true;
        for (size_t n = 1; n <= 64; ++n) {
          m_rig.restore(torn);
          m_rig.card().faults().tearAtWrite(n);
          readNew();
          if (m_rig.card().present()) break;
          m_rig.activate();
          recover(row + ", its repair torn in memory write " + std::to_string(n), false);
        }
        return true;
      };
      for (size_t k = 0; k < run.changeEnds.size(); ++k) {
        const size_t next = run.changeEnds[k] + 1;
        if (next >= run.exchanges) continue;  // the write's last exchange: nothing is torn
        tearAndRecover("removed after change " + std::to_string(k + 1),
                       [&, next] { m_rig.card().faults().inject(Sim::Fault::removal(), next); });
      }
      // Power lost during each memory write the chip makes, until the write makes no more.
      for (size_t n = 1; n <= 256; ++n)
        if (!tearAndRecover("torn in memory write " + std::to_string(n),
                            [&, n] { m_rig.card().faults().tearAtWrite(n); }))
          break;
    });
  }
  report(Rule::TornWrite);
}

// ---- Rule 6 ----

TEST_P(CardWriteRules, ALostAnswerIsNeverAppliedTwice) {
  if (!applicable(Rule::LostAnswer)) GTEST_SKIP() << m_skipReason;
  for (const WritePath& path : layout().writes) {
    withRun(path, [&](const PathRun& run) {
      // The answer to each card-changing command is lost; the same write (or create) is made
      // again, by the same reader or by a new one at the next tap.
      for (size_t k = 0; k < run.changeEnds.size(); ++k)
        for (const bool nextTap : {false, true}) {
          VariantMap before;
          auto reader = readerFor(path, before);
          m_rig.card().faults().inject(Sim::Fault::lostAnswer(), run.changeEnds[k]);
          const VariantMap given = path.isCreate() ? createData(path) : path.change(before);
          const auto make = [&](RFID::CardReader& r) {
            return (path.isCreate() ? r.create(false, given) : r.write(given)) != nullptr;
          };
          const bool first = make(*reader);
          if (nextTap) {
            m_rig.activate();
            reader = newReader();
            readWith(*reader);
          }
          const bool second = make(*reader);
          std::string error;
          const auto after = readAtNextTap(&error);
          // A create made again after its answer was lost finds the card made and says so.
          const std::string missing = after ? lacks(path) : "";
          const Ledgers held = ledgers();
          // A write answered done has been made: given again, it changes nothing more, or is refused
          // as a second one is; a write left failed is made once.
          const bool refused = first && !path.isCreate() && refusedGivenTwice(run, nextTap);
          const bool ok = second != refused && after && *after == run.after && held == run.ledgersAfter &&
                          missing.empty();
          const std::string outcome =
              std::string(first ? "done, " : "failed, ") +
              (nextTap ? (second ? "done at the next tap, " : "refused at the next tap, ")
                       : (second ? "done again, " : "refused again, ")) +
              cardState(after, run, path.isCreate()) +
              (missing.empty() ? "" : ", lacking what the write leaves") + ", " + samState(run);
          std::string detail = second ? "" : reader->error().what();
          if (!missing.empty()) detail += "; the card lacks" + missing;
          if (!after) {
            detail += "; no read: " + error;
          } else if (!(*after == run.after)) {
            bool oldOrNew = true;
            detail += "; reads " + compare(*after, run, oldOrNew);
          }
          check(ok,
                path.name + ", answer lost at change " + std::to_string(k + 1) +
                    (nextTap ? ", again at the next tap" : ""),
                outcome, detail);
        }
      if (const auto readBack = readBackStart(path, run)) readBackRows(path, run, *readBack);
      if (path.isCreate() && layout().family == Family::DESFire) createCutRows(path, run);
      // The write's last commit: what follows it (a note cleared) the card holds in any case.
      for (size_t k = run.changeEnds.size(); !path.isCreate() && k-- > 0;)
        if (isCommit(run.commands[run.changeEnds[k]])) {
          commitOutcomeRows(path, run, run.changeEnds[k]);
          break;
        }
      if (!path.isCreate() && layout().family == Family::DESFire) {
        cutRows(path, run, nullptr);
        // Data made from a write's answer give a counter it moved as the card holds it only
        // once read again.
        if (const WritePath* other = otherWrite(path); other && layout().movedByEachWrite.empty())
          cutRows(path, run, other);
      }
      // The answer to the last change lost, the write is left unconfirmed; the same reader
      // reads the card, as a device learns a write's outcome, and is given two writes that
      // differ from it: another path's, then this path's made from the record after that.
      // Each is written as when made apart: a result the reader keeps of the unconfirmed write
      // is given to no other write.
      const WritePath* other = otherWrite(path);
      if (!other || run.changeEnds.empty()) return;
      const std::string where = path.name + ", answer lost at change " +
                                std::to_string(run.changeEnds.size()) + ", then " + other->name + " and " +
                                path.name + " by the same reader";
      std::string error;
      const auto apart = madeApart({&path, other, &path}, error);
      if (!apart) {
        check(false, where, "the writes fail made apart", error);
        return;
      }
      VariantMap before;
      auto reader = readerFor(path, before);
      m_rig.card().faults().inject(Sim::Fault::lostAnswer(), run.changeEnds.back());
      std::string outcome = perform(*reader, path, before) ? "done" : "failed";
      bool written = true;
      for (const WritePath* next : {other, &path}) {
        const auto read = readWith(*reader, &error);
        const bool made = read && reader->write(next->change(*read));
        if (!made) error = next->name + ": " + reader->error().what();
        outcome += ", " + next->name + (made ? " written" : " refused");
        written = written && made;
      }
      const auto after = readAtNextTap(&error);
      outcome += std::string(!after                    ? ", card unreadable"
                             : *after == apart->record ? ", card as made apart"
                                                       : ", card otherwise") +
                 (ledgers() == apart->ledgers ? ", SAM spent as made apart" : ", SAM spent otherwise");
      check(written && after == apart->record && ledgers() == apart->ledgers, where, outcome,
            after ? (written ? differingKeys(apart->record, *after) : error) : error);
    });
  }
  report(Rule::LostAnswer);
}

}  // namespace CardRules
