# One library target per source folder. Sources are found by globbing, so adding a file
# never needs a change here; a folder with no sources yet becomes an interface target.
#
#   tessan_layer(<target> <folder> [NONRECURSIVE] [DEPS <targets...>])
#
# Include roots: the layer walls are enforced by the compiler.
#   Nothing gets the source tree (or lib/LinuxLib/src, src/lib) as an include directory.
#   Each target that owns headers gets an include root of its own under
#   <build>/include/<target>/, holding one link named as the folder is included:
#     lib/LinuxLib/src/<x>        -> "<x>/..."        (core/Log.h, net/SerialPort.h)
#     lib/LinuxLib/src/other/<x>  -> "<x>/..."        (zmodem/libzmodem/zmodem.h)
#     src/lib/<x>                 -> "<x>/..."        (NFC/Common/Driver.h, Korvel/SAM/...)
#     anything else               -> the folder path  (sim/models/..., tests/support/...)
#   A layer exports its root PUBLIC, so it reaches exactly the targets that link the layer
#   (directly or through a layer above). A file including a header of a layer its target does
#   not link fails with "No such file or directory"; the LayerWalls tests (tests/layers) check
#   it, e.g. cmake --build <build> --target layer_wall_CoreCannotIncludeNet must fail.
#   A NONRECURSIVE layer links its headers one by one, so its sub-folders stay out.
#
# Fitting a new target:
#   - a library folder: tessan_layer(<target> <folder> DEPS <the layers it includes>);
#   - an executable or a hand-made library with headers of its own (a program folder, a test
#     or fuzz helper folder): tessan_include_root(<target> <folder>), then link the layers
#     whose headers it includes. Linking a layer is the only way to see its headers.
function(tessan_include_name folder out)
  set(name ${folder})
  foreach(root lib/LinuxLib/src/other lib/LinuxLib/src src/lib)
    string(LENGTH "${root}/" length)
    string(SUBSTRING "${folder}" 0 ${length} head)
    if(head STREQUAL "${root}/")
      string(SUBSTRING "${folder}" ${length} -1 name)
      break()
    endif()
  endforeach()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A symbolic link, made once; an existing link is never followed or removed.
function(tessan_link source link)
  if(NOT IS_SYMLINK ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  endif()
endfunction()

# Gives <target> the include root of <folder> (PUBLIC for libraries, PRIVATE for programs).
function(tessan_include_root target folder)
  cmake_parse_arguments(R "NONRECURSIVE" "" "" ${ARGN})
  tessan_include_name(${folder} name)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(R_NONRECURSIVE)
    file(GLOB headers CONFIGURE_DEPENDS ${source}/*.h)
    foreach(header ${headers})
      get_filename_component(file ${header} NAME)
      tessan_link(${header} ${root}/${name}/${file})
    endforeach()
  else()
    tessan_link(${source} ${root}/${name})
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(kind STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

function(tessan_layer target folder)
  cmake_parse_arguments(L "NONRECURSIVE" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  if(L_NONRECURSIVE)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    set(recursion NONRECURSIVE)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    set(recursion "")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${TESSAN_WARNINGS})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
  tessan_include_root(${target} ${folder} ${recursion})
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
