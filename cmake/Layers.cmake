# One library target per source folder. Sources are found by globbing, so adding a file
# never needs a change here; a folder with no sources yet becomes an interface target.
#
#   tessan_layer(<target> <folder> [NONRECURSIVE] [EXCLUDE <file names...>] [DEPS <targets...>])
#
# EXCLUDE leaves out files that belong with the folder but build in a layer above it.
function(tessan_layer target folder)
  cmake_parse_arguments(L "NONRECURSIVE" "" "DEPS;EXCLUDE" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  if(L_NONRECURSIVE)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  foreach(name ${L_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${name}$")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${TESSAN_WARNINGS})
    target_include_directories(${target} PUBLIC ${TESSAN_INCLUDE_DIRS})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${TESSAN_INCLUDE_DIRS})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One target per sub-folder of <folder> (a reader family or a card layout), gathered
# under one interface target named <aggregate>.
function(tessan_family_layers aggregate folder)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  add_library(${aggregate} INTERFACE)
  target_link_libraries(${aggregate} INTERFACE ${L_DEPS})
  file(GLOB children LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${folder}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      get_filename_component(name ${child} NAME)
      string(TOLOWER "${aggregate}_${name}" target)
      tessan_layer(${target} ${folder}/${name} DEPS ${L_DEPS})
      target_link_libraries(${aggregate} INTERFACE ${target})
    endif()
  endforeach()
endfunction()

macro(tessan_driver_layers folder)
  tessan_family_layers(tessan_drivers ${folder} ${ARGN})
endmacro()

macro(tessan_card_layers folder)
  tessan_family_layers(tessan_cards ${folder} ${ARGN})
endmacro()

set(TESSAN_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/lib/LinuxLib/src
  ${PROJECT_SOURCE_DIR}/lib/LinuxLib/src/other
  ${PROJECT_SOURCE_DIR}/src/lib
  ${PROJECT_SOURCE_DIR})
