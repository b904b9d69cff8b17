#include "sim/models/common/Model.h"

#include <algorithm>

namespace Sim {
namespace {

struct JsonValues {
  Json json;
  bool operator==(const JsonValues&) const = default;
  Json toJson() const { return json; }
};

}  // namespace

std::shared_ptr<const ModelState> Model::state() const {
  return std::make_shared<StateValues<JsonValues>>(JsonValues{saveState()});
}

bool Model::holds(const ModelState& state) const {
  return saveState() == state.toJson();
}

void Model::setState(const ModelState& state) {
  loadState(state.toJson());
}

void Model::place() {
  powerOff();
  ++m_powerCycles;
  m_present = true;
}

void Model::remove() {
  powerOff();
  ++m_powerCycles;
  m_present = false;
}

void Model::nvWrite(const std::function<void()>& tornEffect) {
  if (!m_faults.nextWriteTears()) return;
  if (tornEffect) tornEffect();
  throw PowerLost{};
}

Reply Model::exchange(const Bytes& command) {
  Exchange entry{command, std::nullopt, {}};
  Reply reply;
  if (!m_present || !listens()) {
    m_journal.record(entry);
    return reply;
  }
  std::optional<Fault> fault = m_faults.nextExchange(command);
  if (fault) entry.fault = fault->name();

  if (fault && fault->kind == Fault::Kind::Removal) {
    remove();
  } else if (fault && fault->kind == Fault::Kind::Status) {
    reply.frame = fault->status;
    afterForcedStatus(fault->status);
  } else if (!fault || fault->kind != Fault::Kind::Silence) {
    try {
      reply.frame = respond(command);
    } catch (const PowerLost&) {
      remove();
      entry.fault = "torn write";
    }
    if (fault && reply.frame) applyToAnswer(*fault, reply);
    if (fault && fault->kind == Fault::Kind::GoneAfter) {
      reply.frame.reset();
      remove();
    }
  }
  entry.answer = reply.frame;
  m_journal.record(std::move(entry));
  if (m_keep) keepChanges();
  return reply;
}

void Model::keepStateWith(std::function<void(const Json&)> keep) {
  m_keep = std::move(keep);
  if (m_keep) m_kept = saveState();
}

void Model::keepChanges() {
  Json now = saveState();
  if (now == m_kept) return;
  m_kept = std::move(now);
  m_keep(m_kept);
}

void Model::applyToAnswer(const Fault& fault, Reply& reply) {
  Bytes& frame = *reply.frame;
  switch (fault.kind) {
    case Fault::Kind::LostAnswer:
      reply.frame.reset();
      break;
    case Fault::Kind::Late:
      reply.delay = fault.delay;
      break;
    case Fault::Kind::Short:
      if (frame.size() > fault.keep) frame.resize(fault.keep);
      break;
    case Fault::Kind::BadCrc:
      if (answersCarryCrc() && !frame.empty())
        frame.back() ^= 0xFF;
      else
        reply.frame.reset();
      break;
    case Fault::Kind::BadMac:
      if (!frame.empty()) frame.back() ^= 0x01;
      break;
    case Fault::Kind::DataLength: {
      if (frame.size() <= 2) break;
      const auto status = frame.end() - 2;
      if (fault.change > 0) {
        frame.insert(status, size_t(fault.change), 0xA5);
      } else {
        const size_t cut = std::min(size_t(-fault.change), frame.size() - 2);
        frame.erase(status - long(cut), status);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace Sim
