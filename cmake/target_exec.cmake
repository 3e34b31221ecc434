# Cross-built tests start programs of the target themselves (the runner, the
# simulator): KOVRIN_EXEC_WRAPPER, set for the whole test run, names a script
# that runs a program of the target under the emulator.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_kovrin_exec "")
  foreach(arg ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND _kovrin_exec " '${arg}'")
  endforeach()
  set(KOVRIN_EXEC_WRAPPER ${PROJECT_BINARY_DIR}/target-exec)
  # An ELF object of the target's class, byte order and machine (the
  # toolchain file says which) runs under the emulator; anything else
  # (/bin/sh, ...) directly.
  file(WRITE ${KOVRIN_EXEC_WRAPPER}.in [=[
#!/bin/sh
# Runs a program of the target under emulation, any other program directly.
ident=$(od -An -tx1 -N6 "$1" 2>/dev/null | tr -d ' \n')
machine=$(od -An -tx1 -j18 -N2 "$1" 2>/dev/null | tr -d ' \n')
if [ "$ident" = ]=] "${KOVRIN_ELF_IDENT}" [=[ ] && [ "$machine" = ]=] "${KOVRIN_ELF_MACHINE}" [=[ ]; then
  exec]=] "${_kovrin_exec}" [=[ "$@"
fi
exec "$@"
]=])
  file(COPY_FILE ${KOVRIN_EXEC_WRAPPER}.in ${KOVRIN_EXEC_WRAPPER} ONLY_IF_DIFFERENT)
  file(CHMOD ${KOVRIN_EXEC_WRAPPER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(WRITE ${PROJECT_BINARY_DIR}/target-exec-env.cmake
    "set(ENV{KOVRIN_EXEC_WRAPPER} \"${KOVRIN_EXEC_WRAPPER}\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
    ${PROJECT_BINARY_DIR}/target-exec-env.cmake)
endif()
