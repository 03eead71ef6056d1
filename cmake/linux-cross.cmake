# What the toolchain files for Linux on another processor share: Debian's
# cross compiler for UPKIT_CROSS_PROCESSOR (the GNU name, such as aarch64),
# its libraries and headers alone, and qemu-user, when installed, to run
# the programs on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${UPKIT_CROSS_PROCESSOR})
set(CMAKE_CXX_COMPILER ${UPKIT_CROSS_PROCESSOR}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${UPKIT_CROSS_PROCESSOR}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(UPKIT_QEMU_${UPKIT_CROSS_PROCESSOR} qemu-${UPKIT_CROSS_PROCESSOR}-static)
if(UPKIT_QEMU_${UPKIT_CROSS_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPKIT_QEMU_${UPKIT_CROSS_PROCESSOR}})
endif()
