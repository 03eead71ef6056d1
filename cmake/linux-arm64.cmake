# Builds for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). qemu-user runs the programs on another machine.
set(UPKIT_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
