# Install layout, run paths, the CMake package, pkg-config, uninstall and the
# Debian package.  Included from the top-level CMakeLists.txt after every part
# is defined.
#
# <prefix>/<libdir>/viradode.so.1         the library (file name = SONAME)
# <prefix>/<libdir>/libviradode.so.1      link to it: ldconfig caches
#                                          "viradode.so.1" through it
# <prefix>/<libdir>/libviradode.so        link to it: -lviradode
# <prefix>/<libdir>/libkrotest.so.1, libvnvpair.so.1 (+ .so links)
# <prefix>/<libdir>/fm/libfmd_log.so      the fault manager's log library
# <prefix>/<libdir>/pkgconfig/viradode.pc
# <prefix>/<libdir>/cmake/viradode/       find_package(viradode CONFIG)
# <prefix>/bin/errmon, fmdlog
# <prefix>/include/viradode.h, ...
# <prefix>/lib/conf/*.conf                 (conf/CMakeLists.txt)
# <prefix>/share/locale/C/LC_MESSAGES/viradode.msg
# <prefix>/share/man/man1, man3            (man/CMakeLists.txt)
# <prefix>/share/viradode/prometheus/viradode.rules.yml (tools/prometheus)
# <prefix>/lib/systemd/system/viradode-errmon.service (systemd/CMakeLists.txt)

include(CMakePackageConfigHelpers)

foreach(d BINDIR LIBDIR LIBEXECDIR)
  set(VIRADODE_FULL_${d} "${CMAKE_INSTALL_FULL_${d}}")
endforeach()
if(IS_ABSOLUTE "${VIRADODE_CATALOG_DIR}")
  set(VIRADODE_FULL_CATALOG_DIR "${VIRADODE_CATALOG_DIR}")
else()
  set(VIRADODE_FULL_CATALOG_DIR "${CMAKE_INSTALL_PREFIX}/${VIRADODE_CATALOG_DIR}")
endif()

# The Linux host opens the catalog by name first (NLSPATH, then the system's
# locale directories) and then at the path it was installed to.
set_property(SOURCE host/linux/linux_host.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VIRADODE_CATALOG_PATH="${VIRADODE_FULL_CATALOG_DIR}/viradode.msg")

