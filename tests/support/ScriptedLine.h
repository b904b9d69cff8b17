#pragma once
// The far end of a serial line, scripted by a test: a pseudo terminal whose master side
// records every byte the host sends and answers each write with the next queued reply,
// optionally late. For checking a host protocol's exact bytes and its handling of broken answers.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/models/readers/PtyPort.h"

namespace TestSupport {

class ScriptedLine {
 public:
  ScriptedLine() : m_thread([this] { run(); }) {}
  ~ScriptedLine() {
    m_stop = true;
    m_port.wake();
    m_thread.join();
  }

  const std::string& devicePath() const { return m_port.devicePath(); }

  // The answer to the next write that arrives; empty bytes: stay silent for that write.
  void reply(const Sim::Bytes& wire, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.push_back({wire, delay});
  }
  void reply(const std::string& text) { reply(Sim::Bytes(text.begin(), text.end())); }

  // Bytes that reached the host's side of the line and wait there to be read.
  size_t unreadByHost() const { return m_port.unreadByHost(); }

  // Everything received since the last call.
  Sim::Bytes takeReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_received, {});
  }

 private:
  struct Reply {
    Sim::Bytes wire;
    std::chrono::milliseconds delay;
  };

  void run() {
    while (!m_stop) {
      Sim::Bytes bytes = m_port.read(std::chrono::milliseconds(200));
      if (bytes.empty()) continue;
      Reply next{{}, std::chrono::milliseconds(0)};
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), bytes.begin(), bytes.end());
        if (m_replies.empty()) continue;
        next = m_replies.front();
        m_replies.pop_front();
      }
      std::this_thread::sleep_for(next.delay);
      m_port.write(next.wire);
    }
  }

  Sim::PtyPort m_port;
  std::mutex m_mutex;
  std::deque<Reply> m_replies;
  Sim::Bytes m_received;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace TestSupport
