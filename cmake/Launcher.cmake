# Every compilation runs through cmake/keep-warnings, which keeps what the compiler printed beside
# the object, so that scripts/test finds a warning in every build while it is in the code (see
# there); and through ccache when it is installed: a machine that builds the code again and again
# (CI, the three presets after a pull) takes unchanged files from ccache's store, whatever folder
# the checkout is in (paths below the checkout are hashed relative to it). Not ccache when the
# compiler found is already ccache's own link to it (a masquerading setup): that would look
# twice. A launcher given by hand or in the environment (CMAKE_CXX_COMPILER_LAUNCHER=ccache, a
# common setup) runs after keep-warnings, in place of this ccache: the warnings are kept whatever
# runs the compiler; a ccache given so gets the same settings as this one, or every checkout
# would compile everything again (debug information names the folder compiled in).
option(TESSAN_CCACHE "Compile through ccache when it is installed" ON)
set(keep_warnings "${CMAKE_CURRENT_LIST_DIR}/keep-warnings")
set(any_checkout env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1)
set(own_launcher)
if(TESSAN_CCACHE)
  find_program(TESSAN_CCACHE_PROGRAM ccache)
  file(REAL_PATH "${CMAKE_CXX_COMPILER}" compiler_file)
  if(TESSAN_CCACHE_PROGRAM AND NOT compiler_file MATCHES "ccache$")
    set(own_launcher ${any_checkout} "${TESSAN_CCACHE_PROGRAM}")
  endif()
endif()
foreach(language C CXX)
  set(given ${CMAKE_${language}_COMPILER_LAUNCHER})
  list(FIND given "${keep_warnings}" kept_already)
  if(NOT given)
    set(CMAKE_${language}_COMPILER_LAUNCHER sh "${keep_warnings}" ${own_launcher})
  elseif(kept_already EQUAL -1)
    list(GET given 0 given_program)
    get_filename_component(given_program "${given_program}" NAME)
    if(given_program STREQUAL "ccache")
      list(PREPEND given ${any_checkout})
    endif()
    set(CMAKE_${language}_COMPILER_LAUNCHER sh "${keep_warnings}" ${given})
  endif()
endforeach()
