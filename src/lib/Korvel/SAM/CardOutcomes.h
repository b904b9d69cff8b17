#pragma once
// Whether the card operations through the SAMs of SAM servers completed, and what that shows of
// each server. A server's SAM may serve every step it is asked and still fail every card: it
// holds other key values, so the card refuses the authentication it computed. Only the card
// operation as a whole (a read, a write, a create) tells, so the card manager tells its outcome
// here, with the servers whose SAMs it asked card operations of.
//
// A failure alone does not show whose it is: the card may fail on every server (a card of
// another scheme, a damaged one). So a server whose operation failed goes after the others
// for that card only, and the card's next operation goes to another server. When that one
// completes it, the server that failed fails cards: it goes after the servers that serve,
// for every card, until an operation through it completes. When every listed server has failed
// the card, the failures were the card's own: no server moves, and the card's further
// failures count for none.
//
// From any thread; the card manager's thread tells the outcomes.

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

  // The card operations each listed server had been asked when a card operation began.
  class Operation {
   public:
    const std::string& card() const { return m_card; }

   private:
    friend class CardOutcomes;
    std::string m_card;
    std::vector<std::pair<std::shared_ptr<SamServerHealth>, uint64_t>> m_asked;
  };

  // `card` tells the card apart (its uid); `listed` are the servers whose SAMs are listed.
  static Operation starts(const std::string& card, const Servers& listed);
  // The operation completed at the card, or failed; `listed` as the servers are now.
  void ended(const Operation& operation, bool completed, const Servers& listed);
  // An operation through the server failed on this card, which has not failed on every server.
  bool failedTheCard(const SamServerHealth& server, const std::string& card) const;

 private:
  // The servers whose SAMs an operation asked card operations of.
  static Servers asked(const Operation& operation);
  bool hasFailed(const SamServerHealth& server) const;

  mutable std::mutex m_lock;
  // The card last operated, the servers on which it failed since it last completed, and
  // whether it failed on every listed one.
  std::string m_card;
  std::vector<std::weak_ptr<SamServerHealth>> m_failed;
  bool m_failsEverywhere = false;
};

}  // namespace RFID
