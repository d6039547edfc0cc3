/*
 * Estimates a tempo from audio by scoring a grid of tempos against the rhythm of its onsets.
 * TempogramFlux turns overlapping frames into rises of the compressed spectrum,
 * OnsetEnvelopeBuilder collects them and subtracts a moving mean on request, and
 * TempogramEstimator reads the tempo from the result. There weighEvidence multiplies
 * autocorrelation, a Fourier tempogram and a prior into one score per tempo; salience hands out
 * that curve, while estimateFromEnvelope picks its peak, refines it between frames and judges its
 * rivals and steadiness. The flux compares a frame with the one before, so frames must come in
 * order, with a reset between unrelated recordings.
 */
#include "detector/tempogram_estimator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "spectral/kadro_fft.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// About 46 ms frames a quarter frame apart (86 frames per second at 22050 Hz): fine
// enough for a 4 % tempo tolerance after interpolation, coarse enough to stay cheap.
constexpr double frameSeconds = 0.0464;
constexpr int64_t hopsPerFrame = 4;
// The spectrum that carries attacks: below 30 Hz is rumble, above 8 kHz mostly noise.
constexpr double lowestFrequency = 30.0;
constexpr double highestFrequency = 8000.0;
// The bass: kick drum, bass line and the roots of the chords.
constexpr double highestBassFrequency = 200.0;
// The flux minus its mean over this span, so that swells and fades do not read as rhythm.
constexpr double detrendSeconds = 1.0;
// Least mean power of the mean-free envelope that counts as rhythm; music gives 1 and more.
constexpr double minimumEnvelopePower = 1e-4;
// Steps per octave of the tempo grid that candidates are scored on, and of the Fourier
// tempogram's, whose 8 s windows resolve no finer than a few percent anyway.
constexpr double gridStepsPerOctave = 192.0;
constexpr double fourierStepsPerOctave = 48.0;
// Tempo ratios whose confusion the confidence measures.
constexpr std::array<double, 6> rivalRatios{1.0 / 3.0, 0.5, 2.0 / 3.0, 1.5, 2.0, 3.0};

struct Geometry {
    int64_t chunk;
    int64_t hop;
};

// Picks the power of two nearest to the wanted length by ratio, at least 64: it doubles while the
// length is more than a factor of sqrt(2) short. 22050 Hz wants 1023 samples and gets 1024 with a
// hop of 256; 48000 Hz wants 2227 and gets 2048 with a hop of 512. The rate must be finite, or the
// loop has no end to reach.
Geometry geometryFor(float sampleRate) {
    const double wanted = frameSeconds * static_cast<double>(sampleRate);
    int64_t chunk = 64;
    while (static_cast<double>(chunk) * std::numbers::sqrt2 < wanted) {
        chunk *= 2;
    }
    return {chunk, chunk / hopsPerFrame};
}

// A tempo grid, log-spaced from `low` to `high`.
std::vector<double> tempoGrid(double low, double high, double stepsPerOctave) {
    // Rounding up and adding one makes the last point reach `high` or pass it by less than a step.
    // From 40 to 240 BPM at 192 steps per octave, 496.3 steps become 498 points, the last at about
    // 240.6.
    const std::size_t steps = std::max<std::size_t>(
        2, static_cast<std::size_t>(std::ceil(std::log2(high / low) * stepsPerOctave)) + 1);
    std::vector<double> grid;
    grid.reserve(steps);
    for (std::size_t i = 0; i < steps; ++i) {
        grid.push_back(low * std::exp2(static_cast<double>(i) / stepsPerOctave));
    }
    return grid;
}

// The value of a series sampled on `tempoGrid(low, …, stepsPerOctave)` at `bpm`, linearly
// between steps; 0 outside.
double onGrid(const std::vector<double>& values, double low, double stepsPerOctave, double bpm) {
    const double position = std::log2(bpm / low) * stepsPerOctave;
    // The negated comparison also turns away a NaN position. The very last point is in range but
    // has no right neighbour, hence the separate return below.
    if (!(position >= 0.0) || position > static_cast<double>(values.size() - 1)) {
        return 0.0;
    }
    const auto i = static_cast<std::size_t>(position);
    if (i + 1 >= values.size()) {
        return values.back();
    }
    const double f = position - static_cast<double>(i);
    return (1.0 - f) * values[i] + f * values[i + 1];
}

