#pragma once
// What `kadro plot` shows of a recording: the plot-data files of its analyses, and the
// series of a picture of it, gathered in one reading as it is decoded (and a second
// for the bars).

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/recording_source.h"
#include "beats/beat_tracker.h"
#include "spectral/onset_detector.h"

namespace kadro {

// What the plot-data files were written from.
struct PlotDataSummary {
    float bpm = 0;           // BPM, the offline estimate (clamped)
    std::size_t onsets = 0;  // the onset detector's, with its plot export on
    std::size_t beats = 0;   // the beat detector's at that tempo
};

// Writes every plot file of the recording (22050 Hz mono) into the plot-data directory:
// the onset detector's export first, then the offline estimate with plot saving on, whose
// files of the same names (flux bands, onset analysis, filtered waveform) replace the
// onset detector's because they also carry the tempo analysis' beat marks; last the beats
// at the estimated tempo. `fileName` names the recording in the files. Throws what the
// estimate throws; the writers report the files they cannot write and go on
// (plot::writeTally counts them).
PlotDataSummary writeRecordingPlotData(const std::vector<float>& samples,
                                       const std::string& fileName);

// A tempo the real-time analysis reported, at the stream time of its analysis.
struct StreamedTempoReport {
    double time = 0;  // seconds
    float bpm = 0;
};

// The series of a picture of a recording.
struct RecordingPicture {
    double framesPerSecond = 0;    // of envelope and threshold; frame i at i / rate seconds
    std::vector<float> envelope;   // the onset envelope the beats were tracked on
    std::vector<float> threshold;  // its adaptive threshold
    std::vector<OnsetPeak> peaks;  // the peaks on it, before they are moved onto the waveform
    BeatTrack beats;               // as BeatAnalysis finds them with its defaults, with their bars
    std::vector<StreamedTempoReport> tempo;  // the real-time analysis' reports
};

// Reads the recording (22050 Hz), handing every block to `alsoTo` as well (a restart
// too), for a caller that draws the waveform; then once more for the bars when there are
// beats enough for them, without `alsoTo`. Throws what reading it throws.
RecordingPicture pictureOf(const RecordingSource& recording, const AudioSink& alsoTo);

}  // namespace kadro
