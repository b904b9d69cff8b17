#pragma once
// The rules every card write keeps, one table per rule, run against every layout that writes,
// on the card and SAM models:
//   1 writing back the record just read changes nothing and spends nothing, and no write sends
//     bytes the card holds already;
//   2 what a write gave is what the next read returns, on the same reader and on a new one;
//   3 every field a write changes is on the card afterwards, or the write fails naming it;
//   4 a failed write (a refused value, a card or SAM error or a lost command at any step)
//     changes nothing;
//   5 a write torn at any of its card-changing commands leaves the old or the new record,
//     and the next write succeeds (a create broken off may leave the card refused instead,
//     never a record of neither, and the next create completes it);
//   6 a command whose answer was lost is never applied twice, a create made again finds the
//     card made, and a result a reader keeps of an unconfirmed write goes to no other write;
//   7 a layout finds its SAM by kind, whatever the order of the device's SAMs;
//   8 logs grow only by the entries that are new;
//   9 the record a read answers, given back through the JSON form of the front ends, is taken:
//     written back it changes nothing, changed it is written as the record itself, and a create
//     given it makes a card that reads the same.
//
// A layout joins with a `CardRules::Layout`: its template name, how to issue one of its cards
// on the models (`issue`), what a read asks for, its write paths and the rows it cannot have
// (`notApplicable`, with the reason). A group of layouts instantiates the suite in a test
// program of its own:
//   INSTANTIATE_TEST_SUITE_P(Maker, CardWriteRules, ::testing::ValuesIn(makerLayouts()),
//                            CardRules::layoutName);
// Each rule's test prints the layout's outcome table when a row fails. Every row shows its
// outcome, classified from what it observed (the result reported, what the card and the SAMs
// hold after it, what the next tap did); a known fault marks its rows with the outcome they
// show today, and any other outcome fails the row (RuleMarks.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Values/Card.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/Tag.h"
#include "core/VariantMap.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/CardModel.h"
#include "sim/models/common/Json.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/cards/RuleMarks.h"
#include "tests/shared/SamSlots.h"

namespace CardRules {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Sim::Json;

using SamSlots::SamKind;

// Which commands of a card family change what the card holds.
enum class Family { DESFire, Ultralight };

// ---- The models ----

// One card in the field of a simulated driver and the device's SAMs in its slots, as the card
// manager hands them to a layout.
class Rig {
 public:
  static constexpr int Slots = 4;

  using Sam = SamSlots::Sam;
  using State = std::shared_ptr<const Sim::ModelState>;
  struct Snapshot {
    State card;
    std::vector<std::pair<Sim::Model*, State>> sams;
  };

  // Puts `card` in the field in place of any other and finds it.
  void place(std::shared_ptr<Sim::CardModel> card) {
    m_card = std::move(card);
    m_driver->placeCard(m_card);
    activate();
  }
  // A new activation, as at the next tap: a card that left the field is put back first.
  void activate() {
    m_card->faults().clear();
    if (!m_card->present()) m_card->place();
    int type = 0;
    Bytes uid, ats;
    if (!m_driver->searchTag(type, uid, ats, 0))
      throw std::runtime_error("the card in the field is not found");
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
  }
  Sim::CardModel& card() const { return *m_card; }
  const std::shared_ptr<NFC::Tag>& tag() const { return m_tag; }

  // A SAM of the device, after those added before.
  template <class Model>
  void addSam(SamKind kind, std::shared_ptr<Model> model) {
    const Bytes atr = model->atr();
    m_sams.push_back({kind, std::move(model), atr});
    connectSams();
  }
  const std::vector<Sam>& samsInSlots() const { return m_sams; }
  // The state a SAM holds now. A state taken before is handed out again while the SAM holds
  // it: a SAM's state is taken before and after every step, and most steps leave it as it was.
  State stateOf(const Sim::Model& sam) const {
    State& last = m_samStates[&sam];
    if (!last || !sam.holds(*last)) last = sam.state();
    return last;
  }
  // The device's SAMs in another order (or others): slot 0 holds the first.
  void useSams(std::vector<Sam> sams) {
    m_sams = std::move(sams);
    connectSams();
  }
  // The SAM objects the card manager would hand over, in slot order.
  const RFID::CardReaderFactory::Sams& sams() const { return m_samObjects; }

