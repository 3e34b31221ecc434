# Cross-build for ARM64 gateways: 64-bit little-endian ARM Linux, Debian's
# aarch64-linux-gnu toolchain. Programs run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KOVRIN_TRIPLE aarch64-linux-gnu)
set(KOVRIN_QEMU_NAME qemu-aarch64)
# ELF, 64-bit, little-endian; machine 183 (AArch64).
set(KOVRIN_ELF_IDENT 7f454c460201)
set(KOVRIN_ELF_MACHINE b700)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
