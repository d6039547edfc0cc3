#include "beats/bar_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "beats/pitch_class.h"
#include "platform/fft_backend.h"

namespace kadro {

namespace {

// Spectra of 2048 samples (93 ms at 22050 Hz) every 1024 samples through each beat.
constexpr std::size_t windowSize = 2048;
constexpr std::size_t windowHop = 1024;
// The harmony is read from 80 Hz to 2 kHz (bass notes up to the upper partials of chords),
// the bass and kick from 30 to 150 Hz.
constexpr double lowestPitchHz = 80.0;
constexpr double highestPitchHz = 2000.0;
constexpr double lowestBassHz = 30.0;
constexpr double highestBassHz = 150.0;
// The bass is read just after the beat: from this much before it, one window long.
constexpr double bassLeadSeconds = 0.01;

using Chroma = std::array<double, 12>;

double cosineDistance(const Chroma& a, const Chroma& b) {
    double dot = 0.0;
    double na = 0.0;
    double nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return na > 0.0 && nb > 0.0 ? 1.0 - dot / std::sqrt(na * nb) : 0.0;
}

// Spreads below which differences between beats mean nothing: a change of harmony of
// 2 % (cosine distance), a change of bass energy of about 1 dB (natural log of the
// energy). Identical clicks differ by less, only through where each falls in its
// window; scaled up to unit spread, that would make bars of nothing.
constexpr double harmonySpreadFloor = 0.02;
constexpr double bassSpreadFloor = 0.25;

// Values without their mean, in units of their spread, or of `floor` when they spread less.
std::vector<double> standardised(const std::vector<double>& values, double floor) {
    double mean = 0.0;
    for (const double v : values) {
        mean += v;
    }
    mean /= static_cast<double>(values.size());
    double variance = 0.0;
    for (const double v : values) {
        variance += (v - mean) * (v - mean);
    }
    const double spread = std::sqrt(variance / static_cast<double>(values.size()));
    std::vector<double> out(values.size(), 0.0);
    if (std::isfinite(spread)) {
        const double unit = std::max(spread, floor);
        for (std::size_t i = 0; i < values.size(); ++i) {
            out[i] = (values[i] - mean) / unit;
        }
    }
    return out;
}

// How far the beats at `phase` of every `period` stand out from the others.
double contrast(const std::vector<double>& score, int period, std::size_t phase) {
    double on = 0.0;
    double off = 0.0;
    std::size_t onCount = 0;
    for (std::size_t i = 0; i < score.size(); ++i) {
        if (i % static_cast<std::size_t>(period) == phase) {
            on += score[i];
            ++onCount;
        } else {
            off += score[i];
        }
    }
    const std::size_t offCount = score.size() - onCount;
    if (onCount == 0 || offCount == 0) {
        return 0.0;
    }
    return on / static_cast<double>(onCount) - off / static_cast<double>(offCount);
}

// The bars under which the first beats of bars stand out most, from each beat's harmonic
// change and bass.
std::optional<BarGrid> barsOf(const std::vector<double>& harmonicChange,
                              const std::vector<double>& bassEnergy) {
    const std::size_t beats = harmonicChange.size();
    const std::vector<double> harmony = standardised(harmonicChange, harmonySpreadFloor);
    const std::vector<double> bass = standardised(bassEnergy, bassSpreadFloor);
    std::vector<double> score(beats);
    for (std::size_t i = 0; i < score.size(); ++i) {
        score[i] = harmony[i] + bass[i];
    }
    // In units of the spread of the sum, but never of less than one: beats that differ
    // in neither way keep their small differences small.
    score = standardised(score, 1.0);

    // The best phase of each number of beats a bar.
    auto bestPhase = [&](int period) -> std::optional<BarGrid> {
        if (beats < BarFinder::minimumBars * static_cast<std::size_t>(period)) {
            return std::nullopt;
        }
        BarGrid grid{.beatsPerBar = period, .firstDownbeat = 0, .contrast = -1.0f};
        for (std::size_t phase = 0; phase < static_cast<std::size_t>(period); ++phase) {
            const auto value = static_cast<float>(contrast(score, period, phase));
            if (value > grid.contrast) {
                grid.firstDownbeat = phase;
                grid.contrast = value;
            }
        }
        return grid;
    };
    std::optional<BarGrid> best = bestPhase(4);
    if (const auto triple = bestPhase(3);
        triple && (!best || triple->contrast > best->contrast + BarFinder::tripleMargin)) {
        best = triple;
    }
    if (!best || !(best->contrast >= BarFinder::minimumContrast)) {
        return std::nullopt;
    }
    return best;
}

}  // namespace

struct BarMeter::Spectra {
    explicit Spectra(float sampleRate)
        : fft_(windowSize), window_(windowSize), frame_(windowSize), bins_(windowSize / 2 + 1) {
        for (std::size_t i = 0; i < windowSize; ++i) {
            window_[i] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / windowSize));
        }
        pitchBins_ =
            pitchClassBins(windowSize, sampleRate, bins_.size() - 1, lowestPitchHz, highestPitchHz);
        bass_.assign(bins_.size(), false);
        for (std::size_t k = 1; k < bins_.size(); ++k) {
            const double hz = static_cast<double>(k) * sampleRate / windowSize;
            bass_[k] = hz >= lowestBassHz && hz <= highestBassHz;
        }
    }

    // Magnitudes of the window starting at `start` (zeros beyond the recording's `count`
    // samples), of which `held` holds those from `heldFrom` on.
    const std::vector<float>& magnitudes(std::span<const float> held, int64_t heldFrom,
                                         int64_t count, int64_t start) {
        for (std::size_t i = 0; i < windowSize; ++i) {
            const int64_t at = start + static_cast<int64_t>(i);
            float value = 0.0f;
            if (at >= 0 && at < count) {
                value = held[static_cast<std::size_t>(at - heldFrom)];
                value = std::isfinite(value) ? value : 0.0f;
            }
            frame_[i] = value * window_[i];
        }
        fft_.forward(frame_.data(), bins_.data());
        magnitudes_.resize(bins_.size());
        for (std::size_t k = 0; k < bins_.size(); ++k) {
            magnitudes_[k] = std::abs(bins_[k]);
        }
        return magnitudes_;
    }

    void addChroma(const std::vector<float>& magnitudes, Chroma& chroma) const {
        addPitchClassProfile(pitchBins_, magnitudes, chroma);
    }

    double bassEnergy(const std::vector<float>& magnitudes) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < magnitudes.size(); ++k) {
            if (bass_[k]) {
                sum += static_cast<double>(magnitudes[k]) * magnitudes[k];
            }
        }
        return sum;
    }

    RealFFTBackend fft_;
    std::vector<float> window_;
    std::vector<float> frame_;
    std::vector<std::complex<float>> bins_;
    std::vector<float> magnitudes_;
    std::vector<PitchClassBin> pitchBins_;
    std::vector<bool> bass_;
};

