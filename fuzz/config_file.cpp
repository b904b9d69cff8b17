// The configuration file, as the program reads it at start-up and as the key tool reads its
// "keys" section: any content either loads whole (every setting then reads back and the
// settings table prints) or is refused with std::invalid_argument naming the setting, or a
// file that cannot be used whole naming the file. Nothing else escapes, nothing crashes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "src/app/Config.h"
#include "src/app/KeySettings.h"

namespace {
namespace config_file_fuzz {

std::string scratchFile() {
  char dir[] = "/tmp/fuzz_config_file.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  return std::string(dir) + "/tessan.conf";
}

}  // namespace config_file_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace config_file_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  static const std::string path = scratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  try {
    IPC::KeySettings::forKeyTool(path, true);
  } catch (const std::invalid_argument&) {
  }
  try {
    const IPC::Config config(path);
    // Every setting of a configuration that loaded is usable.
    (void)config.mqtt.url();
    (void)config.mqtt.base();
    (void)config.tcp.listenPort();
    (void)config.tcp.localonly();
    (void)config.rfid.toPrintable();
    (void)config.rfid.tagTypesLF();
    (void)config.rfid.ultralightCardTemplates();
    (void)config.rfid.desfireCardTemplates();
    (void)config.rfid.samServer();
    (void)config.rfid.hsm();
    (void)config.processWide.monet(path);
    (void)config.samManager.options(path);
    (void)config.keys.keyToolSettings();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
