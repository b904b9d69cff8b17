#include "Korvel/Cards/OrvoDESv3/Register.h"

#include "Korvel/Cards/OrvoDESv3/CardReader.h"

namespace OrvoDESv3 {

void registerLayout() {
  CardReader::registerProduct<CardReader>();
}

}  // namespace OrvoDESv3
