/*
 * Folds the spectrum of each audio frame onto pitch classes and derives two results: a novelty
 * value per frame and one share of held power. The constructor sizes the buffers, append() feeds
 * the framer, the framer calls measure() for each completed frame, and finish() hands over the
 * results and resets. `count_`, the frames measured since the last reset, picks the ring slots and
 * decides when enough frames are in to read them back. harmonicChange() takes the same path with a
 * single append().
 */
#include "beats/harmonic_change.h"

#include <algorithm>

#include "beats/pitch_class.h"

namespace kadro {

namespace {

constexpr int64_t harmonicFrameSize = 2048;
constexpr int64_t harmonicHop = 512;
constexpr double harmonicContextSeconds = 0.2;
constexpr std::size_t heldMedianFrames = 17;  // 0.39 s
constexpr std::size_t heldEveryFrames = 4;    // the held share is sampled every fourth frame

bool usableRate(float sampleRate) {
    return sampleRate > 0.0f && std::isfinite(sampleRate);
}

double framesPerSecondAt(float sampleRate) {
    return sampleRate / static_cast<double>(harmonicHop);
}

}  // namespace

// At 22050 Hz, time 1.0 is frame (1 - 0.0464) x 43.07 = 41.07, so the largest of frames 39 to 43
// is returned.
std::optional<double> HarmonicChange::at(double time) const {
    const double frame = (time - firstFrameTime) * framesPerSecond;
    const auto i = static_cast<int64_t>(std::lround(frame));
    // The unrounded frame is tested too: -0.3 would round to 0 but lies before the first frame.
    if (!(frame >= 0.0) || i >= static_cast<int64_t>(novelty.size())) {
        return std::nullopt;
    }
    double most = 0.0;
    for (int64_t j = std::max<int64_t>(0, i - 2);
         j <= std::min<int64_t>(static_cast<int64_t>(novelty.size()) - 1, i + 2); ++j) {
        most = std::max(most, novelty[static_cast<std::size_t>(j)]);
    }
    return most;
}

HarmonicChangeMeter::HarmonicChangeMeter(float sampleRate)
    : sampleRate_(sampleRate), framer_(makeFramer()) {
    if (!usableRate(sampleRate)) {
        return;
    }
    const auto size = static_cast<std::size_t>(harmonicFrameSize);
    fft_.emplace(harmonicFrameSize, sampleRate);
    fft_->prepareWindow();
    bins_ = pitchClassBins(size, sampleRate, size / 2 - 1, 60.0, 2000.0);
    // 0.2 s at 22050 Hz is 8.61 frames, rounded to 9. The minimum of 1 keeps the profile ring from
    // being empty at very low rates.
    context_ = static_cast<std::size_t>(
        std::max(1L, std::lround(harmonicContextSeconds * framesPerSecondAt(sampleRate))));
    frame_.resize(size);
    recent_.resize(heldMedianFrames * bins_.size());
    column_.resize(heldMedianFrames);
    profiles_.resize(2 * context_);
}

// Reads `sampleRate_`, so `framer_` must stay declared after it. For an unusable rate the frame
// size is 0, as `fft_` is unset and the rings are empty then.
WholeRecordingFramer HarmonicChangeMeter::makeFramer() {
    // Only the frames of the hop grid: finish() never asks for a last one at the end.
    return WholeRecordingFramer(usableRate(sampleRate_) ? harmonicFrameSize : 0, harmonicHop,
                                [this](int64_t, std::span<const float> frame) { measure(frame); });
}

void HarmonicChangeMeter::append(std::span<const float> samples) {
    framer_.append(samples);
}

// The rings keep their old values: with `count_` at 0, a slot is overwritten before it is read
// again. The new framer drops the samples of an unfinished frame.
void HarmonicChangeMeter::reset() {
    framer_ = makeFramer();
    count_ = 0;
    heldPower_ = 0.0;
    meanPower_ = 0.0;
    novelty_.clear();
}

void HarmonicChangeMeter::measure(std::span<const float> samples) {
    // A single NaN would spread through the transform to the whole spectrum.
    std::transform(samples.begin(), samples.end(), frame_.begin(),
                   [](float v) { return std::isfinite(v) ? v : 0.0f; });
    fft_->transformPrepared(frame_.data());
    const std::vector<float>& power = fft_->magnitudes();
    const std::size_t bins = bins_.size();
    const std::size_t count = count_++;
    float* slot = recent_.data() + (count % heldMedianFrames) * bins;
    std::array<double, 12>& profile = profiles_[count % profiles_.size()];
    profile = {};
    double total = 0.0;
    for (std::size_t b = 0; b < bins; ++b) {
        const float p = power[bins_[b].bin];
        slot[b] = p;
        profile[bins_[b].pitchClass] += p;
        total += p;
    }
    // A class with all the power gives ln 101 = 4.6, one with a hundredth gives ln 2 = 0.69; a
    // silent frame gives zeros.
    for (double& v : profile) {
        v = total > 0.0 ? std::log1p(100.0 * v / total) : 0.0;
    }
    // First at count 16, when the ring is full, then at 20, 24 and so on. The order of the slots
    // does not matter to a median or a mean.
    if (count + 1 >= heldMedianFrames && count % heldEveryFrames == 0) {
        for (std::size_t b = 0; b < bins; ++b) {
            double sum = 0.0;
            for (std::size_t j = 0; j < heldMedianFrames; ++j) {
                column_[j] = recent_[j * bins + b];
                sum += column_[j];
            }
            const auto middle = column_.begin() + static_cast<std::ptrdiff_t>(heldMedianFrames / 2);
            std::nth_element(column_.begin(), middle, column_.end());
            heldPower_ += *middle;
            meanPower_ += sum / static_cast<double>(heldMedianFrames);
        }
    }
    // The change at frame t reads the profiles from t - context to t + context - 1: with
    // this one, those of frame count + 1 - context are all in.
    novelty_.push_back(0.0);
    if (count + 1 < 2 * context_) {
        return;
    }
    // With a context of 9, count 17 gives t = 9, which reads frames 0 to 17. The first 9 frames
    // and the last 8 lack a full context and keep their 0.0.
    const std::size_t t = count + 1 - context_;
    const auto at = [this](std::size_t frame) -> const std::array<double, 12>& {
        return profiles_[frame % profiles_.size()];
    };
    double change = 0.0;
    for (std::size_t q = 0; q < 12; ++q) {
        double after = 0.0;
        double before = 0.0;
        for (std::size_t j = 0; j < context_; ++j) {
            after += at(t + j)[q];
            before += at(t - 1 - j)[q];
        }
        change += std::fabs(after - before);
    }
    novelty_[t] = change / static_cast<double>(context_);
}

HarmonicChange HarmonicChangeMeter::finish() {
    HarmonicChange out;
    if (count_ > 0) {
        // A ratio of sums, so loud bins weigh more than quiet ones. Fewer than 17 frames leave
        // both sums at 0, and the share too.
        out.heldShare =
            meanPower_ > 0.0 && std::isfinite(heldPower_) ? heldPower_ / meanPower_ : 0.0;
        out.framesPerSecond = framesPerSecondAt(sampleRate_);
        out.firstFrameTime = static_cast<double>(harmonicFrameSize) / 2.0 / sampleRate_;
        out.novelty = std::move(novelty_);
    }
    reset();
    return out;
}

HarmonicChange harmonicChange(std::span<const float> samples, float sampleRate) {
    HarmonicChangeMeter meter(sampleRate);
    meter.append(samples);
    return meter.finish();
}

}  // namespace kadro
