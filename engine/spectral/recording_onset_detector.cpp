#include "spectral/recording_onset_detector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "diagnostics/logging.h"
#include "spectral/audible_rise.h"

namespace kadro {

namespace {

// Blocks are taken in slices of at most this many samples, so that a recording handed
// over whole is not copied whole.
constexpr std::size_t sliceSamples = 1 << 16;

std::size_t halfOf(int64_t window) {
    return static_cast<std::size_t>(std::max<int64_t>(window, 0) / 2);
}

KadroOnsetDetector withoutLeftovers(const KadroOnsetDetector& settings) {
    KadroOnsetDetector copy = settings;
    copy.filteredSamples.reset();
    copy.lastFluxHistory.reset();
    copy.lastSamples.reset();
    copy.lastAudibleRises.reset();
    return copy;
}

// Values before `keep` are dropped once they are at least as many as the rest, so that
// dropping costs a constant share of what is appended.
bool worthDropping(int64_t heldFrom, int64_t keep, std::size_t held) {
    const auto dropped = static_cast<std::size_t>(std::max<int64_t>(keep - heldFrom, 0));
    return dropped > 0 && 2 * dropped >= held;
}

void dropFront(std::vector<float>& values, int64_t count) {
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

RecordingOnsetDetector::RecordingOnsetDetector(const KadroOnsetDetector& settings)
    : settings_(withoutLeftovers(settings)),
      percentileHalf_(halfOf(settings.medianWindowSize)),
      maxHalf_(halfOf(settings.localMaxWindowSize)),
      thresholdReach_(static_cast<int64_t>(std::max(percentileHalf_, maxHalf_))),
      spacing_(settings.minInterOnsetInterval()),
      lowpass_(settings.waveformRefinementLowPassCutoff, settings.sampleRate),
      highpass_(settings.waveformRefinementHighPassCutoff, settings.sampleRate),
      stream_(settings_, [this](float value) { onFrame(value); }) {}

float RecordingOnsetDetector::nextFiltered(float sample) {
    return settings_.waveformRefinementFilter == WaveformRefinementFilter::highpass
               ? highpass_.next(sample)
               : lowpass_.next(sample);
}

void RecordingOnsetDetector::append(std::span<const float> samples) {
    for (std::size_t from = 0; from < samples.size(); from += sliceSamples) {
        const auto slice = samples.subspan(from, std::min(sliceSamples, samples.size() - from));
        // Non-finite samples count as silence everywhere: in the flux (as the flux
        // analysers take frames) and in the waveform searches.
        clean_.resize(slice.size());
        std::transform(slice.begin(), slice.end(), clean_.begin(),
                       [](float v) { return std::isfinite(v) ? v : 0.0f; });
        raw_.insert(raw_.end(), clean_.begin(), clean_.end());
        for (const float v : clean_) {
            filtered_.push_back(nextFiltered(v));
        }
        total_ += static_cast<int64_t>(clean_.size());
        stream_.append(clean_);
        placePeaks(false);
        dropWhatNoneNeeds();
    }
}

void RecordingOnsetDetector::reset() {
    stream_.reset();
    lowpass_.reset();
    highpass_.reset();
    raw_.clear();
    filtered_.clear();
    heldFrom_ = 0;
    total_ = 0;
    envelope_.clear();
    envelopeFrom_ = 0;
    frames_ = 0;
    quietFrames_ = 0;
    dense_ = {};
    sparse_ = {};
}

std::vector<OnsetPeak> RecordingOnsetDetector::finish() {
    stream_.finish();
    pickPeaks(true);
    placePeaks(true);
    if (!stream_.analysable()) {
        if (total_ >= settings_.chunkSize) {
            KadroLogger::debug(
                [&] { return "KadroOnsetDetector: cannot analyse onsets: " + stream_.refusal(); });
        }
        return {};
    }
    if (frames_ == 0) {
        return {};
    }
    const int64_t audibleRises = stream_.audibleRises();
    if (audibleRises < kMinimumAudibleRises) {
        // A steady sound: its flux is the window's ripple, not onsets.
        KadroLogger::debug([&] {
            return "KadroOnsetDetector: the level rises audibly " + std::to_string(audibleRises) +
                   " times, no onsets";
        });
        return {};
    }
    // As isEnvelopeSparse over the whole envelope.
    const bool sparse = static_cast<float>(quietFrames_) / static_cast<float>(frames_) >=
                        settings_.sparsenessRatioThreshold;
    return KadroOnsetDetector::mergeRefinedPeaks(sparse ? sparse_.placed : dense_.placed, sparse);
}

void RecordingOnsetDetector::onFrame(float value) {
    envelope_.push_back(value);
    ++frames_;
    if (value < settings_.sparsenessFluxThreshold) {
        ++quietFrames_;
    }
    pickPeaks(false);
}

float RecordingOnsetDetector::envelopeAt(int64_t frame) const {
    return envelope_[static_cast<std::size_t>(frame - envelopeFrom_)];
}

void RecordingOnsetDetector::pickPeaks(bool ended) {
    while (sparse_.next + 1 < frames_) {
        pick(sparse_, sparse_.next++, true);
    }
    // A dense threshold waits for the frames its windows reach, unless there are no more.
    while (dense_.next + 1 < frames_ && (ended || dense_.next + thresholdReach_ < frames_)) {
        pick(dense_, dense_.next++, false);
    }
}

void RecordingOnsetDetector::pick(Reading& reading, int64_t frame, bool sparse) {
    const float previous = envelopeAt(frame - 1);
    const float value = envelopeAt(frame);
    const float next = envelopeAt(frame + 1);
    if (!(value > previous && value > next)) {
        return;  // the threshold cannot matter
    }
    const float threshold = sparse ? settings_.minimumThresholdSparse
                                   : settings_.denseThresholdAt(
                                         envelope_, static_cast<std::size_t>(frame - envelopeFrom_),
                                         percentileHalf_, settings_.thresholdDelta, maxHalf_);
    if (!KadroOnsetDetector::isPeakCandidate(previous, value, next, threshold) ||
        (reading.last && frame - *reading.last < spacing_)) {
        return;
    }
    reading.waiting.push_back(
        OnsetPeak{.index = frame, .magnitude = value, .timestamp = settings_.frameTime(frame)});
    reading.last = frame;
}

void RecordingOnsetDetector::placePeaks(bool ended) {
    using Range = KadroOnsetDetector::SampleRange;
    const Range raw{.values = raw_, .first = heldFrom_, .count = total_};
    const Range filtered{.values = filtered_, .first = heldFrom_, .count = total_};
    // Before the end a search runs only once the recording reaches past its window, so
    // that where the recording ends cannot change what it finds.
    while (!dense_.waiting.empty() &&
           (ended || settings_.filteredPeakReach(dense_.waiting.front().timestamp).end <= total_)) {
        OnsetPeak peak = dense_.waiting.front();
        dense_.waiting.pop_front();
        settings_.placeDensePeak(peak,
                                 settings_.findWaveformPeakFiltered(filtered, peak.timestamp));
        dense_.placed.push_back(peak);
    }
    while (!sparse_.waiting.empty() &&
           (ended ||
            settings_.waveformPeakReach(sparse_.waiting.front().timestamp, true).end <= total_)) {
        OnsetPeak peak = sparse_.waiting.front();
        sparse_.waiting.pop_front();
        peak.timestamp = settings_.findWaveformPeak(raw, peak.timestamp, true);
        sparse_.placed.push_back(peak);
    }
}

void RecordingOnsetDetector::dropWhatNoneNeeds() {
    // The searches start later for later peaks: what the earliest waiting peak and the
    // first undecided frame of each reading need is what all of them need.
    int64_t keep = total_;
    const auto need = [&keep](int64_t first) {
        keep = std::min(keep, std::max<int64_t>(first, 0));
    };
    if (!dense_.waiting.empty()) {
        need(settings_.filteredPeakReach(dense_.waiting.front().timestamp).first);
    }
    need(settings_.filteredPeakReach(settings_.frameTime(dense_.next)).first);
    if (!sparse_.waiting.empty()) {
        need(settings_.waveformPeakReach(sparse_.waiting.front().timestamp, true).first);
    }
    need(settings_.waveformPeakReach(settings_.frameTime(sparse_.next), true).first);
    if (worthDropping(heldFrom_, keep, raw_.size())) {
        dropFront(raw_, keep - heldFrom_);
        dropFront(filtered_, keep - heldFrom_);
        heldFrom_ = keep;
    }

    // The envelope from the frame before the first undecided one, and as far back as a
    // dense threshold window reaches.
    const int64_t firstFrame = std::max<int64_t>(
        0, std::min(sparse_.next - 1, dense_.next - std::max<int64_t>(thresholdReach_, 1)));
    if (worthDropping(envelopeFrom_, firstFrame, envelope_.size())) {
        dropFront(envelope_, firstFrame - envelopeFrom_);
        envelopeFrom_ = firstFrame;
    }
}

}  // namespace kadro
