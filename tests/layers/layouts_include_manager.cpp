// Built only by the layer-wall test, which expects it to fail: a card layout is driven by
// the card manager and never reaches back into it.
#include "Korvel/Manager/Manager.h"