  // The reader the card manager's factory makes for the card in the field.
  std::shared_ptr<RFID::CardReader> reader(const std::string& templateName, unsigned aid = 0) const {
    auto reader = RFID::CardReaderFactory::createFromTemplateName(templateName, m_tag, m_samObjects, aid);
    if (!reader) throw std::runtime_error("no reader for the template " + templateName);
    return reader;
  }

  Snapshot snapshot() const {
    Snapshot s{m_card->state(), {}};
    for (const Sam& sam : m_sams) s.sams.emplace_back(sam.model.get(), stateOf(*sam.model));
    return s;
  }
  // The card and the SAMs as they were, the card found again and the SAMs powered up again.
  void restore(const Snapshot& s) {
    m_card->setState(*s.card);
    for (const auto& [model, state] : s.sams) model->setState(*state);
    for (const Sam& sam : m_sams) sam.model->faults().clear();
    activate();
    connectSams();
  }

  // The SAMs alone as they were, powered up again; the card stays as it is.
  void restoreSams(const Snapshot& s) {
    for (const auto& [model, state] : s.sams) model->setState(*state);
    for (const Sam& sam : m_sams) sam.model->faults().clear();
    connectSams();
  }

  void clearJournals() {
    m_card->journal().clear();
    for (const Sam& sam : m_sams) sam.model->journal().clear();
  }
  std::vector<Bytes> cardCommands() const { return m_card->journal().commands(); }
  size_t samExchanges() const {
    size_t n = 0;
    for (const Sam& sam : m_sams) n += sam.model->journal().size();
    return n;
  }

 private:
  void connectSams() {
    auto objects = SamSlots::connect(m_driver, Slots, m_sams);
    if (!objects) throw std::runtime_error("a SAM does not power up");
    m_samObjects = std::move(*objects);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(Slots);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::CardModel> m_card;
  std::shared_ptr<NFC::Tag> m_tag;
  std::vector<Sam> m_sams;
  RFID::CardReaderFactory::Sams m_samObjects;
  mutable std::map<const Sim::Model*, State> m_samStates;
};

// What a SAM holds that a write may spend (`Layout::samLedger`), as it was at one moment. A
// ledger taken from a SAM keeps the SAM's state: equal states hold equal ledgers, so a ledger
// is made JSON only when states differ, to be compared or added up.
class Ledger {
 public:
  using Pick = std::function<Json(const Json& samState)>;
  Ledger(Rig::State state, Pick pick) : m_held(std::make_shared<Held>(Held{std::move(state), std::move(pick), {}})) {}
  explicit Ledger(Json json) : m_held(std::make_shared<Held>(Held{nullptr, {}, std::move(json)})) {}

  const Json& json() const {
    Held& held = *m_held;
    if (!held.json) held.json = held.pick ? held.pick(held.state->toJson()) : held.state->toJson();
    return *held.json;
  }
  bool operator==(const Ledger& other) const {
    const Rig::State &mine = m_held->state, &theirs = other.m_held->state;
    if (mine && theirs && (mine == theirs || *mine == *theirs)) return true;
    return json() == other.json();
  }

