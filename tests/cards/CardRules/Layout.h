#pragma once
// How a layout joins the rule tables (CardRules.h): its description, and the helpers its write
// paths are made of.

#include "tests/cards/CardRules/Models.h"

namespace CardRules {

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
  // A value of the card each write moves by itself (a transaction counter) that the data give as
  // the card held it when read: the same data given again, once the card moved it, change nothing
  // more (answered done, or refused: retryRefusedAtTheNextTap), and the card and the SAMs stay as
  // after the first. Empty: the data are the record the card is to hold, and given again change
  // nothing more.
  std::string movedByEachWrite;
  // With `movedByEachWrite`: the card keeps no trace that tells the write from another device's
  // of the same count (a count alone), so the same data given again at the next tap, by another
  // reader, are refused as a card that changed since it was read; the reader that made the write
  // knows it and answers done.
  bool retryRefusedAtTheNextTap = false;
  // The counter of the card that moves one way only (a transaction or usage counter), or none: a
  // write planned before another device's sales names it behind the card's value and is refused,
  // "the card changed since it was read", the counter never moved back.
  std::string counter;
  // What each row of the exchange table costs (Rule::Exchanges): its card and SAM exchanges,
  // counted from the models' journals. A row not pinned fails, as does a row that costs more or
  // less.
  std::map<std::string, std::pair<size_t, size_t>> exchanges;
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

}  // namespace CardRules
