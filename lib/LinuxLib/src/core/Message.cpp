#include "core/Message.h"

#include <atomic>

namespace LinuxLib {

uint64_t BaseMessage::getUniqueId() {
  static std::atomic<uint64_t> lastId{0};
  return ++lastId;
}

}  // namespace LinuxLib
