# flowmex_add_module(NAME SOURCE KERNEL)
#
# A host module as users load it: NAME.mexa64 in <build>/mexa64, exporting only
# mexFunction (bound to the version node MEX), needing only libmx, libmex,
# libm and libc. The entry point and kernel use no C++ runtime, so the module is
# linked without libstdc++ and libgcc_s: hosts bring their own, often older one.
function(flowmex_add_module name source kernel)
  add_library(${name} MODULE ${source})
  target_link_libraries(${name} PRIVATE ${kernel} mexargs mexapi mx mex)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/mexfunction.map
    -Wl,--no-undefined -nodefaultlibs)
  target_link_libraries(${name} PRIVATE m c gcc)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".mexa64"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/mexa64
    SKIP_BUILD_RPATH ON
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/mexfunction.map)
endfunction()
