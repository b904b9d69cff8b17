#pragma once
// A SAM model behind a stopwatch: the time spent in the model itself, the part of a benchmark's
// figure that a real SAM would take instead (its own work and its transfer). The model goes into
// the driver's slot through this one, which passes every exchange on and keeps the inner model's
// journal, state and power as they would be.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "sim/models/common/Model.h"

namespace BenchModels {

class TimedModel : public Sim::Model {
 public:
  // The inner model keeps the journal: this one keeps none, so that it adds nothing of its own.
  explicit TimedModel(std::shared_ptr<Sim::Model> inner) : m_inner(std::move(inner)) {
    journal().setCapacity(0);
  }

  // Seconds spent in the model since the last reset.
  double seconds() const { return m_seconds; }
  void reset() { m_seconds = 0; }

  Sim::Json saveState() const override { return m_inner->saveState(); }
  void loadState(const Sim::Json& state) override { m_inner->loadState(state); }

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override {
    const auto start = std::chrono::steady_clock::now();
    Sim::Reply reply = m_inner->exchange(command);
    m_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reply.frame;
  }
  // A power cycle of the slot is one of the model.
  void powerOff() override { m_inner->place(); }

 private:
  std::shared_ptr<Sim::Model> m_inner;
  double m_seconds = 0;
};

}  // namespace BenchModels
