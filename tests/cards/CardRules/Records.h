#pragma once
// Rules 1 to 4 and 7 to 9 (CardRules.h): what a write leaves, what it refuses, what it spends and
// what it takes back.

#include "tests/cards/CardRules/Suite.h"

namespace CardRules {

// ---- Rule 1 ----

TEST_P(CardWriteRules, WriteBackIsFree) {
  if (!applicable(Rule::WriteBackIsFree)) GTEST_SKIP() << m_skipReason;
  VariantMap read;
  auto reader = readerAfterRead(read);
  const Rig::State card = m_rig.card().state();
  const auto ledgersBefore = ledgers();
  const auto written = reader->write(read);
  if (!written) {
    check(false, "write-back", "failed", reader->error().what());
  } else {
    check(m_rig.card().holds(*card), "card", "card changed");
    check(ledgers() == ledgersBefore, "SAMs", "SAM spent");
    size_t changes = 0, commits = 0;
    for (const Bytes& command : m_rig.cardCommands()) {
      if (isCommit(command))
        ++commits;
      else if (changesCard(command))
        ++changes;
    }
    check(changes == 0 && commits <= 1, "commands", "card-changing commands sent",
          std::to_string(changes) + " card-changing commands and " + std::to_string(commits) + " commits");
  }
  // Nor does any write send bytes the card holds already, which it has read (a create makes
  // the card whole whatever it holds).
  for (const WritePath& path : layout().writes)
    if (!path.isCreate())
      withRun(path, [&](const PathRun& run) {
        check(run.idleWrites == 0, path.name + ", writes only what changes", "bytes the card held written",
              std::to_string(run.idleWrites) + " writes of bytes the card held");
      });
  report(Rule::WriteBackIsFree);
}

// ---- Rule 2 ----

TEST_P(CardWriteRules, WhatIsWrittenIsRead) {
  if (!applicable(Rule::WrittenIsRead)) GTEST_SKIP() << m_skipReason;
  for (const WritePath& path : layout().writes) {
    if (m_blank && path.isCreate() && !path.onBlank) createdOnNewChip(path);
    VariantMap before;
    auto reader = readerFor(path, before);
    const Rig::State cardBefore = m_rig.card().state();
    const auto written = perform(*reader, path, before);
    if (!written) {
      check(false, path.name, "failed", reader->error().what());
      continue;
    }
    const VariantMap given = written->data();
    const auto compareWith = [&](const std::optional<VariantMap>& read, const std::string& which,
                                 const std::string& error) {
      if (!read) {
        check(false, path.name + ", " + which, "card unreadable", error);
        return;
      }
      const std::string differing =
          layout().readsBack ? layout().readsBack(given, *read) : differences(given, *read);
      check(differing.empty(), path.name + ", " + which, "reads otherwise", differing);
    };
    std::string error;
    compareWith(readWith(*reader, &error), "same reader", error);
    const auto fresh = readNew(&error);
    compareWith(fresh, "new reader", error);
    // A create of a card in use leaves the record a create of a new chip leaves, not the
    // record the card held.
    if (path.isCreate() && !path.onBlank && m_blank && fresh) {
      const auto& made = createdOnNewChip(path);
      if (!made)
        check(false, path.name + ", as on a new chip", "the create of a new chip fails");
      else
        check(*fresh == *made, path.name + ", as on a new chip",
              *fresh == before ? "reads as before the create" : "reads otherwise",
              differingKeys(*made, *fresh));
    }
    // The card set back behind the reader: the same reader reads what the card holds now, or
    // fails. A record served from what it wrote would hide a write that did not land.
    m_rig.card().setState(*cardBefore);
    std::string sameError;
    const auto same = readWith(*reader, &sameError);
    const auto now = readNew(&error);
    check(!same || same == now, path.name + ", same reader after the card was set back",
          same && *same == given ? "reads what it wrote, not the card"
          : now                  ? "reads otherwise"
                                 : "reads though a new reader fails",
          same && now ? differingKeys(*now, *same) : "");
    // A create asked of a reader that has not read the card, as a request may come first;
    // on a new chip, of a reader whose read failed, as after a device's read at the tap.
    if (path.isCreate() && fresh) {
      m_rig.restore(startOf(path));
      auto first = newReader();
      if (path.onBlank) readWith(*first);
      const bool created = perform(*first, path, {}) != nullptr;
      const auto made = readAtNextTap(&error);
      check(created && made == fresh,
            path.name + (path.onBlank ? ", by a reader whose read failed"
                                      : ", by a reader that has not read the card"),
            !created ? "refused"
            : made   ? "reads otherwise"
                     : "card unreadable",
            !created ? first->error().what()
            : made   ? differingKeys(*fresh, *made)
                     : error);
    }
  }
  report(Rule::WrittenIsRead);
}

// ---- Rule 3 ----

TEST_P(CardWriteRules, NothingIsDroppedSilently) {
  if (!applicable(Rule::NothingDropped)) GTEST_SKIP() << m_skipReason;
  VariantMap read;
  readerAfterRead(read);
  for (const std::string& key : fieldKeys(read)) {
    VariantMap before;
    auto reader = readerAfterRead(before);
    const Rig::State card = m_rig.card().state();
    VariantMap given = before;
    given.set(key, changed(before[key]));
    if (reader->write(given)) {
      std::string error;
      const auto after = readNew(&error);
      if (!after)
        check(false, key, "written, card unreadable", error);
      else
        check(after->get(key) == given[key], key, "written, reads otherwise",
              "written " + given[key].toString() + ", reads " + after->get(key).toString());
    } else {
      const std::string error = reader->error().what();
      const bool unchanged = m_rig.card().holds(*card);
      check(names(error, key) && unchanged, key,
            std::string(names(error, key) ? "refused" : "refused without naming it") +
                (unchanged ? "" : ", card changed"),
            error);
    }
  }
  report(Rule::NothingDropped);
}

// The key with its last part misspelt: its last two characters swapped, or an "x" added when
// they are the same.
inline std::string misspelt(const std::string& key) {
  std::string spelt = key;
  const size_t last = key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1;
  const size_t end = spelt.size();
  if (end - last >= 2 && spelt[end - 1] != spelt[end - 2])
    std::swap(spelt[end - 1], spelt[end - 2]);
  else
    spelt += 'x';
  return spelt;
}

// The groups of a record, the top ("") included, each with its first key that holds a value
// directly below it ("" when it has none): where a key may be misspelt or added.
inline std::map<std::string, std::string> groupsOf(const VariantMap& record) {
  std::map<std::string, std::string> groups{{"", ""}};
  for (const auto& [key, value] : record) {
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      groups.emplace(key.substr(0, slash), "");
    const size_t slash = key.rfind('/');
    std::string& first = groups[slash == std::string::npos ? "" : key.substr(0, slash)];
    if (first.empty() && value.type() != Variant::Map) first = key;
  }
  return groups;
}

// Whether `group` of a record is an array: its entries numbered, or counted under "_size".
inline bool isArray(const VariantMap& record, const std::string& group) {
  if (group.empty()) return false;
  const std::string prefix = group + "/";
  for (const auto& [key, value] : record) {
    if (key.rfind(prefix, 0) != 0) continue;
    const std::string part = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
    if (part == "_size" || (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos))
      return true;
  }
  return false;
}

// A key no layout knows, below `group`.
inline std::string unknownKey(const std::string& group) {
  return group.empty() ? "bogusField" : group + "/bogusField";
}

TEST_P(CardWriteRules, AKeyTheLayoutDoesNotKnowIsRefusedByName) {
  // Every layout, whatever it can write (rows the layout cannot have for rule 3 are about the
  // fields it holds): a write or a create whose data name a key it does not know, a misspelt
  // field or an unknown key beside known ones, at every depth of its data, is refused naming
  // the key before any command changes the card or the SAMs spend anything. A create checks
  // the values of its data the same way: one the layout's codecs refuse is refused naming it,
  // before the card is made new.
  const auto refusedByName = [&](const WritePath& path, const std::string& where, const std::string& key,
                                 const std::function<VariantMap(const VariantMap& read)>& data) {
    VariantMap before;
    auto reader = readerFor(path, before);
    const Rig::State card = m_rig.card().state();
    const auto ledgersBefore = ledgers();
    const VariantMap given = data(before);
    const bool done = (path.isCreate() ? reader->create(false, given) : reader->write(given)) != nullptr;
    size_t changes = 0;
    for (const Bytes& command : m_rig.cardCommands())
      if (changesCard(command)) ++changes;
    const std::string error = reader->error().what();
    const bool unchanged = m_rig.card().holds(*card);
    const bool spent = ledgers() != ledgersBefore;
    check(!done && error.find(key) != std::string::npos && changes == 0 && unchanged && !spent,
          path.name + ", " + where,
          (done ? std::string("done") : "refused (" + error + ")") + " after " + std::to_string(changes) +
              " card-changing commands" + (unchanged ? "" : ", card changed") + (spent ? ", SAM spent" : ""));
  };
  // Rows on the data a path gives (a create's: the record it leaves), one misspelt and one
  // unknown key in each of their groups. The key check is the same for every path and every
  // depth: the first path also tries, at the top and in each group there, a sibling whose name
  // only starts as the group's does and an unknown key given an empty object through the JSON
  // form, and for each log, an entry numbered otherwise than a plain index.
  const auto keyRows = [&](const WritePath& path, const VariantMap& sample,
                           const std::function<VariantMap(const VariantMap& read)>& data, bool firstPath) {
    for (const auto& [group, first] : groupsOf(sample)) {
      const std::string added = unknownKey(group);
      refusedByName(path, "unknown key " + added, added, [&, added](const VariantMap& read) {
        VariantMap given = data(read);
        given.set(added, Variant(5u));
        return given;
      });
      const bool top = !group.empty() && group.find('/') == std::string::npos;
      if (firstPath && top) {
        const std::string sibling = group + "X";
        refusedByName(path, "sibling " + sibling, sibling, [&, sibling](const VariantMap& read) {
          VariantMap given = data(read);
          given.set(sibling + "/" + unknownKey(""), Variant(5u));
          return given;
        });
      }
      // (An array has no member names in the JSON form.)
      if (firstPath && (top || group.empty()) && !isArray(sample, group)) {
        const std::string empty = group.empty() ? "bogusGroup" : group + "/bogusGroup";
        refusedByName(path, "unknown key " + empty + " given {} through JSON", empty,
                      [&, empty](const VariantMap& read) {
                        VariantMap given = data(read);
                        given[empty] = emptyGroup();
                        return throughJson(given);
                      });
      }
      if (first.empty()) continue;
      const std::string wrong = misspelt(first);
      refusedByName(path, first + " misspelt as " + wrong, wrong, [&, first = first, wrong](const VariantMap& read) {
        VariantMap given = data(read);
        const Variant value = given[first];
        given.erase(first);
        given.set(wrong, value);
        return given;
      });
    }
    if (!firstPath) return;
    refusedByName(path, "unknown key bogusGroup given {} alone through JSON", "bogusGroup", [](const VariantMap&) {
      VariantMap given;
      given["bogusGroup"] = emptyGroup();
      return throughJson(given);
    });
    // A group a write gives back beside the record (a signature the SAM made) likewise.
    for (const std::string& output : layout().outputs) {
      if (output.back() != '/') continue;
      const std::string sibling = output.substr(0, output.size() - 1) + "X";
      refusedByName(path, "sibling " + sibling, sibling, [&, sibling](const VariantMap& read) {
        VariantMap given = data(read);
        given.set(sibling + "/" + unknownKey(""), Variant(5u));
        return given;
      });
    }
    for (const std::string& array : layout().logArrays) {
      const auto newest = sample.get(array + "/0").toMap();
      if (newest.empty()) continue;
      const auto& [field, value] = *newest.begin();
      for (const char* index : {"00", "01", "-1"}) {
        const std::string key = array + "/" + index + "/" + field;
        refusedByName(path, "log entry " + key, key, [&, key, value = value](const VariantMap& read) {
          VariantMap given = data(read);
          given.set(key, value);
          return given;
        });
      }
    }
  };
  // A layout that writes nothing of its own is given its record back.
  std::vector<WritePath> paths = layout().writes;
  if (std::all_of(paths.begin(), paths.end(), [](const WritePath& p) { return p.isCreate(); }))
    paths.push_back(path("write-back", [](VariantMap&) {}));
  for (const WritePath& path : paths) {
    if (!path.isCreate()) {
      VariantMap read;
      readerFor(path, read);
      keyRows(path, path.change(read), path.change, &path == &paths.front());
      // A value the card cannot hold is refused as the create refuses it, never skipped as
      // the card's own: beyond a limit, or for a file the data leave out.
      for (const auto& [key, bad] : layout().beyondLimits)
        refusedByName(path, key + " " + bad.toString() + " (beyond its limit)", key,
                      [&path, key = key, bad = bad](const VariantMap& read) {
                        VariantMap given = path.change(read);
                        given.set(key, bad);
                        return given;
                      });
      for (const auto& [key, change] : layout().unheldChanges) {
        VariantMap shown;
        change(shown);
        refusedByName(path, key + " " + shown[key].toString() + " (the card cannot hold it)", key,
                      [&path, change = change](const VariantMap& read) {
                        VariantMap given = path.change(read);
                        change(given);
                        return given;
                      });
      }
      continue;
    }
    withRun(path, [&](const PathRun& run) {
      refusedByName(path, "unknown key alone", "bogusField", [](const VariantMap&) {
        VariantMap given;
        given.set("bogusField", Variant(1u));
        return given;
      });
      keyRows(path, run.after, [&run](const VariantMap&) { return run.after; }, &path == &paths.front());
      for (const auto& [key, value] : run.after) {
        const Variant bad = refused(value);
        if (bad.isNull() || value.type() == Variant::Map) continue;
        refusedByName(path, key + " " + bad.toString(), key, [&run, key = key, bad](const VariantMap&) {
          VariantMap given = run.after;
          given.set(key, bad);
          return given;
        });
      }
      for (const auto& [key, bad] : layout().beyondLimits)
        refusedByName(path, key + " " + bad.toString() + " (beyond its limit)", key,
                      [&run, key = key, bad = bad](const VariantMap&) {
                        VariantMap given = run.after;
                        given.set(key, bad);
                        return given;
                      });
      // The check refuses nothing the write takes: each limit itself is written. A count of log
      // entries reads as the entries there are, so only the create's own answer shows it.
      for (const auto& [key, most] : layout().atLimits) {
        VariantMap before;
        auto reader = readerFor(path, before);
        VariantMap given = run.after;
        if (layout().showsLimits) layout().showsLimits(given);
        given.set(key, most);
        const auto made = reader->create(false, given);
        std::string error = made ? "" : reader->error().what();
        const auto after = made ? readNew(&error) : std::nullopt;
        const bool counted = key.size() > 6 && key.compare(key.size() - 6, 6, "/_size") == 0;
        const Variant shown = !made ? Variant() : counted ? made->data()[key] : after ? (*after)[key] : Variant();
        check(made && shown.toString() == most.toString(), path.name + ", " + key + " " + most.toString() + " (at its limit)",
              !made ? "refused (" + error + ")" : "done, shows " + shown.toString());
      }
    });
  }
  report(Rule::NothingDropped);
}

// ---- Rule 4 ----

TEST_P(CardWriteRules, AFailedWriteChangesNothing) {
  if (!applicable(Rule::FailedWriteChangesNothing)) GTEST_SKIP() << m_skipReason;
  for (const WritePath& path : layout().writes) {
    if (!path.isCreate()) {
      // A refused value anywhere in the data: checked before the card is changed.
      VariantMap read;
      readerAfterRead(read);
      for (const auto& [key, value] : path.change(read)) {
        const Variant bad = refused(value);
        if (bad.isNull() || value.type() == Variant::Map) continue;
        // The count of an array a read fills (not a log a write appends to) is no field.
        if (key.size() > 6 && key.compare(key.size() - 6, 6, "/_size") == 0 && !inLogArray(key)) continue;
        VariantMap before;
        auto reader = readerAfterRead(before);
        const Rig::State card = m_rig.card().state();
        const auto ledgersBefore = ledgers();
        VariantMap given = path.change(before);
        given.set(key, bad);
        const bool written = reader->write(given) != nullptr;
        const size_t changes = changesSent();
        const std::string error = reader->error().what();
        const bool ok = !written && names(error, key) && changes == 0 && m_rig.card().holds(*card) &&
                        ledgers() == ledgersBefore;
        check(ok, path.name + ", " + key + " " + bad.toString(),
              written ? "written"
                      : std::string(names(error, key) ? "refused" : "refused without naming it") +
                            (changes == 0 && m_rig.card().holds(*card) ? "" : ", card changed") +
                            (ledgers() == ledgersBefore ? "" : ", SAM spent"),
              written ? "" : error + " after " + std::to_string(changes) + " card changes");
      }
    }
    withRun(path, [&](const PathRun& run) {
      if (path.isCreate()) {
        // What a create needs of the SAMs is checked before the card changes: without any one
        // of the entries they hold, a new reader's create completes or changes nothing.
        for (const auto& [where, remove] : samEntryRemovals()) {
          VariantMap before;
          auto reader = readerFor(path, before);
          const Rig::Snapshot withEntry = m_rig.snapshot();
          remove();
          const bool created = perform(*reader, path, before) != nullptr;
          const size_t changes = changesSent();
          const bool unchanged = m_rig.card().holds(*run.cardBefore);
          if (created) {
            m_rig.restoreSams(withEntry);
            std::string error;
            const auto after = readAtNextTap(&error);
            check(after == run.after, path.name + ", " + where, "created, " + cardState(after, run),
                  after ? differingKeys(run.after, *after) : error);
          } else {
            check(changes == 0 && unchanged, path.name + ", " + where,
                  changes == 0 && unchanged ? "refused" : "refused, card changed",
                  reader->error().what() + " after " + std::to_string(changes) + " card changes");
          }
        }
      }
      // A card or SAM error at each step: the committed record and the SAMs stay as they were;
      // a create that had changed the card is made whole by the next create.
      const auto failAt = [&](const std::string& where, const std::function<void()>& arm) {
        VariantMap before;
        auto reader = readerFor(path, before);
        arm();
        const bool written = perform(*reader, path, before) != nullptr;
        const bool cardUnchanged = m_rig.card().holds(*run.cardBefore);
        // The next tap, through the same SAMs, powered all along: one that the error left
        // waiting for the rest of an authentication must take the read all the same.
        m_rig.activate();
        std::string error;
        const auto after = readNew(&error);
        const bool samOld = ledgers() == run.ledgersBefore;
        const std::string missing = written && after ? lacks(path) : "";
        const bool whole =
            written && after && *after == run.after && ledgers() == run.ledgersAfter && missing.empty();
        bool oldOrNew = true;
        const std::string card = cardState(after, run, path.isCreate());
        std::string outcome = std::string(written ? "written, " : "failed, ") + card +
                              (missing.empty() ? "" : ", lacking what the write leaves") + ", " +
                              samState(run);
        std::string detail = written ? "" : reader->error().what() + "; ";
        if (!after) {
          oldOrNew = false;
          detail += "no read: " + error;
        } else {
          detail += compare(*after, run, oldOrNew);
        }
        if (!missing.empty()) detail += "; the card lacks" + missing;
        // A ticket refused by its check after a card error halfway (one copy under one MAC), or
        // a card a create had changed, must be made whole by the next write or create, as
        // after a tear (rule 5).
        bool repaired = false;
        const bool mayRepair =
            path.isCreate() ? !cardUnchanged : !after && layout().family == Family::Ultralight;
        if (!written && mayRepair) {
          auto next = newReader();
          readWith(*next);
          // A create made again completes the card, or finds it made and says so.
          const auto final = again(*next, path, run) ? readAtNextTap() : std::nullopt;
          repaired = final && *final == run.after;
          outcome += std::string(repaired ? ", made whole by the next " : ", not made whole by the next ") +
                     verb(path);
        }
        // Only parts the card writes at once may be new after a failure.
        const bool protectedOld = after && partsOf(*after)["rest"] == partsOf(run.before)["rest"];
        const bool unchanged = path.isCreate()
                                   ? cardUnchanged
                                   : oldOrNew && (!layout().parts ? *after == run.before : protectedOld);
        // An error on a step whose failure the layout can bear (after its commit) may leave a
        // write that is whole: then it reads as written. A create broken off leaves the card
        // as it was, as the create leaves it, or refused; never a record of neither.
        const bool ok = whole || (!written && samOld && (repaired || unchanged) &&
                                  (!path.isCreate() || card != "card mixed"));
        check(ok, path.name + ", " + where, outcome, detail);
      };
      const Bytes cardError = layout().family == Family::DESFire ? Bytes{0x9E} : Bytes{0x00};
      // After the answer to a change before the commit is lost, or the commit lost on its way,
      // the same reader, still on the card, makes another write: what the failed one had sent
      // (pending on the card) must not go with it.
      const WritePath* other = layout().family == Family::DESFire ? otherWrite(path) : nullptr;
      std::optional<PathRun> otherRun;
      if (other) otherRun = learn(*other);
      // Only up to the first commit: what a commit took stays on the card.
      size_t commit = 0;
      while (commit < run.changeEnds.size() && !isCommit(run.commands[run.changeEnds[commit]])) ++commit;
      for (size_t k = 0; other && otherRun->ok && k <= commit && k < run.changeEnds.size(); ++k) {
        VariantMap before;
        auto reader = readerFor(path, before);
        const bool atCommit = k == commit;
        m_rig.card().faults().inject(atCommit ? Sim::Fault::silence() : Sim::Fault::lostAnswer(),
                                     run.changeEnds[k]);
        // A write that bears the loss is judged by the rows below.
        if (perform(*reader, path, before)) continue;
        const bool second = reader->write(other->change(before)) != nullptr;
        std::string error;
        const auto after = readAtNextTap(&error);
        // What the card and the SAMs hold: the other write's alone, or what else.
        std::string card = cardState(after, run.before, otherRun->after);
        if (card == "card new") card = "card as " + other->name + " alone";
        const auto spentFirst = plusSpent(run.ledgersBefore, run);
        const std::string sam = samState(
            run, {{"SAM spent for " + path.name + " alone", spentFirst},
                  {"SAM spent for " + other->name + " alone", plusSpent(run.ledgersBefore, *otherRun)},
                  {"SAM spent for both", plusSpent(spentFirst, *otherRun)}});
        check(second && after && *after == otherRun->after,
              path.name + (atCommit ? ", commit lost" : ", answer lost at change " + std::to_string(k + 1)) +
                  ", then " + other->name + " by the same reader",
              "failed, " + other->name + (second ? " written, " : " refused, ") + card + ", " + sam,
              second ? (after ? differingKeys(otherRun->after, *after) : error) : reader->error().what());
      }
      for (size_t k = 0; k < run.changeEnds.size(); ++k) {
        failAt("card error at change " + std::to_string(k + 1), [&, k] {
          m_rig.card().faults().inject(Sim::Fault::forcedStatus(cardError), run.changeEnds[k]);
        });
        // The command lost on its way: no answer, and nothing done.
        failAt("command lost at change " + std::to_string(k + 1),
               [&, k] { m_rig.card().faults().inject(Sim::Fault::silence(), run.changeEnds[k]); });
      }
      // The reads, authentications and selections after the first change.
      for (size_t i = run.changeEnds.empty() ? run.exchanges : run.changeEnds.front() + 1; i < run.exchanges;
           ++i) {
        if (changesCard(run.commands[i]) || continues(run.commands[i])) continue;
        char where[64];
        std::snprintf(where, sizeof where, "card error at exchange %zu (%02X)", i + 1, run.commands[i].at(0));
        failAt(where, [&, i] { m_rig.card().faults().inject(Sim::Fault::forcedStatus(cardError), i); });
      }
      // Each SAM exchange in turn refused, and each answer with data a byte short or long.
      for (size_t i = 0; i < run.samExchanges.size(); ++i) {
        const auto& exchanges = run.samExchanges[i];
        for (size_t j = 0; j + layout().samReportExchanges < exchanges.size(); ++j) {
          const std::string at = "SAM " + std::to_string(i) + " ";
          const std::string exchange = " at exchange " + std::to_string(j + 1);
          const auto inject = [&, i, j](Sim::Fault fault) {
            return [&, i, j, fault] { m_rig.samsInSlots()[i].model->faults().inject(fault, j); };
          };
          failAt(at + "error" + exchange, inject(Sim::Fault::forcedStatus({0x6A, 0x82})));
          if (!exchanges[j].answer || exchanges[j].answer->size() <= 2) continue;
          failAt(at + "answer short" + exchange, inject(Sim::Fault::dataLength(-1)));
          failAt(at + "answer long" + exchange, inject(Sim::Fault::dataLength(1)));
        }
      }
    });
  }
  report(Rule::FailedWriteChangesNothing);
}

// Whether a failed write or create sent the card a change (CardReader::sentAChange) decides
// whether the card manager may make it again through another SAM server: a DESFire write or
// create that failed at its first authentication, before any change, tells none; one that failed
// at a change, by the card's error or with the command lost on its way, tells one. (An
// Ultralight layout does not tell its changes: it always counts as having sent one.)
TEST_P(CardWriteRules, AFailedWriteTellsWhetherItSentAChange) {
  static const std::set<uint8_t> authentications{0x0A, 0x1A, 0xAA, 0x71, 0x77};
  const Bytes cardError = layout().family == Family::DESFire ? Bytes{0x9E} : Bytes{0x00};
  std::string wrong;
  for (const WritePath& path : layout().writes) {
    withRun(path, [&](const PathRun& run) {
      // Whether the path, failed by `fault` at `exchange`, tells a change; none when it completed.
      const auto sentAChange = [&](size_t exchange, const Sim::Fault& fault) -> std::optional<bool> {
        VariantMap before;
        auto reader = readerFor(path, before);
        m_rig.card().faults().inject(fault, exchange);
        if (perform(*reader, path, before)) return std::nullopt;
        return reader->sentAChange();
      };
      size_t first = 0;
      while (first < run.exchanges && (run.commands[first].empty() ||
                                       !authentications.count(run.commands[first][0])))
        ++first;
      const bool changedBefore = std::any_of(run.commands.begin(), run.commands.begin() + first,
                                             [&](const Bytes& command) { return changesCard(command); });
      if (layout().family == Family::DESFire && first < run.exchanges && !changedBefore) {
        const auto sent = sentAChange(first, Sim::Fault::forcedStatus(cardError));
        // A layout that authenticates again another way may complete: nothing to tell then.
        if (sent && *sent) wrong += path.name + ", card error at its first authentication: tells a change\n";
      }
      for (size_t k = 0; k < run.changeEnds.size(); ++k) {
        const std::string at = " at change " + std::to_string(k + 1);
        const auto errored = sentAChange(run.changeEnds[k], Sim::Fault::forcedStatus(cardError));
        if (errored && !*errored) wrong += path.name + ", card error" + at + ": tells no change\n";
        const auto lost = sentAChange(run.changeEnds[k], Sim::Fault::silence());
        if (lost && !*lost) wrong += path.name + ", command lost" + at + ": tells no change\n";
      }
    });
  }
  EXPECT_TRUE(wrong.empty()) << layout().name << ":\n" << wrong;
}

// ---- Rule 4: a request is decided whole before the card changes ----

// A request of a path's own data broken in one place: its name in the table, the data, and the
// key a refusal must name (a key, or a group whose key it may name). A request that holds nothing
// the card would take where it breaks (no whole meaning) must be refused.
struct BadRequest {
  std::string name;
  VariantMap data;
  std::string key;
  bool refusedOnly = false;
};

// Requests made from `good` (a path's data) that the card cannot take as given, or takes only
// in a whole meaning: in each group, a null value, text where a number goes, the group given in
// part (its first field alone) and the group given empty; in a log array, an entry the count
// leaves out and entries without their count. Two hold nothing to write and must be refused: an
// empty object where a field's value goes, and a log's count its entries do not fill (the count
// alone, or one past the entries given).
inline std::vector<BadRequest> badRequests(const VariantMap& good, const std::vector<std::string>& logArrays,
                                           const std::function<bool(const std::string&)>& output) {
  std::vector<BadRequest> requests;
  const auto laterEntry = [&](const std::string& group) {
    for (const std::string& array : logArrays)
      if (group.rfind(array + "/", 0) == 0 && group.rfind(array + "/0", 0) != 0) return true;
    return false;
  };
  for (const auto& [group, first] : groupsOf(good)) {
    if (laterEntry(group) || (!first.empty() && output(first)) || (group.empty() && first.empty())) continue;
    const std::string prefix = group.empty() ? "" : group + "/";
    std::string number;
    for (const auto& [key, value] : good) {
      if (key.rfind(prefix, 0) != 0 || key.find('/', prefix.size()) != std::string::npos || output(key)) continue;
      const bool numeric = value.type() == Variant::Int || value.type() == Variant::UInt;
      if (numeric && key.substr(key.rfind('/') + 1) != "_size" && number.empty()) number = key;
    }
    const auto with = [&](const std::string& key, const Variant& value) {
      VariantMap data = good;
      data.set(key, value);
      return data;
    };
    if (!first.empty()) requests.push_back({first + " null", with(first, Variant()), first});
    // (A count's group is an array in the JSON form, which has no member names.)
    if (!first.empty() && first.substr(first.rfind('/') + 1) != "_size") {
      // As the JSON form gives it: a map's set() would take an empty one for no key at all.
      VariantMap data = good;
      data[first] = emptyGroup();
      requests.push_back({first + " as {}", throughJson(data), first, true});
    }
    if (!number.empty()) requests.push_back({number + " \"abc\"", with(number, Variant("abc")), number});
    if (group.empty()) continue;
    VariantMap part = good;
    part.erase(group);
    size_t fields = 0;
    for (const auto& [key, value] : good)
      if (key.rfind(prefix, 0) == 0) ++fields;
    if (!first.empty() && fields > 1) {
      part.set(first, good[first]);
      requests.push_back({group + " given in part", part, group});
      part.erase(first);
    }
    part.set(group, Variant("{}", Variant::Map));
    requests.push_back({group + " given empty", part, group});
  }
  for (const std::string& array : logArrays) {
    const std::string sizeKey = array + "/_size";
    const VariantMap newest = good.get(array + "/0").toMap();
    if (!good.exists(sizeKey) || newest.empty()) continue;
    const std::string past = array + "/" + std::to_string(good[sizeKey].toUInt());
    VariantMap data = good;
    for (const auto& [key, value] : newest) data.set(past + "/" + key, value);
    requests.push_back({"an entry at " + past + ", past its count", data, past});
    data = good;
    data.erase(sizeKey);
    requests.push_back({"entries without " + sizeKey, data, array + "/0"});
    const unsigned size = good[sizeKey].toUInt();
    data = good;
    data.set(sizeKey, Variant(size + 1));
    requests.push_back({sizeKey + " one past its entries", data, sizeKey, true});
    data = good;
    data.erase(array);
    data.set(sizeKey, Variant(size));
    requests.push_back({sizeKey + " without its entries", data, sizeKey, true});
  }
  return requests;
}

TEST_P(CardWriteRules, ABadRequestIsRefusedBeforeTheCardChangesOrWrittenWhole) {
  if (!applicable(Rule::BadRequests)) GTEST_SKIP() << m_skipReason;
  // The first path that writes (the record given back when the layout writes nothing of its
  // own), and each create with data.
  std::vector<WritePath> paths;
  for (const WritePath& p : layout().writes)
    if (!p.isCreate()) {
      paths.push_back(p);
      break;
    }
  if (paths.empty()) paths.push_back(path("write-back", [](VariantMap&) {}));
  for (const WritePath& p : layout().writes)
    if (p.isCreate() && p.data) paths.push_back(p);
  for (const WritePath& path : paths) {
    VariantMap read;
    readerFor(path, read);
    const VariantMap good = path.isCreate() ? createData(path) : path.change(read);
    std::vector<BadRequest> requests =
        badRequests(good, layout().logArrays, [this](const std::string& key) { return isOutput(key); });
    // A value the layout's read shows as {} stands, given so, for the value as held.
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [this](const BadRequest& r) {
                                    return r.refusedOnly && layout().readsEmpty.count(r.key);
                                  }),
                   requests.end());
    for (const auto& [key, disagree] : layout().disagreeing) {
      VariantMap data = good;
      disagree(data);
      requests.push_back({key + " disagreeing", data, key});
    }
    // A file its flags leave out may be refused by any key of it the data give.
    for (const auto& [key, unheld] : layout().unheldChanges) {
      VariantMap data = good;
      unheld(data);
      const size_t slash = key.rfind('/');
      requests.push_back({key + " " + data[key].toString() + " (the card cannot hold it)", data,
                          slash == std::string::npos ? key : key.substr(0, slash)});
    }
    for (const BadRequest& bad : requests) {
      VariantMap before;
      auto reader = readerFor(path, before);
      const Rig::State card = m_rig.card().state();
      const auto ledgersBefore = ledgers();
      const auto done =
          path.isCreate() ? reader->create(false, bad.data) : reader->write(bad.data);
      size_t changes = 0;
      for (const Bytes& command : m_rig.cardCommands())
        if (changesCard(command)) ++changes;
      const std::string where = path.name + ", " + bad.name;
      if (done && bad.refusedOnly) {
        check(false, where, "done, though it holds nothing to write",
              "answered " + done->data().toJson().dump().substr(0, 120));
        continue;
      }
      if (done) {
        // Written: the next read shows every key of the answer (the data given, with what the
        // write moves by itself, such as a counter it counts or a log header it advances).
        std::string error;
        const auto after = readAtNextTap(&error);
        const std::string differing =
            !after                ? ""
            : layout().readsBack ? layout().readsBack(done->data(), *after)
                                 : differences(done->data(), *after);
        check(after && differing.empty(), where, after ? "done, reads otherwise" : "done, card unreadable",
              after ? differing : error);
        continue;
      }
      const std::string error = reader->error().what();
      const bool unchanged = changes == 0 && m_rig.card().holds(*card) && ledgers() == ledgersBefore;
      // A group left out in part may also be refused for a key the rest of the request gives,
      // which it cannot take without the part (a balance without the top-up that moves it).
      bool named = names(error, bad.key);
      if (bad.name.find(" given ") != std::string::npos)
        for (const auto& entry : bad.data) named = named || error.find(entry.first + ":") != std::string::npos;
      check(named && unchanged, where,
            std::string(named ? "refused" : "refused without naming it") +
                (unchanged ? "" : " after " + std::to_string(changes) + " card changes"),
            error);
    }
  }
  report(Rule::BadRequests);
}

