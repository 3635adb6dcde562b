# The archives of the dist target, checked as users get them: the test
# dist_archives makes them as `./dev.sh dist` does, then the Octave package is
# installed, used and removed in a real Octave, in a package prefix and a HOME
# of its own, and the binary archive is listed and unpacked.
add_executable(modulesmoke modulesmoke.cpp)
target_link_libraries(modulesmoke PRIVATE mexloader)

set(archives ${CMAKE_BINARY_DIR}/dist/${PROJECT_NAME}-${PROJECT_VERSION})
set(work ${CMAKE_CURRENT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${work}/home)

add_test(NAME dist_archives COMMAND ${FLOWMEX_DIST_COMMAND})
set_tests_properties(dist_archives PROPERTIES FIXTURES_SETUP dist)

add_test(NAME dist_octave_package
         COMMAND ${OCTAVE_EXECUTABLE} --norc --quiet --no-history --eval
                 "addpath('${CMAKE_CURRENT_SOURCE_DIR}/octave'); check_package('${archives}.tar.gz', '${PROJECT_NAME}', '${PROJECT_VERSION}', '${FLOWMEX_OCTAVE_DIR}', '${work}/octave')")
set_tests_properties(dist_octave_package PROPERTIES
  FIXTURES_REQUIRED dist ENVIRONMENT "HOME=${work}/home" TIMEOUT 600)

add_test(NAME dist_binary_archive
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_binzip.sh ${archives}-bin.zip
                 ${PROJECT_NAME} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE_DIR:flowrelax> ${FLOWMEX_MEXW64_DIR}
                 $<TARGET_FILE:modulesmoke> ${work}/bin)
set_tests_properties(dist_binary_archive PROPERTIES FIXTURES_REQUIRED dist SKIP_RETURN_CODE 77)
