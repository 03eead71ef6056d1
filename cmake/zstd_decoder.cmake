# zstd's decoder for the Windows upgrade program, which reads the delta
# bodies' zstd frames. Debian has no zstd for mingw-w64, so the build fetches
# Debian's own source of the libzstd package once, checks it against the
# SHA-256 sums pinned here (those of the archive's signed Sources index),
# and compiles only zstd's decompression (lib/common and lib/decompress)
# into a static library with the cross compiler.
#
#   UPKIT_DOWNLOADS        where the fetched files are kept (default: the
#                          build directory's downloads/; the main build
#                          passes its own, so a new cross build fetches
#                          nothing again)
#   UPKIT_ZSTD_SOURCE_DIR  a zstd source tree to use instead (lib/ in it),
#                          for a machine that cannot reach the archive
#
# upkit_zstd_decoder(VAR) sets VAR to the library's target, or to "" with a
# note when the source cannot be had: the program is then built without a
# delta decoder, refuses delta bodies, and mkupgrade makes none for it.

# zstd is C; a language is enabled at the top level only.
enable_language(C)

set(UPKIT_DOWNLOADS ${CMAKE_BINARY_DIR}/downloads CACHE PATH
    "Where the build keeps the third-party sources it fetches")
set(UPKIT_ZSTD_SOURCE_DIR "" CACHE PATH "A zstd source tree for the Windows program's decoder")

set(UPKIT_ZSTD_VERSION 1.5.4+dfsg2)
set(UPKIT_ZSTD_ORIG libzstd_${UPKIT_ZSTD_VERSION}.orig.tar.xz)
set(UPKIT_ZSTD_ORIG_SHA256 8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953)
# Debian's changes, newest first: bookworm's security update, then bookworm
# as released. Each is a revision, where its debian.tar.xz lies below the
# archive's root, and the tarball's SHA-256.
set(UPKIT_ZSTD_REVISIONS
    "5+deb12u1|debian-security/pool/updates/main/libz/libzstd|3fc65ef89cc6f2e0e31846122fa93b0ec2ad6e0c3a18480d82fc4ecfbf7fb5d4"
    "5|debian/pool/main/libz/libzstd|82ce911445772861d0838bd4545f93bc50658bc7f3cefdb17a307dfb8ffca5d8")
set(UPKIT_DEBIAN_ARCHIVE http://deb.debian.org CACHE STRING
    "The Debian archive the build fetches third-party sources from")
set(UPKIT_ZSTD_ORIG_PATH debian/pool/main/libz/libzstd)
# A machine without a network gives up at once; a slow archive gets time.
set(UPKIT_FETCH_INACTIVITY_SECONDS 20)
set(UPKIT_FETCH_SECONDS 120)

