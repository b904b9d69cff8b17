// How the card-write rule tables judge their rows against the known-fault marks.
// ctest-labels: rules

#include "RuleMarks.h"

#include <gtest/gtest.h>

namespace {
namespace RuleMarks_test {

using namespace CardRules;

// The expression is matched against the whole row name, so it covers changes 3 and 4 but not
// change 34: the class takes one character.
const KnownFault kSpent{Rule::FailedWriteChangesNothing, "top-up, card error at change [34]",
                        "failed, card old, SAM spent", "the SAM pays as it authorises"};

// A row that broke its rule; the detail "6A82" is what the table prints in brackets after the
// outcome.
Row failing(std::string where, std::string outcome) {
  return {std::move(where), std::move(outcome), "6A82", false};
}

// Each case is judged alone against kSpent. Only an exact outcome excuses a marked row: "failed,
// card old" is a prefix of the expected text and still counts, and so does a marked row that
// passes, since its mark has to go.
TEST(RuleMarks, ARowCountsUnlessItsMarkNamesWhatItShows) {
  const struct {
    const char* name;
    Row row;
    size_t unexpected;
  } cases[] = {
      {"passing, unmarked", {"top-up, card error at change 1", "ok", "", true}, 0},
      {"failing, unmarked", failing("top-up, card error at change 1", "failed, card old, SAM spent"), 1},
      {"marked, showing what the mark expects",
       failing("top-up, card error at change 3", "failed, card old, SAM spent"), 0},
      {"marked, showing another outcome",
       failing("top-up, card error at change 4", "written, card mixed, SAM spent once"), 1},
      {"marked, the outcome a prefix of the expected one",
       failing("top-up, card error at change 4", "failed, card old"), 1},
      {"marked, passing", {"top-up, card error at change 3", "ok", "", true}, 1},
      {"a name the mark's expression matches only in part",
       failing("top-up, card error at change 34", "failed, card old, SAM spent"), 1},
  };
  for (const auto& c : cases) {
    const Verdict verdict = judge(Rule::FailedWriteChangesNothing, {c.row}, {kSpent});
    EXPECT_EQ(verdict.unexpected, c.unexpected) << c.name << "\n" << verdict.table;
    // A row excused by its mark still adds to failed; only unexpected leaves it out.
    EXPECT_EQ(verdict.failed, c.row.ok ? 0u : 1u) << c.name;
  }
}

TEST(RuleMarks, AMarkOfTheRuleThatNamesNoRowIsStale) {
  const Row other = failing("top-up, card error at change 3", "failed, card old, SAM spent");
  EXPECT_EQ(judge(Rule::FailedWriteChangesNothing, {other}, {kSpent}).stale, "");
  // With no rows at all the mark finds nothing to name, so it is reported as stale.
  EXPECT_NE(judge(Rule::FailedWriteChangesNothing, {}, {kSpent}).stale, "");
  // A mark of another rule is neither used nor stale here, and marks nothing.
  const Verdict verdict = judge(Rule::TornWrite, {other}, {kSpent});
  EXPECT_EQ(verdict.stale, "");
  // The name matches kSpent, but the rule differs, so the failure counts as unmarked.
  EXPECT_EQ(verdict.unexpected, 1u);
}

TEST(RuleMarks, TheTableShowsEachRowsOutcomeAndWhatItsMarkExpects) {
  const Verdict verdict =
      judge(Rule::FailedWriteChangesNothing,
            {failing("top-up, card error at change 4", "written, card mixed, SAM spent once")}, {kSpent});
  // The whole line is pinned: " X " because the row counts, then name, outcome and detail, then
  // what the mark expected and why.
  EXPECT_EQ(verdict.table,
            " X top-up, card error at change 4: written, card mixed, SAM spent once [6A82] -- marked "
            "\"failed, card old, "
            "SAM spent\", shows another outcome: the SAM pays as it authorises\n");
}

}  // namespace RuleMarks_test
}  // namespace