// Autocorrelation of a mean-free series up to `reach`, divided by its energy.
std::vector<double> normalisedAutocorrelation(const std::vector<double>& x, std::size_t reach) {
    // The sums are not corrected for having only n - lag terms, so even a perfectly periodic
    // series reads about 1 - lag / n at its period: near 0.75 for lag 250 of 1000 frames.
    std::vector<double> r(reach + 1, 0.0);
    for (std::size_t lag = 0; lag <= reach; ++lag) {
        double sum = 0.0;
        for (std::size_t i = lag; i < x.size(); ++i) {
            sum += x[i] * x[i - lag];
        }
        r[lag] = sum;
    }
    // Copied first, because the loop soon sets r[0] itself to 1. The energy must not be zero; both
    // callers turn away series below a minimum power.
    const double energy = r[0];
    for (double& v : r) {
        v /= energy;
    }
    return r;
}

// Magnitude of the Hann-windowed series at each tempo of `grid` (beats per minute at
// `fps` frames per second), per window of the series, each window scaled to unit
// energy so that loud and quiet passages weigh alike.
std::vector<std::vector<double>> fourierTempogram(const std::vector<double>& x, double fps,
                                                  const std::vector<double>& grid,
                                                  const TempogramOptions& options) {
    const std::size_t n = x.size();
    auto length = static_cast<std::size_t>(std::lround(options.windowSeconds * fps));
    // A series shorter than the window gets one window over its whole length, so there is at least
    // one column to average over. The lower bound of 2 keeps the Hann formula from dividing by
    // zero, and the clamp needs n to be at least 2.
    length = std::clamp<std::size_t>(length, 2, n);
    const auto hop = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(options.windowHopSeconds * fps)));
    std::vector<double> window(length);
    for (std::size_t i = 0; i < length; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                         static_cast<double>(length - 1));
    }
    std::vector<std::vector<double>> columns;
    std::vector<double> segment(length);
    for (std::size_t start = 0; start + length <= n; start += hop) {
        // The mean is taken per window, so that a passage's own level does not leak into the
        // slowest tempos.
        const double mean =
            std::accumulate(x.begin() + static_cast<std::ptrdiff_t>(start),
                            x.begin() + static_cast<std::ptrdiff_t>(start + length), 0.0) /
            static_cast<double>(length);
        double energy = 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            segment[i] = (x[start + i] - mean) * window[i];
            energy += segment[i] * segment[i];
        }
        std::vector<double> column(grid.size(), 0.0);
        if (energy > 0.0) {
            // The magnitude of the sum cannot exceed sqrt(energy * length), so a column lies
            // between 0 and 1. A window without energy skips this and stays a column of zeros,
            // which still counts in the averages.
            const double scale = 1.0 / std::sqrt(energy * static_cast<double>(length));
            for (std::size_t g = 0; g < grid.size(); ++g) {
                // Radians per frame: 120 BPM is 2 beats per second, which at 86.13 frames per
                // second gives about 0.146. The phasor starts anew in each window, which does no
                // harm because only the magnitude is kept.
                const double omega = 2.0 * std::numbers::pi * grid[g] / 60.0 / fps;
                const std::complex<double> step = std::polar(1.0, -omega);
                std::complex<double> phasor = 1.0;
                std::complex<double> sum = 0.0;
                for (std::size_t i = 0; i < length; ++i) {
                    sum += segment[i] * phasor;
                    phasor *= step;
                }
                column[g] = std::abs(sum) * scale;
            }
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

// Symmetric in ratio, so half and double the centre weigh the same. It is 1 at the centre and
// about 0.61 at a distance of `octaves` octaves.
double logGaussian(double bpm, double centre, double octaves) {
    const double z = std::log2(bpm / centre) / octaves;
    return std::exp(-0.5 * z * z);
}

}  // namespace

std::string_view rawValue(TempoMethod method) {
    switch (method) {
        case TempoMethod::windowed:
            return "windowed";
        case TempoMethod::tempogram:
            return "tempogram";
    }
    return "windowed";
}

// Matches the exact text that rawValue gives. A new method must also enter allTempoMethods, or its
// name is not recognised here.
std::optional<TempoMethod> tempoMethodFromRawValue(std::string_view name) {
    for (const TempoMethod method : allTempoMethods()) {
        if (rawValue(method) == name) {
            return method;
        }
    }
    return std::nullopt;
}

