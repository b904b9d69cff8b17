#include "core/Service.h"

#include <cstdarg>

namespace LinuxLib {

namespace {

std::string escapePercent(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

}  // namespace

Service::Service(const std::string& name) : m_name(name), m_formatPrefix("[" + escapePercent(name) + "] ") {
  log(Log::Level::Info, "Initializing service...");
}

Service::~Service() {
  waitStop();
  log(Log::Level::Info, "Service terminated. Bye!");
}

bool Service::run(bool blocking) {
  std::unique_lock lock(m_control);
  if (m_state != Created && m_state != Stopped) return false;
  m_state = Running;
  if (blocking) {
    lock.unlock();
    log(Log::Level::Info, "Running service...");
    m_workThread = std::this_thread::get_id();
    auto markStopped = [this] {
      m_workThread = std::thread::id();
      m_state = Stopped;
    };
    // A failing onStart or onStop is the caller's to see; the service is stopped either way.
    try {
      work();
    } catch (...) {
      markStopped();
      throw;
    }
    markStopped();
    return true;
  }
  log(Log::Level::Info, "Running service in new thread...");
  m_thread = std::make_unique<Thread>(&Service::threadBody, this);
  if (m_thread->run(this)) return true;
  log(Log::Level::Error, "Failed to start the service's thread");
  m_thread.reset();
  m_state = Stopped;
  return false;
}

void Service::threadBody(void* arg) {
  auto* service = static_cast<Service*>(arg);
  service->m_workThread = std::this_thread::get_id();
  service->log(Log::Level::Info, "Thread started");
  // Nothing may escape a thread's body: it would end the process.
  try {
    service->work();
  } catch (const std::exception& e) {
    service->log(Log::Level::Error, "Service failed: %s", e.what());
  } catch (...) {
    service->log(Log::Level::Error, "Service failed");
  }
  service->m_workThread = std::thread::id();
}

void Service::work() {
  onStart();
  task();
  onStop();
}

void Service::stop() {
  std::lock_guard lock(m_control);
  if (m_state != Running) return;
  log(Log::Level::Info, "Stopping service...");
  if (m_thread) {
    m_thread->terminate();
    m_state = Stopping;
  } else {
    m_state = Stopped;
    log(Log::Level::Info, "Service stopped");
  }
}

void Service::waitStop() {
  std::unique_lock lock(m_control);
  if (m_state != Running && m_state != Stopping) return;
  if (inServiceThread()) {
    log(Log::Level::Error, "waitStop called from the service's own thread");
    return;
  }
  // The thread is joined without the lock, so that its work may still call stop().
  std::unique_ptr<Thread> thread = std::move(m_thread);
  lock.unlock();
  if (thread) thread->join();
  thread.reset();
  lock.lock();
  m_state = Stopped;
  log(Log::Level::Info, "Service stopped");
}

void Service::log(Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Log::vprint(level, (m_formatPrefix + format).c_str(), args);
  va_end(args);
}

void Service::log(Log::Level level, const std::string& text) const {
  Log::print(level, "[" + m_name + "] " + text);
}

}  // namespace LinuxLib
