# Installation of the documentation and the Debian package.
#
#   cmake --install <build> --prefix <dir>   (make install PREFIX=<dir>)
#       <dir>/bin/brenvale
#       <dir>/share/man/man1/brenvale.1.gz
#       <dir>/share/doc/brenvale/{copyright,changelog.gz}
#       <dir>/share/doc/brenvale/examples/{config.json,brenvale.service}
#   cd <build> && cpack -G DEB                (make deb)
#       <build>/brenvale_<version>_<arch>.deb, the same files under /usr
#
# The manual page and the changelog are compressed as Debian policy wants
# them (gzip -9n: no name, no time stamp, so that two builds of one tree give
# the same bytes).
include(GNUInstallDirs)

set(BRENVALE_DEB_MAINTAINER "brenvale maintainers <maintainers@brenvale.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
# The date of this version's changelog entry (RFC 5322 form); changes with
# the version in project().
set(BRENVALE_RELEASE_DATE "Thu, 24 Dec 2026 00:00:00 +0000")

find_program(BRENVALE_GZIP gzip REQUIRED)
set(brenvale_packaged ${PROJECT_BINARY_DIR}/packaged)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${brenvale_packaged}/changelog @ONLY)
add_custom_command(
    OUTPUT ${brenvale_packaged}/brenvale.1.gz ${brenvale_packaged}/changelog.gz
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\" && \"$0\" -9n -c \"$3\" > \"$4\"" ${BRENVALE_GZIP}
            ${PROJECT_SOURCE_DIR}/man/brenvale.1 ${brenvale_packaged}/brenvale.1.gz
            ${brenvale_packaged}/changelog ${brenvale_packaged}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/brenvale.1 ${brenvale_packaged}/changelog
    COMMENT "Compressing the manual page and the changelog"
    VERBATIM)
add_custom_target(brenvale_packaged_docs ALL DEPENDS ${brenvale_packaged}/brenvale.1.gz
                                                     ${brenvale_packaged}/changelog.gz)

install(FILES ${brenvale_packaged}/brenvale.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${brenvale_packaged}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brenvale)
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.json ${PROJECT_SOURCE_DIR}/examples/brenvale.service
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brenvale/examples)

# The example configuration must keep parsing: start the server with it.
if(BRENVALE_TESTS)
    add_test(NAME ExampleConfigParses
             COMMAND sh ${PROJECT_SOURCE_DIR}/examples/check-config.sh $<TARGET_FILE:brenvale>)
    set_tests_properties(ExampleConfigParses PROPERTIES TIMEOUT 60)
endif()

set(CPACK_PACKAGE_NAME brenvale)
set(CPACK_PACKAGE_VENDOR brenvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRENVALE_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-threaded HTTP/1.1 file server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME brenvale)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRENVALE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description, below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "brenvale serves one directory tree over HTTP/1.1 from the console: GET and
HEAD with one byte range and a MIME type by extension, generated HTML index
pages for directories, POST stores the request body as a file and DELETE
removes one. Settings come from a JSON configuration file and the command
line.
.
POST and DELETE are open to every client that reaches the port. The
package installs no service; an example systemd unit and configuration
are in /usr/share/doc/brenvale/examples.")

# dpkg-shlibdeps (package dpkg-dev) computes the dependencies from the
# binary, which CPack finds with file(1); without either (or with
# -DBRENVALE_DPKG_SHLIBDEPS=OFF) they are the libraries the binary links,
# listed by hand.
find_program(BRENVALE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(BRENVALE_FILE_COMMAND file)
if(BRENVALE_DPKG_SHLIBDEPS AND BRENVALE_FILE_COMMAND)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libicu72 (>= 72.1~rc-1~), libstdc++6 (>= 12)")
endif()

set(CPACK_GENERATOR DEB)
include(CPack)
