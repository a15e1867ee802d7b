# Run by `cmake --install` (and cpack): the files that name the installed programs' paths, written for the
# prefix installed to. The install rules set VEXA_RESOURCES, VEXA_STAGING (a scratch folder) and VEXA_PART:
# lid-power (the daemon's unit, policy and activation file) or app (the app's session bus activation).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(libexec "${prefix}/libexec/vexa")

# The system bus reads policies from /usr/share and /etc only.
if(prefix STREQUAL "/usr")
  set(policy_dir "${prefix}/share/dbus-1/system.d")
else()
  set(policy_dir "/etc/dbus-1/system.d")
endif()

function(vexa_install_written source destination)
  file(READ "${source}" text)
  string(REPLACE "@LIBEXECDIR@" "${libexec}" text "${text}")
  string(REPLACE "@BINDIR@" "${prefix}/bin" text "${text}")
  get_filename_component(name "${source}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${VEXA_STAGING}/${name}")
  file(WRITE "${staged}" "${text}")
  file(INSTALL "${staged}" DESTINATION "${destination}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Into the install manifest, which `make uninstall` reads.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

if(VEXA_PART STREQUAL "app")
  # The session bus starts the app when the desktop or a notification's action asks for it by name.
  vexa_install_written("${VEXA_RESOURCES}/desktop/dev.quenmor.vexa.service.in" "${prefix}/share/dbus-1/services")
  return()
endif()

set(unit "${VEXA_RESOURCES}/systemd/vexa-lid-power.service")
set(policy "${VEXA_RESOURCES}/dbus-1/system.d/dev.quenmor.vexa.LidPower.conf")
set(activation "${VEXA_RESOURCES}/dbus-1/system-services/dev.quenmor.vexa.LidPower.service")
vexa_install_written("${unit}" "${prefix}/lib/systemd/system")
vexa_install_written("${policy}" "${policy_dir}")
vexa_install_written("${activation}" "${prefix}/share/dbus-1/system-services")
# Copies beside the app's resources, from which the app tells that the daemon ships.
foreach(file IN ITEMS "${unit}" "${policy}" "${activation}")
  vexa_install_written("${file}" "${prefix}/share/vexa/lid-power")
endforeach()
