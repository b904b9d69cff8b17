#pragma once
// The key tool, run from the command line instead of the service: -k turns a key template
// into one enciphered key-store file per SAM, -r shows a key-store file with its key values
// to an operator who knows the operator password, -m makes a master key from seeds typed
// by several people in turn.
//
// The program calls run() while it reads its options, before any configuration is loaded,
// and ends with the exit code it returns. Exceptions that leave it (a malformed key in a
// file, an invalid option, input ending in the middle of the seeds) are the program's to
// report.

#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/SAM/Console.h"
#include "Korvel/SAM/KeyDerivation.h"

namespace KST {

struct Settings {
  // Asked for by -r; with none configured, -r refuses. Never printed or logged.
  std::string operatorPassword;
  // The key-store key of the DAT files (24 bytes); empty: the built-in one.
  std::vector<uint8_t> keyStoreKey;
};

// Exit codes of create beyond the template's own failure.
constexpr int templateUnreadable = 1;
constexpr int fileNotWritten = 2;

// option: 'k' (argument: the template path), 'r' (the key-store file), 'm' (none).
// Any other option throws std::invalid_argument("Invalid option."). -k and -r on the
// built-in key-store key say so on the console.
int run(char option, const std::string& argument, const Settings& settings,
        Console& console = Console::standard());

// -k: 0 when every SAM's file was written; templateUnreadable; fileNotWritten when any SAM
// has no master entry, a name unfit for a file name, a key value that came out empty, an
// entry a SAM would refuse (RFID::checkKeyEntries: a key given without the others, a wrong
// length or type, a master key that is no AES host key) or a failed save (the other SAMs'
// files are still written). A non-empty masterKeyText replaces the template's master key.
int create(const std::string& templatePath, const std::string& masterKeyText,
           Console& console = Console::standard());
// -r: 0 when the store was shown; 1 with no password configured, a wrong password (the
// file is not opened then) or a file that cannot be loaded, whose cause is shown (a DAT file
// that does not decipher to a key store under the key-store key is never shown as keys).
int read(const std::string& path, const std::string& operatorPassword,
         Console& console = Console::standard());
// -m: the master-key dialogue for a 16-byte key; the key is only printed.
int generateMSK(Console& console = Console::standard());

// The master-key dialogue: the number of seeds (0 or none: 3; negative: none), each seed
// unechoed, then a table of the seeds' check values and the joined key (the exclusive-or of
// the seeds) with its check value. A seed that does not give exactly length bytes is asked
// for again. Throws std::runtime_error when the input ends before the last seed.
Bytes genMasterKey(int length, Console& console = Console::standard());

}  // namespace KST
