#pragma once
// The rule tables' fixture (CardRules.h): the steps a row takes on the models, and how it
// classifies what it observed. The rows of each family of rules are in a header of their own.

#include <gtest/gtest.h>

#include "tests/cards/CardRules/Layout.h"

namespace CardRules {

class CardWriteRules : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    const Layout& layout = GetParam();
    if (layout.registerLayout) layout.registerLayout();
    layout.issue(m_rig);
    m_issued = m_rig.snapshot();
    if (std::any_of(layout.writes.begin(), layout.writes.end(), [](const WritePath& p) { return p.data != nullptr; })) {
      std::string error;
      const auto issued = readAtNextTap(&error);
      if (!issued) throw std::runtime_error("the issued card does not read: " + error);
      m_issuedRecord = *issued;
      m_rig.restore(m_issued);
    }
    if (layout.blank) {
      layout.blank(m_rig);
      m_blank = m_rig.snapshot();
      m_rig.restore(m_issued);
    }
  }

  const Layout& layout() const { return GetParam(); }

  // Skips a row the layout cannot have.
  bool applicable(Rule rule) {
    const auto why = layout().notApplicable.find(rule);
    if (why == layout().notApplicable.end()) return true;
    m_skipReason = why->second;
    return false;
  }

  // A row of the rule's table: `outcome` is what the row showed, classified from what it
  // observed (a short phrase a known fault can name); `detail` what lies behind it.
  void check(bool ok, std::string where, std::string outcome, std::string detail = "") {
    if (ok) outcome = "ok", detail.clear();
    m_rows.push_back({std::move(where), std::move(outcome), std::move(detail), ok});
  }

  // Fails with the outcome table when a row failed that no known fault marks, when a marked
  // row shows another outcome than its mark names or passes, or when a mark names no row.
  void report(Rule rule) {
    const Verdict verdict = judge(rule, m_rows, layout().knownFaults);
    const std::string heading = layout().name + ": " + std::to_string(verdict.failed) + " of " +
                                std::to_string(m_rows.size()) + " rows failed, " +
                                std::to_string(verdict.unexpected) +
                                " of them unmarked, or marked and not as expected" +
                                (layout().note.empty() ? "" : "\n  note: " + layout().note) + "\n";
    if (verdict.unexpected > 0 || !verdict.stale.empty())
      ADD_FAILURE() << heading << verdict.stale << verdict.table;
    else if (verdict.failed > 0)
      std::cout << "Known faults " << heading << verdict.table;
  }

  // ---- Steps ----

  std::shared_ptr<RFID::CardReader> newReader() { return m_rig.reader(layout().layoutTemplate()); }

  // A new reader's read of the card in the field, or the reader's error.
  std::optional<VariantMap> readNew(std::string* error = nullptr) {
    auto reader = newReader();
    return readWith(*reader, error);
  }
  // What the card holds, as a new reader reads it at the next tap (a chip that refused a
  // command waits for a new activation).
  std::optional<VariantMap> readAtNextTap(std::string* error = nullptr) {
    m_rig.activate();
    return readNew(error);
  }
  std::optional<VariantMap> readWith(RFID::CardReader& reader, std::string* error = nullptr) {
    const auto card = reader.read(layout().usageLogs, layout().topupLogs);
    if (!card) {
      if (error) *error = reader.error().what();
      return std::nullopt;
    }
    return card->data();
  }

  // What the card lacks of what a path leaves beyond its record ("" when nothing).
  std::string lacks(const WritePath& path) {
    if (!path.leaves) return "";
    const std::string missing = path.leaves(m_rig);
    // The check's reader selected on the card: the next step starts at a new tap.
    m_rig.activate();
    return missing;
  }

  // The data a create path gives (none for a create without data).
  VariantMap createData(const WritePath& path) const {
    return path.data ? path.data(m_issuedRecord) : VariantMap{};
  }
  // Runs a path on a reader that has read `before`: its write, or its create.
  std::shared_ptr<RFID::Card> perform(RFID::CardReader& reader, const WritePath& path,
                                      const VariantMap& before) const {
    return path.isCreate() ? reader.create(false, createData(path)) : reader.write(path.change(before));
  }
  static const char* verb(const WritePath& path) { return path.isCreate() ? "create" : "write"; }

  // What a path does, learnt once from its starting card: the record before, the record a new
  // reader reads after the path, the SAMs' ledgers before and after, and where the path's
  // card-changing commands fall among the write's exchanges.
  struct PathRun {
    VariantMap before, after;
    VariantMap answer;  // the data the path's success answered
    Ledgers ledgersBefore, ledgersAfter;
    Rig::State cardBefore;
    Rig::State cardAfter;  // as the path leaves the card, before any read after it
    std::vector<size_t> changeEnds;                        // the last exchange of each card-changing command
    std::vector<Bytes> commands;                           // every command the path sent to the card
    std::vector<std::vector<Sim::Exchange>> samExchanges;  // by slot
    size_t exchanges = 0;
    size_t idleWrites = 0;  // data writes of bytes the card held already
    bool ok = false;
    std::string error;
  };

  // Where a path starts: the issued card, or a new chip.
  const Rig::Snapshot& startOf(const WritePath& path) const {
    if (!path.onBlank) return m_issued;
    if (!m_blank) throw std::logic_error(layout().name + ": a path on a new chip needs the layout's blank");
    return *m_blank;
  }

  // A reader of the path's starting card that has read it (a new chip has nothing to read);
  // the journals start after that read.
  std::shared_ptr<RFID::CardReader> readerFor(const WritePath& path, VariantMap& read) {
    m_rig.restore(startOf(path));
    auto reader = newReader();
    if (!path.onBlank) {
      std::string error;
      auto data = readWith(*reader, &error);
      if (!data) throw std::runtime_error("the issued card does not read: " + error);
      read = *data;
    }
    m_rig.clearJournals();
    return reader;
  }
  // A reader of the issued card that has read it.
  std::shared_ptr<RFID::CardReader> readerAfterRead(VariantMap& read) { return readerFor(WritePath{}, read); }

  // The path made again after a failure: the same write of the record first read, or create.
  std::shared_ptr<RFID::Card> again(RFID::CardReader& reader, const WritePath& path, const PathRun& run) const {
    return perform(reader, path, run.before);
  }

  PathRun learn(const WritePath& path) {
    PathRun run;
    auto reader = readerFor(path, run.before);
    run.cardBefore = m_rig.card().state();
    run.ledgersBefore = ledgers();
    const size_t idleBefore = m_rig.card().idleWrites();
    const auto written = perform(*reader, path, run.before);
    if (!written) {
      run.error = reader->error().what();
      return run;
    }
    run.answer = written->data();
    run.cardAfter = m_rig.card().state();
    run.idleWrites = m_rig.card().idleWrites() - idleBefore;
    run.commands = m_rig.cardCommands();
    for (const auto& sam : m_rig.samsInSlots()) run.samExchanges.push_back(sam.model->journal().entries());
    run.exchanges = run.commands.size();
    run.changeEnds = changeEndsOf(run.commands);
    run.ledgersAfter = ledgers();
    std::string error;
    auto after = readNew(&error);
    if (!after) {
      run.error = "no read after the " + std::string(verb(path)) + ": " + error;
      return run;
    }
    run.after = *after;
    run.ok = true;
    return run;
  }

  // The last exchange of each card-changing command among `commands`.
  std::vector<size_t> changeEndsOf(const std::vector<Bytes>& commands) const {
    std::vector<size_t> ends;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (!changesCard(commands[i])) continue;
      size_t last = i;
      while (last + 1 < commands.size() && continues(commands[last + 1])) ++last;
      ends.push_back(last);
    }
    return ends;
  }

  // ---- Rows of a family, defined beside its tests ----

  // A write cut at its commit or at each of its changes, and the data a host sends for it
  // (CardRules/Cuts.h).
  void commitOutcomeRows(const WritePath& path, const PathRun& run, size_t commit);
  static VariantMap changesOnly(const VariantMap& read, const VariantMap& changed);
  static VariantMap over(VariantMap record, const VariantMap& answer);
  void cutRows(const WritePath& path, const PathRun& run, const WritePath* first);
  // A create read back and cut at each command, what it makes of a new chip, and what it needs
  // of the SAMs (CardRules/Creates.h).
  std::optional<size_t> readBackStart(const WritePath& path, const PathRun& run) const;
  void readBackRows(const WritePath& path, const PathRun& run, size_t exchange);
  static uint8_t changeCode(const PathRun& run, size_t k);
  void createCutRows(const WritePath& path, const PathRun& run);
  const std::optional<VariantMap>& createdOnNewChip(const WritePath& path);
  std::vector<std::pair<std::string, std::function<void()>>> samEntryRemovals() const;

  // Writes planned on an older reading of the card (CardRules/ReadFromThisCard.h).
  struct LateWrite {
    std::shared_ptr<RFID::CardReader> reader;
    bool written = false;
    std::string error;
    bool kept = false;  // nothing sent to change the card, the card and the SAMs' ledgers as they were
  };
  std::string anotherDeviceWrites(const WritePath& path, unsigned times);
  LateWrite writeUnread(const VariantMap& data);

  // Runs `body` for a path whose run was learnt, or records that the path itself fails.
  template <class Body>
  void withRun(const WritePath& path, Body body) {
    const PathRun run = learn(path);
    if (!run.ok)
      check(false, path.name, "the path itself fails", run.error);
    else
      body(run);
  }

  // The first write path but `path` that is no create; none for a create.
  const WritePath* otherWrite(const WritePath& path) const {
    if (path.isCreate()) return nullptr;
    for (const WritePath& candidate : layout().writes)
      if (!candidate.isCreate() && candidate.name != path.name) return &candidate;
    return nullptr;
  }

  // What the card and the SAMs hold after the paths made in turn from the issued card, each
  // by a reader of its own that has read the card; none when one of them fails.
  struct Made {
    VariantMap record;
    Ledgers ledgers;
  };
  std::optional<Made> madeApart(const std::vector<const WritePath*>& paths, std::string& error) {
    m_rig.restore(m_issued);
    for (const WritePath* path : paths) {
      auto reader = newReader();
      const auto read = readWith(*reader, &error);
      if (!read) return std::nullopt;
      if (!reader->write(path->change(*read))) {
        error = path->name + ": " + reader->error().what();
        return std::nullopt;
      }
    }
    const auto record = readAtNextTap(&error);
    if (!record) return std::nullopt;
    return Made{*record, ledgers()};
  }

  // Whether the path's data, given a second time once the first was answered done, are refused,
  // worked out from the card models and the data, never by making the write twice: they are when
  // they give a value the card moved (movedByEachWrite) as it was and the card keeps no trace of
  // the write that another reader could tell (retryRefusedAtTheNextTap). Either way the card and
  // the SAMs hold what the path made once: a record given again changes nothing more.
  bool refusedGivenTwice(const PathRun& run, bool atTheNextTap) const {
    const std::string& key = layout().movedByEachWrite;
    return atTheNextTap && layout().retryRefusedAtTheNextTap && !key.empty() && run.before.exists(key) &&
           run.after.exists(key) && !(run.before[key] == run.after[key]);
  }

  // The keys whose values differ between two records, a few of them, for the table.
  static std::string differingKeys(const VariantMap& expected, const VariantMap& read) {
    std::set<std::string> keys;
    for (const auto* record : {&expected, &read})
      for (const auto& entry : *record) keys.insert(entry.first);
    std::string text;
    size_t shown = 0;
    for (const std::string& key : keys) {
      if (expected.get(key) == read.get(key)) continue;
      if (++shown > 3) return text + " ...";
      text += " " + key + "=" + read.get(key).toString() + " (not " + expected.get(key).toString() + ")";
    }
    return text;
  }

  Ledgers ledgers() const {
    Ledgers all;
    for (const auto& sam : m_rig.samsInSlots()) all.emplace_back(m_rig.stateOf(*sam.model), layout().samLedger);
    return all;
  }

  // How many card-changing commands (but commits) the card took since the journals were cleared.
  size_t changesSent() const {
    size_t changes = 0;
    for (const Bytes& command : m_rig.cardCommands())
      if (changesCard(command) && !isCommit(command)) ++changes;
    return changes;
  }

  bool changesCard(const Bytes& command) const {
    if (command.empty()) return false;
    if (layout().family == Family::Ultralight) {
      static const std::set<uint8_t> writes{0xA2, 0xA0, 0xA5};
      return writes.count(command[0]) != 0;
    }
    // Data, values, records, commit, files, applications, keys and settings.
    static const std::set<uint8_t> writes{0x3D, 0x0C, 0xDC, 0x1C, 0x3B, 0xEB, 0xC7, 0xCA, 0xDA, 0xCD,
                                          0xCB, 0xCC, 0xC0, 0xC1, 0xDF, 0xFC, 0xC4, 0x54, 0x5F};
    return writes.count(command[0]) != 0;
  }
  bool continues(const Bytes& command) const {
    return layout().family == Family::DESFire && !command.empty() && command[0] == 0xAF;
  }
  bool isCommit(const Bytes& command) const {
    return layout().family == Family::DESFire && !command.empty() && command[0] == 0xC7;
  }

  std::map<std::string, VariantMap> partsOf(const VariantMap& record) const {
    if (layout().parts) return layout().parts(record);
    return {{"record", record}};
  }

  // The keys of a record that the card holds: the write's outputs and the SAM's figures aside.
  VariantMap cardFields(const VariantMap& record) const {
    VariantMap held;
    for (const auto& [key, value] : record)
      if (!isOutput(key)) held.set(key, value);
    return held;
  }

  // Each part of a record read after a broken write: "old", "new", "torn" (an unprotected part
  // that is neither) or "MIXED". `cardOnly`: the keys that are not fields of the card left out.
  std::map<std::string, std::string> partStates(const VariantMap& read, const VariantMap& before,
                                                const VariantMap& after, bool cardOnly = false) const {
    const auto fields = [&](const VariantMap& record) {
      return partsOf(cardOnly ? cardFields(record) : record);
    };
    const auto now = fields(read), old = fields(before), made = fields(after);
    std::set<std::string> names;
    for (const auto* parts : {&now, &old, &made})
      for (const auto& entry : *parts) names.insert(entry.first);
    std::map<std::string, std::string> states;
    for (const std::string& name : names) {
      const auto at = [&](const std::map<std::string, VariantMap>& parts) {
        const auto found = parts.find(name);
        return found == parts.end() ? VariantMap{} : found->second;
      };
      const VariantMap part = at(now);
      states[name] = part == at(old)                         ? "old"
                     : part == at(made)                      ? "new"
                     : layout().unprotectedParts.count(name) ? "torn"
                                                             : "MIXED";
    }
    return states;
  }

  // "old", "new", or the parts that are neither, for a record read after a broken write.
  std::string compare(const VariantMap& read, const PathRun& run, bool& oldOrNew) const {
    const auto states = partStates(read, run.before, run.after);
    std::string outcome;
    oldOrNew = true;
    for (const auto& [name, state] : states) {
      oldOrNew = oldOrNew && state != "MIXED";
      if (states.size() > 1) outcome += name + " ";
      outcome += state;
      outcome += states.size() > 1 ? "; " : "";
    }
    return outcome;
  }

  // ---- What a row observed, classified ----

  // What the card holds, by its fields (the write's outputs and the SAM's figures aside):
  // "card old" or "card new" (the record before or after the path), "card old and new by part"
  // (each part one or the other, or torn where the card does not protect it), "card mixed",
  // or "card unreadable". `whole`: the record is one part, as a create makes it.
  std::string cardState(const std::optional<VariantMap>& read, const VariantMap& before,
                        const VariantMap& after, bool whole = false) const {
    if (!read) return "card unreadable";
    if (whole) {
      const VariantMap held = cardFields(*read);
      return held == cardFields(before) ? "card old" : held == cardFields(after) ? "card new" : "card mixed";
    }
    bool old = true, made = true, parted = true;
    for (const auto& [name, state] : partStates(*read, before, after, true)) {
      old = old && state == "old";
      made = made && state == "new";
      parted = parted && state != "MIXED";
    }
    return old ? "card old" : made ? "card new" : parted ? "card old and new by part" : "card mixed";
  }
  std::string cardState(const std::optional<VariantMap>& read, const PathRun& run, bool whole = false) const {
    return cardState(read, run.before, run.after, whole);
  }

  // The SAMs' ledgers `base` with what `run` spent added: each number moved as the run moved
  // it; any other value as the run left it, where the run changed it.
  static Json plusSpent(const Json& base, const Json& before, const Json& after) {
    if (base.is_number_integer() && before.is_number_integer() && after.is_number_integer())
      return Json(base.get<int64_t>() + after.get<int64_t>() - before.get<int64_t>());
    if (base.is_object() && before.is_object() && after.is_object()) {
      Json sum = base;
      for (const auto& [key, value] : base.items())
        if (before.contains(key) && after.contains(key)) sum[key] = plusSpent(value, before[key], after[key]);
      return sum;
    }
    if (base.is_array() && before.is_array() && after.is_array() && base.size() == before.size() &&
        before.size() == after.size()) {
      Json sum = Json::array();
      for (size_t i = 0; i < base.size(); ++i) sum.push_back(plusSpent(base[i], before[i], after[i]));
      return sum;
    }
    return before == after ? base : after;
  }
  static Ledgers plusSpent(Ledgers base, const PathRun& run) {
    // A ledger the run left as it was adds nothing.
    for (size_t i = 0; i < base.size() && i < run.ledgersBefore.size() && i < run.ledgersAfter.size(); ++i)
      if (!(run.ledgersBefore[i] == run.ledgersAfter[i]))
        base[i] = Ledger(plusSpent(base[i].json(), run.ledgersBefore[i].json(), run.ledgersAfter[i].json()));
    return base;
  }

  // What the SAMs spent since the path's start: the name of the first ledgers of `spends` they
  // hold now, else "SAM spent otherwise"; with none given, as much as the path spends once or
  // twice.
  std::string samState(const PathRun& run,
                       std::vector<std::pair<std::string, Ledgers>> spends = {}) const {
    const Ledgers now = ledgers();
    if (now == run.ledgersBefore) return "SAM unspent";
    if (spends.empty()) {
      const auto once = plusSpent(run.ledgersBefore, run);
      if (once != run.ledgersBefore)
        spends = {{"SAM spent once", once}, {"SAM spent twice", plusSpent(once, run)}};
    }
    for (const auto& [name, spent] : spends)
      if (now == spent) return name;
    return "SAM spent otherwise";
  }

  // Keys of a record that hold a field (not a count, not a log entry, not a group value).
  std::vector<std::string> fieldKeys(const VariantMap& record) const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record) {
      if (value.isNull() || value.type() == Variant::Map) continue;
      if (key.size() >= 5 && key.compare(key.size() - 5, 5, "_size") == 0) continue;
      if (inLogArray(key) || isOutput(key)) continue;
      keys.push_back(key);
    }
    return keys;
  }
  bool isOutput(const std::string& key) const {
    for (const std::string& output : layout().outputs)
      if (key == output || (output.back() == '/' && key.rfind(output, 0) == 0)) return true;
    return false;
  }
  bool inLogArray(const std::string& key) const {
    for (const std::string& array : layout().logArrays)
      if (key.rfind(array + "/", 0) == 0) return true;
    return false;
  }

  // The log entries of an array as groups, index 0 first.
  static std::vector<VariantMap> entries(const VariantMap& record, const std::string& array) {
    std::vector<VariantMap> list;
    const Variant size = record.get(array + "/_size");
    if (size.isNull()) return list;
    for (unsigned i = 0; i < size.toUInt(); ++i)
      list.push_back(record.get(array + "/" + std::to_string(i)).toMap());
    return list;
  }

  // The fields of `given` that `read` shows otherwise, and the log entries it lacks.
  std::string differences(const VariantMap& given, const VariantMap& read) const {
    std::string differing;
    for (const auto& [key, value] : given) {
      if (inLogArray(key) || isOutput(key) || value.type() == Variant::Map) continue;
      if (!(read.get(key) == value)) differing += " " + key + "=" + read.get(key).toString();
    }
    for (const std::string& array : layout().logArrays) {
      const auto found = entries(read, array);
      // An index the count reaches and the data leave empty is no entry given; an entry given
      // in part is found in one that shows each of its fields as given.
      const auto shows = [](const VariantMap& read, const VariantMap& entry) {
        for (const auto& [field, value] : entry)
          if (!(read.get(field) == value)) return false;
        return true;
      };
      for (const VariantMap& entry : entries(given, array))
        if (!entry.empty() && std::none_of(found.begin(), found.end(),
                                           [&](const VariantMap& read) { return shows(read, entry); }))
          differing += " an entry of " + array;
    }
    return differing;
  }
  // How many entries of a log array a read asks for.
  unsigned asked(const std::string& array) const {
    return array == "topupLog" ? layout().topupLogs : layout().usageLogs;
  }

  Rig m_rig;
  Rig::Snapshot m_issued;
  std::optional<Rig::Snapshot> m_blank;
  std::map<std::string, std::optional<VariantMap>> m_madeOnNewChip;
  VariantMap m_issuedRecord;  // as a new reader reads it, for the data of a create
  std::vector<Row> m_rows;
  std::string m_skipReason;
};

