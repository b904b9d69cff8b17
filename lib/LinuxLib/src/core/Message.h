#pragma once
// Messages queued to a message-driven service. `Message<M,T>` carries a payload M and, when
// handled on the service's thread, calls `T::onMessage` with it.
//
// A payload with a member `reply` (a shared pointer to a `Signal`) is a request: its
// requester waits on the reply's `emitted` semaphore. When such a message cannot be handled
// (its handler threw, or it was discarded unhandled), `abandon()` wakes the requester
// without an answer instead of leaving it blocked for ever.

#include <cstdint>
#include <string>

namespace LinuxLib {

class BaseMessage {
 public:
  BaseMessage(const std::string& name, uint64_t id) : m_name(name), m_id(id) {}
  virtual ~BaseMessage() = default;

  virtual BaseMessage* clone() const { return new BaseMessage(*this); }
  virtual void handler() const {}
  virtual void abandon() const {}

  const std::string& name() const { return m_name; }
  uint64_t id() const { return m_id; }

  // The next id of the process-wide message counter; the first is 1.
  static uint64_t getUniqueId();

 protected:
  BaseMessage(const BaseMessage&) = default;
  BaseMessage& operator=(const BaseMessage&) = delete;

 private:
  std::string m_name;
  uint64_t m_id;
};

template <typename M, typename T>
class Message : public BaseMessage {
 public:
  Message(const M& payload, T* target, const std::string& name = "")
      : BaseMessage(name, getUniqueId()), m_payload(payload), m_target(target) {}

  Message* clone() const override { return new Message(*this); }
  void handler() const override { m_target->onMessage(m_payload); }

  void abandon() const override {
    if constexpr (requires { m_payload.reply->abandon(); }) {
      if (m_payload.reply) m_payload.reply->abandon();
    }
  }

  const M& payload() const { return m_payload; }
  T* target() const { return m_target; }

 private:
  Message(const Message&) = default;

  M m_payload;
  T* m_target;
};

}  // namespace LinuxLib
