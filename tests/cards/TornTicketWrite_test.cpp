// Torn writes on the maker's Ultralight EV1 tickets. For every write path of both layouts the
// write is broken off at each of its page writes in turn, both ways a ticket leaves the field:
// during the page (the chip keeps half of it) and between two pages. The ticket is then read
// by a new reader, as at the next tap, and the next write (or create) must go through.
// OrvoLUC has one copy: broken off, it reads as before or after or fails its MAC, never as a
// mix that passes. OrvoLUCv2 protects its layouts only: broken off, a write's layout part
// reads as before or after and the ticket always reads; its common block is written in place
// first, so a tear can leave the new common block (or one mixing both) beside the old layout.
// A ticket made again (create) reads as before or after or fails its MAC.
// ctest-labels: ultralight tearing

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/cards/TicketRig.h"
#include "tests/cards/TicketSamples.h"

namespace {
namespace TornTicketWrite_test {

using namespace TicketTest;
using LinuxLib::Variant;

enum class Outcome { Old, New, MacError, Mixed, OtherError };

// OrvoLUCv2's two parts by their keys: the common block and the layout.
const char* const kCommonParts[] = {"state/", "info/", "topupLog/"};
const char* const kLayoutParts[] = {"product0/", "product1/", "usageLog/"};

VariantMap partIn(const VariantMap& data, const char* const (&prefixes)[3]) {
  VariantMap part;
  for (const auto& [key, value] : data)
    for (const char* prefix : prefixes)
      if (key.rfind(prefix, 0) == 0) part[key] = value;
  return part;
}

// "old", "new" or "mixed": what one part of the ticket read as.
std::string partOf(const VariantMap& data, const VariantMap& before, const VariantMap& after,
                   const char* const (&prefixes)[3]) {
  const VariantMap part = partIn(data, prefixes);
  if (part == partIn(before, prefixes)) return "old";
  if (part == partIn(after, prefixes)) return "new";
  return "mixed";
}

const char* nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Old:
      return "old";
    case Outcome::New:
      return "new";
    case Outcome::MacError:
      return "MAC error";
    case Outcome::Mixed:
      return "MIXED";
    default:
      return "other error";
  }
}

// Every value changed: numbers raised by one, flags turned, dates moved.
VariantMap changedEverywhere(const VariantMap& data) {
  VariantMap changed;
  for (const auto& [key, value] : data) {
    if (value.type() == Variant::Bool)
      changed[key] = !value.toBool();
    else if (value.type() == Variant::Int)
      changed[key] = value.toInt() + 1;
    else if (value.toString().size() == 10)
      changed[key] = std::string("2026-02-03");
    else
      changed[key] = std::string("2026-02-03T04:05:06Z");
  }
  return changed;
}

struct WritePath {
  std::string name;
  std::string layout;
  // Leaves the ticket as it stands before the write; returns its data.
  std::function<VariantMap(std::shared_ptr<RFID::CardReader>&)> prepare;
  // The data written; none: the path makes the ticket again (create).
  VariantMap (*next)(const VariantMap& before);
};

std::shared_ptr<RFID::Card> run(RFID::CardReader& ticket, const WritePath& path, const VariantMap& before) {
  return path.next ? ticket.write(path.next(before)) : ticket.create(false);
}

class TornTicketWrite : public TicketRig {
 protected:
  enum class Cut { DuringPage, BetweenPages };

  Outcome readBack(const VariantMap& before, const VariantMap& after, const std::string& layout,
                   std::string& error, VariantMap& data) {
    activate();
    auto ticket = reader(layout);
    const auto card = ticket->read(0, 0);
    if (card) data = card->data();
    if (!card) {
      error = ticket->error().what();
      const bool macFailed = error.rfind("verifyMac: ", 0) == 0 || error.rfind("verifySignature: ", 0) == 0;
      return macFailed ? Outcome::MacError : Outcome::OtherError;
    }
    if (card->data() == before) return Outcome::Old;
    if (card->data() == after) return Outcome::New;
    return Outcome::Mixed;
  }

