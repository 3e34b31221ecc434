# GoogleTest: the system's, or built from the sources Debian ships when
# cross-building.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  add_library(kovrin::gtest ALIAS gtest_main)
else()
  find_package(GTest REQUIRED)
  add_library(kovrin::gtest INTERFACE IMPORTED)
  target_link_libraries(kovrin::gtest INTERFACE GTest::gtest_main)
endif()

if(NOT KOVRIN_NM)
  find_program(KOVRIN_NM NAMES ${CMAKE_NM} nm)
endif()

# When cross-building, programs that tests start themselves (the runner, the
# simulator) run through the emulator too: KOVRIN_EXEC_WRAPPER names a script
# that runs a program of the target.
set(KOVRIN_TEST_ENVIRONMENT)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_kovrin_exec "")
  foreach(arg ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND _kovrin_exec " '${arg}'")
  endforeach()
  set(KOVRIN_EXEC_WRAPPER ${PROJECT_BINARY_DIR}/target-exec)
  file(WRITE ${KOVRIN_EXEC_WRAPPER}.in
    "#!/bin/sh\n# Runs a program of the target under emulation.\nexec${_kovrin_exec} \"$@\"\n")
  file(COPY_FILE ${KOVRIN_EXEC_WRAPPER}.in ${KOVRIN_EXEC_WRAPPER} ONLY_IF_DIFFERENT)
  file(CHMOD ${KOVRIN_EXEC_WRAPPER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(KOVRIN_TEST_ENVIRONMENT ENVIRONMENT KOVRIN_EXEC_WRAPPER=${KOVRIN_EXEC_WRAPPER})
endif()

# Registers the cases of a GoogleTest program; extra arguments are further
# test properties (e.g. LABELS name).
function(kovrin_add_gtest target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ${KOVRIN_TEST_ENVIRONMENT} ${ARGN})
endfunction()
