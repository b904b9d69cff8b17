# Warnings for the project's own code only (imported targets keep their own flags). The code
# builds without a warning with g++ 12 and the machine's clang 14 (scripts/test checks both).
# A warning fails CI's build (scripts/test counts the warnings kept beside the objects) but not a
# user's: another compiler or library version may warn where these do not, and its build still
# finishes. Every build takes the same flags, so the builds of scripts/test, scripts/run and the
# presets by hand share ccache's store; TESSAN_WARNINGS_AS_ERRORS=ON makes them errors by hand.
option(TESSAN_WARNINGS_AS_ERRORS "Fail the build on a compiler warning in the project's own code" OFF)
set(TESSAN_WARNINGS -Wall -Wextra -Werror=format-security)
if(TESSAN_WARNINGS_AS_ERRORS)
  list(APPEND TESSAN_WARNINGS -Werror)
endif()
