#include "src/app/Layouts.h"

namespace IPC {

void registerLayouts() {}

}  // namespace IPC
