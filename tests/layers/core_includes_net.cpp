// Built only by the layer-wall test, which expects it to fail: the core layer does not link
// the network layer, so its headers are not there for core code.
#include "net/SerialPort.h"
