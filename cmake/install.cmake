# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install`: the kadro program with its bundled example, the engine's layer
# libraries, their public headers (cmake/public_headers.cmake), a CMake package
# configuration and pkg-config files, so that a plug-in or an application finds the
# engine with find_package(Kadro) and links Kadro::engine, or asks `pkg-config kadro`.
# The devices layer is a component of its own: find_package(Kadro COMPONENTS devices)
# and Kadro::devices, or `pkg-config kadro-devices`; only it needs RtAudio, ALSA and
# JACK.
include(CMakePackageConfigHelpers)

install(TARGETS kadro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/resources/example-groove [bpm=124].wav"
  DESTINATION ${KADRO_INSTALL_DATADIR})
# The licence, GPL-3.0-or-later, where Debian and other systems keep a package's.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KADRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kadro)
install(TARGETS ${KADRO_ENGINE_LAYERS} kadro_engine EXPORT KadroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kadro_devices EXPORT KadroDevicesTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT KadroTargets NAMESPACE Kadro:: DESTINATION ${KADRO_CMAKE_DIR})
install(EXPORT KadroDevicesTargets NAMESPACE Kadro:: DESTINATION ${KADRO_CMAKE_DIR})
if(KADRO_SHARED)
  set(KADRO_STATIC_ENGINE FALSE)
else()
  set(KADRO_STATIC_ENGINE TRUE)
endif()
configure_package_config_file(cmake/KadroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KadroConfig.cmake INSTALL_DESTINATION ${KADRO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KadroConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KadroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KadroConfigVersion.cmake
  DESTINATION ${KADRO_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so that an install moved
# or made with `cmake --install --prefix` elsewhere still names its own files. A static
# engine brings the libraries its layers use; a shared one needs none of them.
file(RELATIVE_PATH KADRO_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KADRO_PC_PREFIX "${KADRO_PC_PREFIX}")
set(KADRO_PC_LIBS)
foreach(layer ${KADRO_ENGINE_LAYERS})
  string(APPEND KADRO_PC_LIBS " -l${layer}")
endforeach()
set(KADRO_PC_REQUIRES "kissfft-float libavformat libavcodec libswresample libavutil")
if(KADRO_USES_FFTW)
  string(APPEND KADRO_PC_REQUIRES " fftw3f fftw3")
endif()
set(KADRO_PC_DEVICES_REQUIRES "rtaudio alsa jack")
if(KADRO_SHARED)
  set(KADRO_PC_REQUIRES_LINES "Requires.private: ${KADRO_PC_REQUIRES}")
  set(KADRO_PC_DEVICES_REQUIRES_LINES
    "Requires: kadro = ${PROJECT_VERSION}\nRequires.private: ${KADRO_PC_DEVICES_REQUIRES}")
else()
  set(KADRO_PC_REQUIRES_LINES "Requires: ${KADRO_PC_REQUIRES}")
  set(KADRO_PC_DEVICES_REQUIRES_LINES
    "Requires: kadro = ${PROJECT_VERSION} ${KADRO_PC_DEVICES_REQUIRES}")
endif()
foreach(pc kadro kadro-devices)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
