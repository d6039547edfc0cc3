/*
 * Gathers what a plot of a recording shows, in two ways. One function takes samples in memory,
 * lets the detectors save their plot data under the given name and returns a summary. The other
 * reads a recording block by block, sending each block to the beat reading, to a real-time tempo
 * detector and to the caller's sink, then builds the picture from the finished results. A restart
 * has to reach all three, or they would disagree about where the recording begins.
 */
#include "analysis/recording_picture.h"

#include <algorithm>
#include <memory>
#include <span>

#include "analysis/beat_analysis.h"
#include "beats/bar_finder.h"
#include "beats/beat_detector.h"
#include "detector/bpm_detector.h"

namespace kadro {

namespace {

// Every tempo the real-time analysis reports when the recording is streamed through it
// in blocks, at the stream time of its analysis.
class StreamedTempo {
  public:
    StreamedTempo() { reset(); }
    // Its detector's handler reports to it.
    StreamedTempo(const StreamedTempo&) = delete;
    StreamedTempo& operator=(const StreamedTempo&) = delete;

    // Recuts the incoming blocks to 32768 samples, so the detector sees the same blocks however
    // the source cuts them. For example, 40000 samples at once give one full block and leave 7232
    // waiting for the next call.
    void append(std::span<const float> samples) {
        while (!samples.empty()) {
            const std::size_t take = std::min(blockSize - block_.size(), samples.size());
            block_.insert(block_.end(), samples.begin(),
                          samples.begin() + static_cast<std::ptrdiff_t>(take));
            samples = samples.subspan(take);
            if (block_.size() == blockSize) {
                feed();
            }
        }
    }

    // Starts over with a new detector, so nothing heard in a void attempt lingers. The sample
    // count returns to 0 with it, since block times are counted from the start of the recording.
    void reset() {
        detector_ = std::make_shared<KadroBPMDetector>();
        detector_->beatDetectionHandler = [this](double time, KadroBPMDetectionStatus status,
                                                 float bpm) {
            if (status == KadroBPMDetectionStatus::normal) {
                reports_.push_back({time, bpm});
            }
        };
        reports_.clear();
        block_.clear();
        fed_ = 0;
    }

    // Feeds the last, shorter block first, then gives the reports away, so call it once per
    // reading.
    std::vector<StreamedTempoReport> finish() {
        feed();
        return std::move(reports_);
    }

  private:
    static constexpr std::size_t blockSize = 1 << 15;

    void feed() {
        if (block_.empty()) {
            return;
        }
        // The time passed is that of the block's first sample, so the count grows only afterwards:
        // at 22050 Hz the second block starts at 32768 / 22050, about 1.486 s.
        detector_->processStreamingSamples(
            block_, static_cast<double>(fed_) / static_cast<double>(detector_->sampleRate));
        fed_ += block_.size();
        block_.clear();
    }

    std::shared_ptr<KadroBPMDetector> detector_;
    std::vector<StreamedTempoReport> reports_;
    std::vector<float> block_;
    uint64_t fed_ = 0;
};

}  // namespace

PlotDataSummary writeRecordingPlotData(const std::vector<float>& samples,
                                       const std::string& fileName) {
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->enablePlotDataSaving();
    detector->currentAudioFileName = fileName;

    KadroOnsetDetector onsets = BeatAnalysis::onsetSettings();
    onsets.currentAudioFileName = fileName;
    // This pass runs before a tempo is known; the count in the summary comes from it, not from the
    // hinted pass below.
    const std::size_t onsetCount = onsets.detectOnsetPeaks(samples, true).size();
    onsets.savePlotData();

    const auto metrics = detector->getEstimatedBPMWithMetricsClamped(samples).get();

    // With the estimated tempo as the hint, the peaks are found anew for the beat detector, so
    // their number may differ from the count above.
    onsets.bpmHint = metrics.bpm;
    const auto peaks = onsets.detectOnsetPeaks(samples, false);
    KadroBeatDetector beatDetector(detector->sampleRate, detector->hopSize);
    beatDetector.currentAudioFileName = fileName;
    const auto beats = beatDetector.detectBeats(peaks, metrics.bpm);
    beatDetector.savePlotData(beats, metrics.bpm);
    return {.bpm = metrics.bpm, .onsets = onsetCount, .beats = beats.size()};
}

RecordingPicture pictureOf(const RecordingSource& recording, const AudioSink& alsoTo) {
    const KadroOnsetDetector onsets = BeatAnalysis::onsetSettings();
    BeatReading beats = BeatAnalysis().reading();
    StreamedTempo tempo;
    recording(AudioSink{.samples =
                            [&](std::span<const float> block) {
                                beats.append(block);
                                tempo.append(block);
                                alsoTo.samples(block);
                            },
                        .restart =
                            [&] {
                                beats.reset();
                                tempo.reset();
                                alsoTo.restart();
                            }});
    RecordingPicture picture;
    picture.beats = beats.finish();
    // The bars, from a second reading, as BeatAnalysis finds them.
    BarMeter bars(onsets.sampleRate, picture.beats.beats);
    if (bars.wantsSamples()) {
        // Only the bars listen this time, so the caller's sink gets the recording from the first
        // reading alone.
        recording(sinkInto(bars));
        picture.beats.bars = bars.find();
    }
    // Envelope frames are one hop apart: 200 samples at 22050 Hz give 110.25 frames a second.
    picture.framesPerSecond =
        static_cast<double>(onsets.sampleRate) / static_cast<double>(onsets.hopSize);
    picture.envelope = beats.envelope();
    picture.threshold = onsets.calculateAdaptiveThreshold(picture.envelope);
    picture.peaks = onsets.detectPeaks(picture.envelope, picture.threshold);
    picture.tempo = tempo.finish();
    return picture;
}

}  // namespace kadro
