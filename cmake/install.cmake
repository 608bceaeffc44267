# Install rules: the library with its soname, both headers, a pkg-config file,
# a CMake package (find_package(VynUtilities) gives VynUtilities::VynUtilities),
# the host tools, the udev rules file as an example, and the documentation.
# Included at the end of the top-level CMakeLists.txt, after every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VYN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VynUtilities)

install(TARGETS VynUtilities EXPORT VynUtilitiesTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/VynUtilities.h ${PROJECT_SOURCE_DIR}/include/TlvTree.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT VynUtilitiesTargets NAMESPACE VynUtilities:: DESTINATION ${VYN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VynUtilitiesConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VynUtilitiesConfig.cmake
                              INSTALL_DESTINATION ${VYN_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VynUtilitiesConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VynUtilitiesConfig.cmake
              ${PROJECT_BINARY_DIR}/VynUtilitiesConfigVersion.cmake
        DESTINATION ${VYN_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so an install moved with
# --prefix or DESTDIR stays right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VYN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VYN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH vyn_pc_up /vyn/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vyn)
  set(VYN_PC_PREFIX "\${pcfiledir}/${vyn_pc_up}")
  set(VYN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VYN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VYN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vynutilities.pc.in ${PROJECT_BINARY_DIR}/vynutilities.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vynutilities.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Host tools; they find the library next to them, wherever the prefix is.
foreach(tool vyn-discover vyn-terminal-sim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

get_property(vyn_udev_rules GLOBAL PROPERTY VYN_UDEV_RULES_FILE)
if(vyn_udev_rules)
  install(FILES ${vyn_udev_rules} DESTINATION ${CMAKE_INSTALL_DATADIR}/VynUtilities/udev)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