 private:
  struct Held {
    Rig::State state;  // none: a ledger worked out, not taken
    Pick pick;
    std::optional<Json> json;
  };
  std::shared_ptr<Held> m_held;  // copies share the JSON once made
};
using Ledgers = std::vector<Ledger>;

// ---- The description of a layout ----

struct WritePath {
  std::string name;
  // The data written, made from the record just read; no function: the path is create.
  std::function<VariantMap(const VariantMap& read)> change;
  // A create's data, made from the issued card's record; none: a create without data.
  std::function<VariantMap(const VariantMap& issued)> data;
  // A create that starts on a new chip (the layout's `blank`) instead of the issued card.
  bool onBlank = false;
  // What the path leaves on the card that the layout's record does not show (an application
  // it adds, read in its own layout): empty when the card holds it, else what it lacks. A
  // path that reports success must have left it.
  std::function<std::string(Rig&)> leaves;
  bool isCreate() const { return !change; }
};

// Named parts of a record that a tear may leave old or new each on its own.
using Parts = std::function<std::map<std::string, VariantMap>(const VariantMap& record)>;

struct Layout {
  std::string name;  // the template name, and the row's name
  // The template name, for a layout run a second way under a name of its own ("...NoSam").
  std::string templateName;
  const std::string& layoutTemplate() const { return templateName.empty() ? name : templateName; }
  void (*registerLayout)() = nullptr;
  Family family = Family::DESFire;
  // Puts one of the layout's cards, as it is in use, in the rig's field and the layout's SAMs
  // in the device's slots (Rig::addSam).
  std::function<void(Rig&)> issue;
  // Puts a new chip of the layout's kind in the field in place of the issued card, the SAMs
  // kept. A create of the issued card must then leave what a create of the new chip leaves,
  // and a create path `onBlank` starts from it. None: the layout has no such reference.
  std::function<void(Rig&)> blank;
  unsigned usageLogs = 0, topupLogs = 0;  // what a read asks for
  std::vector<std::string> logArrays;     // "usageLog", "topupLog"
  // For a log a read shows only the head of (its newest entry, its counts): those keys.
  std::vector<std::string> logHead;
  std::vector<WritePath> writes;  // the first is the one rules 7 and 8 use
  // Parts a tear, or a card error after the first change, may leave old or new each on its
  // own (for example data files the card writes at once, outside its transaction); the rest
  // of the record must be old or new as a whole. None: the record is one part.
  Parts parts;
  // Parts the card writes with no protection against a tear inside the command (a DESFire
  // standard data file): a tear there may leave them half written. Say who it costs in `note`.
  std::set<std::string> unprotectedParts;
  // What a read shows of a write, for a layout whose write is not a record (it adds to the
  // card): empty when `read` shows `given`, else what it lacks. None: every field given
  // reads back equal, and every log entry given is among the entries read.
  std::function<std::string(const VariantMap& given, const VariantMap& read)> readsBack;
  // Keys (a key, or a prefix ending in "/") of the record that are not fields of the card: the
  // write's own inputs and a signature the SAM gave, which a read does not show, or bytes a
  // read shows beside the fields they hold, which a write does not take. Rules 2 and 3 leave
  // them out.
  std::vector<std::string> outputs;
  // A value of the card each write moves (a transaction counter) that the data give as the card
  // holds it: the same data given again, once the card moved it, are refused naming it, and the
  // card and the SAMs stay as after the first. Empty: the data are the record the card is to hold,
  // and given again change nothing more.
  std::string movedByEachWrite;
  // Makes a log entry of a write another device's (its device or terminal, its time): applied
  // to each new entry of the other device's write in rule ReadFromThisCard's rows (to the log
  // head for a layout that keeps one). None: that device writes the entries as the path does.
  std::function<void(VariantMap& entry)> anotherDevice;
  // What a SAM's state holds that a write may spend (counters, balances); none: all of it.
  std::function<Json(const Json& samState)> samLedger;
  // SAM exchanges that end a successful write only to report (the QJ SAM's balance after it):
  // an error there is no failed write, the card having changed already. Rule 4 leaves them out.
  size_t samReportExchanges = 0;
  // Values just beyond what the layout's write takes for a field a create may be given, as the
  // layout's tables set it: a value file's limits, a field's width or range, a code of an
  // enumeration, a text its field cannot hold. A create given one is refused naming the key
  // before the card changes.
  std::vector<std::pair<std::string, Variant>> beyondLimits;
  // The highest values of those limits: a create given one is done, and a read shows it once
  // `showsLimits` (if any) has made the data show its file (a flag the read asks).
  std::vector<std::pair<std::string, Variant>> atLimits;
  std::function<void(VariantMap&)> showsLimits;
  // Changes the card cannot hold as the rest of the data given stand (a value for a file the
  // data's own flags leave out), each with the key it changes. A write given one after its own
  // change is refused naming the key before the card changes.
  std::vector<std::pair<std::string, std::function<void(VariantMap&)>>> unheldChanges;
  // Other cards of the layout, each made from the issued card by a write of the change, as
  // holders' cards differ (a file its flags leave out): rule 9 takes back the record of each.
  std::vector<std::pair<std::string, std::function<void(VariantMap&)>>> otherCards;
  // Values of the data that disagree with each other (a log's size beyond its capacity, an
  // entry without its header), each with the key a refusal names. The requests of the rule
  // table made from them are refused before the card changes, or written whole.
  std::vector<std::pair<std::string, std::function<void(VariantMap&)>>> disagreeing;
  // Values its read shows as {} while a flag of the card leaves their file out: given so, they
  // stand for the value as held, and are no empty object where a value goes.
  std::set<std::string> readsEmpty;
  std::map<Rule, std::string> notApplicable;  // rows the layout cannot have, with the reason
  std::vector<KnownFault> knownFaults;        // each with the outcome its rows show, and why
  std::string note;                           // printed with the outcome table
};

inline std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
  return info.param.name;
}

inline void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.name;
}

