# What `cmake --install` puts beside the binary, and the Debian package that
# `cpack -G DEB` makes of it: the man page, the systemd units (installed,
# not enabled), the service's user and folders (sysusers.d, tmpfiles.d), the
# example settings and the licence.

# The man page, compressed as Debian expects.
set(FITSWEEP_MAN_GZ ${PROJECT_BINARY_DIR}/fitsweep.1.gz)
add_custom_command(OUTPUT ${FITSWEEP_MAN_GZ}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/fitsweep.1 > ${FITSWEEP_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/fitsweep.1
  COMMENT "Compressing the man page")
add_custom_target(fitsweep_man ALL DEPENDS ${FITSWEEP_MAN_GZ})
install(FILES ${FITSWEEP_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The service starts the installed binary: its path is known only at install
# time, where cpack sets its own prefix.
set(FITSWEEP_SERVICE ${PROJECT_BINARY_DIR}/install/fitsweep.service)
install(CODE "
  file(READ [[${PROJECT_SOURCE_DIR}/deploy/fitsweep.service]] unit)
  string(REPLACE [[ExecStart=/usr/local/bin/fitsweep]]
         \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fitsweep\" unit \"\${unit}\")
  file(WRITE [[${FITSWEEP_SERVICE}]] \"\${unit}\")
")
# Debian strips .comment too (the compiler's version, once per object), as
# dh_strip does; CPack's stripping keeps it.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fitsweep\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fitsweep\")
  endif()
")
set(FITSWEEP_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, relative to the prefix")
install(FILES ${FITSWEEP_SERVICE} ${PROJECT_SOURCE_DIR}/deploy/fitsweep.timer
        DESTINATION ${FITSWEEP_SYSTEMD_UNIT_DIR})
install(FILES deploy/fitsweep.env.example deploy/fitsweep.rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The user and the folders the service runs with; the package's postinst
# applies them.
install(FILES deploy/fitsweep.sysusers DESTINATION lib/sysusers.d RENAME fitsweep.conf)
install(FILES deploy/fitsweep.tmpfiles DESTINATION lib/tmpfiles.d RENAME fitsweep.conf)
install(FILES deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME fitsweep)

set(FITSWEEP_PACKAGE_CONTACT "fitsweep maintainers <maintainers@fitsweep.invalid>" CACHE STRING
    "The package's Maintainer field: name <address>")

# A native package's changelog, as Debian expects one; the entry names the
# version built.
string(TIMESTAMP FITSWEEP_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/install/changelog
"fitsweep (${PROJECT_VERSION}) stable; urgency=medium

  * Built from source with CPack; see README.md for what changed.

 -- ${FITSWEEP_PACKAGE_CONTACT}  ${FITSWEEP_BUILD_DATE}
")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/install/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/install/changelog > ${PROJECT_BINARY_DIR}/install/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/install/changelog)
add_custom_target(fitsweep_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/install/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/install/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME fitsweep)
set(CPACK_PACKAGE_VENDOR "fitsweep")
set(CPACK_PACKAGE_CONTACT "${FITSWEEP_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "fitsweep is a one-shot batch command: it reads the pending job postings\n\
from PostgreSQL, asks an OpenAI-style chat service whether the candidate\n\
should apply, writes each status back and announces each assessed posting\n\
on RabbitMQ. The systemd timer ships disabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) lists what the binary links: libpq5, librabbitmq4,
# libcurl4, libssl3 and the C and C++ runtimes, with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst creates the user and folders with these two tools, as
# debhelper's packages do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
# Creating the user and folders, and disabling and forgetting the units on
# removal and purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package's contents, checked by ctest (not for sanitizer builds, whose
# binary is not one to ship).
if(FITSWEEP_BUILD_TESTS AND NOT FITSWEEP_SANITIZE)
  add_test(NAME debian_package
           COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_package.sh ${PROJECT_BINARY_DIR})
endif()
