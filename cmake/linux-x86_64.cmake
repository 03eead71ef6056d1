# Builds for x86-64 Linux from another machine with Debian's cross compiler
# (g++-x86-64-linux-gnu). qemu-user runs the programs on another machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(UPKIT_QEMU_X86_64 qemu-x86_64-static)
if(UPKIT_QEMU_X86_64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPKIT_QEMU_X86_64})
endif()