// ---- Rule 7 ----

TEST_P(CardWriteRules, TheSamIsFoundByKind) {
  if (!applicable(Rule::SamByKind)) GTEST_SKIP() << m_skipReason;
  if (layout().writes.empty()) GTEST_SKIP() << "no write paths";
  const WritePath& path = layout().writes.front();
  const PathRun run = learn(path);
  if (!run.ok) {
    check(false, path.name, "the path itself fails", run.error);
    report(Rule::SamByKind);
    return;
  }
  const std::vector<Rig::Sam> own = m_rig.samsInSlots();
  std::set<SamKind> kinds;
  for (const auto& sam : own) kinds.insert(sam.kind);
  // A SAM of every kind the layout does not use.
  std::vector<Rig::Sam> others;
  if (!kinds.count(SamKind::Mifare))
    others.push_back({SamKind::Mifare, std::make_shared<Sim::MifareSam>(), Sim::MifareSam::AtrAv3});
  if (!kinds.count(SamKind::QJ))
    others.push_back({SamKind::QJ, std::make_shared<Sim::QjSam>(), Sim::QjSam::Atr});

  const auto attempt = [&](const std::string& order, std::vector<Rig::Sam> sams, bool expectWritten) {
    m_rig.useSams(sams);
    m_rig.restore(m_issued);
    // Without its SAM the layout may not even read: the write reads first if it must.
    std::shared_ptr<RFID::CardReader> reader;
    if (expectWritten) {
      VariantMap ignored;
      reader = readerAfterRead(ignored);
    } else {
      reader = newReader();
    }
    const bool written = perform(*reader, path, run.before) != nullptr;
    std::string error = written ? "" : reader->error().what();
    bool ok = written == expectWritten;
    std::string outcome = written ? "written" : "failed";
    if (written) {
      const auto after = readNew(&error);
      ok = ok && after && *after == run.after;
      if (!(after && *after == run.after)) outcome += ", reads otherwise";
    } else if (!expectWritten) {
      ok = ok && m_rig.card().holds(*run.cardBefore);
      if (!m_rig.card().holds(*run.cardBefore)) outcome += ", card changed";
    } else if (error.find("No active SAM") != std::string::npos) {
      outcome += " though its SAM is there";
    }
    check(ok, order, outcome, error);
  };
  std::vector<Rig::Sam> othersFirst = others;
  othersFirst.insert(othersFirst.end(), own.begin(), own.end());
  attempt("other SAMs first", othersFirst, true);
  std::vector<Rig::Sam> reversed(own.rbegin(), own.rend());
  reversed.insert(reversed.end(), others.begin(), others.end());
  attempt("own SAMs reversed, others last", reversed, true);
  if (!others.empty()) attempt("no SAM of its kind", others, false);
  m_rig.useSams(own);
  report(Rule::SamByKind);
}

