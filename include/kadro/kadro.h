#pragma once
// The Kadro engine in one include: the analysis layer that every Kadro front end calls
// (whole recordings, the live follower), the detector, onset and beat classes with their
// value types, audio loading, the diagnostics switches and sink, and the accuracy
// validation. Link Kadro::engine (CMake) or `pkg-config kadro`. Recording and playback
// on audio devices and the round-trip latency measurement are apart:
// <kadro/audio/audio_file.h>, <kadro/analysis/round_trip_latency.h> with Kadro::devices
// (find_package(Kadro COMPONENTS devices)) or `pkg-config kadro-devices`.

#include <kadro/version.h>

#include <kadro/analysis/beat_analysis.h>
#include <kadro/analysis/live_follower.h>
#include <kadro/analysis/midi_clock.h>
#include <kadro/analysis/onset_analysis.h>
#include <kadro/analysis/recording_analysis.h>
#include <kadro/analysis/recording_source.h>
#include <kadro/analysis/tempo_analysis.h>
#include <kadro/analysis/tempo_range.h>
#include <kadro/audio/audio_context.h>
#include <kadro/audio/audio_loader.h>
#include <kadro/beats/bar_finder.h>
#include <kadro/beats/beat_detector.h>
#include <kadro/beats/beat_sync.h>
#include <kadro/beats/beat_tracker.h>
#include <kadro/beats/live_beat_tracker.h>
#include <kadro/detector/analysis_algorithm.h>
#include <kadro/detector/bpm_detector.h>
#include <kadro/detector/detector_configuration.h>
#include <kadro/detector/detector_types.h>
#include <kadro/detector/tempo_candidates.h>
#include <kadro/detector/tempogram_estimator.h>
#include <kadro/diagnostics/logging.h>
#include <kadro/platform/diagnostic_sink.h>
#include <kadro/spectral/kadro_fft.h>
#include <kadro/spectral/kadro_spectral_flux.h>
#include <kadro/spectral/onset_detector.h>
#include <kadro/spectral/statistics.h>
#include <kadro/validation/progressive_validation.h>
#include <kadro/validation/validation_set.h>
