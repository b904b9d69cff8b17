#pragma once
// ZMODEM file transfer over an open serial port or TCP connection. The engine speaks
// through the process's standard input and output, so for one transfer descriptors 0 and 1
// are pointed at the link and put back afterwards: one transfer at a time per process, and
// nothing else may use standard input or output meanwhile.

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/Signal.h"

namespace LinuxLib {

class SerialPort;
class TCPClient;

class ZModem {
 public:
  // The redirection of one transfer, to be undone by restoreContext().
  struct Context {
    int savedInput = -1;
    int savedOutput = -1;
    termios terminal{};
    bool haveTerminal = false;
  };

  // How long a transfer waits for its peer (negative: without limit). The defaults are the
  // protocol's usual ones.
  struct Waits {
    // Every read without a wait of its own; unset: the time-out given to transmit or receive.
    std::optional<std::chrono::milliseconds> read;
    // Each of the three waits for the receiver's first answer.
    std::chrono::milliseconds firstAnswer{10000};
    // Each header of the receiver's ZRINIT exchange.
    std::chrono::milliseconds header{10000};
    // After the receiver's XOFF, for the byte that follows.
    std::chrono::milliseconds pause{10000};
  };

  // The link must be open and stays owned by its object; nothing is sent yet.
  explicit ZModem(SerialPort& port);
  explicit ZModem(TCPClient& client);
  ~ZModem() = default;
  ZModem(const ZModem&) = delete;
  ZModem& operator=(const ZModem&) = delete;

  void setStoreDir(const std::string& dir);
  void setWaits(const Waits& waits);

  // Sends the files as one batch. True when the receiver took every file whole or skipped
  // it because it has it already (terminals skip firmware they hold); a skipped file gets
  // no fileEnded and is not in the completed list.
  bool transmit(const std::vector<std::string>& files, int timeout);
  // Receives a batch into the store directory (each file under the base name the sender
  // gives, never over an existing file); files gets the names received whole.
  bool receive(std::vector<std::string>& files, int timeout);

  Context saveContext();
  void restoreContext(Context& context);

  // Handlers run on the transferring thread, inside the transfer.
  Signal<const std::string&, int, int> fileStarted;                     // name, size, date
  Signal<const std::string&, long, long, long, int, int> fileProgress;  // name, sent, total, bps, eta
  Signal<const std::string&, bool, int, int> fileEnded;                 // name, success, size, date

  static int tick(const char* name, long sent, long total, long bytesPerSecond, int etaMinutes,
                  int etaSeconds, void* userData);
  static void complete(const char* name, int result, long size, long date, void* userData);
  static int approver(const char* name, long size, long date, void* userData);

 private:
  // Runs one engine call with descriptors 0 and 1 on the link.
  template <typename Transfer>
  int redirected(Transfer transfer);

  int m_descriptor;
  std::string m_storeDir;
  Waits m_waits;
  std::vector<std::string> m_completed;
  bool m_handlerFailed = false;
};

}  // namespace LinuxLib
