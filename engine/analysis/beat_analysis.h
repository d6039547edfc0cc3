#pragma once
// BeatAnalysis: every beat of a whole recording as `kadro beats` ships it: the onset
// envelope with the tempo detector's settings, the beat level the whole-recording tempo
// estimate chooses within the range (or the tempo the caller pins), the tracker, then
// the bars. Recordings are read block by block (twice for the bars), so memory does not
// grow with their length. One analysis object serves any number of recordings; calls
// may run on several threads at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analysis_outcome.h"
#include "analysis/recording_analysis.h"
#include "analysis/recording_source.h"
#include "analysis/whole_recording_analysis.h"
#include "beats/beat_tracker.h"
#include "spectral/onset_detector.h"

namespace kadro {

struct BeatAnalysisOptions {
    // BPM: the range the beat level is searched in; each end TempoRange::slowest ...
    // fastest, maxBPM at least twice minBPM. Default 60 ... 200.
    float minBPM = 60.0f;
    float maxBPM = 200.0f;
    // BPM, 1 ... 1000: a tempo held throughout, whatever the range. Default: absent, the
    // tempo is estimated from the whole recording and followed where the music's tempo
    // moves by up to about a fifth.
    std::optional<float> bpm;
    // How strongly the beats keep their spacing against the onsets' pull, above 0;
    // higher holds the grid steadier. Default 400.
    float tightness = 400.0f;
    // Count of other analyses running at once beside this one, at least 1: a file is
    // decoded on a thread of its own only when a core is spare beside them. Default 1.
    // No effect on the answer.
    std::size_t busyThreads = 1;
};

struct BeatAnalysisResult {
    struct TrackedBeat {
        double time = 0;       // seconds from the start of the recording
        float confidence = 0;  // 0 ... 1: the onset strength here against the strong beats'
        float magnitude = 0;   // the onset strength here, unnormalised
        // When the bars are known: whether the beat starts a bar, and its place in its
        // bar, 1 ... beatsPerBar (1 on a downbeat; the beats before the first downbeat end
        // an incomplete bar). Absent without bars.
        std::optional<bool> downbeat;
        std::optional<int> barPosition;
    };

    // BPM: the tempo the beats were tracked at; 0 without beats.
    float bpm = 0;
    std::vector<TrackedBeat> beats;  // ascending
    // Where the bars start among the beats (3 or 4 beats a bar), when they can be told.
    std::optional<BarGrid> bars;
};

class BeatAnalysis : public WholeRecordingAnalysis<BeatAnalysis, BeatAnalysisResult> {
  public:
    explicit BeatAnalysis(BeatAnalysisOptions options = {});

    const BeatAnalysisOptions& options() const { return options_; }

    // A recording at 22050 Hz (analyseFile and analyseSamples read theirs through this); read twice
    // when there are beats enough for bars.
    AnalysisOutcome<BeatAnalysisResult> analyseRecording(const RecordingSource& recording) const;

    // The first reading of the same analysis for a caller that reads a recording once for
    // several things at a time (`kadro plot`): its finish() gives the beats without bars.
    BeatReading reading() const;
    // The onset detector the beats are tracked with: the tempo detector's rate, hop,
    // chunk, tempo range and bands.
    static KadroOnsetDetector onsetSettings();
    // The tracker's options these options give.
    BeatTrackerOptions trackerOptions() const;
    // The result of a track (`kadro beats`' records).
    static BeatAnalysisResult resultOf(const BeatTrack& track);

  private:
    std::optional<AnalysisError> optionsError() const;

    BeatAnalysisOptions options_;
};

}  // namespace kadro
