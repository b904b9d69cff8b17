# Warnings for the project's own code only (imported targets keep their own flags). The code
# builds without a warning in every preset (g++ 12, and clang 14 for the fuzz targets), and a
# warning fails the build, in CI as on a developer's machine. Every build takes the same flags,
# so the builds of scripts/test, scripts/run and the presets by hand share ccache's store.
# TESSAN_WARNINGS_AS_ERRORS=OFF lets a compiler the project is not yet built with finish.
option(TESSAN_WARNINGS_AS_ERRORS "Fail the build on a compiler warning in the project's own code" ON)
set(TESSAN_WARNINGS -Wall -Wextra -Werror=format-security)
if(TESSAN_WARNINGS_AS_ERRORS)
  list(APPEND TESSAN_WARNINGS -Werror)
endif()
