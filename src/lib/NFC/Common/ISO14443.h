#pragma once
// The contactless channel: forwards to the shared driver and traces every frame.

#include <memory>

#include "NFC/Common/Driver.h"
#include "NFC/Common/Log.h"

namespace NFC {

class ISO14443 {
 public:
  explicit ISO14443(std::shared_ptr<Driver> driver);

  Driver::Presence checkPresence();
  // A new activation of the card in the field through the device's search (wake-up,
  // anticollision, select). True when the card it selects is the one with `uid`.
  bool reactivate(const Bytes& uid);
  // The answer is traced even when the driver fails, with whatever it left in `rx`. `secrets`
  // names the bytes the trace must hide.
  bool TDX3(const Bytes& tx, Bytes& rx, const Log::Secrets& secrets = {});
  bool TDX4(const Bytes& tx, Bytes& rx, const Log::Secrets& secrets = {});
  bool getATS(Bytes& ats);
  bool getATQA(uint16_t& atqa);
  bool getSAK(uint8_t& sak);
  bool getATQB(Bytes& atqb);

  std::shared_ptr<Driver> driver() const { return m_driver; }

 private:
  std::shared_ptr<Driver> m_driver;
};

}  // namespace NFC
