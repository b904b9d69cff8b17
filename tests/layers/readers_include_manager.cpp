// Built only by the layer-wall test, which expects it to fail: the base card readers sit
// below the card manager, which picks them through the factory.
#include "Korvel/Manager/Manager.h"