const std::vector<TempoMethod>& allTempoMethods() {
    static const std::vector<TempoMethod> methods{TempoMethod::windowed, TempoMethod::tempogram};
    return methods;
}

double TempogramEstimator::framesPerSecond(float sampleRate) {
    return static_cast<double>(sampleRate) / static_cast<double>(geometryFor(sampleRate).hop);
}

// fft_ is built before the body can check the rate, so a bad rate falls back to 64 samples there
// and geometryFor is not called with it; the body then throws.
TempogramFlux::TempogramFlux(float sampleRate, float compression)
    : chunk_(0),
      hop_(0),
      compression_(static_cast<double>(compression)),
      fft_(sampleRate > 0.0f && std::isfinite(sampleRate) ? geometryFor(sampleRate).chunk : 64,
           sampleRate) {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        throw std::invalid_argument("TempogramFlux: the sample rate must be a positive number");
    }
    const Geometry g = geometryFor(sampleRate);
    chunk_ = static_cast<std::size_t>(g.chunk);
    hop_ = static_cast<std::size_t>(g.hop);
    fft_.prepareWindow();
    // At 22050 Hz a bin is 21.5 Hz wide, so the flux sums bins 2 to 371 and the bass ends at bin
    // 9. At low rates the cap of chunk_ / 2 - 1 takes over and keeps the bins below half the
    // sample rate.
    const double binHz = static_cast<double>(sampleRate) / static_cast<double>(g.chunk);
    firstBin_ = static_cast<std::size_t>(std::ceil(lowestFrequency / binHz));
    lastBin_ =
        std::min(chunk_ / 2 - 1, static_cast<std::size_t>(std::floor(highestFrequency / binHz)));
    lastBassBin_ =
        std::min(lastBin_, static_cast<std::size_t>(std::floor(highestBassFrequency / binHz)));
    frame_.resize(chunk_);
    previous_.assign(lastBin_ + 1, 0.0);
    level_.assign(lastBin_ + 1, 0.0);
}

// level_ may keep its old values, since next writes a bin of it before reading that bin. first_
// must be set, or the next recording would open with a false attack.
void TempogramFlux::reset() {
    std::fill(previous_.begin(), previous_.end(), 0.0);
    first_ = true;
    bassRise_ = 0.0f;
    levelRises_.reset();
}

float TempogramFlux::next(std::span<const float> samples) {
    for (std::size_t i = 0; i < chunk_; ++i) {
        // A short frame is padded with zeros, and a value that is not finite becomes 0, as a
        // single NaN would spread through the transform into the whole spectrum.
        const float v = i < samples.size() ? samples[i] : 0.0f;
        frame_[i] = std::isfinite(v) ? v : 0.0f;
    }
    fft_.transformPrepared(frame_.data());
    const std::vector<float>& power = fft_.magnitudes();
    double rise = 0.0;
    double bass = 0.0;
    double total = 0.0;
    for (std::size_t k = firstBin_; k <= lastBin_; ++k) {
        total += static_cast<double>(power[k]);
        // The transform reports 4 |X|^2.
        level_[k] = std::log1p(compression_ * 0.5 * std::sqrt(static_cast<double>(power[k])));
        // Only rises count; a bin that decays adds nothing instead of cancelling an attack
        // elsewhere. The bass is the running sum as it stands at its last bin.
        rise += std::max(0.0, level_[k] - previous_[k]);
        if (k == lastBassBin_) {
            bass = rise;
        }
    }
    std::swap(level_, previous_);
    levelRises_.next(total);
    // The first frame is compared with zeros, so its whole spectrum would read as one huge attack.
    // It reports 0 instead but still becomes the reference for the second.
    const bool first = first_;
    first_ = false;
    bassRise_ = first ? 0.0f : static_cast<float>(bass);
    return first ? 0.0f : static_cast<float>(rise);
}

// Subtracts a centred moving mean and cuts what falls below it to 0. At 86.13 frames per second
// `half` is 43, a span of 87 frames. The running totals make the cost per frame independent of the
// span.
std::vector<float> detrendedFlux(std::span<const float> flux, double framesPerSecond) {
    const std::size_t frames = flux.size();
    const auto half =
        static_cast<std::size_t>(std::max(0.0, detrendSeconds * framesPerSecond / 2.0));
    std::vector<double> cumulative(frames + 1, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        cumulative[i + 1] = cumulative[i] + static_cast<double>(flux[i]);
    }
    std::vector<float> envelope(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // At the ends the span shrinks, and the mean is divided by the frames really in it: 44 for
        // the first one. Frame i itself is in the span, so the divisor is not zero.
        const std::size_t lo = i > half ? i - half : 0;
        const std::size_t hi = std::min(frames, i + half + 1);
        const double mean = (cumulative[hi] - cumulative[lo]) / static_cast<double>(hi - lo);
        envelope[i] = static_cast<float>(std::max(0.0, static_cast<double>(flux[i]) - mean));
    }
    return envelope;
}

