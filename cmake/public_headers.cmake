# SPDX-License-Identifier: GPL-3.0-or-later
# The engine's installed headers: the analysis layer, the value types and the classes
# the design names, with every engine header they include; not the layers' internals
# (ffmpeg_support.h and the like). Installed under <prefix>/include/kadro with their
# folders, each include of another engine header rewritten from "detector/x.h" to
# <kadro/detector/x.h>, so that a program includes <kadro/kadro.h> (or any one of them)
# with nothing but <prefix>/include on its path. A listed header that includes an
# engine header not listed fails the build. audio/audio_file.h, platform/devices/ and
# analysis/round_trip_latency.h belong to the devices component
# (find_package(Kadro COMPONENTS devices)).
set(KADRO_PUBLIC_HEADERS
  analysis/analysis_outcome.h
  analysis/analysis_samples.h
  analysis/beat_analysis.h
  analysis/live_follower.h
  analysis/midi_clock.h
  analysis/onset_analysis.h
  analysis/recording_analysis.h
  analysis/recording_source.h
  analysis/round_trip_latency.h
  analysis/tempo_analysis.h
  analysis/tempo_range.h
  analysis/whole_recording_analysis.h
  audio/audio_context.h
  audio/audio_file.h
  audio/audio_loader.h
  beats/bar_finder.h
  beats/beat_detector.h
  beats/beat_sync.h
  beats/beat_tracker.h
  beats/harmonic_change.h
  beats/live_beat_tracker.h
  beats/pitch_class.h
  beats/sample_window.h
  detector/analysis_algorithm.h
  detector/bpm_detector.h
  detector/detector_configuration.h
  detector/detector_types.h
  detector/live_tempogram.h
  detector/tempo_candidates.h
  detector/tempogram_estimator.h
  diagnostics/logging.h
  platform/devices/audio_devices.h
  platform/devices/audio_player.h
  platform/devices/audio_recorder.h
  platform/devices/capture_session.h
  platform/diagnostic_sink.h
  platform/fft_backend.h
  platform/host_clock.h
  platform/main_queue.h
  platform/media/audio_file_writer.h
  platform/media/media_types.h
  platform/media/url_asset.h
  platform/serial_queue.h
  platform/spsc_ring.h
  platform/timer_service.h
  platform/value_or_error.h
  platform/worker_pool.h
  spectral/audible_rise.h
  spectral/hop_framer.h
  spectral/kadro_fft.h
  spectral/kadro_spectral_flux.h
  spectral/onset_detector.h
  spectral/onset_envelope_stream.h
  spectral/statistics.h
  spectral/whole_recording_framer.h
  validation/progressive_validation.h
  validation/validation_set.h)

# <kadro/version.h>: the project's version, for the command (--version) as for programs
# built against the installed engine.
set(KADRO_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${PROJECT_SOURCE_DIR}/include/kadro/version.h.in
  ${KADRO_GENERATED_INCLUDE_DIR}/kadro/version.h @ONLY)

set(KADRO_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/public/include)
set(KADRO_PUBLIC_HEADER_LIST ${PROJECT_BINARY_DIR}/public/headers.txt)
file(WRITE ${KADRO_PUBLIC_HEADER_LIST}.new "${KADRO_PUBLIC_HEADERS}")
file(COPY_FILE ${KADRO_PUBLIC_HEADER_LIST}.new ${KADRO_PUBLIC_HEADER_LIST} ONLY_IF_DIFFERENT)
set(generated_headers)
foreach(header ${KADRO_PUBLIC_HEADERS})
  set(output ${KADRO_PUBLIC_INCLUDE_DIR}/kadro/${header})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/engine/${header} -DOUTPUT=${output}
            -DHEADER=${header} -DLIST=${KADRO_PUBLIC_HEADER_LIST}
            -P ${PROJECT_SOURCE_DIR}/cmake/rewrite_public_header.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/engine/${header} ${KADRO_PUBLIC_HEADER_LIST}
            ${PROJECT_SOURCE_DIR}/cmake/rewrite_public_header.cmake
    COMMENT "Public header kadro/${header}" VERBATIM)
  list(APPEND generated_headers ${output})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kadro/${folder})
endforeach()
add_custom_target(kadro_public_headers ALL DEPENDS ${generated_headers})
install(FILES ${PROJECT_SOURCE_DIR}/include/kadro/kadro.h
              ${KADRO_GENERATED_INCLUDE_DIR}/kadro/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kadro)
