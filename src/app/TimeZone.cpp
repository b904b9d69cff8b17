#include "src/app/TimeZone.h"

#include <cstdlib>

namespace IPC {

void useSystemTimeZoneWhenUnset() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
}

}  // namespace IPC