std::vector<float> TempogramEstimator::onsetEnvelope(std::span<const float> samples,
                                                     float sampleRate) const {
    return onsetEnvelopes(samples, sampleRate).all;
}

OnsetEnvelopes TempogramEstimator::onsetEnvelopes(std::span<const float> samples,
                                                  float sampleRate) const {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        return {};
    }
    OnsetEnvelopeBuilder builder(sampleRate, options_.compression);
    builder.append(samples);
    return builder.envelopes();
}

// framer_ takes its sizes from front_. Members are initialised in the order of their declaration,
// so the class must declare front_ before framer_.
OnsetEnvelopeBuilder::OnsetEnvelopeBuilder(float sampleRate, float compression)
    : front_(sampleRate, compression),
      framer_(front_.frameSize(), front_.hopSize()),
      framesPerSecond_(TempogramEstimator::framesPerSecond(sampleRate)) {}

void OnsetEnvelopeBuilder::append(std::span<const float> samples) {
    samples_ += samples.size();
    // bassRise reports on the frame that next has just handled, so the order of these two calls
    // matters. One value goes to each series, which keeps them the same length, as
    // estimateFromEnvelope requires before it uses the bass.
    framer_.append(samples, [this](int64_t, std::span<const float> frame) {
        flux_.push_back(front_.next(frame));
        bass_.push_back(front_.bassRise());
    });
}

void OnsetEnvelopeBuilder::reset() {
    front_.reset();
    framer_.reset();
    flux_.clear();
    bass_.clear();
    samples_ = 0;
}

// Computes both envelopes anew from the raw flux, so it can be called between appends. The last
// half second may still change then, because its centred mean gains later frames.
OnsetEnvelopes OnsetEnvelopeBuilder::envelopes() const {
    if (flux_.empty()) {
        return {};
    }
    return {detrendedFlux(flux_, framesPerSecond_), detrendedFlux(bass_, framesPerSecond_),
            front_.audibleRises()};
}

namespace {

// What the estimate is read from: the envelope's autocorrelation, its Fourier tempogram
// per window and averaged, and the evidence of every tempo of the grid.
struct Evidence {
    // acf is indexed by lag in frames from 0 to reach, columns by window and then by position in
    // fourierGrid, and score runs parallel to grid.
    std::vector<double> acf;
    std::size_t reach = 0;
    std::vector<double> fourierGrid;
    std::vector<std::vector<double>> columns;
    std::vector<double> grid;
    std::vector<double> score;
};

// Gives nullopt for an unusable tempo range, an envelope too short or one without rhythm. The
// score is a product, so a tempo without any periodicity gets 0 however well the other factors
// suit it.
std::optional<Evidence> weighEvidence(std::span<const float> envelope, double fps,
                                      const TempogramOptions& o) {
    if (!(fps > 0.0) || !(o.minBPM > 0.0f) || !(o.maxBPM > o.minBPM) || !std::isfinite(o.maxBPM)) {
        return std::nullopt;
    }
    const double low = o.minBPM;
    const double high = o.maxBPM;
    const double longestPeriod = framesPerBeat(fps, low);
    const std::size_t n = envelope.size();
    // Two beats of the slowest tempo must fit: at 40 BPM and 86.13 frames per second a beat is
    // 129.2 frames, so 261 frames or about 3 s are needed.
    if (static_cast<double>(n) < 2.0 * longestPeriod + 2.0) {
        return std::nullopt;
    }
    const double mean =
        std::accumulate(envelope.begin(), envelope.end(), 0.0) / static_cast<double>(n);
    std::vector<double> x(n);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // One value that is not finite spoils the mean and with it every difference; all of x
        // becomes 0 and the energy test below answers nullopt.
        const double v = static_cast<double>(envelope[i]) - mean;
        x[i] = std::isfinite(v) ? v : 0.0;
        energy += x[i] * x[i];
    }
    // A steady sound leaves only rounding noise in the flux.
    if (!(energy > minimumEnvelopePower * static_cast<double>(n)) || !std::isfinite(energy)) {
        return std::nullopt;
    }

