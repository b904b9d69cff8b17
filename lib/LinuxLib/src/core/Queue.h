#pragma once
// The bounded first-in first-out queue behind every message-driven service. A sender is
// never blocked: a full queue refuses the item at once. The lock is held only to append or
// take one item.

#include <deque>
#include <mutex>

#include "core/Mutex.h"
#include "core/Semaphore.h"

namespace LinuxLib {

template <typename T>
class Queue {
 public:
  explicit Queue(int capacity) : m_count("", 0, capacity > 0 ? capacity : 0) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int capacity() const { return static_cast<int>(m_count.GetMaxCount()); }

  // False, with nothing queued, when the queue is full.
  bool send(const T& item) {
    std::lock_guard lock(m_lock);
    if (m_items.size() >= static_cast<size_t>(capacity()) || !m_count.Post(1)) return false;
    m_items.push_back(item);
    return true;
  }

  // How a wait for an item ended.
  enum class Receipt { Item, TimedOut, Woken };

  // Waits up to ms for an item (below 0 without limit, 0 only tries). Woken: ended by
  // `interrupt` with nothing queued, which a loop tells apart from a quiet period.
  Receipt take(T& item, int ms) {
    if (!m_count.Wait(ms)) return Receipt::TimedOut;
    std::lock_guard lock(m_lock);
    if (m_items.empty()) return Receipt::Woken;
    item = m_items.front();
    m_items.pop_front();
    return Receipt::Item;
  }

  // True with an item; false on time-out and when woken with nothing queued.
  bool receive(T& item, int ms) { return take(item, ms) == Receipt::Item; }

  // Ends a receive that is waiting (or the next one) early, without an item.
  void interrupt() { m_count.Post(1); }

 private:
  Semaphore m_count;
  Mutex m_lock;
  std::deque<T> m_items;
};

}  // namespace LinuxLib
