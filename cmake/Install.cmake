# The installed tree has the build tree's layout: bin/vexa, libexec/vexa/ (the shell host, the lid daemon and
# the command-line tool, which bin/vexa runs for a command word: the two share the name), share/vexa/, and the
# desktop's own folders. The app finds share/ and libexec/ from its own path, so the prefix may be anywhere;
# the lid daemon's system files are only read from a standard prefix (/usr or /usr/local).
install(TARGETS vexa-shell vexa-command RUNTIME DESTINATION libexec/vexa)
# The lid daemon is also installed alone (`make install-lid-daemon`: the component lid-power).
install(TARGETS vexa-lid-power RUNTIME DESTINATION libexec/vexa COMPONENT lid-power)
# The push gateway and its set-up, for the computer devices reach it on: a package of its own.
install(TARGETS vexa-push-gateway RUNTIME DESTINATION bin COMPONENT push-gateway)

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

# The packages' metadata. The homepage (VEXA_HOMEPAGE) is set with the app's metadata.
set(VEXA_PACKAGE_CONTACT "VEXA developers <packages@quenmor.dev>" CACHE STRING "The packages' maintainer")

# What the packages carry and link, for their copyright files and the Licences window: the libraries the
# programs link (the Debian packages dpkg-shlibdeps finds), the JSON headers compiled in, the terminal page's
# JavaScript packages. Written again whenever a program is built anew.
set(debian_docs ${CMAKE_BINARY_DIR}/debian)
set(collect ${CMAKE_CURRENT_LIST_DIR}/collect-licences)
set(collect_common --compiled nlohmann-json3-dev --homepage ${VEXA_HOMEPAGE} --contact ${VEXA_PACKAGE_CONTACT})
add_custom_command(OUTPUT ${debian_docs}/vexa/copyright
  COMMAND ${collect} --copyright ${debian_docs}/vexa/copyright --licences ${VEXA_SHARE_DIR}/licenses
    --bundled ${VEXA_SHARE_DIR}/terminal --name VEXA ${collect_common}
    $<TARGET_FILE:vexa> $<TARGET_FILE:vexa-shell> $<TARGET_FILE:vexa-command> $<TARGET_FILE:vexa-lid-power>
    $<TARGET_FILE:vexa-nat-probe>
  DEPENDS ${collect} vexa vexa-shell vexa-command vexa-lid-power vexa-nat-probe vexa_terminal_assets
  COMMENT "Collecting the licences of what VEXA links and bundles" VERBATIM)
add_custom_command(OUTPUT ${debian_docs}/vexa-push-gateway/copyright
  COMMAND ${collect} --copyright ${debian_docs}/vexa-push-gateway/copyright --name "VEXA push gateway"
    ${collect_common} $<TARGET_FILE:vexa-push-gateway>
  DEPENDS ${collect} vexa-push-gateway
  COMMENT "Collecting the licences of what the push gateway links" VERBATIM)
add_custom_target(vexa_licences ALL DEPENDS ${debian_docs}/vexa/copyright ${debian_docs}/vexa-push-gateway/copyright)

# A changelog entry for the version built, dated by the last commit.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%aD%n%h
  OUTPUT_VARIABLE last_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
if(git_failed OR NOT last_commit)
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog_revision "")
else()
  string(REPLACE "\n" ";" last_commit "${last_commit}")
  list(GET last_commit 0 changelog_date)
  list(GET last_commit 1 revision)
  set(changelog_revision " from revision ${revision}")
endif()
set(package_version ${PROJECT_VERSION}-${VEXA_BUILD_NUMBER})
foreach(package IN ITEMS vexa vexa-push-gateway)
  set(component Unspecified)
  if(package STREQUAL "vexa-push-gateway")
    set(component push-gateway)
  endif()
  file(WRITE ${debian_docs}/${package}/changelog.Debian
       "${package} (${package_version}) unstable; urgency=medium\n\n"
       "  * Version ${PROJECT_VERSION}, build ${VEXA_BUILD_NUMBER}${changelog_revision}.\n\n"
       " -- ${VEXA_PACKAGE_CONTACT}  ${changelog_date}\n")
  execute_process(COMMAND gzip -9nf ${debian_docs}/${package}/changelog.Debian)
  install(FILES ${debian_docs}/${package}/copyright ${debian_docs}/${package}/changelog.Debian.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()
install(DIRECTORY ${VEXA_SHARE_DIR}/licenses DESTINATION share/vexa)

# The Debian packages: `make package` (cpack) in build/package/: vexa (the app, its helpers and the lid
# daemon) and vexa-push-gateway.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR "VEXA developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped: the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified lid-power push-gateway)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP app)
set(CPACK_COMPONENT_LID-POWER_GROUP app)
set(CPACK_COMPONENT_PUSH-GATEWAY_GROUP gateway)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXA_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VEXA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME vexa)
set(CPACK_DEBIAN_APP_DESCRIPTION "Use your own computers from one another
VEXA links your own computers over an encrypted peer-to-peer connection, so
that each one can use the others' terminals, screen, audio, clipboard, files
and local web services.")
# The libraries it links come from dpkg-shlibdeps; what it loads by name does not show there: the GStreamer
# elements of the peer connection and the camera, and the bus daemon of the session and the lid daemon.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS
    "dbus, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# The keyring keeps the device identity and the pairings; two computers pair through a push gateway.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS "vexa-push-gateway")
set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME vexa-push-gateway)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "Push gateway and broker set-up for VEXA devices
The gateway that VEXA devices post their signed push requests to, and its
set-up (vexa-push-gateway setup), which makes its certificates, configures the
MQTT broker it delivers through and the STUN server, and writes their systemd
units.")
# Its setup runs the broker (mosquitto, its dynamic security plugin and mosquitto_ctrl), openssl for the
# certificates, and configures coturn as the devices' STUN server.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "mosquitto, openssl, coturn")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/gateway/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/gateway/postrm)
include(CPack)

add_test(NAME install-layout COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-install ${CMAKE_BINARY_DIR})
set_tests_properties(install-layout PROPERTIES LABELS package TIMEOUT 300 RESOURCE_LOCK install_manifest)
