# The `dist` target: the archives users install, in <build>/dist.
#  - NAME-VERSION.tar.gz, an Octave package: `pkg install` compiles both
#    modules from src/ with mkoctfile, with the flags of the Octave modules
#    built here.
#  - NAME-VERSION-bin.zip, for MATLAB: the .mexa64 modules built here, the
#    .mexw64 modules of the Windows build (FLOWMEX_MEXW64_DIR) and the M files.
#    Made only when that build's modules are there.
# cmake/makedist.cmake does the work at build time, from a manifest written
# here: the sources, include folders, options and link options of each
# module's targets as CMake will use them, so that the package follows the
# build whatever files the kernels gain.

set(FLOWMEX_MEXW64_DIR ${PROJECT_SOURCE_DIR}/build/windows/mexw64 CACHE PATH
    "The Windows modules for the binary archive (the windows preset's)")

# The compiled parts of one module: its entry-point target and every static
# or object library it links, directly or through interface libraries.
function(flowmex_dist_units target out)
  set(units ${target})
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      if(NOT l OR l IN_LIST units)
        continue()
      endif()
      if(NOT TARGET ${l})
        message(FATAL_ERROR "dist: ${t} links '${l}', which the Octave package cannot build")
      endif()
      get_target_property(ltype ${l} TYPE)
      if(ltype MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        list(APPEND units ${l})
        list(APPEND queue ${l})
      elseif(ltype STREQUAL "INTERFACE_LIBRARY")
        list(APPEND queue ${l})
      else()
        message(FATAL_ERROR "dist: ${t} links ${l} (${ltype}), which the Octave package cannot build")
      endif()
    endforeach()
  endwhile()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

function(flowmex_dist_manifest)
  set(manifest "")
  string(APPEND manifest
    "set(NAME \"${PROJECT_NAME}\")\n"
    "set(VERSION \"${PROJECT_VERSION}\")\n"
    "set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n"
    "set(BINARY_DIR \"${CMAKE_BINARY_DIR}/dist\")\n"
    "set(MEXW64_DIR \"${FLOWMEX_MEXW64_DIR}\")\n"
    "set(MODULES flowrelax voxsample flowlevel)\n")
  foreach(module flowrelax voxsample flowlevel)
    flowmex_dist_units(${module}_octave units)
    string(APPEND manifest
      "set(${module}_MEXA64 \"$<TARGET_FILE:${module}>\")\n"
      "set(${module}_UNITS ${units})\n"
      "set(${module}_LINK_OPTIONS \"$<TARGET_PROPERTY:${module}_octave,LINK_OPTIONS>\")\n")
    foreach(u IN LISTS units)
      # Each unit's own options, as CMake compiles its sources.
      string(APPEND manifest
        "set(${u}_SOURCE_DIR \"$<TARGET_PROPERTY:${u},SOURCE_DIR>\")\n"
        "set(${u}_SOURCES \"$<TARGET_PROPERTY:${u},SOURCES>\")\n"
        "set(${u}_INCLUDES \"$<TARGET_PROPERTY:${u},INCLUDE_DIRECTORIES>\")\n"
        "set(${u}_DEFINITIONS \"$<TARGET_PROPERTY:${u},COMPILE_DEFINITIONS>\")\n"
        "set(${u}_OPTIONS \"$<TARGET_PROPERTY:${u},COMPILE_OPTIONS>\")\n"
        "set(${u}_STANDARD \"$<IF:$<BOOL:$<TARGET_PROPERTY:${u},CXX_EXTENSIONS>>,gnu++,c++>$<TARGET_PROPERTY:${u},CXX_STANDARD>\")\n")
      # Options set on single sources (a file built for a wider instruction set,
      # say), by the source's absolute path.
      get_target_property(dir ${u} SOURCE_DIR)
      get_target_property(sources ${u} SOURCES)
      foreach(s IN LISTS sources)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        string(MAKE_C_IDENTIFIER "${abs}" key)
        foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS)
          get_source_file_property(value ${abs} TARGET_DIRECTORY ${u} ${prop})
          if(value)
            string(APPEND manifest "set(${prop}_${key} \"${value}\")\n")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/dist/manifest.cmake CONTENT "${manifest}")
endfunction()
# Written once the whole project is read, so that it sees every source and
# option the targets get after this file.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL flowmex_dist_manifest)

set(FLOWMEX_DIST_COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/dist/manifest.cmake
    -P ${PROJECT_SOURCE_DIR}/cmake/makedist.cmake)
add_custom_target(dist COMMAND ${FLOWMEX_DIST_COMMAND} VERBATIM
                  COMMENT "Archives in ${CMAKE_BINARY_DIR}/dist")
add_dependencies(dist flowrelax voxsample flowlevel)
set(FLOWMEX_DIST ON)