    Evidence e;
    // Lags up to six periods of the slowest tempo: the bar of a triple metre.
    e.reach = std::min(n - 1, static_cast<std::size_t>(std::ceil(6.0 * longestPeriod)) + 2);
    e.acf = normalisedAutocorrelation(x, e.reach);
    const std::vector<double>& acf = e.acf;
    const std::size_t reach = e.reach;
    // Reads between two lags. Lags past the reach count as 0, so a short envelope earns nothing
    // for its longest echoes, and negative correlation is cut to 0.
    auto at = [&](double lag) {
        const auto i = static_cast<std::size_t>(lag);
        if (!(lag >= 0.0) || i + 1 > reach) {
            return 0.0;
        }
        const double f = lag - static_cast<double>(i);
        return std::max(0.0, (1.0 - f) * acf[i] + f * acf[i + 1]);
    };

    // The tempogram reaches twice the fastest tempo for the eighth notes.
    e.fourierGrid = tempoGrid(low, 2.0 * high, fourierStepsPerOctave);
    e.columns = fourierTempogram(x, fps, e.fourierGrid, o);
    std::vector<double> fourier(e.fourierGrid.size(), 0.0);
    for (const auto& column : e.columns) {
        for (std::size_t g = 0; g < column.size(); ++g) {
            fourier[g] += column[g] / static_cast<double>(e.columns.size());
        }
    }

    e.grid = tempoGrid(low, high, gridStepsPerOctave);
    e.score.resize(e.grid.size());
    for (std::size_t g = 0; g < e.grid.size(); ++g) {
        const double bpm = e.grid[g];
        const double period = framesPerBeat(fps, bpm);
        // The stronger metre counts, so a waltz does not lose for lacking echoes at two and four
        // beats. With a beat of 43.07 frames, duple reads lags 86.1 and 172.3, triple 129.2 and
        // 258.4.
        const double duple = 0.5 * (at(2.0 * period) + at(4.0 * period));
        const double triple = 0.5 * (at(3.0 * period) + at(6.0 * period));
        const double periodic =
            at(period) + static_cast<double>(o.echoWeight) * std::max(duple, triple);
        const double rate = onGrid(fourier, low, fourierStepsPerOctave, bpm) +
                            static_cast<double>(o.harmonicWeight) *
                                onGrid(fourier, low, fourierStepsPerOctave, 2.0 * bpm);
        e.score[g] = periodic * std::pow(rate, static_cast<double>(o.fourierExponent)) *
                     logGaussian(bpm, o.preferredBPM, o.priorOctaves);
    }
    return e;
}

// The strongest normalised autocorrelation of the mean-free `series` within 4 % of `lag`
// frames; 0 for a series without variation or too short for the lag.
double bassPulse(std::span<const float> series, double lag) {
    const std::size_t n = series.size();
    // Starting at 1 or above keeps out lag 0, where the correlation is 1 by definition. A lag of
    // 43.07 frames is searched from 41 to 45.
    const auto from = static_cast<std::size_t>(std::max(1.0, std::floor(lag * 0.96)));
    const auto to = static_cast<std::size_t>(std::ceil(lag * 1.04));
    if (!(lag > 0.0) || to + 1 >= n) {
        return 0.0;
    }
    double mean = 0.0;
    for (const float v : series) {
        mean += std::isfinite(v) ? static_cast<double>(v) : 0.0;
    }
    mean /= static_cast<double>(n);
    std::vector<double> x(n);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = (std::isfinite(series[i]) ? static_cast<double>(series[i]) : 0.0) - mean;
        energy += x[i] * x[i];
    }
    if (!(energy > minimumEnvelopePower * static_cast<double>(n)) || !std::isfinite(energy)) {
        return 0.0;
    }
    const std::vector<double> r = normalisedAutocorrelation(x, to);
    return std::max(0.0, *std::max_element(r.begin() + static_cast<std::ptrdiff_t>(from), r.end()));
}

}  // namespace

// Hands out the curve before a winner is chosen, so unlike estimateFromEnvelope it can return one
// that is zero throughout.
std::optional<TempoSalience> TempogramEstimator::salience(std::span<const float> envelope,
                                                          double fps) const {
    auto e = weighEvidence(envelope, fps, options_);
    if (!e) {
        return std::nullopt;
    }
    return TempoSalience{.bpm = std::move(e->grid), .value = std::move(e->score)};
}

