#include "Korvel/Cards/OrvoDESv4/Register.h"

#include "Korvel/Cards/OrvoDESv4/CardReader.h"

namespace OrvoDESv4 {

void registerLayout() {
  CardReader::registerProduct<CardReader>();
}

}  // namespace OrvoDESv4
