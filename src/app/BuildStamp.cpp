#include "src/app/BuildStamp.h"

namespace IPC {

const char* buildDate() { return __DATE__; }

const char* buildTime() { return __TIME__; }

}  // namespace IPC
