# Builds for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). qemu-user runs the programs on another machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(UPKIT_QEMU_AARCH64 qemu-aarch64-static)
if(UPKIT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPKIT_QEMU_AARCH64})
endif()
