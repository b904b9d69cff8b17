// Each layout of this folder registers with the card reader factory under its template name
// and is made for a DESFire card by that name.

#include <gtest/gtest.h>

#include "Korvel/Cards/OrvoABT/Register.h"
#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Cards/OrvoDESv3/Register.h"
#include "Korvel/Cards/OrvoDESv4/Register.h"
#include "Korvel/Cards/PXW/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "MakerCardRig.h"

namespace CardsTest {
namespace {
namespace Registration_test {

class Registration : public MakerCardRig {};

TEST_F(Registration, EveryLayoutIsMadeByItsTemplateName) {
  for (void (*registerLayout)() : {OrvoDESv2::registerLayout, OrvoDESv3::registerLayout,
                                   OrvoDESv4::registerLayout, OrvoABT::registerLayout, PXW::registerLayout})
    registerLayout();
  placeCard();
  auto sam = insertMakerSam();
  for (const char* name : {"OrvoDESv2", "OrvoDESv3", "OrvoDESv4", "OrvoABT", "PXW"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RFID::CardReaderFactory::isRegistered(name));
    auto reader = RFID::CardReaderFactory::createFromTemplateName(name, m_tag, {sam}, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), name);
  }
}

}  // namespace Registration_test
}  // namespace
}  // namespace CardsTest
