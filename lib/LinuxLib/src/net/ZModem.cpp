#include "net/ZModem.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/Log.h"
#include "net/SerialPort.h"
#include "net/TCPClient.h"
#include "zmodem/libzmodem/zmodem.h"

namespace LinuxLib {

ZModem::ZModem(SerialPort& port) : m_descriptor(port.getUnderlying()) {}

ZModem::ZModem(TCPClient& client) : m_descriptor(client.getNative()) {}

void ZModem::setStoreDir(const std::string& dir) {
  m_storeDir = dir;
}

void ZModem::setWaits(const Waits& waits) {
  m_waits = waits;
}

namespace {

// The engine counts in tenths of a second; a wait shorter than one still waits one, and a
// negative wait has no limit.
int tenths(std::chrono::milliseconds wait) {
  if (wait.count() < 0) return -1;
  return wait.count() == 0 ? 0 : static_cast<int>(std::max<long long>(1, wait.count() / 100));
}

zm_settings engineSettings(const ZModem::Waits& waits, int timeout) {
  zm_settings settings;
  zm_default_settings(&settings, timeout);
  if (waits.read) settings.read_wait = tenths(*waits.read);
  settings.first_answer_wait = tenths(waits.firstAnswer);
  settings.header_wait = tenths(waits.header);
  settings.pause_wait = tenths(waits.pause);
  return settings;
}

}  // namespace

ZModem::Context ZModem::saveContext() {
  Context context;
  context.haveTerminal = tcgetattr(m_descriptor, &context.terminal) == 0;  // fails on a socket
  // Whatever the program wrote to standard output so far must not end up on the link.
  std::fflush(stdout);
  context.savedInput = dup(0);
  context.savedOutput = dup(1);
  dup2(m_descriptor, 0);
  dup2(m_descriptor, 1);
  return context;
}

void ZModem::restoreContext(Context& context) {
  if (context.savedInput >= 0) {
    dup2(context.savedInput, 0);
    close(context.savedInput);
    context.savedInput = -1;
  }
  if (context.savedOutput >= 0) {
    dup2(context.savedOutput, 1);
    close(context.savedOutput);
    context.savedOutput = -1;
  }
  if (context.haveTerminal) tcsetattr(m_descriptor, TCSANOW, &context.terminal);
}

template <typename Transfer>
int ZModem::redirected(Transfer transfer) {
  Context context = saveContext();
  m_handlerFailed = false;
  int result = transfer();
  restoreContext(context);
  return m_handlerFailed ? ZM_FAILED : result;
}

bool ZModem::transmit(const std::vector<std::string>& files, int timeout) {
  std::vector<const char*> paths;
  for (const auto& file : files) paths.push_back(file.c_str());
  int result = redirected([&] {
    Log::debug("[ZModem] Sending %d file(s) (timeout=%d sec)", static_cast<int>(files.size()), timeout);
    zm_settings settings = engineSettings(m_waits, timeout);
    int sent = zmodem_send_with(&settings, 0, 1, static_cast<int>(paths.size()), paths.data(), &ZModem::tick,
                                &ZModem::complete, this);
    Log::debug("[ZModem] Finished. Transferred %d file(s).", static_cast<int>(m_completed.size()));
    return sent;
  });
  return result == ZM_COMPLETE;
}

bool ZModem::receive(std::vector<std::string>& files, int timeout) {
  std::string directory = m_storeDir.empty() ? "." : m_storeDir;
  m_completed.clear();
  int result = redirected([&] {
    Log::debug("[ZModem] Receiving file(s) (path=%s, timeout=%d sec)", directory.c_str(), timeout);
    zm_settings settings = engineSettings(m_waits, timeout);
    int received = zmodem_receive_with(&settings, 0, 1, directory.c_str(), &ZModem::approver, &ZModem::tick,
                                       &ZModem::complete, this);
    Log::debug("[ZModem] Finished. Received %d file(s).", static_cast<int>(m_completed.size()));
    return received;
  });
  files = m_completed;
  return result == ZM_COMPLETE;
}

// The callbacks run inside the C engine: an exception must not cross it. A failing
// handler cancels the transfer instead.
int ZModem::tick(const char* name, long sent, long total, long bytesPerSecond, int etaMinutes, int etaSeconds,
                 void* userData) {
  auto* self = static_cast<ZModem*>(userData);
  Log::debug("[ZModem] Transfer progress: name=%s transfer=%ld total=%ld bps=%ld eta=%02d:%02d", name, sent,
             total, bytesPerSecond, etaMinutes, etaSeconds);
  try {
    self->fileProgress.emit(name, sent, total, bytesPerSecond, etaMinutes, etaSeconds);
    return 1;
  } catch (...) {
    self->m_handlerFailed = true;
    return 0;
  }
}

void ZModem::complete(const char* name, int result, long size, long date, void* userData) {
  auto* self = static_cast<ZModem*>(userData);
  Log::debug("[ZModem] Transfer ended: name=%s result=%d size=%ld date=%ld", name, result, size, date);
  if (result == 0) self->m_completed.push_back(name);
  try {
    self->fileEnded.emit(name, result == 0, static_cast<int>(size), static_cast<int>(date));
  } catch (...) {
    self->m_handlerFailed = true;
  }
}

int ZModem::approver(const char* name, long size, long date, void* userData) {
  auto* self = static_cast<ZModem*>(userData);
  Log::debug("[ZModem] Transfer started: name=%s size=%ld date=%ld", name, size, date);
  try {
    self->fileStarted.emit(name, static_cast<int>(size), static_cast<int>(date));
    return 1;
  } catch (...) {
    self->m_handlerFailed = true;
    return 0;
  }
}

}  // namespace LinuxLib
