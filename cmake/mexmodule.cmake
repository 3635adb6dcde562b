# flowmex_add_module(NAME SOURCE KERNEL)
#
# A host module as users load it, in <build>/mexa64 or <build>/mexw64. The
# entry point and kernel use no C++ runtime, so the module is linked without
# one: hosts bring their own (on Linux often an older libstdc++; on Windows
# none of MinGW's DLLs).
#  - Linux: NAME.mexa64, exporting only mexFunction, bound to the version node
#    MEX; needs only libmx, libmex, libm and libc.
#  - Windows: NAME.mexw64, exporting only mexFunction (by name, through
#    dllexport); imports only libmx.dll, libmex.dll and system DLLs.
function(flowmex_add_module name source kernel)
  add_library(${name} MODULE ${source})
  target_link_libraries(${name} PRIVATE ${kernel} mexargs mexapi mx mex)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  if(WIN32)
    # -s: without it the module carries the symbol table and debug sections of
    # the MinGW runtime objects linked into it, five times the code's size.
    target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++ -s)
    set(suffix mexw64)
  else()
    target_compile_options(${name} PRIVATE -fvisibility=hidden)
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/mexfunction.map)
    if(NOT FLOWMEX_SANITIZE)
      target_link_options(${name} PRIVATE -Wl,--no-undefined -nodefaultlibs)
      target_link_libraries(${name} PRIVATE m c gcc)
    endif()
    set_target_properties(${name} PROPERTIES
      SKIP_BUILD_RPATH ON
      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/mexfunction.map)
    set(suffix mexa64)
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${suffix}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${suffix})
endfunction()
