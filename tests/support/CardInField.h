#pragma once
// The words of the tables that follow a card in the field through what its reader does
// meanwhile, on each driver and through each service: the card, what it does, and what the
// manager tells of it.

#include <ostream>
#include <string>
#include <vector>

namespace CardInField {

enum class Chip { Desfire, Ultralight, Classic };
enum class CardDoes { LiesStill, TakenAway, PutBack };

inline std::string nameOf(Chip chip) {
  switch (chip) {
    case Chip::Desfire:
      return "Desfire";
    case Chip::Ultralight:
      return "Ultralight";
    case Chip::Classic:
      return "Classic";
  }
  return "";
}

inline std::string nameOf(CardDoes card) {
  switch (card) {
    case CardDoes::LiesStill:
      return "LiesStill";
    case CardDoes::TakenAway:
      return "TakenAway";
    case CardDoes::PutBack:
      return "PutBack";
  }
  return "";
}

inline void PrintTo(Chip chip, std::ostream* os) {
  *os << nameOf(chip);
}
inline void PrintTo(CardDoes card, std::ostream* os) {
  *os << nameOf(card);
}

// What the manager tells, of the events its listener saw: "removed", "found", "read" (an
// automatic read), "lost" (the reader's error: 100 "Device I/O error"), "back" (the reader
// opened again: state Idle) and "reset" (a terminal asked to be power-cycled). Other state
// events and the errors of the openings that failed while the reader was away are left out.
inline std::vector<std::string> told(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const std::string& event : events) {
    if (event.rfind("removed ", 0) == 0)
      kept.push_back("removed");
    else if (event.rfind("found ", 0) == 0)
      kept.push_back("found");
    else if (event.rfind("autoread ", 0) == 0)
      kept.push_back("read");
    else if (event == "error 100 Device I/O error")
      kept.push_back("lost");
    else if (event == "state Idle")
      kept.push_back("back");
    else if (event == "reset")
      kept.push_back("reset");
  }
  return kept;
}

}  // namespace CardInField
