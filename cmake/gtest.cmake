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
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
