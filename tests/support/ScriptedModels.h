#pragma once
// Small card and SAM stand-ins for reader tests: a card with a chosen ISO 14443-A identity and
// a SAM with a chosen ATR, each answering from a function the test gives (by default an echo
// of the command, with status 90 00 for the SAM).

#include <functional>

#include "sim/models/cards/CardModel.h"

namespace TestSupport {

using Answerer = std::function<Sim::Bytes(const Sim::Bytes&)>;

class ScriptedCard : public Sim::CardModel {
public:
  ScriptedCard(Sim::CardIdentity identity, Sim::CardLink link, Answerer answer = {})
      : m_identity(std::move(identity)), m_link(link), m_answer(std::move(answer)) {}

  Sim::CardIdentity identity() const override { return m_identity; }
  Sim::CardLink link() const override { return m_link; }
  int powerCycles() const { return m_powerCycles; }
  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override {
    return m_answer ? m_answer(command) : command;
  }
  void powerOff() override { ++m_powerCycles; }

private:
  Sim::CardIdentity m_identity;
  Sim::CardLink m_link;
  Answerer m_answer;
  int m_powerCycles = 0;
};

class ScriptedSam : public Sim::Model {
public:
  explicit ScriptedSam(Answerer answer = {}) : m_answer(std::move(answer)) {}
  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override {
    if (m_answer) return m_answer(command);
    Sim::Bytes answer = command;
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
  }
  void powerOff() override {}

private:
  Answerer m_answer;
};

}  // namespace TestSupport
