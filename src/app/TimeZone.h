#pragma once
// While TZ is unset glibc reads the time zone file at every local-time conversion, and the
// card codecs convert dates all the time: the program names the system's zone once instead.

namespace IPC {

// Sets TZ to the system's zone file (":/etc/localtime") when it is unset; a set TZ stays.
void useSystemTimeZoneWhenUnset();

}  // namespace IPC
