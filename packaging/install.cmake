# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (`cpack -G DEB` in a build directory).
#
#   bin/mkupgrade
#   lib/upkit/<target>/upgrade      the upgrade program mkupgrade ships, per target
#   share/man/man1/{upgrade,mkupgrade}.1.gz
#   share/bash-completion/completions/mkupgrade
#   share/lintian/overrides/upkit
#   share/doc/upkit/{README.md,copyright,changelog.gz}
#
# mkupgrade finds the shipped programs from its own location, as
# ../lib/upkit/<target>/upgrade, so the tree works under any prefix.

set(UPKIT_PROGRAM_DIR lib/upkit)
set(UPKIT_DOC_DIR share/doc/upkit)

# UPKIT_HOST_TARGET (cmake/shipped.cmake) names the machine the build is for.
target_compile_definitions(upkit_authoring PRIVATE UPKIT_HOST_TARGET="${UPKIT_HOST_TARGET}")

# The static program of each system the build makes (see UPKIT_SHIP), so
# that the installed mkupgrade can ship any of them with --target; without
# the own system's, the build's own upgrade program stands in for it.
install(TARGETS mkupgrade RUNTIME DESTINATION bin)
foreach(system ${UPKIT_SHIP})
  install(PROGRAMS ${UPKIT_SHIPPED_DIR}/${system}/upgrade
          DESTINATION ${UPKIT_PROGRAM_DIR}/${system})
endforeach()
if(NOT UPKIT_HOST_TARGET IN_LIST UPKIT_SHIP)
  install(TARGETS upgrade RUNTIME DESTINATION ${UPKIT_PROGRAM_DIR}/${UPKIT_HOST_TARGET})
endif()

# The manual pages carry the project's version and are installed
# compressed, as man finds them and as Debian wants them.
find_program(UPKIT_GZIP gzip REQUIRED)
set(upkit_man_out ${CMAKE_BINARY_DIR}/man)
set(upkit_man_pages)
foreach(page upgrade.1 mkupgrade.1)
  set(UPKIT_VERSION ${PROJECT_VERSION})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${upkit_man_out}/${page} @ONLY)
  add_custom_command(OUTPUT ${upkit_man_out}/${page}.gz
    COMMAND ${UPKIT_GZIP} -9 -n -c ${upkit_man_out}/${page} > ${upkit_man_out}/${page}.gz
    DEPENDS ${upkit_man_out}/${page}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND upkit_man_pages ${upkit_man_out}/${page}.gz)
endforeach()

# The package's changelog in Debian's format, with the project's version;
# compressed like the manual pages.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${UPKIT_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(upkit_install_files ALL
  DEPENDS ${upkit_man_pages} ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

install(FILES ${upkit_man_pages} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mkupgrade.bash
        DESTINATION share/bash-completion/completions RENAME mkupgrade)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/upkit.lintian-overrides
        DESTINATION share/lintian/overrides RENAME upkit)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${UPKIT_DOC_DIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upkit)
set(CPACK_PACKAGE_VENDOR "upkit project")
set(CPACK_PACKAGE_CONTACT "upkit maintainers <maintainers@upkit.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and inspect in-place upgrades of installed products")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mkupgrade compares two releases of a product, each a directory of
files, and writes an upgrade: a description file, one patch data file for
each changed file, an optional bug-fix list and the upgrade program, as a
directory or as one ZIP archive. The user unpacks the upgrade into the
product's installation directory and runs the program there; it verifies
every installed file, writes the new files beside the old ones and swaps
them in only when all are written.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