// Parts made of the keys under the given prefixes (each prefix a part of its own); the rest
// of the record is the part "rest".
inline Parts partsByPrefix(std::vector<std::string> prefixes) {
  return [prefixes](const VariantMap& record) {
    std::map<std::string, VariantMap> parts;
    for (const auto& [key, value] : record) {
      std::string part = "rest";
      for (const std::string& prefix : prefixes)
        if (key.rfind(prefix, 0) == 0) part = prefix;
      parts[part].set(key, value);
    }
    return parts;
  };
}

// Each key with the highest number its field takes: the create rows try it and the next one.
inline void highest(Layout& l, std::initializer_list<std::pair<const char*, unsigned long long>> fields) {
  for (const auto& [key, most] : fields) {
    l.atLimits.emplace_back(key, Variant(most));
    l.beyondLimits.emplace_back(key, Variant(most + 1));
  }
}

// The count of each of the layout's logs, of `bits` bits as its write takes it: a create given one
// past it is refused naming it. (A count at its limit would need as many entries given.)
inline void logCounts(Layout& l, unsigned bits) {
  for (const std::string& array : l.logArrays)
    l.beyondLimits.emplace_back(array + "/_size", Variant(static_cast<unsigned long long>(1ull << bits)));
}

// ---- Writing records ----

using Change = std::function<void(VariantMap&)>;

inline void set(VariantMap& data, const std::string& group,
                std::initializer_list<std::pair<const char*, Variant>> fields) {
  for (const auto& [name, value] : fields) data.set(group.empty() ? name : group + "/" + name, value);
}

inline unsigned value(const VariantMap& data, const std::string& key) {
  return data[key].toUInt();
}

// One new entry of a log array, written as the newest one.
inline void append(VariantMap& data, const std::string& array, const Change& fill) {
  data.erase(array);
  VariantMap entry;
  fill(entry);
  for (const auto& [key, value] : entry) data.set(array + "/0/" + key, value);
  data.set(array + "/_size", Variant(1u));
}
// The same from the newest entry read (every field as a read gives it), changed by `change`.
inline void appendLike(VariantMap& data, const std::string& array, const Change& change) {
  VariantMap newest = data.get(array + "/0").toMap();
  if (newest.empty()) throw std::logic_error("no " + array + " entry read to start from");
  change(newest);
  append(data, array, [&](VariantMap& entry) { entry = newest; });
}

// Two new entries of a log array: `older` made from the newest entry read, `newer` from `older`
// (appendLike), at indexes 1 and 0: a write adds them in two records.
inline void appendTwoLike(VariantMap& data, const std::string& array, const Change& newer, const Change& older) {
  appendLike(data, array, older);
  const VariantMap second = data.get(array + "/0").toMap();
  appendLike(data, array, newer);
  data.set(array + "/1", Variant(second));
  data.set(array + "/_size", Variant(2u));
}

// The card written by the reader with each change in turn, each made from the record just
// read (with up to ten entries of each log).
inline void bringIntoUse(RFID::CardReader& reader, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    auto card = reader.read(10, 10);
    if (!card) throw std::runtime_error("read fails: " + reader.error().what());
    VariantMap data = card->data();
    change(data);
    if (!reader.write(data)) throw std::runtime_error("write fails: " + reader.error().what());
  }
}

// A record as a front end takes it back: the JSON text a read's answer carries, parsed and made
// card data again.
inline VariantMap throughJson(const VariantMap& record) {
  return RFID::cardDataFromJson(nlohmann::json::parse(record.toJson().dump()));
}
// The same with every whole number a double (-250.0, 1000.0), as hosts that hold numbers as
// doubles send the record back.
inline void wholeNumbersAsDoubles(nlohmann::json& json) {
  if (json.is_number_integer())
    json = json.get<double>();
  else if (json.is_structured())
    for (auto& member : json) wholeNumbersAsDoubles(member);
}
inline VariantMap throughJsonAsDoubles(const VariantMap& record) {
  nlohmann::json json = record.toJson();
  wholeNumbersAsDoubles(json);
  return RFID::cardDataFromJson(nlohmann::json::parse(json.dump()));
}
// A group given with none of its keys, as an empty JSON object gives it.
inline Variant emptyGroup() {
  return Variant("{}", Variant::Map);
}

