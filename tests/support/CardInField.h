#pragma once
// The words of the tables that follow a card in the field through what its reader does
// meanwhile, on each driver and through each service: the card, what it does, and what the
// manager tells of it.

#include <ostream>
#include <string>
#include <vector>

#include "sim/driver/Driver.h"

namespace CardInField {

enum class Chip { Desfire, Ultralight, Classic };
enum class CardDoes { LiesStill, TakenAway, PutBack };
// What the reader does meanwhile: it answers; it falls silent for less than the reader check
// takes, or beyond it; its line goes away; its field is switched off (the TCP host's Reset).
// Each table takes the rows its surface can show.
enum class ReaderDoes { Answers, SilentShort, SilentLong, LineLost, FieldOff };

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

inline std::string nameOf(ReaderDoes reader) {
  switch (reader) {
    case ReaderDoes::Answers:
      return "Answers";
    case ReaderDoes::SilentShort:
      return "SilentShort";
    case ReaderDoes::SilentLong:
      return "SilentLong";
    case ReaderDoes::LineLost:
      return "LineLost";
    case ReaderDoes::FieldOff:
      return "FieldOff";
  }
  return "";
}

inline void PrintTo(Chip chip, std::ostream* os) {
  *os << nameOf(chip);
}
inline void PrintTo(CardDoes card, std::ostream* os) {
  *os << nameOf(card);
}

// What the reader and the card do, on the in-process driver. (A field switched off is the
// host's doing, through its service: nothing here.)
inline void happens(Sim::Driver& driver, Sim::CardModel& card, ReaderDoes reader, CardDoes cardDoes) {
  switch (reader) {
    case ReaderDoes::Answers:
    case ReaderDoes::FieldOff:
      break;
    case ReaderDoes::SilentShort:
      driver.fallSilent(1);  // the next look; the reader check after it is answered
      break;
    case ReaderDoes::SilentLong:
      driver.fallSilent();
      break;
    case ReaderDoes::LineLost:
      driver.unplug();
      break;
  }
  switch (cardDoes) {
    case CardDoes::LiesStill:
      break;
    case CardDoes::TakenAway:
      driver.removeCard();
      break;
    case CardDoes::PutBack:
      card.remove();
      card.place();
      break;
  }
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
