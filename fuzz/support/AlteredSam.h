#pragma once
// A SAM model whose answers the fuzzer may replace, cut short, lengthen or change in one byte
// on their way back: what a remote SAM server, or whoever answers first on its broker, can
// send. Answers pass unchanged while no input is set.

#include <memory>

#include "fuzz/support/FuzzInput.h"
#include "sim/models/common/Model.h"

namespace Fuzz {

class AlteredSam : public Sim::Model {
 public:
  // `input` points to the run's input while answers are altered, else to null.
  AlteredSam(std::shared_ptr<Sim::Model> sam, std::shared_ptr<Input*> input)
      : m_sam(std::move(sam)), m_input(std::move(input)) {}

  Sim::Json saveState() const override { return m_sam->saveState(); }
  void loadState(const Sim::Json& state) override { m_sam->loadState(state); }

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override;
  void powerOff() override;

 private:
  std::shared_ptr<Sim::Model> m_sam;
  std::shared_ptr<Input*> m_input;
};

}  // namespace Fuzz
