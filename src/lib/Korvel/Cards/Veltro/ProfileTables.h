#pragma once
// The profile files of the student ("Veltro") and staff ("VeltroFac") cards.

#include "Korvel/Cards/Veltro/ProfileCardReader.h"

namespace Veltro {

const ProfileTable& studentTable();
const ProfileTable& staffTable();

}  // namespace Veltro
