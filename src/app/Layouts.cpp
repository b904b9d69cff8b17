#include "src/app/Layouts.h"

#include <mutex>

#include "Korvel/Cards/OrvoDESv2/Register.h"

namespace IPC {

void registerLayouts() {
  static std::once_flag once;
  std::call_once(once, [] {
    OrvoDESv2::registerLayout();
  });
}

}  // namespace IPC
