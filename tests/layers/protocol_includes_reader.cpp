// Built only by the layer-wall test, which expects it to fail: the tag and SAM command sets
// sit below the reader facade.
#include "NFC/Reader/Reader.h"
