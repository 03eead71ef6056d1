# Cross-builds the upgrade program for 64-bit Windows with Debian's
# mingw-w64 compiler (package g++-mingw-w64-x86-64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake
# The result is one static executable that needs no DLL beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UPKIT_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model's compiler brings a complete C++ runtime (std::thread
# and friends); linked statically it adds no DLL.
find_program(CMAKE_CXX_COMPILER NAMES ${UPKIT_MINGW_PREFIX}-g++-posix ${UPKIT_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${UPKIT_MINGW_PREFIX}-gcc-posix ${UPKIT_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${UPKIT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${UPKIT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