// ---- Rule 8 ----

TEST_P(CardWriteRules, LogsGrowByWhatHappened) {
  if (!applicable(Rule::LogsGrow)) GTEST_SKIP() << m_skipReason;
  if (layout().logArrays.empty() && layout().logHead.empty()) GTEST_SKIP() << "the layout keeps no log";
  const auto logsOf = [&](const VariantMap& record) {
    std::map<std::string, std::vector<VariantMap>> logs;
    for (const std::string& array : layout().logArrays) logs[array] = entries(record, array);
    for (const std::string& key : layout().logHead) logs[key] = {record.get(key).toMap()};
    return logs;
  };
  const auto compareLogs = [&](const std::string& where, const VariantMap& expected,
                               bool arraysOnly = false) {
    std::string error;
    const auto after = readNew(&error);
    if (!after) {
      check(false, where, "card unreadable", error);
      return;
    }
    std::string outcome;
    auto wanted = logsOf(expected);
    for (const auto& [log, list] : logsOf(*after)) {
      const bool head =
          std::find(layout().logHead.begin(), layout().logHead.end(), log) != layout().logHead.end();
      if (list == wanted[log] || (arraysOnly && head)) continue;
      outcome += log + (list.size() == wanted[log].size()
                            ? " differs; "
                            : " has " + std::to_string(list.size()) + " entries, not the " +
                                  std::to_string(wanted[log].size()) + " expected; ");
    }
    check(outcome.empty(), where, "logs differ", outcome);
  };

  // A read-modify-write of a field beside the logs: the logs as read go back unchanged.
  if (!layout().writes.empty() && !layout().writes.front().isCreate()) {
    VariantMap before;
    auto reader = readerAfterRead(before);
    VariantMap given = layout().writes.front().change(before);
    for (const std::string& log : layout().logArrays) given.erase(log);
    for (const std::string& log : layout().logHead) given.erase(log);
    for (const auto& [key, value] : before)
      for (const auto* logs : {&layout().logArrays, &layout().logHead})
        for (const std::string& log : *logs)
          if (key == log || key.rfind(log + "/", 0) == 0) given.set(key, value);
    if (!reader->write(given))
      check(false, "read-modify-write", "failed", reader->error().what());
    else
      compareLogs("read-modify-write", before);
  }
  // The record read, written back by a reader that has not read the card.
  {
    VariantMap before;
    readerAfterRead(before);
    auto writer = newReader();
    if (!writer->write(before))
      check(false, "written back by a new reader", "failed", writer->error().what());
    else
      compareLogs("written back by a new reader", before);
  }
  // Each path that adds entries: they come once, newest last, before the entries there were.
  for (const WritePath& path : layout().writes) {
    if (path.isCreate()) continue;
    VariantMap before;
    auto reader = readerAfterRead(before);
    const VariantMap given = path.change(before);
    bool adds = false;
    VariantMap expected;
    for (const std::string& array : layout().logArrays) {
      const auto old = entries(before, array);
      std::vector<VariantMap> added;
      for (const VariantMap& entry : entries(given, array))
        if (std::find(old.begin(), old.end(), entry) == old.end()) added.push_back(entry);
      adds = adds || !added.empty();
      std::vector<VariantMap> list(added.rbegin(), added.rend());
      list.insert(list.end(), old.begin(), old.end());
      list.resize(std::min<size_t>(list.size(), asked(array)));
      for (size_t i = 0; i < list.size(); ++i)
        for (const auto& [field, value] : list[i])
          expected.set(array + "/" + std::to_string(i) + "/" + field, value);
      expected.set(array + "/_size", Variant(unsigned(list.size())));
    }
    if (!adds) continue;
    if (!reader->write(given))
      check(false, path.name, "failed", reader->error().what());
    else
      compareLogs(path.name, expected, true);
  }
  report(Rule::LogsGrow);
}

