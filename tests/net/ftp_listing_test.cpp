// ctest-labels: transfer
// Names read out of single FTP listing lines, as servers in the Unix and DOS styles write them.
#include "net/FtpClientListing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace ftp_listing_test {

using LinuxLib::FtpListing::fileName;

// Table-driven checks of fileName, which takes one listing line and gives back an optional name.
// Each test hands a table of rows to expectCases, which parses the row's line and compares the
// outcome with the name expected. A row expecting nullopt is a line that must yield no name,
// either because it lists something other than a plain file or because its name or layout is not
// accepted. The rows share no state, so their order does not matter.
struct Case {
  const char* why;
  std::string line;
  // nullopt differs from an empty string here: a parser returning "" for a rejected line would
  // fail the row.
  std::optional<std::string> name;
};

// EXPECT_EQ does not stop the loop, so one run reports every failing row, each labelled with its
// why text.
void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fileName(c.line), c.name) << c.line;
  }
}

// The name starts after the first date and time, not at a fixed column: with "Jan 05 10:00 Jan 05
// 10:00 x" the second date belongs to the name, and the row without a group still gives
// "nogroup.dat".
TEST(FtpListing, UnixLongForm) {
  // A hex escape swallows all hex digits after it, so "\x01name" works because n is not one; a
  // letter from a to f there would change the byte.
  expectCases({
      {"plain file with CR LF end", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 keys_0001.dat\r", "keys_0001.dat"},
      {"name with spaces kept whole", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 key store 2.dat", "key store 2.dat"},
      {"two blanks inside a name kept", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 a  b.dat", "a  b.dat"},
      {"year instead of time", "-rw-r--r--   1 owner    group        12 Dec 31  2020 old.dat", "old.dat"},
      {"padded columns", "-rw-------    1 1000     1000      1048576 Mar  7 09:15 big.bin", "big.bin"},
      {"no group column", "-rw-r--r-- 1 ftp 2048 Jan 05 10:00 nogroup.dat", "nogroup.dat"},
      {"month named like a number column", "-rw-r--r-- 1 ftp ftp 5 Jan 05 10:00 Jan 05 10:00 x", "Jan 05 10:00 x"},
      {"trailing blanks of a padded line", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 padded.dat   \r", "padded.dat"},
      {"trailing tab", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 tabbed.dat\t", "tabbed.dat"},
      {"directory", "drwxr-xr-x 2 ftp ftp 4096 Jan 05 10:00 archive.dat", std::nullopt},
      {"symbolic link to a file outside", "lrwxrwxrwx 1 ftp ftp 11 Jan 05 10:00 keys.dat -> /etc/passwd",
       std::nullopt},
      {"symbolic link without target", "lrwxrwxrwx 1 ftp ftp 11 Jan 05 10:00 keys.dat", std::nullopt},
      {"character device", "crw-rw-rw- 1 root root 1, 3 Jan 05 10:00 null", std::nullopt},
      {"named pipe", "prw-r--r-- 1 ftp ftp 0 Jan 05 10:00 fifo.dat", std::nullopt},
      {"control character in the name", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 bad\x01name.dat", std::nullopt},
      {"escape sequence in the name", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 \x1b[2Jx.dat", std::nullopt},
      {"DEL in the name", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 del\x7f.dat", std::nullopt},
      {"slash in the name", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 ../../etc/passwd", std::nullopt},
      {"dot names", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 ..", std::nullopt},
      {"no name", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00", std::nullopt},
      {"no name after the blank", "-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 ", std::nullopt},
  });
}

// The column before the name decides: a number such as 17 gives "late.dat", while <DIR> gives
// nothing.
TEST(FtpListing, DosForm) {
  expectCases({
      {"file", "01-05-21  10:00AM                 2048 keys_0001.dat\r", "keys_0001.dat"},
      {"file, four-digit year, 24-hour clock", "01-05-2021  22:15       17 late.dat", "late.dat"},
      {"name with spaces", "01-05-21  10:00AM                 2048 key store.dat", "key store.dat"},
      {"trailing blanks", "01-05-21  10:00AM                 2048 padded.dat  ", "padded.dat"},
      {"directory", "01-05-21  10:00AM       <DIR>          archive.dat", std::nullopt},
      {"control character", "01-05-21  10:00AM                 2048 bad\x1bname.dat", std::nullopt},
  });
}

// Near misses count too: a leading dash without the other columns, or a date followed directly by
// "keys.dat" where the size belongs, must not produce a name.
TEST(FtpListing, LinesOfNoKnownForm) {
  expectCases({
      {"empty", "", std::nullopt},
      {"CR only", "\r", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"total line", "total 12", std::nullopt},
      {"bare name", "keys.dat", std::nullopt},
      {"name after a dash", "- keys.dat", std::nullopt},
      {"date without a size", "01-05-21  10:00AM keys.dat", std::nullopt},
  });
}

}  // namespace ftp_listing_test
}  // namespace