// The value a field takes when it changes: a flag turns, a number goes up by one, a date or
// a time moves by a day, hexadecimal text changes its last digit, other text its last
// character.
inline Variant changed(const Variant& value) {
  switch (value.type()) {
    case Variant::Bool:
      return Variant(!value.toBool());
    case Variant::Int:
      return Variant(value.toInt64() + 1);
    case Variant::UInt:
      return Variant(value.toUInt64() + 1);
    case Variant::Double:
      return Variant(value.toDouble() + 1);
    default:
      break;
  }
  std::string text = value.toString();
  if (text.empty()) return Variant("A");
  const bool date = text.size() >= 10 && text[4] == '-' && text[7] == '-';
  if (date) {
    // Day 28 goes back to 27: every month has both.
    const int day = std::stoi(text.substr(8, 2));
    const int next = day >= 28 ? day - 1 : day + 1;
    const std::string two = (next >= 0 && next < 10 ? "0" : "") + std::to_string(next);
    text.replace(8, 2, two);
    return Variant(text);
  }
  char& last = text.back();
  if (std::isdigit(static_cast<unsigned char>(last)))
    last = last == '0' ? '1' : char(last - 1);
  else if ((last >= 'a' && last <= 'f') || (last >= 'A' && last <= 'F'))
    last = last == 'a' ? 'b' : last == 'A' ? 'B' : char(last - 1);
  else
    last = last == 'A' ? 'B' : 'A';
  return Variant(text);
}

// A value that no field of its kind can hold, or null for free text, which has none.
inline Variant refused(const Variant& value) {
  switch (value.type()) {
    case Variant::Bool:
      return Variant("perhaps");
    case Variant::Int:
    case Variant::UInt:
    case Variant::Double:
      return Variant(1ull << 40);
    default:
      break;
  }
  const std::string text = value.toString();
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') return Variant("2024-13-45");
  if (text.size() >= 19 && text[4] == '-' && text[10] == 'T') return Variant("2024-13-45T25:61:61Z");
  return Variant();
}

// Whether an error text names a record key, whole or by its last component.
inline bool names(const std::string& error, const std::string& key) {
  if (error.find(key) != std::string::npos) return true;
  const std::string field = key.substr(key.rfind('/') + 1);
  return error.find(field) != std::string::npos;
}

}  // namespace CardRules
