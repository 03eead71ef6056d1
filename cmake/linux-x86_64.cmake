# Builds for x86-64 Linux from another machine with Debian's cross compiler
# (g++-x86-64-linux-gnu). qemu-user runs the programs on another machine.
set(UPKIT_CROSS_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
