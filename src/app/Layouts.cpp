#include "src/app/Layouts.h"

#include <mutex>

#include "Korvel/Cards/DunevaDES/Register.h"
#include "Korvel/Cards/DunevaLUC/Register.h"
#include "Korvel/Cards/DunevaLUCv2/Register.h"
#include "Korvel/Cards/EMV/Register.h"
#include "Korvel/Cards/IrvaDESv1/Register.h"
#include "Korvel/Cards/IrvaLUCv1/Register.h"
#include "Korvel/Cards/OrvoABT/Register.h"
#include "Korvel/Cards/OrvoDESv1/Register.h"
#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Cards/OrvoDESv3/Register.h"
#include "Korvel/Cards/OrvoDESv4/Register.h"
#include "Korvel/Cards/OrvoLUC/Register.h"
#include "Korvel/Cards/OrvoLUCv2/Register.h"
#include "Korvel/Cards/PXW/Register.h"
#include "Korvel/Cards/PinexDESv1/Register.h"
#include "Korvel/Cards/TVLMv1/Register.h"
#include "Korvel/Cards/Veltro/Register.h"
#include "Korvel/Cards/ZelDES/Register.h"
#include "Korvel/Cards/ZelLUC/Register.h"

namespace IPC {

void registerLayouts() {
  static std::once_flag once;
  std::call_once(once, [] {
    DunevaDES::registerLayout();
    DunevaLUC::registerLayout();
    DunevaLUCv2::registerLayout();
    EMV::registerLayout();
    IrvaDESv1::registerLayout();
    IrvaLUCv1::registerLayout();
    OrvoABT::registerLayout();
    OrvoDESv1::registerLayout();
    OrvoDESv2::registerLayout();
    OrvoDESv3::registerLayout();
    OrvoDESv4::registerLayout();
    OrvoLUC::registerLayout();
    OrvoLUCv2::registerLayout();
    PXW::registerLayout();
    PinexDESv1::registerLayout();
    TVLMv1::registerLayout();
    Veltro::registerLayout();
    VeltroAcc::registerLayout();
    VeltroFac::registerLayout();
    ZelDES::registerLayout();
    ZelLUC::registerLayout();
  });
}

}  // namespace IPC
