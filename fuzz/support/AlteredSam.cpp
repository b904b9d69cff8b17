/*
 * Forwards each command to the wrapped SAM and, while an input is set, lets its next byte choose
 * how the answer comes back.
 */
#include "fuzz/support/AlteredSam.h"

namespace Fuzz {

std::optional<Sim::Bytes> AlteredSam::respond(const Sim::Bytes& command) {
  std::optional<Sim::Bytes> answer = m_sam->exchange(command).frame;
  if (!answer || *m_input == nullptr) return answer;
  Input& in = **m_input;
  // 0 (and the input's end) passes the answer on.
  switch (in.byte() % 5) {
    case 1:
      return in.chunk();
    case 2:
      // The modulus is size + 1, so a 2-byte answer becomes 0, 1 or 2 bytes long, never longer.
      answer->resize(in.byte() % (answer->size() + 1));
      return answer;
    case 3: {
      const Sim::Bytes more = in.chunk();
      // Extra bytes go before the last two, keeping a trailing status word last; the minimum keeps
      // shorter answers in range.
      answer->insert(answer->end() - std::min<size_t>(2, answer->size()), more.begin(), more.end());
      return answer;
    }
    case 4:
      if (!answer->empty()) {
        const size_t at = in.byte() % answer->size();
        (*answer)[at] = in.byte();
      }
      return answer;
    default:
      return answer;
  }
}

void AlteredSam::powerOff() {
  m_sam->remove();
  m_sam->place();
}

}  // namespace Fuzz
