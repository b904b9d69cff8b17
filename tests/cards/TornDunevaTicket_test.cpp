// Torn writes on both Duneva tickets, with both SAMs. Each write and create is broken off at
// each of its page writes in turn, both ways a ticket leaves the field: during the page (the
// chip keeps half of it) and just before it. A new reader then reads the ticket as at the next
// tap: it must read as the ticket before the write or after it, never as a mix and never
// refused, whatever the write changed (the header is rewritten in place, so a write that
// changes it goes through the journal); and the next write, or create, must go through. The
// one exception is the chip's own: its key is written page by page, so a create broken off
// inside the key pages leaves a key nobody holds.
// ctest-labels: ultralight tearing

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "tests/cards/DunevaTicketRig.h"

namespace DunevaTicketTest {
namespace {
namespace TornDunevaTicket_test {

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

enum class Cut { DuringPage, BeforePage };

struct Path {
  const char* layout;
  bool second;
  const char* name;
  bool headerChanges;
  unsigned from, to;  // ticketData seeds before and after
  bool layoutOnly;    // the new data differ from the old in layout fields only
  bool create;        // the path makes the ticket again instead of writing it
};

const Path kPaths[] = {
    {"DunevaLUC", false, "header and layout", true, 1, 2, false, false},
    {"DunevaLUC", false, "layout only", false, 1, 1, true, false},
    {"DunevaLUC", false, "made on a blank chip", true, 0, 0, false, true},
    {"DunevaLUCv2", true, "header and layout", true, 1, 2, false, false},
    {"DunevaLUCv2", true, "layout only", false, 1, 1, true, false},
    {"DunevaLUCv2", true, "made on a blank chip", true, 0, 0, false, true},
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

  // Runs the path on a new reader of the ticket as it stands.
  std::shared_ptr<RFID::Card> run(const Path& path, const VariantMap& after) {
    activate();
    auto ticket = reader(path.layout, m_sams);
    if (path.create) return ticket->create(false);
    return ticket->write(after);
  }

  RFID::CardReaderFactory::Sams m_sams;
};

TEST_F(TornDunevaTicket, EveryTearReadsAsBeforeOrAfterAndTheNextWriteGoesThrough) {
  std::ostringstream table;
  for (const Path& path : kPaths) {
    for (const Cut cut : {Cut::DuringPage, Cut::BeforePage}) {
      SCOPED_TRACE(std::string(path.layout) + " " + path.name +
                   (cut == Cut::DuringPage ? ", during" : ", before"));
      SetUp();
      m_sams = bothSams();
      VariantMap before;
      if (!path.create) {
        auto issuer = reader(path.layout, m_sams);
        ASSERT_TRUE(issuer->create(false)) << issuer->error().what();
        before = ticketData(path.second, path.from);
        ASSERT_TRUE(issuer->write(before)) << issuer->error().what();
      }
      const VariantMap after = path.create ? VariantMap{} : nextData(path);
      const Sim::Json snapshot = m_card->saveState();
      const auto restore = [&] {
        m_card->faults().clear();
        m_card->loadState(snapshot);
        m_card->journal().clear();
      };
      // The whole path once: its page writes, in order, and what it leaves.
      std::vector<int> written;
      std::vector<size_t> exchanges;
      VariantMap made;
      {
        restore();
        const auto done = run(path, after);
        ASSERT_TRUE(done);
        made = path.create ? done->data() : after;
        const auto& commands = m_card->journal().commands();
        for (size_t i = 0; i < commands.size(); ++i)
          if (commands[i].size() > 1 && commands[i][0] == kCmdWrite) {
            written.push_back(commands[i][1]);
            exchanges.push_back(i);
          }
        std::string error;
        EXPECT_EQ(readBack(path, before, made, error), Outcome::New) << error;
      }
      ASSERT_FALSE(written.empty());
      if (!path.create) {
        EXPECT_EQ(written.back(), 13) << "the flag page comes last";
        bool header = false;
        for (const int page : written) header = header || page <= 12;
        EXPECT_EQ(header, path.headerChanges);
      }

      table << path.layout << " " << path.name << " ("
            << (cut == Cut::DuringPage ? "torn in" : "removed before") << " page write N of "
            << written.size() << "):";
      for (size_t n = 0; n < written.size(); ++n) {
        restore();
        if (cut == Cut::DuringPage)
          m_card->faults().tearAtWrite(n + 1);
        else
          m_card->faults().inject(Sim::Fault::removal(), exchanges[n]);
        EXPECT_FALSE(run(path, after)) << "page write " << n + 1 << " went through";
        m_card->faults().clear();
        std::string error;
        // A create broken off leaves a ticket still to be made: the old state, not a ticket.
        const Outcome outcome = path.create ? Outcome::Old : readBack(path, before, made, error);
        table << " " << n + 1 << "(p" << written[n] << "):" << nameOf(outcome);
        EXPECT_TRUE(outcome == Outcome::Old || outcome == Outcome::New)
            << "page write " << n + 1 << " (page " << written[n] << "): " << nameOf(outcome) << " " << error;
        // The chip changes its key page by page: a create broken off once a key page has begun
        // leaves a key that is neither the old one nor the new one, and the blank is lost.
        if (path.create && written[n] >= 44 && (written[n] > 44 || cut == Cut::DuringPage)) {
          table << "[key torn: blank lost]";
          continue;
        }
        // The next tap's write (or create) goes through and reads back.
        const auto next = run(path, after);
        EXPECT_TRUE(next) << "page write " << n + 1 << ": the next " << (path.create ? "create" : "write")
                          << " failed";
        EXPECT_EQ(readBack(path, before, made, error), Outcome::New)
            << "page write " << n + 1 << ": " << error;
      }
      table << "\n";
    }
  }
  std::cout << table.str();
}

// A flag page the card took whose answer was lost: the reader does not know which copy is
// live, so its next write reads the card first and fills the other one. Broken off, that
// write leaves the ticket the lost answer made.
TEST_F(TornDunevaTicket, AFlagPageWhoseAnswerWasLostIsNeverOverwrittenAsIdle) {
  for (const bool second : {false, true}) {
    const char* layout = second ? "DunevaLUCv2" : "DunevaLUC";
    SCOPED_TRACE(layout);
    SetUp();
    m_sams = bothSams();
    auto ticket = reader(layout, m_sams);
    ASSERT_TRUE(ticket->create(false)) << ticket->error().what();
    const VariantMap first = ticketData(second, 1);
    ASSERT_TRUE(ticket->write(first)) << ticket->error().what();
    VariantMap next = first, third = first;
    next.set("counters/transactionCounterShort", Variant(500u));
    third.set("counters/transactionCounterShort", Variant(600u));

    // Where the write's flag page falls among its exchanges.
    const Sim::Json snapshot = m_card->saveState();
    activate();
    ticket = reader(layout, m_sams);
    ASSERT_TRUE(ticket->read(0, 0));
    m_card->journal().clear();
    ASSERT_TRUE(ticket->write(next));
    size_t flagWrite = 0;
    const auto& commands = m_card->journal().commands();
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i].size() > 1 && commands[i][0] == kCmdWrite && commands[i][1] == 13) flagWrite = i;
    m_card->loadState(snapshot);

    activate();
    ticket = reader(layout, m_sams);
    ASSERT_TRUE(ticket->read(0, 0));
    m_card->journal().clear();
    m_card->faults().inject(Sim::Fault::lostAnswer(), flagWrite);
    EXPECT_FALSE(ticket->write(next));
    m_card->faults().clear();
    activate();  // the reader never saw the answer; the card took the flag
    ticket->resetCardState();
    m_card->faults().tearAtWrite(1);
    EXPECT_FALSE(ticket->write(third));
    m_card->faults().clear();
    std::string error;
    EXPECT_EQ(readBack({layout, second, "", false, 0, 0, false, false}, next, third, error), Outcome::Old)
        << error;
  }
}

}  // namespace TornDunevaTicket_test
}  // namespace
}  // namespace DunevaTicketTest
