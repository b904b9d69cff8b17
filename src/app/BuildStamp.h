#pragma once
// When this program was compiled, as the compiler tells it ("Jul 17 2026", "11:29:18"), for
// the start-up banner. In a file of its own, compiled alone: a file that uses the compiler's date
// and time is compiled anew by every build (no compiler cache can serve it), and only this small
// one should be.

namespace IPC {

const char* buildDate();
const char* buildTime();

}  // namespace IPC
