#include "Korvel/Cards/OrvoDESv2/Register.h"

#include "Korvel/Cards/OrvoDESv2/CardReader.h"

namespace OrvoDESv2 {

void registerLayout() {
  CardReader::registerProduct<CardReader>();
}

}  // namespace OrvoDESv2
