# What every cross toolchain of this project shares. The including file sets
#   KOVRIN_TRIPLE       Debian's triplet (mipsel-linux-gnu, aarch64-linux-gnu)
#   KOVRIN_QEMU_NAME    the qemu-user program that runs the target's programs
#   KOVRIN_ELF_IDENT    the first six bytes of the target's ELF objects, in hex
#   KOVRIN_ELF_MACHINE  e_machine as its two bytes are stored, in hex
# and CMAKE_SYSTEM_PROCESSOR.
#   KOVRIN_SYSROOT      folder holding the target's libraries (usr/include,
#                       usr/lib/<triplet>), unpacked from Debian packages
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${KOVRIN_TRIPLE})

set(CMAKE_C_COMPILER ${KOVRIN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KOVRIN_TRIPLE}-g++)
set(CMAKE_NM ${KOVRIN_TRIPLE}-nm CACHE FILEPATH "")

if(NOT KOVRIN_SYSROOT AND DEFINED ENV{KOVRIN_SYSROOT})
  set(KOVRIN_SYSROOT $ENV{KOVRIN_SYSROOT})
endif()
if(NOT KOVRIN_SYSROOT)
  message(FATAL_ERROR "KOVRIN_SYSROOT: folder of the target's libraries is not set")
endif()
# try_compile projects read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOVRIN_SYSROOT)

# The C library of the cross toolchain.
set(KOVRIN_TARGET_LIBC /usr/${KOVRIN_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${KOVRIN_SYSROOT} ${KOVRIN_TARGET_LIBC})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries of the sysroot pull in others of the sysroot when linked.
set(KOVRIN_TARGET_LIBDIRS
  ${KOVRIN_SYSROOT}/usr/lib/${KOVRIN_TRIPLE}
  ${KOVRIN_SYSROOT}/lib/${KOVRIN_TRIPLE})
# Read-only relocations after start-up, as Debian's native compiler links by
# default (its cross compilers do not).
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -Wl,-z,relro")
endforeach()
foreach(dir ${KOVRIN_TARGET_LIBDIRS})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

# qemu-user runs the target's programs: -L gives the root in which the
# target's dynamic loader and C library are found; the libraries of the
# sysroot come through the guest's LD_LIBRARY_PATH.
find_program(KOVRIN_QEMU ${KOVRIN_QEMU_NAME})
if(KOVRIN_QEMU)
  string(REPLACE ";" ":" _kovrin_ld_path "${KOVRIN_TARGET_LIBDIRS}")
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${KOVRIN_QEMU} -L ${KOVRIN_TARGET_LIBC} -E LD_LIBRARY_PATH=${_kovrin_ld_path})
endif()
