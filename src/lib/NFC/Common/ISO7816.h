#pragma once
// The channel of one SAM slot: forwards to the shared driver and traces every command.
// A slot outside the driver's range is refused here, before anything reaches the driver.

#include <memory>

#include "NFC/Common/Driver.h"
#include "NFC/Common/Log.h"

namespace NFC {

class ISO7816 {
 public:
  ISO7816(std::shared_ptr<Driver> driver, int slot);

  int slot() const { return m_slot; }
  // Driver::SlotEmpty for a slot the driver does not have.
  int state();
  bool powerOn(Bytes* atr);
  bool powerOff();
  bool setCommSettings(const Driver::CommSettings& settings);
  // Raw bytes, not traced.
  bool transceive(const Bytes& tx, Bytes& rx);
  // `secrets` masks count from the first data byte of the command and of the answer. Key
  // loading commands of the SAMs are masked whole when the caller names no command secret.
  bool exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* data, Bytes* response, int& sw,
                    const Log::Secrets& secrets = {});
  bool exchangeAPDU(const Driver::APDUHeader& header, const Bytes* data, Bytes* response, int& sw,
                    const Log::Secrets& secrets = {});

  std::shared_ptr<Driver> driver() const { return m_driver; }

 private:
  bool slotExists() const;

  std::shared_ptr<Driver> m_driver;
  int m_slot;
};

}  // namespace NFC
