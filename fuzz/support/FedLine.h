#pragma once
// A serial device on a pseudo terminal whose answers come from the fuzzer: each time the host
// writes, the device answers with the next chunk of the input, mostly framed as an Elatec
// reader frames its answers (so exchanges get past the framing), sometimes raw. When the
// chunks run out, or the host stays silent for a moment after an answer (it waits for bytes
// the answer lacked), the device hangs up, so no run waits out the host's time-outs.

#include <atomic>
#include <string>
#include <thread>

#include "fuzz/support/FuzzInput.h"

namespace Fuzz {

class FedLine {
 public:
  explicit FedLine(Input& answers);
  ~FedLine();
  FedLine(const FedLine&) = delete;
  FedLine& operator=(const FedLine&) = delete;

  // The host's serial device; empty when no pseudo terminal could be had.
  const std::string& devicePath() const { return m_path; }

 private:
  void run();
  Bytes nextAnswer();

  Input& m_answers;
  int m_master = -1;
  int m_stop[2] = {-1, -1};
  std::string m_path;
  std::thread m_thread;
};

}  // namespace Fuzz