inline WritePath path(std::string name, Change change) {
  WritePath p;
  p.name = std::move(name);
  p.change = [change](const VariantMap& read) {
    VariantMap data = read;
    change(data);
    return data;
  };
  return p;
}

inline WritePath create() {
  WritePath p;
  p.name = "create";
  return p;
}

// A create that starts on a new chip, the layout's `blank`.
inline WritePath createOnNewChip(std::string name) {
  WritePath made = create();
  made.name = std::move(name);
  made.onBlank = true;
  return made;
}

// Each create of the layout that gives no data of its own given the data of its first write
// path, made from the issued card's record: the new card is to hold them, and reads otherwise
// than the issued card.
inline void createsGiveData(std::vector<WritePath>& writes) {
  for (WritePath& p : writes)
    if (p.isCreate() && !p.data) p.data = writes.front().change;
}

// A write of two log entries on a card that takes one record a transaction: broken off after the
// first commit, the card holds the first entry with the rest of the first transaction, and the
// write says it holds part of it; the same write again adds the second entry alone.
inline const char* oneRecordATransaction() {
  return "the card takes one record a transaction: a write of two entries broken off after its first "
         "commit leaves the first with the values committed beside it, and says the card holds part of "
         "the write; the same write made again completes it";
}

// ---- The suite ----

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

  // A write whose commit goes unanswered is answered by what the card holds, read back while it
  // is in the field: done, answering what the write without the loss answers, when the card
  // took the commit; failed, saying so, when the commit never reached it, and the same write
  // made again is made once; failed, saying the card may hold the write, when the card leaves
  // before it is read back.
  void commitOutcomeRows(const WritePath& path, const PathRun& run, size_t commit) {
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
  static VariantMap changesOnly(const VariantMap& read, const VariantMap& changed) {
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
  static VariantMap over(VariantMap record, const VariantMap& answer) {
    static const std::string count = "/_size";
    for (const auto& entry : answer)
      if (entry.first.size() > count.size() && entry.first.compare(entry.first.size() - count.size(), count.size(), count) == 0)
        record.erase(entry.first.substr(0, entry.first.size() - count.size()));
    for (const auto& [key, value] : answer) record.set(key, value);
    return record;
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
  void cutRows(const WritePath& path, const PathRun& run, const WritePath* first) {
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

  // Where a create's read-back starts, after its last change: the last selection of a DESFire
  // application, or a ticket's first read; none for a write.
  std::optional<size_t> readBackStart(const WritePath& path, const PathRun& run) const {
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
  void readBackRows(const WritePath& path, const PathRun& run, size_t exchange) {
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
  static uint8_t changeCode(const PathRun& run, size_t k) {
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
  void createCutRows(const WritePath& path, const PathRun& run) {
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
  // worked out from the card models and the data, never by making the write twice: they are
  // when they give a value the card moved (movedByEachWrite) as it was. Either way the card and
  // the SAMs hold what the path made once: a record given again changes nothing more.
  bool refusedGivenTwice(const PathRun& run) const {
    const std::string& key = layout().movedByEachWrite;
    return !key.empty() && run.before.exists(key) && run.after.exists(key) && !(run.before[key] == run.after[key]);
  }

  // What the create path makes of a new chip, as a new reader reads it; learnt once a path.
  const std::optional<VariantMap>& createdOnNewChip(const WritePath& path) {
    const auto made = m_madeOnNewChip.find(path.name);
    if (made != m_madeOnNewChip.end()) return made->second;
    m_rig.restore(*m_blank);
    auto reader = newReader();
    return m_madeOnNewChip[path.name] = perform(*reader, path, {}) ? readNew() : std::nullopt;
  }

  // Each key entry the device's SAMs hold, with what takes it out of its SAM: a MIFARE SAM's
  // entry goes back to its factory state, a QJ SAM's key goes.
  std::vector<std::pair<std::string, std::function<void()>>> samEntryRemovals() const {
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
          const bool refused = first && !path.isCreate() && refusedGivenTwice(run);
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

// A host read the card, which left and was written by another device (the layout's first path
// that adds to a log but the host's own, else the host's, its new entries the other device's),
// and came back: the host's write, its data given back as it read them, is refused before
// anything changes, naming what changed ("the card changed since it was read") or, on a layout
// that moves a counter each write, the counter; the card and the SAMs stay as the other device
// left them. Read again, the same reader makes the path over the card as it is.
TEST_P(CardWriteRules, AWriteReadFromAnotherStateOfTheCardIsRefused) {
  if (!applicable(Rule::ReadFromThisCard)) GTEST_SKIP() << m_skipReason;
  if (layout().logArrays.empty() && layout().logHead.empty()) GTEST_SKIP() << "the layout keeps no log";
  if (layout().family != Family::DESFire) GTEST_SKIP() << "a ticket keeps no log a write gives back";
  VariantMap issued;
  readerAfterRead(issued);
  // Whether a path adds to a log, and the other device's data of it.
  const auto addsToALog = [&](const WritePath& path) {
    if (path.isCreate()) return false;
    const VariantMap changed = path.change(issued);
    for (const std::string& key : layout().logArrays)
      if (!(changed.get(key) == issued.get(key))) return true;
    for (const std::string& key : layout().logHead)
      if (!(changed.get(key) == issued.get(key))) return true;
    return false;
  };
  const auto byAnotherDevice = [&](const WritePath& path, const VariantMap& read) {
    VariantMap data = path.change(read);
    if (!layout().anotherDevice) return data;
    for (const std::string& array : layout().logArrays)
      if (!(data.get(array) == read.get(array)))
        for (unsigned i = 0; i < data.get(array + "/_size").toUInt(); ++i) {
          const std::string group = array + "/" + std::to_string(i);
          VariantMap entry = data.get(group).toMap();
          layout().anotherDevice(entry);
          data.erase(group);
          data.set(group, Variant(entry));
        }
    if (!layout().logHead.empty()) {
      const std::string head = layout().logHead.back();
      VariantMap entry = data.get(head).toMap();
      layout().anotherDevice(entry);
      data.erase(head);
      data.set(head, Variant(entry));
    }
    return data;
  };
  const auto otherThan = [&](const WritePath& path) -> const WritePath* {
    const WritePath* same = nullptr;
    for (const WritePath& candidate : layout().writes)
      if (addsToALog(candidate)) {
        if (candidate.name != path.name) return &candidate;
        same = &candidate;
      }
    return same;
  };
  bool any = false;
  for (const WritePath& path : layout().writes) {
    if (path.isCreate()) continue;
    const WritePath* other = otherThan(path);
    if (!other) continue;
    any = true;
    const std::string where = path.name + ", planned before another device's " + other->name;
    VariantMap read;
    readerAfterRead(read);
    const VariantMap data = givenBack(layout().logArrays, read, path.change(read));
    std::string error;
    m_rig.activate();
    auto device = newReader();
    const auto now = readWith(*device, &error);
    if (now && !device->write(byAnotherDevice(*other, *now))) error = device->error().what();
    if (!error.empty()) {
      check(false, where, "the other device's write fails", error);
      continue;
    }
    const auto cardNow = readAtNextTap(&error);
    m_rig.activate();
    const Rig::State card = m_rig.card().state();
    const Ledgers ledgersBefore = ledgers();
    auto reader = newReader();
    m_rig.clearJournals();
    const bool written = reader->write(data) != nullptr;
    error = written ? "" : reader->error().what();
    // Named as changed, or by a value the card holds otherwise than the data give (a counter
    // that moves one way refuses going back).
    bool named = error.find("the card changed since it was read: read it again") != std::string::npos;
    for (const auto& [key, value] : data)
      named = named || (!inLogArray(key) && cardNow && !(cardNow->get(key) == value) && names(error, key));
    const bool kept = changesSent() == 0 && m_rig.card().holds(*card) && ledgers() == ledgersBefore;
    std::string outcome = written ? "written" : named ? "refused" : "refused otherwise";
    if (!kept) outcome += ", card or SAM changed";
    // The next request: the card read again, the path made over it.
    const auto readAgain = written ? std::nullopt : readWith(*reader);
    const bool madeAfter = readAgain && reader->write(path.change(*readAgain)) != nullptr;
    if (!written && !madeAfter) outcome += ", not made once read again";
    check(!written && named && kept && madeAfter, where, outcome,
          error + (madeAfter || written ? "" : "; read again: " + reader->error().what()));
  }
  if (!any) GTEST_SKIP() << "no write adds to a log";
  report(Rule::ReadFromThisCard);
}

}  // namespace CardRules
