# `cmake --install` puts the module, the platform libraries and the public
# headers under the prefix with the CMake package Nimbo, which a host finds
# with find_package(Nimbo CONFIG REQUIRED).
include(CMakePackageConfigHelpers)

set(NIMBO_INSTALLED_LIBRARIES
    Nimbo-Bases Nimbo-Platform-Common Nimbo-Platform-SearchMediaService)
# Header-only targets that the libraries' interfaces carry.
set_target_properties(nimbo_platform_interfaces PROPERTIES EXPORT_NAME Interfaces)
set_target_properties(nimbo_bytes PROPERTIES EXPORT_NAME Bytes)
set_target_properties(Nimbo-Bases PROPERTIES EXPORT_NAME Bases)
set_target_properties(Nimbo-Platform-Common PROPERTIES EXPORT_NAME PlatformCommon)
set_target_properties(Nimbo-Platform-SearchMediaService PROPERTIES EXPORT_NAME SearchMediaService)
if(UNIX AND NOT APPLE)
  # The libraries find each other in their own folder wherever the prefix is.
  set_target_properties(${NIMBO_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${NIMBO_INSTALLED_LIBRARIES} nimbo_platform_interfaces nimbo_bytes
  EXPORT NimboTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The module's public headers, the platform's declarations and the byte
# reader that the frame layout uses; Impl/ stays inside the module.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform-interfaces/Nimbo ${PROJECT_SOURCE_DIR}/bytes/Nimbo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/MediaService/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Platform/MediaService
  FILES_MATCHING PATTERN "*.h"
  PATTERN Impl EXCLUDE)

set(NIMBO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nimbo)
install(EXPORT NimboTargets NAMESPACE Nimbo:: DESTINATION ${NIMBO_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NimboConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NimboConfig.cmake
  INSTALL_DESTINATION ${NIMBO_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NimboConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NimboConfig.cmake
  ${PROJECT_BINARY_DIR}/NimboConfigVersion.cmake
  DESTINATION ${NIMBO_PACKAGE_DIR})
