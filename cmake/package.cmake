# The Debian package of the device programs, made by CPack's DEB generator from the install
# rules (`./dev package [--arch armhf]`, or cpack --config CPackConfig.cmake in a build directory).

# The changelog's newest entry names the version the package gets; both must move together.
file(STRINGS ${velto_packaging_dir}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${changelog_head}', "
    "but the project's version is ${PROJECT_VERSION}: add a changelog entry for it")
endif()

# Debian's name for the architecture the programs are built for (armhf for arm-linux-gnueabihf).
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
  OUTPUT_VARIABLE velto_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velto device team <devices@velto.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "field device programs: updater, launcher and journal forwarders")
set(CPACK_PACKAGE_DESCRIPTION "\
The four programs of the Velto field device and their systemd units:
veltoup checks the update server and downloads and unpacks an update,
dako checks for an update and then keeps the device's daemon running,
fenu and wisk forward journal records from Redis to the journal server.
They share the settings file /fsapp/ctrl/velto.ini; a commented example
is in the documentation.")
# The package is Debian's: its documentation goes under /usr whatever prefix `cmake --install` uses.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(velto_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${velto_deb_arch})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Library dependencies come from dpkg-shlibdeps; the rest is what the programs run:
# dako and veltoup call sudo, veltoup mount, and the forwarders check the journal
# server's certificate against the CA bundle.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, mount, ca-certificates")
# The units order the forwarders after a local Redis, the usual MQNET.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${velto_packaging_dir}/debian/postinst
  ${velto_packaging_dir}/debian/prerm
  ${velto_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