std::optional<BarGrid> BarFinder::find(std::span<const float> samples, float sampleRate,
                                       std::span<const Beat> beats) {
    BarMeter meter(sampleRate, std::vector<Beat>(beats.begin(), beats.end()));
    meter.append(samples);
    return meter.find();
}

BarMeter::BarMeter(float sampleRate, std::vector<Beat> beats)
    : sampleRate_(sampleRate), beats_(std::move(beats)) {
    if (!wantsSamples()) {
        return;
    }
    for (std::size_t i = 1; i < beats_.size(); ++i) {
        intervals_.push_back(beats_[i].timestamp - beats_[i - 1].timestamp);
    }
    std::vector<double> sorted = intervals_;
    std::sort(sorted.begin(), sorted.end());
    typicalInterval_ = sorted[sorted.size() / 2];
    spectra_ = std::make_unique<Spectra>(sampleRate);
    earliestReadFrom_.resize(beats_.size());
    int64_t earliest = std::numeric_limits<int64_t>::max();
    for (std::size_t i = beats_.size(); i-- > 0;) {
        earliest = std::min(earliest, reachOf(i).first);
        earliestReadFrom_[i] = earliest;
    }
}

BarMeter::~BarMeter() = default;

bool BarMeter::wantsSamples() const {
    return sampleRate_ > 0.0f && BarFinder::enoughBeats(beats_.size());
}

