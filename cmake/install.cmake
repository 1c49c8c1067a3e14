# Where `cmake --install` and the Debian package put the device's files. README.md, "Installing on
# a device", says why each file lives where it does.

# The prefix is Debian's own, so that documentation lands in /usr/share/doc as the package puts it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix of the documentation" FORCE)
endif()
include(GNUInstallDirs)

# The application partition: the updater replaces the programs here, beside the settings file
# the programs read from this same directory.
set(VELTO_PROGRAM_DIR "/fsapp/ctrl" CACHE PATH "Directory of the four device programs")
# Debian's place for the units of packaged services (/etc/systemd/system is the administrator's):
# /lib/systemd/system up to Debian 12; Debian 13 has finished the /usr merge, and its packages
# put nothing under /lib (lintian's aliased-location). The release is the sysroot's, if any.
set(velto_debian_version "")
if(EXISTS "${CMAKE_SYSROOT}/etc/debian_version")
  file(STRINGS "${CMAKE_SYSROOT}/etc/debian_version" velto_debian_version LIMIT_COUNT 1)
endif()
if(velto_debian_version MATCHES "^([0-9]+)" AND CMAKE_MATCH_1 GREATER_EQUAL 13)
  set(velto_default_unit_dir /usr/lib/systemd/system)
else()
  set(velto_default_unit_dir /lib/systemd/system)
endif()
set(VELTO_SYSTEMD_UNIT_DIR "${velto_default_unit_dir}" CACHE PATH "Directory of the systemd units")

set(velto_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(velto_programs veltoup dako fenu wisk)

install(TARGETS ${velto_programs} RUNTIME DESTINATION ${VELTO_PROGRAM_DIR})

# The units name the programs by their installed path.
foreach(unit dako.service fenu.service wisk.service veltoup.service veltoup.timer)
  set(configured ${PROJECT_BINARY_DIR}/packaging/systemd/${unit})
  configure_file(${velto_packaging_dir}/systemd/${unit} ${configured} @ONLY)
  install(FILES ${configured} DESTINATION ${VELTO_SYSTEMD_UNIT_DIR})
endforeach()

# Manual pages and the changelog are installed compressed, as Debian wants them; -n keeps the
# name and time out of the gzip header, so the same sources give the same bytes.
set(compressed_docs)
function(velto_compress source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  set(compressed_docs ${compressed_docs} ${output} PARENT_SCOPE)
endfunction()
# The pages name the paths and hosts this build uses.
foreach(program IN LISTS velto_programs)
  set(page ${PROJECT_BINARY_DIR}/packaging/man/${program}.8)
  configure_file(${velto_packaging_dir}/man/${program}.8 ${page} @ONLY)
  velto_compress(${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
velto_compress(${velto_packaging_dir}/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(velto_docs ALL DEPENDS ${compressed_docs})

install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz ${velto_packaging_dir}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${velto_packaging_dir}/velto.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${velto_packaging_dir}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