  struct Break {
    int page;  // the page whose write was broken off
    Outcome outcome;
    std::string common, layout;  // what each part of a mixed ticket read as
  };

  // The outcomes of breaking the path off at each page write, in order.
  std::vector<Break> campaign(const WritePath& path, Cut cut, std::ostream& table) {
    freshCard();
    insertMifareSam();
    auto issuer = reader(path.layout);
    EXPECT_NE(issuer->create(false), nullptr) << issuer->error().what();
    const VariantMap before = path.prepare(issuer);
    const Sim::Json snapshot = m_card->saveState();

    const auto restore = [&] {
      m_card->faults().clear();
      m_card->loadState(snapshot);
      activate();
      auto ticket = reader(path.layout);
      EXPECT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
      clearJournals();
      return ticket;
    };
    // The whole write once, to learn where its page writes fall and what it leaves.
    std::vector<size_t> writes;
    std::vector<int> pagesWritten;
    VariantMap after;
    {
      auto ticket = restore();
      const auto written = run(*ticket, path, before);
      EXPECT_NE(written, nullptr) << ticket->error().what();
      if (written) after = written->data();
      const auto& commands = m_card->journal().commands();
      for (size_t i = 0; i < commands.size(); ++i)
        if (commands[i].size() > 1 && commands[i][0] == kCmdWrite) {
          writes.push_back(i);
          pagesWritten.push_back(commands[i][1]);
        }
    }
    EXPECT_FALSE(writes.empty());

    // The next tap, as the write before: a read (its failure allowed), then the path again.
    const auto nextGoesThrough = [&](size_t n) {
      activate();
      auto next = reader(path.layout);
      next->read(0, 0);
      EXPECT_NE(run(*next, path, before), nullptr)
          << "after page write " << n + 1 << " the next one failed: " << next->error().what();
    };

    std::vector<Break> outcomes;
    table << path.layout << " " << path.name << " ("
          << (cut == Cut::DuringPage ? "torn in" : "removed before") << " page write N of " << writes.size()
          << "):";
    for (size_t n = 0; n < writes.size(); ++n) {
      auto ticket = restore();
      if (cut == Cut::DuringPage)
        m_card->faults().tearAtWrite(n + 1);
      else
        m_card->faults().inject(Sim::Fault::removal(), writes[n]);
      EXPECT_EQ(run(*ticket, path, before), nullptr) << "write " << n << " went through";
      m_card->faults().clear();
      std::string error;
      VariantMap data;
      const Outcome outcome = readBack(before, after, path.layout, error, data);
      Break torn{pagesWritten[n], outcome, partOf(data, before, after, kCommonParts),
                 partOf(data, before, after, kLayoutParts)};
      table << " " << n + 1 << "(p" << pagesWritten[n] << "):" << nameOf(outcome);
      if (outcome == Outcome::OtherError) table << " [" << error << "]";
      if (outcome == Outcome::Mixed) table << "[common " << torn.common << ", layout " << torn.layout << "]";
      outcomes.push_back(std::move(torn));
      nextGoesThrough(n);
    }
    table << "\n";
    return outcomes;
  }

  // Every break ends in one of `allowed`, or, where `alsoAtPage` says so, in `also`.
  void expectOnly(const std::vector<Break>& breaks, std::initializer_list<Outcome> allowed, Outcome also,
                  bool (*alsoAtPage)(int page), const std::string& table) {
    for (const Break& b : breaks) {
      const bool fine = std::find(allowed.begin(), allowed.end(), b.outcome) != allowed.end() ||
                        (b.outcome == also && alsoAtPage(b.page));
      EXPECT_TRUE(fine) << "page " << b.page << ": " << nameOf(b.outcome) << "\n" << table;
    }
  }
};

VariantMap issueSample(std::shared_ptr<RFID::CardReader>& issuer, const VariantMap& sample) {
  EXPECT_NE(issuer->write(sample), nullptr) << issuer->error().what();
  return sample;
}

