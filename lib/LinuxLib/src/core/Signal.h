#pragma once
// A thread-safe list of handlers that an object emits to. Besides calling its slots, every
// emission posts `emitted`, so a thread that waits for one particular emission (the answer
// to a request) can block on it.

#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "core/Log.h"
#include "core/Semaphore.h"

namespace LinuxLib {

template <typename... Args>
class Signal {
 public:
  using Slot = std::function<void(Args...)>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns the id under which the slot is kept; slots run in ascending id order.
  int connect(const Slot& slot) {
    std::lock_guard lock(m_lock);
    m_slots.emplace(++m_lastId, slot);
    return m_lastId;
  }

  // The object is called through its raw pointer: it must outlive the connection.
  template <typename C, typename Method>
  int connect_member(C* object, Method method) {
    return connect([object, method](Args... args) { std::invoke(method, object, args...); });
  }

  void disconnect(int id) {
    std::lock_guard lock(m_lock);
    m_slots.erase(id);
  }

  void clear() {
    std::lock_guard lock(m_lock);
    m_slots.clear();
  }

  bool empty() {
    std::lock_guard lock(m_lock);
    return m_slots.empty();
  }

  // Calls every slot on the emitting thread, holding the lock, so slots of one signal never
  // run concurrently and must not call back into the same signal. A slot that fails with a
  // std::exception ends the emission: `emitted` is still posted and a plain std::exception
  // is thrown; anything else passes through without the post.
  void emit(Args... args) {
    std::lock_guard lock(m_lock);
    try {
      for (const auto& [id, slot] : m_slots) slot(args...);
    } catch (const std::exception& e) {
      Log::error("Signal handler failed: %s", e.what());
      emitted.Post(1);
      throw std::exception();
    }
    emitted.Post(1);
  }

  // Wakes a thread waiting on `emitted` without calling any slot: the emission it waits for
  // will not come (the request it belongs to could not be handled).
  void abandon() {
    std::lock_guard lock(m_lock);
    emitted.Post(1);
  }

  Semaphore emitted{"", 0, 1};

 private:
  std::map<int, Slot> m_slots;
  int m_lastId = 0;
  std::mutex m_lock;
};

}  // namespace LinuxLib
