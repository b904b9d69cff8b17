# Every compilation runs through cmake/keep-warnings, which keeps what the compiler printed beside
# the object, so that scripts/test finds a warning in every build while it is in the code (see
# there); and through ccache when it is installed: a machine that builds the code again and again
# (CI, the three presets after a pull) takes unchanged files from ccache's store, whatever folder
# the checkout is in (paths below the checkout are hashed relative to it). Not ccache when the
# compiler found is already ccache's own link to it (a masquerading setup): that would look
# twice. A launcher given by hand is taken as it is.
option(TESSAN_CCACHE "Compile through ccache when it is installed" ON)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher sh "${CMAKE_CURRENT_LIST_DIR}/keep-warnings")
  if(TESSAN_CCACHE)
    find_program(TESSAN_CCACHE_PROGRAM ccache)
    file(REAL_PATH "${CMAKE_CXX_COMPILER}" compiler_file)
    if(TESSAN_CCACHE_PROGRAM AND NOT compiler_file MATCHES "ccache$")
      list(APPEND launcher env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 "${TESSAN_CCACHE_PROGRAM}")
    endif()
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
