// Key files from outside: key stores in their CSV, JSON and enciphered DAT forms (downloaded
// from the key host or kept in the key-store directory) and the key tool's templates. A bad
// file is refused or read as far as it is whole, never a crash; a store that loads gives
// key lines that read back to the same lines.
#include <cstdlib>
#include <exception>
#include <string>

#include "Korvel/SAM/KeyStore.h"
#include "Korvel/SAM/KeyTemplate.h"
#include "fuzz/support/FuzzInput.h"

namespace {
namespace key_files_fuzz {

const char* const formPaths[] = {"keys.csv", "keys.json", "keys.dat", "template"};

}  // namespace key_files_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace key_files_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input input(data, size);
  const char* path = formPaths[input.byte() % 4];
  const Fuzz::Bytes rest = input.bytes(input.left());
  const std::string text(rest.begin(), rest.end());
  try {
    if (std::string(path) == "template") {
      KST::Template parsed;
      KST::parseTemplate(text, path, parsed);
      return 0;
    }
    RFID::KeyStore store;
    if (!store.loadContent(path, text)) return 0;
    const std::string lines = store.toCSV();
    RFID::KeyStore again;
    if (again.fromCSV(lines).toCSV() != lines) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
