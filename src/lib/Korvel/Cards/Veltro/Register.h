#pragma once

// Make the card reader factory build the academic cards for their template names:
// "Veltro" (student), "VeltroFac" (staff) and "VeltroAcc" (access), each with the first
// MIFARE SAM of the list.
namespace Veltro {
void registerLayout();
}
namespace VeltroFac {
void registerLayout();
}
namespace VeltroAcc {
void registerLayout();
}
