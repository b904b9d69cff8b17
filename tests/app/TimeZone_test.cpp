/*
 * Checks, by changing this process's own TZ, that the call fills in the variable when it is
 * missing and leaves an existing value alone.
 */
#include "src/app/TimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
namespace TimeZone_test {

TEST(TimeZone, UnsetTakesTheSystemZoneAndASetOneStays) {
  ::unsetenv("TZ");
  IPC::useSystemTimeZoneWhenUnset();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TZ")), ":/etc/localtime");
  ::setenv("TZ", "Europe/Berlin", 1);
  IPC::useSystemTimeZoneWhenUnset();
  EXPECT_EQ(std::string(std::getenv("TZ")), "Europe/Berlin");
}

}  // namespace TimeZone_test
}  // namespace