std::optional<TempogramEstimate> TempogramEstimator::estimateFromEnvelope(
    std::span<const float> envelope, double fps, std::span<const float> bassEnvelope) const {
    const TempogramOptions& o = options_;
    const std::optional<Evidence> evidence = weighEvidence(envelope, fps, o);
    if (!evidence) {
        return std::nullopt;
    }
    const double low = o.minBPM;
    const double high = o.maxBPM;
    const std::vector<double>& acf = evidence->acf;
    const std::size_t reach = evidence->reach;
    const std::vector<double>& fourierGrid = evidence->fourierGrid;
    const auto& columns = evidence->columns;
    const std::vector<double>& grid = evidence->grid;
    const std::vector<double>& score = evidence->score;
    // On a tie the first maximum wins, which is the slower tempo.
    const auto best =
        static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    if (!(score[best] > 0.0)) {
        return std::nullopt;
    }

    // The beat period from the autocorrelation peak nearest the winner, between frames;
    // from the peak nearest twice the winner instead when that one is more than twice as
    // strong. A tempo above the music's own (a range that holds only its double) has no
    // peak of its own worth the name; its double has.
    const double period = framesPerBeat(fps, grid[best]);
    // A value of -1 says that no local maximum was found; lag then stays the one asked for.
    struct Peak {
        double lag;
        double value = -1.0;
    };
    auto peakNear = [&](double lagWanted) {
        Peak peak{lagWanted};
        const auto from = static_cast<std::size_t>(std::max(1.0, std::floor(lagWanted * 0.96)));
        const auto to = std::min(reach - 1, static_cast<std::size_t>(std::ceil(lagWanted * 1.04)));
        for (std::size_t lag = from; lag <= to; ++lag) {
            // Only a local maximum counts, so the slope of a stronger peak outside the span is not
            // taken for a peak. The bounds above keep both neighbours inside the acf.
            if (acf[lag] >= acf[lag - 1] && acf[lag] >= acf[lag + 1] && acf[lag] > peak.value) {
                // The top of the parabola through three points. For 0.5, 0.8 and 0.6 the
                // denominator is -0.5 and the shift 0.1, which at lag 43 moves the tempo from
                // about 120.2 to 119.9 BPM. A flat top has no shift.
                const double denominator = acf[lag - 1] - 2.0 * acf[lag] + acf[lag + 1];
                const double shift =
                    denominator < 0.0 ? 0.5 * (acf[lag - 1] - acf[lag + 1]) / denominator : 0.0;
                peak = {static_cast<double>(lag) + shift, acf[lag]};
            }
        }
        return peak;
    };
    const Peak single = peakNear(period);
    const Peak twice = peakNear(2.0 * period);
    // A missing single peak counts as 0 here, so any positive peak at twice the lag then wins.
    // With 0.2 and 0.5 the double wins too, as 0.5 exceeds 0.4.
    const bool fromTwice = twice.value > 0.0 && twice.value > 2.0 * std::max(single.value, 0.0);
    const double refined = fromTwice ? twice.lag / 2.0 : single.lag;
    const double peakValue = fromTwice ? twice.value : single.value;
    double bpm = std::clamp(tempoOfBeatFrames(fps, refined), low, high);
    double periodicity = peakValue >= 0.0
                             ? peakValue
                             : acf[std::min(reach, static_cast<std::size_t>(std::lround(period)))];

    // A walking bass: the bass pulses twice per beat of a slow winner, which is then
    // heard at twice its tempo (the accents of the drums and chords fall on every other
    // beat). Such a bass rarely walks in a ballad, whose bass holds each beat or two.
    std::size_t answer = best;
    // 30 * fps / bpm is half a beat in frames: 32.3 at 80 BPM and 86.13 frames per second. The
    // bass is left out if its length differs from the envelope's or the doubled tempo would leave
    // the range.
    if (!bassEnvelope.empty() && bassEnvelope.size() == envelope.size() && 2.0 * bpm <= high &&
        bassPulse(bassEnvelope, 30.0 * fps / bpm) >=
            static_cast<double>(o.walkingBassCorrelation)) {
        bpm *= 2.0;
        // The index must follow the doubled tempo, since the answer's score and its rivals are
        // looked up from it.
        answer = std::min(
            grid.size() - 1,
            static_cast<std::size_t>(std::lround(std::log2(bpm / low) * gridStepsPerOctave)));
        periodicity = std::max(periodicity, peakNear(period / 2.0).value);
    }
    double answerScore = 0.0;
    // Takes the best score within two steps, about 0.7 %, the same margin the rivals get below, so
    // that rounding to the grid favours neither side.
    for (std::size_t i = answer > 2 ? answer - 2 : 0; i <= std::min(score.size() - 1, answer + 2);
         ++i) {
        answerScore = std::max(answerScore, score[i]);
    }

    double rival = 0.0;
    for (const double ratio : rivalRatios) {
        const double other = grid[answer] * ratio;
        // Ratios that leave the range are no rivals: for 120 BPM between 40 and 240, three times
        // the tempo is 360 and is skipped.
        if (other >= low && other <= high) {
            const double position = std::log2(other / low) * gridStepsPerOctave;
            const auto i = static_cast<std::size_t>(std::lround(position));
            const std::size_t lo = i > 2 ? i - 2 : 0;
            const std::size_t hi = std::min(score.size() - 1, i + 2);
            rival = std::max(
                rival, *std::max_element(score.begin() + static_cast<std::ptrdiff_t>(lo),
                                         score.begin() + static_cast<std::ptrdiff_t>(hi) + 1));
        }
    }

    // Per window, the tempogram's peak within 8 % of the tempo: how steady it is.
    double sum = 0.0;
    double squares = 0.0;
    double agreeing = 0.0;
    for (const auto& column : columns) {
        std::size_t strongest = 0;
        // The grid runs on to twice the fastest tempo for the eighth notes; stopping at `high`
        // keeps those from being taken for a window's beat.
        for (std::size_t g = 0; g < fourierGrid.size() && fourierGrid[g] <= high; ++g) {
            strongest = column[g] > column[strongest] ? g : strongest;
        }
        if (withinTempoTolerance(fourierGrid[strongest], bpm)) {
            agreeing += 1.0;
        }
        double localBest = -1.0;
        double localBPM = bpm;
        for (std::size_t g = 0; g < fourierGrid.size(); ++g) {
            // For 120 BPM this spans about 110.8 to 130 BPM, so a window that prefers an octave
            // does not inflate the spread.
            if (std::abs(std::log(fourierGrid[g] / bpm)) < 0.08 && column[g] > localBest) {
                localBest = column[g];
                localBPM = fourierGrid[g];
            }
        }
        sum += localBPM;
        squares += localBPM * localBPM;
    }
    const double count = static_cast<double>(columns.size());
    // Mean of squares less square of the mean: windows at 118 and 122 BPM give 4, a spread of 2
    // BPM. Rounding can leave a tiny negative value, which the square root would turn into NaN.
    const double variance = std::max(0.0, squares / count - (sum / count) * (sum / count));
    // A rival at a quarter of the answer's score gives a confidence of 0.75. After the doubling
    // for a walking bass a rival can outscore the answer, and the clamp then gives 0.
    return TempogramEstimate{
        .bpm = static_cast<float>(bpm),
        .confidence = static_cast<float>(
            answerScore > 0.0 ? std::clamp(1.0 - rival / answerScore, 0.0, 1.0) : 0.0),
        .spread = static_cast<float>(std::sqrt(variance)),
        .agreement = static_cast<float>(agreeing / count),
        .candidates = tempoCandidates({.bpm = grid, .value = score}, static_cast<float>(bpm)),
        .periodicity = static_cast<float>(std::clamp(periodicity, 0.0, 1.0))};
}

std::optional<TempogramEstimate> TempogramEstimator::estimate(std::span<const float> samples,
                                                              float sampleRate) const {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        return std::nullopt;
    }
    return estimate(onsetEnvelopes(samples, sampleRate), framesPerSecond(sampleRate));
}

std::optional<TempogramEstimate> TempogramEstimator::estimate(const OnsetEnvelopes& envelopes,
                                                              double fps) const {
    // The count of audible rises is tested only here, so a caller that goes straight to
    // estimateFromEnvelope passes without it.
    if (envelopes.all.empty() || envelopes.audibleRises < kMinimumAudibleRises) {
        return std::nullopt;
    }
    return estimateFromEnvelope(envelopes.all, fps, envelopes.bass);
}

}  // namespace kadro
