// The main of every test program: a child mode the environment asks for, else the tests.
#include <gmock/gmock.h>

#include "tests/support/ChildModes.h"

int main(int argc, char** argv) {
  if (const auto code = TestSupport::runChildMode()) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
