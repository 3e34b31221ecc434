# Libraries from the system (or, when cross-building, from the sysroot that
# CMAKE_FIND_ROOT_PATH names). Each becomes an imported target.
find_package(Threads REQUIRED)

function(kovrin_find_lib target header lib)
  find_path(${target}_INCLUDE ${header} PATH_SUFFIXES ${ARGN})
  find_library(${target}_LIBRARY ${lib})
  if(NOT ${target}_INCLUDE OR NOT ${target}_LIBRARY)
    message(FATAL_ERROR "${lib}: header ${header} or library not found")
  endif()
  add_library(${target} UNKNOWN IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${${target}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE}")
endfunction()

kovrin_find_lib(dep::jsoncpp json/json.h jsoncpp jsoncpp)
kovrin_find_lib(dep::modbus modbus.h modbus modbus)
kovrin_find_lib(dep::sqlite3 sqlite3.h sqlite3)
kovrin_find_lib(dep::zstd zstd.h zstd)

find_path(BOOST_INCLUDE boost/date_time/posix_time/posix_time.hpp)
if(NOT BOOST_INCLUDE)
  message(FATAL_ERROR "Boost headers not found")
endif()
add_library(dep::boost INTERFACE IMPORTED)
set_target_properties(dep::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${BOOST_INCLUDE}")
