/*
 * Sets up what DESFire targets share: a one-time registration of the card layouts with fixed keys,
 * a SAM model filled with predictable keys, and new card models. The registration is process-wide,
 * while each call for a SAM or a card builds a fresh object, so state written to one does not
 * reach the next.
 */
#include "fuzz/support/DesfireLayouts.h"

#include <map>

#include "Korvel/Cards/DunevaDES/Register.h"
#include "Korvel/Cards/IrvaDESv1/Register.h"
#include "Korvel/Cards/OrvoABT/Register.h"
#include "Korvel/Cards/OrvoDESv1/Register.h"
#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Cards/OrvoDESv3/Register.h"
#include "Korvel/Cards/OrvoDESv4/Register.h"
#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Cards/PXW/Register.h"
#include "Korvel/Cards/PinexDESv1/Register.h"
#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/TVLMv1/Register.h"
#include "Korvel/Cards/Veltro/Register.h"
#include "Korvel/Cards/ZelDES/Register.h"
#include "fuzz/support/FuzzInput.h"

namespace Fuzz {

void registerDesfireLayouts() {
  // Initialising a local static makes this body run once, however often targets call the function.
  static const bool registered = [] {
    quietLog();
    DunevaDES::registerLayout();
    IrvaDESv1::registerLayout();
    OrvoABT::registerLayout();
    OrvoDESv1::registerLayout();
    OrvoDESv2::registerLayout();
    OrvoDESv3::registerLayout();
    OrvoDESv4::registerLayout();
    PXW::registerLayout();
    PinexDESv1::registerLayout();
    TVLMv1::registerLayout();
    Veltro::registerLayout();
    VeltroAcc::registerLayout();
    VeltroFac::registerLayout();
    ZelDES::registerLayout();
    TVLMv1::cardMasterKey().set("0123456789ABCDEF0123456789ABCDEF");
    TVLMv1::applicationKey().set("FEDCBA9876543210FEDCBA9876543210");
    PXW::MasterKey::set("C0CEFE1DB2251AE9CA96241B24871873");
    return true;
  }();
  (void)registered;
}

std::shared_ptr<Sim::MifareSam> makerSam() {
  std::map<uint8_t, Sim::SamKeyEntry> entries;
  // Fills the six entries 0x0E to 0x13, both ends included.
  for (uint8_t number = 0x0E; number <= 0x13; ++number) {
    // Entry 0x0E keeps this all-zero key, as the loop below skips it.
    Sim::Bytes key(16, 0x00);
    // Two different halves, so that the key is a true two-key triple DES key.
    if (number != 0x0E)
      for (size_t n = 0; n < key.size(); ++n) key[n] = n < 8 ? number : uint8_t(~number);
    entries[number] = Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, key);
  }
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  sam->personalise(entries, "", false);
  return sam;
}

std::shared_ptr<Sim::DesfireCard> newDesfireCard(Sim::DesfireCard::Generation generation) {
  auto card = std::make_shared<Sim::DesfireCard>(generation);
  // Only Ev2 cards are changed, by editing one field of their saved state and loading it back;
  // other generations stay as constructed.
  if (generation == Sim::DesfireCard::Generation::Ev2) {
    Sim::Json blank = card->saveState();
    blank["picc"]["keySettings2"] = 0x81u;
    card->loadState(blank);
  }
  return card;
}

}  // namespace Fuzz
