#pragma once
// How a rule table of the card-write rules (CardRules.h) judges its rows. Each row says where it
// ran, whether it kept its rule, and what it showed: its outcome, one short phrase classified
// from what the row observed (the result reported, what the card and the SAMs hold, what the
// next tap did), and the details behind it (errors, fields read). A row that fails counts,
// unless a known fault marks it: a mark names its rows, the outcome they show while the fault
// stands, and why. A marked row counts too when it shows any other outcome, or when it passes
// (the mark then goes), and a mark that names no row of its table is stale.

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace CardRules {

enum class Rule {
  WriteBackIsFree = 1,
  WrittenIsRead,
  NothingDropped,
  FailedWriteChangesNothing,
  TornWrite,
  LostAnswer,
  SamByKind,
  LogsGrow,
  RecordTakenBack,
  // Rule 4 for the requests themselves: one the card cannot take as given is refused before
  // the card changes, or, where it means something whole, written whole.
  BadRequests,
  // A write whose data give back the log entries read is judged alike through every reader it
  // meets: the tap's, one that read the card without its logs, a new one (a retry, the next
  // server's).
  ThroughAnyReader,
  // A write is made only over the card its data were read from: planned on a reading before
  // another device wrote the card, it is refused before anything changes.
  ReadFromThisCard,
  // What each operation costs on the air: the card and SAM exchanges of every read, write shape
  // and create, as pinned.
  Exchanges,
};

// One row of a rule's table.
struct Row {
  std::string where;
  std::string outcome;  // "ok" when the row keeps its rule
  std::string detail;
  bool ok = false;
};

// Rows that fail today for a fault still open, or for a limit the layout lives with: the rows'
// names as a regular expression matched whole, the outcome each of them shows, and the reason.
struct KnownFault {
  Rule rule;
  std::string rows;
  std::string expects;
  std::string reason;

  bool marks(Rule r, const std::string& where) const {
    return r == rule && std::regex_match(where, std::regex(rows));
  }
  // Whether a row it marks shows what the mark expects.
  bool shows(const Row& row) const { return !row.ok && row.outcome == expects; }
};

struct Verdict {
  size_t failed = 0;
  size_t unexpected = 0;  // rows that count: failing unmarked, or marked and not as expected
  std::string table;      // one line a row, those that count marked " X ", known faults " k "
  std::string stale;      // marks of the rule that name no row
};

inline Verdict judge(Rule rule, const std::vector<Row>& rows, const std::vector<KnownFault>& marks) {
  Verdict verdict;
  std::ostringstream table;
  std::set<const KnownFault*> used;
  for (const Row& row : rows) {
    const KnownFault* mark = nullptr;
    for (const KnownFault& fault : marks)
      if (fault.marks(rule, row.where)) mark = &fault;
    if (mark) used.insert(mark);
    if (!row.ok) ++verdict.failed;
    const bool counts = mark ? !mark->shows(row) : !row.ok;
    if (counts) ++verdict.unexpected;
    table << (counts ? " X " : !row.ok ? " k " : "   ") << row.where << ": " << row.outcome;
    if (!row.detail.empty()) table << " [" << row.detail << "]";
    if (mark && row.ok)
      table << " -- marked \"" << mark->expects << "\", but the fault no longer shows: " << mark->reason;
    else if (mark && counts)
      table << " -- marked \"" << mark->expects << "\", shows another outcome: " << mark->reason;
    else if (mark)
      table << " -- known: " << mark->reason;
    table << "\n";
  }
  for (const KnownFault& fault : marks)
    if (fault.rule == rule && !used.count(&fault))
      verdict.stale += "  no row matches \"" + fault.rows + "\"\n";
  verdict.table = table.str();
  return verdict;
}

}  // namespace CardRules
