#include "NFC/Reader/ReaderFamily.h"

#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "NFC/Drivers/Monet/Driver.h"

namespace NFC {

namespace {

std::shared_ptr<Driver> openElatecTWN(const std::string& device, int) {
  // Made through its concrete class, which also destroys it.
  auto driver = std::make_shared<ElatecTWN::Driver>();
  if (!driver->initDevice(device)) return nullptr;
  return driver;
}

// The payment terminal, on the process-wide terminal settings; tried after the others, since
// it starts the PPP link on the line.
std::shared_ptr<Driver> openMonet(const std::string& device, int baudRate) {
  auto driver = std::make_shared<Monet::Driver>();
  if (!driver->open(device, baudRate, nullptr)) return nullptr;
  return driver;
}

}  // namespace

const std::vector<ReaderFamily>& readerFamilies() {
  static const std::vector<ReaderFamily> families = {
      {"Elatec TWN", ReaderFamily::Line::Serial, &openElatecTWN},
      {"Monet", ReaderFamily::Line::Serial, &openMonet},
  };
  return families;
}

}  // namespace NFC