BarMeter::BeatReach BarMeter::reachOf(std::size_t beat) const {
    const double rate = static_cast<double>(sampleRate_);
    const double length = beat + 1 < beats_.size() ? intervals_[beat] : typicalInterval_;
    const int64_t first = std::llround(beats_[beat].timestamp * rate);
    const int64_t span = std::llround(length * rate);
    const int64_t bassStart = first - std::llround(bassLeadSeconds * rate);
    const auto window = static_cast<int64_t>(windowSize);
    return {.first = std::min(first, bassStart),
            .end = std::max(first + std::max(span, window), bassStart + window)};
}

void BarMeter::append(std::span<const float> samples) {
    if (!wantsSamples()) {
        return;
    }
    // In slices, so that a recording handed over whole is not copied whole.
    constexpr std::size_t slice = 1 << 16;
    for (std::size_t from = 0; from < samples.size(); from += slice) {
        const auto part = samples.subspan(from, std::min(slice, samples.size() - from));
        total_ += static_cast<int64_t>(part.size());
        held_.insert(held_.end(), part.begin(), part.end());
        measureReady(false);
        // Only what the beats not measured yet read is kept.
        const int64_t keep = std::clamp(
            measured_ < beats_.size() ? earliestReadFrom_[measured_] : total_, heldFrom_, total_);
        if (keep > heldFrom_) {
            held_.erase(held_.begin(),
                        held_.begin() + static_cast<std::ptrdiff_t>(keep - heldFrom_));
            heldFrom_ = keep;
        }
    }
}

void BarMeter::measureReady(bool ended) {
    const double rate = static_cast<double>(sampleRate_);
    for (; measured_ < beats_.size(); ++measured_) {
        const std::size_t i = measured_;
        if (!ended && reachOf(i).end > total_) {
            return;
        }
        const double length = i + 1 < beats_.size() ? intervals_[i] : typicalInterval_;
        const auto first = static_cast<int64_t>(std::llround(beats_[i].timestamp * rate));
        const auto span = static_cast<int64_t>(std::llround(length * rate));
        const auto magnitudes = [this](int64_t start) -> const std::vector<float>& {
            return spectra_->magnitudes(held_, heldFrom_, total_, start);
        };
        Chroma chroma{};
        int64_t offset = 0;
        do {
            spectra_->addChroma(magnitudes(first + offset), chroma);
            offset += static_cast<int64_t>(windowHop);
        } while (offset + static_cast<int64_t>(windowSize) <= span);
        harmonicChange_.push_back(i == 0 ? 0.0 : cosineDistance(chroma, previousChroma_));
        previousChroma_ = chroma;
        const int64_t bassStart = first - std::llround(bassLeadSeconds * rate);
        bass_.push_back(std::log1p(spectra_->bassEnergy(magnitudes(bassStart))));
    }
}

void BarMeter::reset() {
    held_.clear();
    heldFrom_ = 0;
    total_ = 0;
    measured_ = 0;
    harmonicChange_.clear();
    bass_.clear();
    previousChroma_ = {};
}

std::optional<BarGrid> BarMeter::find() {
    if (!wantsSamples() || total_ == 0) {
        return std::nullopt;
    }
    measureReady(true);
    // The first beat has no previous harmony to differ from: it counts as typical.
    if (harmonicChange_.size() > 1) {
        double sum = 0.0;
        for (std::size_t i = 1; i < harmonicChange_.size(); ++i) {
            sum += harmonicChange_[i];
        }
        harmonicChange_[0] = sum / static_cast<double>(harmonicChange_.size() - 1);
    }
    return barsOf(harmonicChange_, bass_);
}

}  // namespace kadro
