# `cmake --install`: the kadro program, the engine's layer libraries with their headers
# and a package configuration, so that a plug-in or an application finds the engine
# with find_package(Kadro) and links Kadro::engine.
include(CMakePackageConfigHelpers)

install(TARGETS kadro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${KADRO_ENGINE_LAYERS} kadro_engine EXPORT KadroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers keep their folders: #include "detector/bpm_detector.h".
install(DIRECTORY engine/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kadro
  FILES_MATCHING PATTERN "*.h"
  PATTERN "testing" EXCLUDE)

set(KADRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kadro)
install(EXPORT KadroTargets NAMESPACE Kadro:: DESTINATION ${KADRO_CMAKE_DIR})
configure_package_config_file(cmake/KadroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KadroConfig.cmake INSTALL_DESTINATION ${KADRO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KadroConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KadroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KadroConfigVersion.cmake
  DESTINATION ${KADRO_CMAKE_DIR})