const WritePath kOrvoLucPaths[] = {
    {"one field", "OrvoLUC", [](auto& issuer) { return issueSample(issuer, orvoLucSample()); },
     [](const VariantMap& before) {
       VariantMap next = before;
       next["usageLog/vehicleId"] = 0x0606;
       return next;
     }},
    {"every field", "OrvoLUC", [](auto& issuer) { return issueSample(issuer, orvoLucSample()); },
     changedEverywhere},
    {"made again", "OrvoLUC", [](auto& issuer) { return issueSample(issuer, orvoLucSample()); }, nullptr},
};

const WritePath kOrvoLucV2Paths[] = {
    {"first write (layout A)", "OrvoLUCv2", [](auto& issuer) { return issuer->read(0, 0)->data(); },
     [](const VariantMap&) { return orvoLucV2Sample(); }},
    {"layout field (layout B)", "OrvoLUCv2",
     [](auto& issuer) { return issueSample(issuer, orvoLucV2Sample()); },
     [](const VariantMap& before) {
       VariantMap next = before;
       next["product0/remainingValue"] = 8;
       next["usageLog/transactionTimestamp"] = std::string("2024-03-16T07:00:00Z");
       return next;
     }},
    {"every field (layout B)", "OrvoLUCv2",
     [](auto& issuer) { return issueSample(issuer, orvoLucV2Sample()); }, changedEverywhere},
    {"made again (A live)", "OrvoLUCv2", [](auto& issuer) { return issueSample(issuer, orvoLucV2Sample()); },
     nullptr},
    {"made again (B live)", "OrvoLUCv2",
     [](auto& issuer) {
       issueSample(issuer, orvoLucV2Sample());
       return issueSample(issuer, changedEverywhere(orvoLucV2Sample()));
     },
     nullptr},
};

TEST_F(TornTicketWrite, OrvoLucReadsAsBeforeOrAfterOrFailsItsMac) {
  std::ostringstream table;
  for (const Cut cut : {Cut::DuringPage, Cut::BetweenPages})
    for (const WritePath& path : kOrvoLucPaths) {
      const auto breaks = campaign(path, cut, table);
      expectOnly(
          breaks, {Outcome::Old, Outcome::New}, Outcome::MacError, [](int) { return true; }, table.str());
    }
  std::cout << table.str();
}

TEST_F(TornTicketWrite, OrvoLucV2WritesReadAsBeforeOrAfterInTheirLayoutsAndCreatesAsBeforeOrAfterOrRefused) {
  std::ostringstream table;
  for (const Cut cut : {Cut::DuringPage, Cut::BetweenPages})
    for (const WritePath& path : kOrvoLucV2Paths) {
      const auto breaks = campaign(path, cut, table);
      // A ticket made again reads as it was, as made, or is refused by its MAC until the next
      // create: never its old products beside the new common block.
      if (!path.next) {
        expectOnly(
            breaks, {Outcome::Old, Outcome::New}, Outcome::MacError, [](int) { return true; }, table.str());
        continue;
      }
      for (const Break& b : breaks) {
        EXPECT_TRUE(b.outcome == Outcome::Old || b.outcome == Outcome::New || b.outcome == Outcome::Mixed)
            << "page " << b.page << ": " << nameOf(b.outcome) << "\n"
            << table.str();
        if (b.outcome != Outcome::Mixed) continue;
        // Only the common block may be caught between two writes: the layout part is the old
        // one or the new one, and a common block mixing both is one torn inside it.
        EXPECT_NE(b.layout, "mixed") << "page " << b.page << "\n" << table.str();
        if (b.common == "mixed") {
          EXPECT_TRUE(b.page >= 4 && b.page <= 10) << "page " << b.page << "\n" << table.str();
        }
      }
    }
  std::cout << table.str();
}

}  // namespace TornTicketWrite_test
}  // namespace
