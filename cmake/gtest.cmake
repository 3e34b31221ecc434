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

function(kovrin_add_gtest target)
  # A device's type information stays inside kovrin.so, which exports one
  # symbol, so a suite cannot check the dynamic type of a device it holds;
  # the plug-in itself is still checked.
  if(KOVRIN_SANITIZE MATCHES "undefined|vptr")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${ARGN})
endfunction()
