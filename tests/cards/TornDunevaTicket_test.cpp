// Torn writes on both Duneva tickets, with both SAMs. The card model tears the Nth page write
// of a write (the chip keeps half of that page and leaves the field), for every N of the write
// path; a new reader then reads the ticket as at the next tap. It must read as the ticket
// before the write or after it, or fail its layout MAC; that failure is allowed only when the
// write changed header pages and was torn between the first of them and the flag page, since
// the header is rewritten in place and covered by the old layout's MAC. A mix never passes.
// ctest-labels: ultralight tearing

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/cards/DunevaTicketRig.h"

namespace DunevaTicketTest {
namespace {

enum class Outcome { Old, New, MacError, Mixed, OtherError };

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

struct Path {
  const char* layout;
  bool second;
  const char* name;
  bool headerChanges;
  unsigned from, to;  // ticketData seeds before and after
  bool layoutOnly;    // the new data differ from the old in layout fields only
};

const Path kPaths[] = {
    {"DunevaLUC", false, "header and layout", true, 1, 2, false},
    {"DunevaLUC", false, "layout only", false, 1, 1, true},
    {"DunevaLUCv2", true, "header and layout", true, 1, 2, false},
    {"DunevaLUCv2", true, "layout only", false, 1, 1, true},
};

VariantMap nextData(const Path& path) {
  VariantMap data = ticketData(path.second, path.to);
  if (path.layoutOnly) {
    data.set("counters/transactionCounterShort", Variant(777u));
    data.set("usageLog/routeMachineId", Variant(4242u));
  }
  return data;
}

class TornDunevaTicket : public DunevaTicketRig {
 protected:
  Outcome readBack(const Path& path, const VariantMap& before, const VariantMap& after, std::string& error) {
    activate();
    auto ticket = reader(path.layout, m_sams);
    const auto card = ticket->read(0, 0);
    if (!card) {
      error = ticket->error().what();
      return error.rfind("verifySignature: ", 0) == 0 ? Outcome::MacError : Outcome::OtherError;
    }
    if (card->data() == before) return Outcome::Old;
    if (card->data() == after) return Outcome::New;
    return Outcome::Mixed;
  }

  RFID::CardReaderFactory::Sams m_sams;
};

TEST_F(TornDunevaTicket, EveryTearReadsAsBeforeOrAfterOrFailsItsLayoutMac) {
  std::ostringstream table;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(std::string(path.layout) + " " + path.name);
    SetUp();
    m_sams = bothSams();
    auto issuer = reader(path.layout, m_sams);
    ASSERT_TRUE(issuer->create(false)) << issuer->error().what();
    const VariantMap before = ticketData(path.second, path.from);
    ASSERT_TRUE(issuer->write(before)) << issuer->error().what();
    const VariantMap after = nextData(path);
    const Sim::Json snapshot = m_card->saveState();

    const auto restore = [&] {
      m_card->faults().clear();
      m_card->loadState(snapshot);
      activate();
      auto ticket = reader(path.layout, m_sams);
      EXPECT_TRUE(ticket->read(0, 0)) << ticket->error().what();
      m_card->journal().clear();
      return ticket;
    };
    // The whole write once: its page writes in order.
    std::vector<int> written;
    {
      auto ticket = restore();
      ASSERT_TRUE(ticket->write(after)) << ticket->error().what();
      written = writtenPages();
      std::string error;
      EXPECT_EQ(readBack(path, before, after, error), Outcome::New) << error;
    }
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.back(), 13) << "the flag page comes last";
    size_t firstHeader = written.size();
    for (size_t i = 0; i < written.size(); ++i)
      if (written[i] <= 12 && firstHeader == written.size()) firstHeader = i;
    EXPECT_EQ(firstHeader != written.size(), path.headerChanges);

    table << path.layout << " " << path.name << " (torn in page write N of " << written.size() << "):";
    for (size_t n = 0; n < written.size(); ++n) {
      auto ticket = restore();
      m_card->faults().tearAtWrite(n + 1);
      EXPECT_FALSE(ticket->write(after)) << "write " << n + 1 << " went through";
      m_card->faults().clear();
      std::string error;
      const Outcome outcome = readBack(path, before, after, error);
      table << " " << n + 1 << "(p" << written[n] << "):" << nameOf(outcome);
      const bool macErrorAllowed = path.headerChanges && n >= firstHeader;
      EXPECT_TRUE(outcome == Outcome::Old || outcome == Outcome::New ||
                  (outcome == Outcome::MacError && macErrorAllowed))
          << "page write " << n + 1 << " (page " << written[n] << "): " << nameOf(outcome) << " " << error;
    }
    table << "\n";
  }
  std::cout << table.str();
}

}  // namespace
}  // namespace DunevaTicketTest
