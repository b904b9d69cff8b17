#include "sim/models/sams/QjCardApplication.h"

#include "sim/models/sams/QjSam.h"

namespace Sim {
namespace {

Desfire::File valueFile(uint16_t access, int32_t value) {
  Desfire::File file;
  file.type = Desfire::FileType::Value;
  file.commSet = 0x01;
  file.access.word = access;
  file.lower = 0;
  file.upper = 0x7FFFFFFF;
  file.value.value = value;
  return file;
}

}  // namespace

void installQjApplication(DesfireCard& card, const Bytes& cardMaster, const QjCardProfile& profile) {
  Desfire::Application app;
  app.keySettings = 0x0F;
  app.keySettings2 = uint8_t(profile.keyNo + 1);  // two-key DES keys
  app.keys.assign(profile.keyNo + 1u, Desfire::Key::zero(Desfire::KeyType::Tdes));
  app.keys[profile.keyNo].value =
      QjSam::cardKey(cardMaster, profile.idCenter, profile.vkset, profile.divInput);

  Desfire::File identity;
  identity.type = Desfire::FileType::Standard;
  identity.access.word = 0xE000;  // free read; changes with the application master key
  identity.data = Bytes(48, 0x00);
  identity.data[6] = profile.vkset;
  identity.data[7] = profile.idCenter;
  std::copy(profile.divInput.begin(), profile.divInput.end(), identity.data.begin() + 9);
  app.files[QjIdentityFile] = identity;

  const uint16_t k = profile.keyNo;
  const uint16_t access = uint16_t(k << 12 | k << 8 | k << 4);
  app.files[QjPurseFile] = valueFile(access, profile.purse);
  app.files[QjCounterFile] = valueFile(access, profile.counter);

  Json state = card.saveState();
  state["applications"]
       [toHex({uint8_t(profile.aid >> 16), uint8_t(profile.aid >> 8), uint8_t(profile.aid)})] = app.toJson();
  card.loadState(state);
}

}  // namespace Sim
