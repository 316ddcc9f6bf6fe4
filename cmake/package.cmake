# What `cmake --install` puts beside the binary, and the Debian package that
# `cpack -G DEB` makes of it: the man page, the systemd units (installed,
# not enabled) and the example settings.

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
set(FITSWEEP_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, relative to the prefix")
install(FILES ${FITSWEEP_SERVICE} ${PROJECT_SOURCE_DIR}/deploy/fitsweep.timer
        DESTINATION ${FITSWEEP_SYSTEMD_UNIT_DIR})
install(FILES deploy/fitsweep.env.example deploy/fitsweep.rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME fitsweep)
set(CPACK_PACKAGE_VENDOR "fitsweep")
set(CPACK_PACKAGE_CONTACT "fitsweep maintainers <fitsweep@localhost>")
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
# The libraries named by hand; dpkg-shlibdeps adds the C and C++ runtimes
# and the versions the binary needs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, librabbitmq4, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
