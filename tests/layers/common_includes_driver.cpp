// Built only by the layer-wall test, which expects it to fail: the NFC layer's common code
// sits below the reader drivers.
#include "NFC/Drivers/ElatecTWN/Driver.h"
