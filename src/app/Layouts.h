#pragma once
// The card layouts the program offers, each registered with the card reader factory.

namespace IPC {

// Registers every layout of the program; once per process.
void registerLayouts();

}  // namespace IPC