// ---- Rule 9 ----

TEST_P(CardWriteRules, ARecordReadIsTakenBackThroughJson) {
  if (!applicable(Rule::RecordTakenBack)) GTEST_SKIP() << m_skipReason;
  // The issued card, and each other card made from it by a write.
  std::vector<std::pair<std::string, Rig::Snapshot>> cards{{"issued", m_issued}};
  for (const auto& [name, change] : layout().otherCards) {
    VariantMap read;
    auto reader = readerAfterRead(read);
    change(read);
    if (reader->write(read))
      cards.emplace_back(name, m_rig.snapshot());
    else
      check(false, name, "the card is not made", reader->error().what());
  }
  for (const auto& [card, start] : cards) {
    // A reader of the card that has read it, and what it read.
    const auto readerOfCard = [&, start = &start](VariantMap& read, std::string& error) {
      m_rig.restore(*start);
      auto reader = newReader();
      const auto record = readWith(*reader, &error);
      if (record) read = *record;
      m_rig.clearJournals();
      return record ? reader : nullptr;
    };
    // What a write of the data made from the record read leaves; none when it fails.
    const auto written = [&](const std::function<VariantMap(const VariantMap&)>& data,
                             std::string& error) -> std::optional<Made> {
      VariantMap read, given;
      auto reader = readerOfCard(read, error);
      if (!reader) return std::nullopt;
      try {
        given = data(read);
      } catch (const std::exception& e) {
        error = std::string("the change does not apply: ") + e.what();
        return std::nullopt;
      }
      if (!reader->write(given)) {
        error = reader->error().what();
        return std::nullopt;
      }
      const auto after = readAtNextTap(&error);
      if (!after) return std::nullopt;
      return Made{*after, ledgers()};
    };

    std::string error;
    VariantMap read;
    if (!readerOfCard(read, error)) {
      check(false, card, "card unreadable", error);
      continue;
    }
    // Given back as read, whole, with its whole numbers as doubles, or with a group given empty:
    // nothing changes, nothing is spent.
    std::vector<std::pair<std::string, VariantMap>> backs{
        {"written back", throughJson(read)},
        {"written back with every whole number a double", throughJsonAsDoubles(read)}};
    for (const auto& [group, first] : groupsOf(read)) {
      if (group.empty() || group.find('/') != std::string::npos) continue;
      VariantMap given = read;
      given.erase(group);
      given[group] = emptyGroup();
      backs.emplace_back("written back with " + group + " given {}", throughJson(given));
    }
    for (const auto& [where, given] : backs) {
      VariantMap before;
      auto reader = readerOfCard(before, error);
      const Rig::State state = m_rig.card().state();
      const auto ledgersBefore = ledgers();
      const bool done = reader && reader->write(given);
      const bool unchanged = m_rig.card().holds(*state), unspent = ledgers() == ledgersBefore;
      check(done && unchanged && unspent, card + ", " + where,
            !done ? "refused" : std::string("done") + (unchanged ? "" : ", card changed") + (unspent ? "" : ", SAM spent"),
            done ? std::to_string(changesSent()) + " card-changing commands" : reader ? reader->error().what() : error);
    }
    // Changed by each write path: written as the path's own record is.
    for (const WritePath& path : layout().writes) {
      if (path.isCreate()) continue;
      const auto own = written(path.change, error);
      // A path another card cannot take is no row of this rule.
      if (!own) {
        if (card == "issued") check(false, card + ", " + path.name, "the path itself fails", error);
        continue;
      }
      const auto back = written([&path](const VariantMap& r) { return throughJson(path.change(r)); }, error);
      check(back && back->record == own->record && back->ledgers == own->ledgers,
            card + ", " + path.name + " through JSON",
            !back                            ? "refused"
            : !(back->record == own->record) ? "reads otherwise"
                                             : "SAM spent otherwise",
            back ? differingKeys(own->record, back->record) : error);
    }
    // A create given the record makes the card it was; given each of its groups empty, the card
    // a create without data makes.
    for (const WritePath& path : layout().writes) {
      if (!path.isCreate() || path.onBlank) continue;
      if (card == "issued") {
        VariantMap empty;
        for (const auto& [group, first] : groupsOf(read))
          if (!group.empty() && group.find('/') == std::string::npos) empty[group] = emptyGroup();
        std::optional<VariantMap> made[2];
        std::string why[2];
        for (const bool given : {false, true}) {
          VariantMap before;
          auto reader = readerOfCard(before, why[given]);
          if (reader && reader->create(false, given ? throughJson(empty) : VariantMap{}))
            made[given] = readAtNextTap(&why[given]);
          else if (reader)
            why[given] = reader->error().what();
        }
        check(made[0] && made[1] && *made[0] == *made[1], card + ", " + path.name + " given every group {}",
              !made[1] ? "refused" : !made[0] ? "a create without data fails" : "reads otherwise",
              made[0] && made[1] ? differingKeys(*made[0], *made[1]) : why[1] + why[0]);
      }
      VariantMap before;
      auto reader = readerOfCard(before, error);
      const bool created = reader && reader->create(false, throughJson(before));
      const auto after = created ? readAtNextTap(&error) : std::nullopt;
      if (created && !after) error = "no read: " + error;
      check(after && cardFields(*after) == cardFields(before), card + ", " + path.name + " given the record",
            !created ? "refused" : !after ? "card unreadable" : "reads otherwise",
            after ? differingKeys(cardFields(before), cardFields(*after)) : created ? error : reader ? reader->error().what() : error);
    }
  }
  report(Rule::RecordTakenBack);
}

}  // namespace CardRules
