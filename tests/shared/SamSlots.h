#pragma once
// The device's SAMs as the card manager hands them to a layout: SAM models put in the
// simulated driver's slots in order, powered up, and wrapped in the SAM objects of their kind.
// The card rigs of the tests and the fuzz targets that drive layouts both set SAMs up so.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "sim/driver/Driver.h"
#include "sim/models/common/Model.h"

namespace SamSlots {

enum class SamKind { Mifare, QJ };

struct Sam {
  SamKind kind;
  std::shared_ptr<Sim::Model> model;
  std::vector<uint8_t> atr;
};

// Empties the driver's first `slots` slots, then puts each SAM in the next slot, slot 0
// first, and powers it up. The SAM objects in slot order; nothing when a SAM does not power up.
inline std::optional<RFID::CardReaderFactory::Sams> connect(const std::shared_ptr<Sim::Driver>& driver,
                                                             int slots, const std::vector<Sam>& sams) {
  for (int slot = 0; slot < slots; ++slot) driver->removeSam(slot);
  RFID::CardReaderFactory::Sams objects;
  for (size_t slot = 0; slot < sams.size(); ++slot) {
    const Sam& sam = sams[slot];
    driver->insertSam(int(slot), sam.model, sam.atr);
    auto channel = std::make_shared<NFC::ISO7816>(driver, int(slot));
    std::vector<uint8_t> atr;
    if (!channel->powerOn(&atr)) return std::nullopt;
    if (sam.kind == SamKind::Mifare) {
      objects.push_back(std::make_shared<NFC::MifareSAM>(channel, atr));
    } else {
      auto qj = std::make_shared<NFC::QJsam>(channel, atr);
      NFC::QJsam::SAMinfo info;
      qj->selectFile(info);
      objects.push_back(qj);
    }
  }
  return objects;
}

}  // namespace SamSlots
