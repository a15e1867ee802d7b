# The installed tree has the build tree's layout: bin/vexa, libexec/vexa/ (the shell host, the lid daemon and
# the command-line tool, which must not shadow the app on PATH), share/vexa/, and the desktop's own folders.
# The app finds share/ and libexec/ from its own path, so the prefix may be anywhere; the lid daemon's system
# files are only read from a standard prefix (/usr or /usr/local).
install(TARGETS vexa-shell vexa-command RUNTIME DESTINATION libexec/vexa)
# The lid daemon is also installed alone (`make install-lid-daemon`: the component lid-power).
install(TARGETS vexa-lid-power RUNTIME DESTINATION libexec/vexa COMPONENT lid-power)

# Files that name an installed path are written at install time, for the prefix actually installed to.
foreach(part IN ITEMS lid-power app)
  set(component Unspecified)
  if(part STREQUAL "lid-power")
    set(component lid-power)
  endif()
  install(CODE "set(VEXA_RESOURCES \"${CMAKE_SOURCE_DIR}/resources\")
set(VEXA_STAGING \"${CMAKE_BINARY_DIR}/install-staging\")
set(VEXA_PART ${part})" COMPONENT ${component})
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallSystemFiles.cmake COMPONENT ${component})
endforeach()

# The Debian package: `make package` (cpack) in build/package/.
set(VEXA_PACKAGE_CONTACT "VEXA developers <packages@quenmor.dev>" CACHE STRING "The package's maintainer")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR "VEXA developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use your own computers from one another")
set(CPACK_PACKAGE_DESCRIPTION
    "VEXA links your own computers over an encrypted peer-to-peer connection, so that each one can use the
others' terminals, screen, audio, clipboard, files and local web services.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped: the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXA_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VEXA_HOMEPAGE})
# The libraries it links come from dpkg-shlibdeps; what it loads by name does not show there: the GStreamer
# elements of the peer connection and the camera, and the bus daemon of the session and the lid daemon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "dbus, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# The keyring keeps the device identity and the pairings.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_test(NAME install-layout COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-install ${CMAKE_BINARY_DIR})
set_tests_properties(install-layout PROPERTIES LABELS package TIMEOUT 300 RESOURCE_LOCK install_manifest)
