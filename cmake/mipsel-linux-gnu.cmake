# Cross-build for the gateway: 32-bit little-endian MIPS Linux, Debian's
# mipsel-linux-gnu toolchain. Tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KOVRIN_TRIPLE mipsel-linux-gnu)
set(KOVRIN_QEMU_NAME qemu-mipsel)
# ELF, 32-bit, little-endian; machine 8 (MIPS).
set(KOVRIN_ELF_IDENT 7f454c460101)
set(KOVRIN_ELF_MACHINE 0800)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