# Fetches URL to FILE unless FILE already has the SHA-256; OK is true when
# it has it afterwards. A failed or wrong fetch leaves no file behind.
function(upkit_fetch url file sha256 ok)
  set(${ok} FALSE PARENT_SCOPE)
  if(EXISTS ${file})
    file(SHA256 ${file} have)
    if(have STREQUAL sha256)
      set(${ok} TRUE PARENT_SCOPE)
      return()
    endif()
    file(REMOVE ${file})
  endif()
  file(DOWNLOAD ${url} ${file}.part STATUS status
       INACTIVITY_TIMEOUT ${UPKIT_FETCH_INACTIVITY_SECONDS} TIMEOUT ${UPKIT_FETCH_SECONDS})
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    list(GET status 1 why)
    message(STATUS "zstd source: could not fetch ${url}: ${why}")
    file(REMOVE ${file}.part)
    return()
  endif()
  file(SHA256 ${file}.part have)
  if(NOT have STREQUAL sha256)
    message(STATUS "zstd source: ${url} is not the file pinned here (SHA-256 ${have})")
    file(REMOVE ${file}.part)
    return()
  endif()
  file(RENAME ${file}.part ${file})
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# Unpacks the pinned source with the newest Debian revision that can be had
# into DIR; sets SOURCE to the tree (or "") and WHAT to what it is.
function(upkit_zstd_unpack dir source what)
  set(${source} "" PARENT_SCOPE)
  file(MAKE_DIRECTORY ${UPKIT_DOWNLOADS})
  upkit_fetch(${UPKIT_DEBIAN_ARCHIVE}/${UPKIT_ZSTD_ORIG_PATH}/${UPKIT_ZSTD_ORIG}
              ${UPKIT_DOWNLOADS}/${UPKIT_ZSTD_ORIG} ${UPKIT_ZSTD_ORIG_SHA256} have_orig)
  if(NOT have_orig)
    return()
  endif()
  set(revision "")
  foreach(entry ${UPKIT_ZSTD_REVISIONS})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 r)
    list(GET fields 1 path)
    list(GET fields 2 sum)
    set(tarball libzstd_${UPKIT_ZSTD_VERSION}-${r}.debian.tar.xz)
    upkit_fetch(${UPKIT_DEBIAN_ARCHIVE}/${path}/${tarball} ${UPKIT_DOWNLOADS}/${tarball} ${sum}
                have_revision)
    if(have_revision)
      set(revision ${r})
      break()
    endif()
  endforeach()
  list(GET UPKIT_ZSTD_REVISIONS 0 newest)
  string(REGEX REPLACE "\\|.*" "" newest "${newest}")
  if(revision STREQUAL "")
    set(label ${UPKIT_ZSTD_VERSION})
  else()
    set(label ${UPKIT_ZSTD_VERSION}-${revision})
  endif()
  if(NOT revision STREQUAL newest)
    message(WARNING "zstd source: Debian's ${UPKIT_ZSTD_VERSION}-${newest} could not be fetched; "
            "the Windows program's decoder is built from ${label}, without its changes")
  endif()

  set(tree ${dir}/${label})
  if(NOT EXISTS ${tree}/unpacked)
    file(REMOVE_RECURSE ${dir})
    file(ARCHIVE_EXTRACT INPUT ${UPKIT_DOWNLOADS}/${UPKIT_ZSTD_ORIG} DESTINATION ${tree}/work)
    file(GLOB top ${tree}/work/zstd-*)
    if(NOT revision STREQUAL "")
      file(ARCHIVE_EXTRACT INPUT ${UPKIT_DOWNLOADS}/libzstd_${UPKIT_ZSTD_VERSION}-${revision}.debian.tar.xz
           DESTINATION ${top})
      # Debian's patches, in the order of their series file.
      find_program(UPKIT_PATCH patch REQUIRED)
      file(STRINGS ${top}/debian/patches/series series REGEX "^[^#]")
      foreach(line ${series})
        string(REGEX REPLACE "[ \t].*" "" patch "${line}")
        execute_process(COMMAND ${UPKIT_PATCH} -p1 --batch --forward --quiet
                                -i ${top}/debian/patches/${patch}
                        WORKING_DIRECTORY ${top} RESULT_VARIABLE failed OUTPUT_QUIET)
        if(failed)
          message(WARNING "zstd source: Debian's patch ${patch} does not apply")
          return()
        endif()
      endforeach()
    endif()
    file(RENAME ${top} ${tree}/zstd)
    file(REMOVE_RECURSE ${tree}/work)
    file(TOUCH ${tree}/unpacked)
  endif()
  set(${source} ${tree}/zstd PARENT_SCOPE)
  set(${what} "Debian's libzstd ${label}" PARENT_SCOPE)
endfunction()

function(upkit_zstd_decoder var)
  set(${var} "" PARENT_SCOPE)
  if(UPKIT_ZSTD_SOURCE_DIR)
    set(source ${UPKIT_ZSTD_SOURCE_DIR})
    set(what ${UPKIT_ZSTD_SOURCE_DIR})
  else()
    upkit_zstd_unpack(${CMAKE_BINARY_DIR}/zstd-source source what)
  endif()
  if(NOT source OR NOT EXISTS ${source}/lib/zstd.h)
    message(WARNING "note: no zstd source for the ${UPKIT_HOST_TARGET} upgrade program (see "
            "cmake/zstd_decoder.cmake): it is built without a delta decoder, refuses delta "
            "bodies, and mkupgrade makes only the older kinds for it")
    return()
  endif()
  file(GLOB decoder ${source}/lib/common/*.c ${source}/lib/decompress/*.c)
  # pool.c and threading.c serve the multi-threaded encoder alone.
  list(FILTER decoder EXCLUDE REGEX "/(pool|threading)\\.c$")
  add_library(upkit_zstd_decoder STATIC ${decoder})
  # No assembly (its Huffman loops are written for ELF and Mach-O), no
  # decoders of zstd's older formats (mkupgrade makes none), and warnings
  # are zstd's own business.
  target_compile_definitions(upkit_zstd_decoder PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0
                             DEBUGLEVEL=0)
  target_compile_options(upkit_zstd_decoder PRIVATE -w)
  target_include_directories(upkit_zstd_decoder SYSTEM PUBLIC ${source}/lib)
  message(STATUS "zstd decoder for the delta bodies: ${what}")
  set(${var} upkit_zstd_decoder PARENT_SCOPE)
endfunction()
