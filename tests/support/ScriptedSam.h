#pragma once
// A SAM stand-in for reader tests: answers each command from a function the test gives, by
// default with an echo of the command and status 90 00 (a PPS request, FF first, is echoed
// alone, as a SAM grants it).

#include <functional>

#include "sim/models/common/Model.h"

namespace TestSupport {

class ScriptedSam : public Sim::Model {
 public:
  using Answerer = std::function<Sim::Bytes(const Sim::Bytes&)>;

  explicit ScriptedSam(Answerer answer = {}) : m_answer(std::move(answer)) {}
  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override {
    if (m_answer) return m_answer(command);
    Sim::Bytes answer = command;
    if (!command.empty() && command[0] == 0xFF) return answer;
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
  }
  void powerOff() override {}

 private:
  Answerer m_answer;
};

}  // namespace TestSupport
