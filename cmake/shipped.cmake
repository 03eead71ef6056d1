# The shipped upgrade program travels to the end user's machine as BASE.EXE,
# so it must run on any Linux of its architecture: it is fully static (no
# program interpreter, no needed shared library), optimised and stripped.
#
# UPKIT_STATIC=ON makes a build of that kind. Every program is linked with
# -static, and find_library() / find_package() see static archives only, so
# a library that the upgrade program links (through them, or by plain name)
# is linked statically there without further ado. Such a build makes only
# the upgrade program.
#
# UPKIT_SHIP lists the systems whose shipped program a normal build makes
# as well, each in a static build of its own under shipped/<system>/build,
# and copies it to shipped/<system>/upgrade beside mkupgrade, which ships it.

# Systems: the cross compiler and its Debian package, used from another
# machine with the toolchain file cmake/<system>.cmake, and the emulator
# that runs the program there.
set(UPKIT_SYSTEMS linux-x86_64 linux-arm64 windows-x86_64)
set(UPKIT_linux-x86_64_COMPILER x86_64-linux-gnu-g++)
set(UPKIT_linux-x86_64_PACKAGE g++-x86-64-linux-gnu)
set(UPKIT_linux-x86_64_EMULATOR qemu-x86_64-static)
set(UPKIT_linux-arm64_COMPILER aarch64-linux-gnu-g++)
set(UPKIT_linux-arm64_PACKAGE g++-aarch64-linux-gnu)
set(UPKIT_linux-arm64_EMULATOR qemu-aarch64-static)
set(UPKIT_windows-x86_64_COMPILER x86_64-w64-mingw32-g++-posix)
set(UPKIT_windows-x86_64_PACKAGE g++-mingw-w64-x86-64)
set(UPKIT_windows-x86_64_EMULATOR wine)
# The files a system's build leaves: the program (shipped under the name
# "upgrade" on every system: it travels as BASE.EXE anyway) and, for
# Windows, the program the tests hold files open with.
set(UPKIT_EXECUTABLE_SUFFIX_windows-x86_64 .exe)
set(UPKIT_HELPERS_windows-x86_64 hold_file.exe)

# The system the build is for, as mkupgrade's --target names it.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" upkit_system)
set(upkit_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(upkit_arch MATCHES "^(aarch64|arm64|ARM64)$")
  set(upkit_arch arm64)
elseif(upkit_arch MATCHES "^(x86_64|amd64|AMD64)$")
  set(upkit_arch x86_64)
endif()
set(UPKIT_HOST_TARGET "${upkit_system}-${upkit_arch}")

option(UPKIT_STATIC "Link fully static, optimised and stripped (the shipped upgrade program)" OFF)
if(UPKIT_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static -s -Wl,--gc-sections)
endif()

# By default a build makes the shipped program of its own system; a build
# with sanitizers or for fuzzing makes none.
set(upkit_default_ship "")
if(NOT (UPKIT_STATIC OR UPKIT_SANITIZE OR UPKIT_FUZZ) AND UPKIT_HOST_TARGET IN_LIST UPKIT_SYSTEMS)
  set(upkit_default_ship ${UPKIT_HOST_TARGET})
endif()
set(UPKIT_SHIP "${upkit_default_ship}" CACHE STRING
    "Systems whose shipped upgrade program this build also makes: linux-x86_64, linux-arm64, windows-x86_64")
set(UPKIT_SHIPPED_DIR ${CMAKE_BINARY_DIR}/shipped)

# Adds one static build per system of UPKIT_SHIP; mkupgrade depends on them.
function(upkit_ship_programs)
  include(ExternalProject)
  foreach(system ${UPKIT_SHIP})
    if(NOT system IN_LIST UPKIT_SYSTEMS)
      message(FATAL_ERROR "UPKIT_SHIP: unknown system ${system} (known: ${UPKIT_SYSTEMS})")
    endif()
    set(dir ${UPKIT_SHIPPED_DIR}/${system})
    set(args -DCMAKE_BUILD_TYPE=Release -DUPKIT_STATIC=ON -DUPKIT_WERROR=${UPKIT_WERROR})
    if(system MATCHES "^windows-")
      # The zstd source its decoder is built from (cmake/zstd_decoder.cmake)
      # is fetched once, into this build's directory.
      list(APPEND args -DUPKIT_DOWNLOADS=${CMAKE_BINARY_DIR}/downloads)
      foreach(setting UPKIT_ZSTD_SOURCE_DIR UPKIT_DEBIAN_ARCHIVE)
        if(${setting})
          list(APPEND args -D${setting}=${${setting}})
        endif()
      endforeach()
    endif()
    if(system STREQUAL UPKIT_HOST_TARGET)
      list(APPEND args -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
    else()
      find_program(compiler_${system} ${UPKIT_${system}_COMPILER})
      if(NOT compiler_${system})
        message(FATAL_ERROR "UPKIT_SHIP names ${system}, which needs the cross compiler "
                "${UPKIT_${system}_COMPILER} (Debian package ${UPKIT_${system}_PACKAGE})")
      endif()
      list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${system}.cmake)
    endif()
    set(install ${CMAKE_COMMAND} -E copy_if_different
        ${dir}/build/upgrade${UPKIT_EXECUTABLE_SUFFIX_${system}} ${dir}/upgrade)
    foreach(helper ${UPKIT_HELPERS_${system}})
      list(APPEND install COMMAND ${CMAKE_COMMAND} -E copy_if_different
           ${dir}/build/${helper} ${dir}/${helper})
    endforeach()
    ExternalProject_Add(shipped_${system}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      PREFIX ${dir}/work
      BINARY_DIR ${dir}/build
      CMAKE_ARGS ${args}
      INSTALL_COMMAND ${install}
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${dir}/upgrade)
    add_dependencies(mkupgrade shipped_${system})
  endforeach()
endfunction()
