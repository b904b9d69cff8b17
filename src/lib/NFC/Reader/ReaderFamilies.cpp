#include "NFC/Reader/ReaderFamily.h"

#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/YarusT2151/Driver.h"

namespace NFC {

namespace {

std::shared_ptr<Driver> openElatecTWN(const std::string& device, int) {
  // Made through its concrete class, which also destroys it.
  auto driver = std::make_shared<ElatecTWN::Driver>();
  if (!driver->initDevice(device)) return nullptr;
  return driver;
}

// The device text is "host" or "host:port".
std::shared_ptr<Driver> openFeigCVend(const std::string& device, int) {
  const std::optional<CVendRemote::Driver::Address> address = CVendRemote::Driver::parseDevice(device);
  if (!address) return nullptr;
  auto driver = std::make_shared<CVendRemote::Driver>();
  if (!driver->open(address->host, address->port, nullptr)) return nullptr;
  return driver;
}

std::shared_ptr<Driver> openYarusT2151(const std::string& device, int baudRate) {
  auto driver = std::make_shared<YarusRemote::Driver>();
  if (!driver->open(device, baudRate, nullptr)) return nullptr;
  return driver;
}

}  // namespace

const std::vector<ReaderFamily>& readerFamilies() {
  static const std::vector<ReaderFamily> families = {
      {"FEIG cVEND", ReaderFamily::Line::Network, &openFeigCVend},
      {"Elatec TWN", ReaderFamily::Line::Serial, &openElatecTWN},
      {"Yarus T2151", ReaderFamily::Line::Serial, &openYarusT2151},
  };
  return families;
}

}  // namespace NFC
