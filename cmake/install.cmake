# Install rules: the library with its soname, both headers, a pkg-config file,
# a CMake package (find_package(VynUtilities) gives VynUtilities::VynUtilities),
# the host tools, the udev rules file as an example, and the documentation.
# Included at the end of the top-level CMakeLists.txt, after every target exists.
#
# Every rule names one of three components, one per binary package:
#   runtime  the shared library and its soname link
#   dev      headers, the unversioned .so link, .pc file, CMake package,
#            library man page, API documents and examples
#   tools    vyn-discover, vyn-terminal-sim, their man pages, completions and
#            documents, the JSON schema, the example udev rules
# `cmake --install build --component dev` installs one of them; a plain
# `cmake --install build` installs them all. A rule without COMPONENT lands in
# "Unspecified", which no package takes (the package build refuses it).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(VYN_INSTALL_RPATH "Installed tools find the library relative to themselves ($ORIGIN)" ON)
option(VYN_PC_RELOCATABLE "The .pc file finds its prefix from where it lies" ON)
set(VYN_DEV_DOCDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Documents and examples of the dev component")
set(VYN_TOOLS_DOCDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Documents of the tools component")

# The headers get a folder of their own, so that a host building with the
# default include path alone sees none of their short names.
set(VYN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vynutilities)
set(VYN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VynUtilities)

# The installed target points at that folder alone (INCLUDES DESTINATION
# below), not at include/ itself.
get_target_property(vyn_include_dirs VynUtilities INTERFACE_INCLUDE_DIRECTORIES)
list(REMOVE_ITEM vyn_include_dirs "$<INSTALL_INTERFACE:include>")
set_target_properties(VynUtilities PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${vyn_include_dirs}")

install(TARGETS VynUtilities EXPORT VynUtilitiesTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${VYN_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/VynUtilities.h ${PROJECT_SOURCE_DIR}/include/TlvTree.h
        DESTINATION ${VYN_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT VynUtilitiesTargets NAMESPACE VynUtilities:: DESTINATION ${VYN_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VynUtilitiesConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VynUtilitiesConfig.cmake
                              INSTALL_DESTINATION ${VYN_CMAKE_DIR}
                              PATH_VARS VYN_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VynUtilitiesConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VynUtilitiesConfig.cmake
              ${PROJECT_BINARY_DIR}/VynUtilitiesConfigVersion.cmake
        DESTINATION ${VYN_CMAKE_DIR} COMPONENT dev)

# By default the .pc file finds its prefix from where it lies, so an install
# moved with --prefix or DESTDIR stays right. A distribution's package says
# its prefix plainly (VYN_PC_RELOCATABLE=OFF); cross and staged builds then
# use PKG_CONFIG_SYSROOT_DIR.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT VYN_PC_RELOCATABLE)
  set(VYN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VYN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH vyn_pc_up /vyn/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vyn)
  set(VYN_PC_PREFIX "\${pcfiledir}/${vyn_pc_up}")
  set(VYN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VYN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/vynutilities")
else()
  set(VYN_PC_INCLUDEDIR "\${prefix}/${VYN_INSTALL_INCLUDEDIR}")
endif()
if(NOT VYN_PC_RELOCATABLE)
  string(REPLACE "${CMAKE_INSTALL_PREFIX}/" "\${prefix}/" VYN_PC_LIBDIR "${VYN_PC_LIBDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vynutilities.pc.in ${PROJECT_BINARY_DIR}/vynutilities.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vynutilities.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# Host tools. By default they find the library next to them, wherever the
# prefix is; a distribution's package has the library in the system's own
# folder and no search path in its binaries (VYN_INSTALL_RPATH=OFF).
foreach(tool vyn-discover vyn-terminal-sim)
  if(TARGET ${tool})
    if(VYN_INSTALL_RPATH)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

get_property(vyn_udev_rules GLOBAL PROPERTY VYN_UDEV_RULES_FILE)
if(vyn_udev_rules)
  install(FILES ${vyn_udev_rules} DESTINATION ${CMAKE_INSTALL_DATADIR}/VynUtilities/udev
          COMPONENT tools)
endif()

# The tools' own guide goes with the tools; the library's documents and the
# examples go with the development files.
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${VYN_DEV_DOCDIR} COMPONENT dev
          PATTERN vyn-discover.md EXCLUDE)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/vyn-discover.md DESTINATION ${VYN_TOOLS_DOCDIR}
          COMPONENT tools)
endif()
