#include <syslog.h>

#include "fuzz/support/FuzzInput.h"

namespace Fuzz {

void quietLog() {
  // Below every level the log uses, so no line leaves the process.
  setlogmask(LOG_MASK(LOG_EMERG));
}

}  // namespace Fuzz
