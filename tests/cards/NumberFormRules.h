#pragma once
// A number from outside is read by its value, never by its text: the rule table's suite
// (CardRules.h) tries one whole-number field of every layout through the JSON form a host's
// request takes, in the forms hosts' languages write whole numbers in. 100, 100.0 and 1e2 are
// one number: each is written and reads back as that number, exactly as the plain form is
// (the same card, the same SAM spend). A number with a fraction, one beyond every field, and
// text where the number goes (even text that starts with one) are refused naming the key
// before the card changes or a SAM spends anything; so is a number below 0, in any form, where
// the field takes none, and a number a hair from a whole one (2.0000001). Decimal digits with a
// leading zero ("010", "-0100", "09") are the decimal number they spell, never an octal one:
// written as that number, or, by a layout that takes no text where a number goes, refused
// naming the key; never written as another number, nor thrown out of the write.
//
// A rule-table program includes this header after CardRules.h; each layout of the table names
// its field in numberFields() below, or why it has none (a row whose writes are another row's
// own, as its rule 3 rows say, has none of its own).

#include <map>
#include <string>
#include <vector>

#include "CardRules.h"
#include "Korvel/Values/Card.h"

namespace CardRules {

// One whole-number field of a layout's record that a write path of the layout takes.
struct NumberField {
  std::string key;
  std::string path;             // the write path whose data carry it
  bool negative = false;        // whether the field takes numbers below 0
  unsigned long long most = 0;  // the highest number it takes
  bool hex = false;             // whether it takes hexadecimal text after "0x" as well
};

// Each layout of the rule tables: its fields, or none and why.
struct NumberFields {
  std::vector<NumberField> fields;
  std::string none;
};

inline NumberFields fields(std::vector<NumberField> fields) {
  return {std::move(fields), ""};
}
inline NumberFields none(std::string why) {
  return {{}, std::move(why)};
}

inline const std::map<std::string, NumberFields>& numberFields() {
  static const std::map<std::string, NumberFields> table = {
      // The purse, and the signed amount of the entry the purchase adds (the fault this table
      // was written for: -100.0 was written as -1).
      {"OrvoDESv1",
       fields({{"balance", "purchase", false, 0xFFFFFF}, {"lastLog/amount", "purchase", true, 0x7FFFFFFF}})},
      {"OrvoDESv2", fields({{"balance", "sale", false, 0x7FFFFFFF}})},
      {"OrvoDESv3", fields({{"balance", "sale", false, 0x7FFFFFFF}})},
      {"OrvoDESv4", fields({{"actionCounter", "sale", false, 0x7FFFFFFF}})},
      {"OrvoABT", fields({{"actionCounter", "tap", false, 0x7FFFFFFF}})},
      {"PXW", none("its record lists the card's applications: a write only adds one, by name and AID")},
      {"IrvaDESv1", fields({{"profileInfo/agencyId", "profile", false, 0xFF}})},
      {"ZelDES", fields({{"profileInfo/agencyId", "profile", false, 0xFF}})},
      {"PinexDESv1", none("this side does not write the card's bit-packed files")},
      // The stored value is a signed 32-bit number.
      {"DunevaDES", fields({{"counters/storedValue", "top-up", true, 0x7FFFFFFF}})},
      {"Veltro", fields({{"profile2/studentAddressLine1", "names", false, 0xFFFF}})},
      {"VeltroFac", fields({{"profile1/facultyMemberGrade", "grade", false, 0xFF}})},
      {"VeltroAcc", none("the access application holds no data")},
      {"TVLMv1", fields({{"info/customsId", "blacklist", false, 0xFFFF}})},
      {"OrvoLUC", fields({{"periodPass/days", "state and pass", false, 0xFF}})},
      {"OrvoLUCv2", fields({{"topupLog/transactionAmount", "top-up", false, 0xFFFF, true}})},
      {"IrvaLUCv1", fields({{"value/cardBalance", "trip", false, 0x3FFFF}})},
      {"ZelLUC", none("a write stores a ticket its issuer signed, given whole as one text")},
      {"DunevaLUC", fields({{"usageLog/transactionIdShort", "journey", false, 0xFF}})},
      {"DunevaLUCv2", fields({{"usageLog/transactionIdShort", "journey", false, 0xFF}})},
  };
  return table;
}

// A number as a request's JSON gives it, and the number it is (none: it is to be refused).
struct NumberForm {
  std::string json;
  std::optional<long long> value;
  bool textMayBeRefused = false;  // digits given as text: a layout may take no text there
};

// The forms the field takes, each with the plain form of its number first; then those it refuses.
inline std::vector<NumberForm> numberForms(const NumberField& field) {
  std::vector<NumberForm> forms = {{"100", 100}, {"100.0", 100}, {"1e2", 100}, {"1E2", 100}};
  const std::vector<NumberForm> negative = {
      {"-100", -100}, {"-100.0", -100}, {"-250", -250}, {"-2.5e2", -250}};
  for (const NumberForm& form : negative)
    forms.push_back(field.negative ? form : NumberForm{form.json, std::nullopt});
  // From a million on, a double's text has an exponent ("1.2e+06").
  if (field.most >= 1200000)
    for (const char* form : {"1200000", "1200000.0", "1.2e6"}) forms.push_back({form, 1200000});
  for (const char* refused : {"100.5", "-0.5", "1e30", "\"1x\"", "\" 1\"", "\"1e3\"", "\"100.0\"",
                              "\"12abc\"", "2.0000001", "999.9999999"})
    forms.push_back({refused, std::nullopt});
  // Decimal, a leading zero or not: "010" is ten, never eight; "09" no octal number at all.
  forms.push_back({"\"010\"", 10, true});
  forms.push_back({"\"09\"", 9, true});
  forms.push_back({"\"-0100\"", field.negative ? std::optional<long long>(-100) : std::nullopt, true});
  // Hexadecimal text after "0x", where the field takes it, is the number its digits spell;
  // anything else like it is no number anywhere.
  if (field.hex) forms.push_back({"\"0x64\"", 100});
  // Digits beyond 64 bits spell no number any field holds, whatever their low bits say.
  for (const char* refused : {"\"0x\"", "\"0x1g\"", "\"-0x10\"", "\"0X64\"", "\"0x 64\"",
                              "\"0x10000000000000005\"", "\"0x10000000000000064\""})
    forms.push_back({refused, std::nullopt});
  return forms;
}

TEST_P(CardWriteRules, AWholeNumberIsTheSameNumberInEveryJsonForm) {
  if (!applicable(Rule::NothingDropped)) GTEST_SKIP() << m_skipReason;
  const auto found = numberFields().find(layout().name);
  ASSERT_NE(found, numberFields().end())
      << layout().name << " names no whole-number field, nor why it has none";
  if (found->second.fields.empty()) GTEST_SKIP() << found->second.none;
  for (const NumberField& field : found->second.fields) {
    const auto path = std::find_if(layout().writes.begin(), layout().writes.end(),
                                   [&](const WritePath& p) { return p.name == field.path; });
    ASSERT_NE(path, layout().writes.end()) << "no write path " << field.path;
    // What the path's write does with the field given as `json` through the request's JSON form.
    struct Attempt {
      bool done = false;
      Variant answered;  // the field as the write's answer holds it
      std::string error;
      bool unchanged = false, unspent = false;
      size_t changes = 0;
      std::optional<VariantMap> after;
      Ledgers spent;
    };
    const auto attempt = [&](const std::string& json) {
      Attempt a;
      VariantMap before;
      auto reader = readerFor(*path, before);
      const Rig::State card = m_rig.card().state();
      const auto ledgersBefore = ledgers();
      nlohmann::json request = path->change(before).toJson();
      request[nlohmann::json::json_pointer("/" + field.key)] = nlohmann::json::parse(json);
      const auto written = reader->write(RFID::cardDataFromJson(request));
      a.done = written != nullptr;
      if (written) a.answered = written->data().get(field.key);
      a.error = a.done ? "" : reader->error().what();
      a.changes = changesSent();
      a.unchanged = m_rig.card().holds(*card);
      a.spent = ledgers();
      a.unspent = a.spent == ledgersBefore;
      if (a.done) a.after = readNew(&a.error);
      return a;
    };
    std::optional<Attempt> plain;
    for (const NumberForm& form : numberForms(field)) {
      const std::string where = field.key + " " + form.json;
      const Attempt a = attempt(form.json);
      const bool refusedByName = !a.done && names(a.error, field.key) && a.changes == 0 && a.unchanged && a.unspent;
      if (form.value && form.textMayBeRefused && refusedByName) continue;
      if (!form.value) {
        check(refusedByName, where,
              (a.done ? std::string("done")
                      : std::string(names(a.error, field.key) ? "refused" : "refused without naming it")) +
                  (a.changes == 0 && a.unchanged ? "" : ", card changed") + (a.unspent ? "" : ", SAM spent"),
              a.error);
        continue;
      }
      const bool first = form.json == std::to_string(*form.value);
      if (first) plain = a;
      const Variant shown = a.after ? a.after->get(field.key) : Variant();
      const bool reads = a.after && shown == Variant(*form.value);
      // The answer holds the number as the card now holds it: a whole number, never the
      // host's text or double.
      const bool answers = (a.answered.type() == Variant::Int || a.answered.type() == Variant::UInt) &&
                           a.answered == Variant(*form.value);
      // Each other form leaves what its plain form left: the same card, the same spend. Text
      // has no plain form of its number in the table: it reads as that number.
      const bool asPlain = first || form.textMayBeRefused ||
                           (plain && plain->after && a.after && *a.after == *plain->after && a.spent == plain->spent);
      check(a.done && reads && answers && asPlain, where,
            !a.done    ? "refused"
            : !a.after ? "done, card unreadable"
            : !reads   ? "done, reads " + shown.toString()
            : !answers ? "done, answers " + a.answered.toString() + " of type " + std::to_string(a.answered.type())
                       : "done, leaves otherwise than " + std::to_string(*form.value),
            a.error + (a.after && plain && plain->after && !form.textMayBeRefused
                           ? differingKeys(*plain->after, *a.after)
                           : ""));
    }
  }
  report(Rule::NothingDropped);
}

}  // namespace CardRules
