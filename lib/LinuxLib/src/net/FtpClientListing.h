#pragma once
// Reading the name of a plain file out of one line of an FTP directory listing, in the
// Unix long form ("-rw-r--r-- 1 ftp ftp 2048 Jan 05 10:00 keys 0001.dat") or the DOS form
// ("01-05-21  10:00AM       2048 keys 0001.dat"). Listings come from a remote host and
// the names are used as local file names: anything but a regular file (directories, links,
// devices), names with control characters or a '/', and lines of no known form give none.

#include <optional>
#include <string>

namespace LinuxLib::FtpListing {

std::optional<std::string> fileName(const std::string& line);

}  // namespace LinuxLib::FtpListing