# ------------------------------------------------------------ run paths
# Installed binaries find the project's own libraries relative to
# themselves, so any prefix and a DESTDIR staging tree work as installed.
file(RELATIVE_PATH VIRADODE_BIN_TO_LIB "${VIRADODE_FULL_BINDIR}" "${VIRADODE_FULL_LIBDIR}")
set_target_properties(viradode PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(fmd_log PROPERTIES INSTALL_RPATH "$ORIGIN/..")
set_target_properties(errmon PROPERTIES INSTALL_RPATH "$ORIGIN/${VIRADODE_BIN_TO_LIB}")
set_target_properties(fmdlog PROPERTIES
  INSTALL_RPATH "$ORIGIN/${VIRADODE_BIN_TO_LIB}/fm;$ORIGIN/${VIRADODE_BIN_TO_LIB}")

# ------------------------------------------------------------ libraries
install(TARGETS viradode krotest vnvpair
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# ldconfig skips file names that do not begin with "lib", but caches a
# library under its SONAME: through libviradode.so.1 the cache holds
# "viradode.so.1", so the loader and dlopen find it by name.
set(VIRADODE_LINKS "${CMAKE_CURRENT_BINARY_DIR}/links")
file(MAKE_DIRECTORY "${VIRADODE_LINKS}")
foreach(l libviradode.so.1 libviradode.so)
  file(CREATE_LINK viradode.so.1 "${VIRADODE_LINKS}/${l}" SYMBOLIC)
  install(FILES "${VIRADODE_LINKS}/${l}" DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
install(FILES include/viradode.h harness/krotest.h nvpair/viradode_nvpair.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viradode.msg DESTINATION ${VIRADODE_CATALOG_DIR})

# Programs linked against the library get a run path to it unless the
# loader searches its directory anyway: its default directories and those
# of a Debian system's loader configuration (/usr/local/lib, where ldconfig
# caches the library after an install), each with its multiarch directory.
set(VIRADODE_SYSTEM_LIBDIRS /lib /usr/lib /usr/local/lib)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND VIRADODE_SYSTEM_LIBDIRS /lib/${CMAKE_LIBRARY_ARCHITECTURE}
       /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/local/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
if(VIRADODE_FULL_LIBDIR IN_LIST VIRADODE_SYSTEM_LIBDIRS)
  set(VIRADODE_CLIENT_RPATH OFF)
  set(VIRADODE_PC_RPATH "")
else()
  set(VIRADODE_CLIENT_RPATH ON)
  set(VIRADODE_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()

# ---------------------------------------------------------- pkg-config
# The install prefix as it is, so that pkg-config prints plain paths (one
# found from the file's own directory reads ".../lib/pkgconfig/../.."); a
# staged tree is used with PKG_CONFIG_SYSROOT_DIR.
configure_file(viradode.pc.in ${CMAKE_CURRENT_BINARY_DIR}/viradode.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viradode.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ------------------------------------------------------- CMake package
set(VIRADODE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/viradode)
configure_package_config_file(cmake/viradode-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/viradode-config.cmake
  INSTALL_DESTINATION ${VIRADODE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/viradode-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viradode-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/viradode-config-version.cmake
        DESTINATION ${VIRADODE_CMAKE_DIR})

# ------------------------------------------------------------ uninstall
# Every directory the install puts a file in, with its parents below the
# prefix.  The first install rule (top-level CMakeLists.txt) notes which of
# them are missing; the last one writes those it created to
# install_dirs.txt beside install_manifest.txt.
set(VIRADODE_INSTALL_DIRS)
foreach(d ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_LIBDIR}/fm
          ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${VIRADODE_CMAKE_DIR} lib/conf
          ${VIRADODE_SYSTEMD_UNITDIR} ${CMAKE_INSTALL_LIBEXECDIR}/viradode
          ${VIRADODE_CATALOG_DIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3
          ${CMAKE_INSTALL_DATADIR}/viradode/prometheus)
  while(NOT d STREQUAL "" AND NOT d STREQUAL "/" AND NOT d STREQUAL ".")
    list(APPEND VIRADODE_INSTALL_DIRS ${d})
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES VIRADODE_INSTALL_DIRS)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/install_dirs_begin.cmake "\
set(_viradode_missing_dirs)
foreach(_d ${VIRADODE_INSTALL_DIRS})
  if(NOT IS_ABSOLUTE \"\${_d}\")
    set(_d \"\${CMAKE_INSTALL_PREFIX}/\${_d}\")
  endif()
  if(NOT IS_DIRECTORY \"\$ENV{DESTDIR}\${_d}\")
    list(APPEND _viradode_missing_dirs \"\${_d}\")
  endif()
endforeach()
")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/install_dirs_end.cmake "\
set(_viradode_created \"\")
foreach(_d IN LISTS _viradode_missing_dirs)
  if(IS_DIRECTORY \"\$ENV{DESTDIR}\${_d}\")
    string(APPEND _viradode_created \"\${_d}\\n\")
  endif()
endforeach()
file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/install_dirs.txt\" \"\${_viradode_created}\")
")
install(CODE "include(\"${CMAKE_CURRENT_BINARY_DIR}/install_dirs_end.cmake\")")

# Removes the files listed in install_manifest.txt (the last install from
# this build directory) and the directories listed in install_dirs.txt that
# are left empty.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt
          -DDIRS=${CMAKE_CURRENT_BINARY_DIR}/install_dirs.txt
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the installed files")

# ------------------------------------------------------- Debian package
# scripts/deb.sh configures a build for /usr and runs cpack -G DEB.
set(CPACK_PACKAGE_NAME viradode)
set(CPACK_PACKAGE_VENDOR "viradode")
set(CPACK_PACKAGE_CONTACT "viradode maintainers <viradode@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "error-monitor library of a hardware test suite, with errmon and fmdlog")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Run-time dependencies come from the binaries' own NEEDED entries
# (dpkg-shlibdeps: libc6, libstdc++6, libgcc-s1, libsqlite3-0, ...); the
# project's libraries inside the package resolve through these directories.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_CURRENT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/fmdlog")
# CPack adds the ldconfig calls to postinst and postrm itself.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(VIRADODE_TESTS)
  add_subdirectory(tests/install)
endif()
