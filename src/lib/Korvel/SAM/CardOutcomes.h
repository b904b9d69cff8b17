#pragma once
// Whether the card operations through the SAMs of SAM servers completed, and what that shows of
// each server. A server's SAM may serve every step it is asked and still fail every card: it
// holds other key values, so the card refuses the authentication it computed. Only the card
// operation as a whole (a read, a write, a create) tells, so the card manager tells its outcome
// here, with the servers whose SAMs it asked card operations of.
//
// Each server is judged by its own recent card operations, across cards: at a gate every card
// is read once, so a verdict that waited for the same card to come again would come too late.
// The newest outcome of each of its recent cards is kept; the newest of them that says
// something of the server decides: a completion shows that it serves, a failure that it fails
// cards. A failure does not show whose it is when the card has failed on every listed server
// (a card of another scheme, a damaged one): then it says nothing of any of them. That is
// judged against the servers listed when the verdict is asked, not when the failure came, so a
// card that failed while the only server that serves it was away counts against the others
// once that one is listed again.
//
// An operation through a server that left one of its card operations unanswered (or left the
// fleet while asked) tells nothing of its cards here: its silence is judged by its health record
// (RemoteSam.h).
//
// One failed operation cannot tell a failing server from a failing card, so the card manager
// makes a failed read again within the same request through the next listed server, and tells
// the request's attempts here as a whole (requestEnded): only a request that completed judges,
// the servers it failed through before as failing cards and the one it completed through as
// serving; a request that failed through every server it tried judges none of them.
//
// From any thread; the card manager's thread tells the outcomes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/SAM/RemoteSam.h"

namespace RFID {

class CardOutcomes {
 public:
  using Servers = std::vector<std::shared_ptr<SamServerHealth>>;
  // The cards whose outcome is kept for each server.
  static constexpr std::size_t KeptCards = 16;

  // The card operations each listed server had been asked, and left unanswered, when a card
  // operation began.
  class Operation {
   public:
    const std::string& card() const { return m_card; }
    // The operation is over: which servers it asked, and which of them answered it in time,
    // is taken now, whatever later operations ask.
    void close();
    // The servers whose SAMs the operation asked (answered or not).
    Servers askedThrough() const;

   private:
    friend class CardOutcomes;
    // The servers it asked that answered everything in time; all of them but those that did
    // not. Taken live until the operation is closed.
    Servers answeredThrough() const;
    struct Counts {
      std::shared_ptr<SamServerHealth> server;
      uint64_t asked = 0;
      uint64_t leftUnanswered = 0;
    };
    std::string m_card;
    std::vector<Counts> m_before;
    bool m_closed = false;
    Servers m_asked, m_answered;
  };

  // What a server's recent card operations show, as the servers are listed now.
  struct Verdict {
    enum class Shows { Nothing, Serves, FailsCards };
    Shows shows = Shows::Nothing;
    // With FailsCards: the number of that failure; numbers grow with every outcome told.
    uint64_t failure = 0;
    // None of its kept cards completed.
    bool completedNone = true;
    // The number of the last failure of the card asked about on this server since it last
    // completed there (0: none).
    uint64_t failedTheCard = 0;
  };

  // `card` tells the card apart (its uid); `listed` are the servers whose SAMs are listed.
  static Operation starts(const std::string& card, const Servers& listed);
  // The operation completed at the card, or failed.
  void ended(const Operation& operation, bool completed);
  // A request's attempts, one operation each, oldest first: each failed but the last, which
  // `completed` or failed too. Only a completed request judges (see above).
  void requestEnded(const std::vector<Operation>& attempts, bool completed);
  // The verdict on a server for an operation on `card`, `listed` the servers listed now.
  Verdict verdict(const SamServerHealth& server, const std::string& card, const Servers& listed) const;

 private:
  struct Outcome {
    std::string card;
    bool completed = false;
    uint64_t number = 0;
  };
  // A server's outcomes, one per card (its newest), oldest first.
  struct Record {
    std::weak_ptr<SamServerHealth> server;
    std::vector<Outcome> outcomes;
  };

  const Record* recordOf(const SamServerHealth& server) const;
  Record& recordOf(const std::shared_ptr<SamServerHealth>& server);
  // The card's newest outcome on every listed server is a failure.
  bool failsEverywhere(const std::string& card, const Servers& listed) const;

  mutable std::mutex m_lock;
  std::vector<Record> m_records;
  uint64_t m_told = 0;
};

}  // namespace RFID
