# The same entry points and kernels as Octave modules, NAME.mex in
# <build>/octave next to their help files, against Octave's installed mex.h
# (found through mkoctfile). Octave's mwSize is 64-bit; the entry points
# range-check every extent they hand to the kernels.

find_program(MKOCTFILE_EXECUTABLE mkoctfile)
find_program(OCTAVE_EXECUTABLE NAMES octave-cli octave)
if(NOT MKOCTFILE_EXECUTABLE OR NOT OCTAVE_EXECUTABLE)
  message(STATUS "Octave modules: skipped (no mkoctfile or octave; install octave and liboctave-dev)")
  return()
endif()

execute_process(COMMAND ${MKOCTFILE_EXECUTABLE} -p OCTINCLUDEDIR
                OUTPUT_VARIABLE OCTAVE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${OCTAVE_INCLUDE_DIR}/mex.h)
  message(STATUS "Octave modules: skipped (no mex.h in '${OCTAVE_INCLUDE_DIR}')")
  return()
endif()
message(STATUS "Octave modules: against ${OCTAVE_INCLUDE_DIR}/mex.h, tested with ${OCTAVE_EXECUTABLE}")
set(FLOWMEX_OCTAVE ON)
set(FLOWMEX_OCTAVE_DIR ${CMAKE_BINARY_DIR}/octave)

foreach(module IN ITEMS flowrelax:solver:relaxsweep voxsample:sampler:samplevolume
                        flowlevel:level:levelwork)
  string(REPLACE ":" ";" parts ${module})
  list(GET parts 0 name)
  list(GET parts 1 dir)
  list(GET parts 2 kernel)
  add_library(${name}_octave MODULE ${PROJECT_SOURCE_DIR}/${dir}/${name}.cpp)
  # Octave's headers only: ours must not be on this path.
  target_include_directories(${name}_octave PRIVATE ${OCTAVE_INCLUDE_DIR}/.. ${OCTAVE_INCLUDE_DIR})
  target_link_libraries(${name}_octave PRIVATE ${kernel} mexargs)
  target_link_options(${name}_octave PRIVATE -Wl,-Bsymbolic
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/mexfunction.map)
  set_target_properties(${name}_octave PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mex"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/octave)
endforeach()

# The toolbox's M files (the modules' help text, which `help NAME` shows, and
# the functions built on the modules) sit beside the modules, so that only
# this folder goes on the path: toolbox/ itself on the path would shadow the
# modules with their help files.
file(GLOB_RECURSE toolbox_files RELATIVE ${PROJECT_SOURCE_DIR}/toolbox CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/toolbox/*.m)
foreach(file IN LISTS toolbox_files)
  configure_file(${PROJECT_SOURCE_DIR}/toolbox/${file} ${CMAKE_BINARY_DIR}/octave/${file} COPYONLY)
endforeach()
