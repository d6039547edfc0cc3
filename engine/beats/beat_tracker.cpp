#include "beats/beat_tracker.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

#include "spectral/audible_rise.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Where, relative to a flux frame's start, the attacks it responds to sound: the flux of
// a frame rises as an attack enters the frame, so a frame's time leads its attacks.
// Six frames (54 ms at 22050 Hz and a hop of 200): the median distance from tracked
// frames to annotated beats, the same on recorded and on generated music
// (bench/beat_accuracy prints it).
constexpr double attackLagFrames = 6.0;
// Weight of the autocorrelation at two and at four periods in a period's evidence.
constexpr double echoWeight = 0.25;
// Power-law compression of the envelope that the chain of beats is found on. Loud
// attacks (the kick of a rock pattern) would otherwise outweigh the softer ones of the
// same pulse, and the chain would jump to wherever the loudest events happen to fall.
constexpr double chainCompressionExponent = 0.3;
// The period is chosen on the envelope less its moving average over this many frames
// either side (about 0.18 s), so that slow swells of loudness do not count as a pulse.
constexpr std::size_t localMeanRadiusFrames = 20;

double meanOf(std::span<const float> values) {
    return values.empty() ? 0.0
                          : std::accumulate(values.begin(), values.end(), 0.0) /
                                static_cast<double>(values.size());
}

// The envelope without its mean, scaled to unit spread; empty when it has no spread.
std::vector<double> normalised(std::span<const float> envelope) {
    const double mean = meanOf(envelope);
    double variance = 0.0;
    for (const float v : envelope) {
        const double d = static_cast<double>(v) - mean;
        variance += d * d;
    }
    variance /= static_cast<double>(std::max<std::size_t>(envelope.size(), 1));
    const double spread = std::sqrt(variance);
    if (!(spread > 0.0) || !std::isfinite(spread)) {
        return {};
    }
    std::vector<double> out(envelope.size());
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        const double v = (static_cast<double>(envelope[i]) - mean) / spread;
        out[i] = std::isfinite(v) ? v : 0.0;
    }
    return out;
}

// The envelope raised to `exponent` (values that are not positive numbers count as 0);
// with a radius, less its moving average over that many frames either side, negative
// parts cut to 0.
std::vector<float> compressed(std::span<const float> envelope, double exponent,
                              std::size_t radius) {
    std::vector<float> out(envelope.size());
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        const float v = envelope[i];
        out[i] = v > 0.0f && std::isfinite(v)
                     ? static_cast<float>(std::pow(static_cast<double>(v), exponent))
                     : 0.0f;
    }
    if (radius == 0 || out.empty()) {
        return out;
    }
    std::vector<float> detrended(out.size());
    double sum = 0.0;
    std::size_t lo = 0;  // the window is [lo, hi)
    std::size_t hi = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        while (hi < out.size() && hi <= i + radius) {
            sum += out[hi++];
        }
        while (lo + radius < i) {
            sum -= out[lo++];
        }
        const double mean = sum / static_cast<double>(hi - lo);
        detrended[i] = static_cast<float>(std::max(0.0, static_cast<double>(out[i]) - mean));
    }
    return detrended;
}

double autocorrelation(const std::vector<double>& x, std::size_t lag) {
    double sum = 0.0;
    for (std::size_t i = lag; i < x.size(); ++i) {
        sum += x[i] * x[i - lag];
    }
    return sum / static_cast<double>(x.size());
}

// The tempo the spacing follows is read from windows of this many seconds, this many
// seconds apart, within this share of the chosen period either way; a local period
// within the last share of it counts as the chosen one.
constexpr double localTempoWindowSeconds = 6.0;
constexpr double localTempoHopSeconds = 1.0;
constexpr double localTempoReach = 0.22;
constexpr double localTempoTolerance = 0.04;
// ... and wherever the pulse at the chosen period reaches this share of the strongest
// local pulse.
constexpr double localTempoFit = 0.5;
constexpr std::size_t localTempoMedianRadius = 2;
// How much stronger the onsets under the beats of the chain that follows the local
// period must be than under the steady chain's for it to be taken.
constexpr double localTempoGain = 1.05;
// Weight of the pulse at twice the beat rate in a period's evidence: a syncopated
// pattern also pulses at three halves of its beat rate, but its eighth notes do not.
constexpr double localTempoHarmonicWeight = 0.5;

// The beat period around every frame of `x` (the normalised envelope): `period`, except
// where the pulse of the window around a frame (the magnitude of its Hann-windowed
// Fourier transform at the beat rate and, weighted, at twice it) is clearly stronger at
// another period within reach. Window by window, then the median of five neighbours,
// then linear between windows.
std::vector<double> localPeriods(const std::vector<double>& x, double period, double fps) {
    const std::size_t n = x.size();
    const auto window = static_cast<std::size_t>(std::lround(localTempoWindowSeconds * fps));
    const auto hop =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(localTempoHopSeconds * fps)));
    std::vector<double> periods(n, period);
    if (n < window || static_cast<double>(window) < 4.0 * period) {
        return periods;
    }
    // Candidate periods 1 % apart, the chosen one among them.
    std::vector<double> candidates{period};
    for (double p = period * 1.01; p <= period * (1.0 + localTempoReach); p *= 1.01) {
        candidates.push_back(p);
    }
    for (double p = period / 1.01; p >= period * (1.0 - localTempoReach); p /= 1.01) {
        candidates.push_back(p);
    }
    std::vector<double> hann(window);
    for (std::size_t i = 0; i < window; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                       static_cast<double>(window - 1));
    }
    std::vector<double> centres;
    std::vector<double> found;
    for (std::size_t start = 0; start + window <= n; start += hop) {
        std::vector<double> magnitude(candidates.size());
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            const std::complex<double> step =
                std::polar(1.0, -2.0 * std::numbers::pi / candidates[c]);
            std::complex<double> phasor = 1.0;
            std::complex<double> beat = 0.0;
            std::complex<double> half = 0.0;  // the eighth notes, at twice the rate
            for (std::size_t i = 0; i < window; ++i) {
                const double v = x[start + i] * hann[i];
                beat += v * phasor;
                half += v * phasor * phasor;
                phasor *= step;
            }
            magnitude[c] = std::abs(beat) + localTempoHarmonicWeight * std::abs(half);
        }
        const auto strongest = static_cast<std::size_t>(
            std::max_element(magnitude.begin(), magnitude.end()) - magnitude.begin());
        double best = candidates[strongest];
        // The chosen period holds wherever it still fits about as well, or lies near.
        if (std::fabs(std::log(best / period)) <= localTempoTolerance ||
            magnitude[0] >= localTempoFit * magnitude[strongest]) {
            best = period;
        }
        centres.push_back(static_cast<double>(start) + static_cast<double>(window) / 2.0);
        found.push_back(best);
    }
    // A period holds only where it lasts: the median of five neighbouring windows.
    std::vector<double> smoothed(found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        const std::size_t lo = k >= localTempoMedianRadius ? k - localTempoMedianRadius : 0;
        const std::size_t hi = std::min(found.size(), k + localTempoMedianRadius + 1);
        std::vector<double> near(found.begin() + static_cast<std::ptrdiff_t>(lo),
                                 found.begin() + static_cast<std::ptrdiff_t>(hi));
        std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2),
                         near.end());
        smoothed[k] = near[near.size() / 2];
    }
    std::size_t k = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const auto frame = static_cast<double>(t);
        while (k + 1 < centres.size() && centres[k + 1] <= frame) {
            ++k;
        }
        if (frame <= centres.front()) {
            periods[t] = smoothed.front();
        } else if (k + 1 >= centres.size()) {
            periods[t] = smoothed.back();
        } else {
            const double f = (frame - centres[k]) / (centres[k + 1] - centres[k]);
            periods[t] = (1.0 - f) * smoothed[k] + f * smoothed[k + 1];
        }
    }
    return periods;
}

// Carries a grid of frame positions on by whole periods to the edges [earliest, latest]:
// a recording's first frames stand for times after its start (a frame's attacks sound
// attackLagFrames later) and its last frames end a window before its end, so the chain
// cannot reach a beat in either edge. Beats there are kept like any other, by the onsets
// around them.
void extendToEdges(std::vector<double>& positions, double period, double earliest, double latest) {
    if (positions.empty()) {
        return;
    }
    std::vector<double> before;
    for (double f = positions.front() - period; f >= earliest; f -= period) {
        before.push_back(f);
    }
    positions.insert(positions.begin(), before.rbegin(), before.rend());
    for (double f = positions.back() + period; f <= latest; f += period) {
        positions.push_back(f);
    }
}

// How much more harmonic change half a beat from the beats than on them moves the grid
// by half a beat, over how many beats at least, and in music that holds how much of its
// power (drums alone change the profile on and off the beat alike). Measured on the 134
// annotated clips that bench/beat_accuracy scores: the grids on the annotated beats of
// music holding half its power show at most 1.07 times as much change between the beats
// as on them; the five grids half a beat off, 1.06 to 1.32, and the three clearest move.
// A grid a third of a beat off (a 12/8 feel) can exceed the ratio too, and stays off.
constexpr double halfBeatHarmonicRatio = 1.15;
constexpr int minimumHarmonicPairs = 8;
constexpr double minimumHeldShare = 0.5;

// The best chain of frames under dynamic programming: onset strength rewarded, each
// spacing penalised by its distance in octaves from the period at its end, `periods`
// giving the period around every frame. It ends at the best frame of the last period.
std::vector<std::size_t> chainOfBeats(const std::vector<double>& strength,
                                      const std::vector<double>& periods, double period,
                                      double tightness) {
    const std::size_t n = strength.size();
    const auto [shortestPeriod, longestPeriod] =
        std::minmax_element(periods.begin(), periods.end());
    const auto shortest =
        static_cast<std::size_t>(std::max(1.0, std::round(*shortestPeriod / 2.0)));
    const auto longest = static_cast<std::size_t>(std::round(2.0 * *longestPeriod));
    std::vector<double> logDistance(longest + 1, 0.0);
    for (std::size_t d = 1; d <= longest; ++d) {
        logDistance[d] = std::log(static_cast<double>(d));
    }
    std::vector<double> score(n, 0.0);
    std::vector<int64_t> back(n, -1);
    for (std::size_t t = 0; t < n; ++t) {
        double bestPrevious = 0.0;
        int64_t bestIndex = -1;
        const double logPeriod = std::log(periods[t]);
        if (t >= shortest) {
            const std::size_t from = t > longest ? t - longest : 0;
            for (std::size_t tau = from; tau + shortest <= t; ++tau) {
                const double ratio = logDistance[t - tau] - logPeriod;
                const double candidate = score[tau] - tightness * ratio * ratio;
                if (bestIndex < 0 || candidate > bestPrevious) {
                    bestPrevious = candidate;
                    bestIndex = static_cast<int64_t>(tau);
                }
            }
        }
        score[t] = strength[t] + (bestIndex >= 0 ? std::max(bestPrevious, 0.0) : 0.0);
        back[t] = bestIndex >= 0 && bestPrevious > 0.0 ? bestIndex : -1;
    }
    const std::size_t tailStart =
        n > static_cast<std::size_t>(period) ? n - static_cast<std::size_t>(period) : 0;
    std::size_t end = tailStart;
    for (std::size_t t = tailStart; t < n; ++t) {
        if (score[t] > score[end]) {
            end = t;
        }
    }
    std::vector<std::size_t> frames;
    for (int64_t t = static_cast<int64_t>(end); t >= 0; t = back[static_cast<std::size_t>(t)]) {
        frames.push_back(static_cast<std::size_t>(t));
    }
    std::reverse(frames.begin(), frames.end());
    return frames;
}

// The mean of `values` at `frames`; 0 for no frames.
double meanAt(const std::vector<float>& values, const std::vector<std::size_t>& frames) {
    double sum = 0.0;
    for (const std::size_t f : frames) {
        sum += static_cast<double>(values[f]);
    }
    return frames.empty() ? 0.0 : sum / static_cast<double>(frames.size());
}

bool validRange(const BeatTrackerOptions& options) {
    return options.minBPM > 0.0f && options.maxBPM >= options.minBPM &&
           std::isfinite(options.maxBPM);
}

}  // namespace

std::optional<double> BeatTracker::choosePeriod(std::span<const float> envelope,
                                                double framesPerSecond,
                                                const BeatTrackerOptions& options) {
    if (!validRange(options) || !(framesPerSecond > 0.0)) {
        return std::nullopt;
    }
    const std::vector<double> x = normalised(compressed(envelope, 1.0, localMeanRadiusFrames));
    if (x.empty()) {
        return std::nullopt;
    }
    const double fps = framesPerSecond;
    const auto shortest = static_cast<std::size_t>(std::floor(framesPerBeat(fps, options.maxBPM)));
    const auto longest = static_cast<std::size_t>(std::ceil(framesPerBeat(fps, options.minBPM)));
    if (shortest < 1 || longest + 1 >= x.size()) {
        return std::nullopt;
    }
    // Autocorrelation up to four periods: a true beat period is echoed at two and four
    // periods (half bar, bar), where a period of two or three halves of the beat is not.
    const std::size_t reach = std::min(x.size() - 1, 4 * longest + 4);
    std::vector<double> acf(reach + 1, 0.0);
    for (std::size_t lag = 1; lag <= reach; ++lag) {
        acf[lag] = autocorrelation(x, lag);
    }
    auto at = [&](double lag) {  // linear interpolation between lags
        const auto i = static_cast<std::size_t>(lag);
        if (i + 1 > reach) {
            return 0.0;
        }
        const double f = lag - static_cast<double>(i);
        return (1.0 - f) * acf[i] + f * acf[i + 1];
    };
    std::optional<double> best;
    double bestScore = 0.0;
    std::optional<double> fallback;  // the best lag when no peak lies inside the range
    double fallbackScore = 0.0;
    for (std::size_t lag = shortest; lag <= longest; ++lag) {
        const bool peak = acf[lag] > 0.0 && acf[lag] >= acf[lag - 1] && acf[lag] >= acf[lag + 1];
        // The peak's position between frames, from a parabola through its neighbours.
        const double denominator = acf[lag - 1] - 2.0 * acf[lag] + acf[lag + 1];
        const double shift =
            peak && denominator < 0.0 ? 0.5 * (acf[lag - 1] - acf[lag + 1]) / denominator : 0.0;
        const double period = static_cast<double>(lag) + shift;
        const double bpm = tempoOfBeatFrames(fps, period);
        if (bpm < options.minBPM || bpm > options.maxBPM) {
            continue;
        }
        const double octaves = std::log2(bpm / options.preferredBPM) / options.priorOctaves;
        const double evidence = at(period) + echoWeight * (at(2.0 * period) + at(4.0 * period));
        const double score = evidence * std::exp(-0.5 * octaves * octaves);
        if (peak && score > bestScore) {
            bestScore = score;
            best = period;
        }
        if (score > fallbackScore) {
            fallbackScore = score;
            fallback = period;
        }
    }
    if (!best) {
        best = fallback;
    }
    return best;
}

namespace {

BeatTrack trackEnvelope(std::span<const float> envelope, double framesPerSecond, double frameOffset,
                        const BeatTrackerOptions& options, double duration,
                        const HarmonicChange* harmonic) {
    BeatTrack result;
    if (!(framesPerSecond > 0.0) || envelope.empty()) {
        return result;
    }
    std::optional<double> period;
    if (options.bpm) {
        if (*options.bpm > 0.0f && std::isfinite(*options.bpm)) {
            period = framesPerBeat(framesPerSecond, static_cast<double>(*options.bpm));
        }
    } else {
        period = BeatTracker::choosePeriod(envelope, framesPerSecond, options);
    }
    if (!period || !(*period >= 2.0)) {
        return result;
    }
    const std::vector<float> onsets = compressed(envelope, chainCompressionExponent, 0);
    const std::vector<double> strength = normalised(onsets);
    if (strength.empty()) {
        return result;
    }
    const double P = *period;
    const std::size_t n = strength.size();
    std::vector<std::size_t> frames = chainOfBeats(strength, std::vector<double>(n, P), P,
                                                   static_cast<double>(options.tightness));
    if (options.followTempo) {
        // The chain whose spacing follows the music's local period replaces the steady
        // one where its beats sit on clearly stronger onsets: the local periods are read
        // from a few seconds each and can mislead, the onsets under the beats cannot.
        const std::vector<double> x = normalised(compressed(envelope, 1.0, localMeanRadiusFrames));
        if (!x.empty()) {
            const std::vector<double> periods = localPeriods(x, P, framesPerSecond);
            if (std::any_of(periods.begin(), periods.end(), [P](double p) { return p != P; })) {
                std::vector<std::size_t> following =
                    chainOfBeats(strength, periods, P, static_cast<double>(options.tightness));
                if (meanAt(onsets, following) > localTempoGain * meanAt(onsets, frames)) {
                    frames = std::move(following);
                }
            }
        }
    }

    // The grid reaches the recording's edges.
    std::vector<double> positions(frames.begin(), frames.end());
    const double earliest = -attackLagFrames;
    const double latest = duration > 0.0
                              ? (duration - frameOffset) * framesPerSecond - attackLagFrames
                              : static_cast<double>(n - 1);
    extendToEdges(positions, P, earliest, latest);

    // Where, in music that holds notes, the harmonies change clearly more often half a
    // beat from the beats than on them, the onsets have put the grid on the off-beats (a
    // strong off-beat hi-hat or guitar): it moves by half a beat.
    if (harmonic != nullptr) {
        auto time = [&](double position) {
            return (position + attackLagFrames) / framesPerSecond + frameOffset;
        };
        double onBeats = 0.0;
        double between = 0.0;
        int pairs = 0;
        for (std::size_t i = 0; i + 1 < positions.size(); ++i) {
            const auto on = harmonic->at(time(positions[i]));
            const auto off = harmonic->at(time(0.5 * (positions[i] + positions[i + 1])));
            if (on && off) {
                onBeats += *on;
                between += *off;
                ++pairs;
            }
        }
        if (harmonic->heldShare >= minimumHeldShare && pairs >= minimumHarmonicPairs &&
            between > halfBeatHarmonicRatio * onBeats) {
            std::vector<double> halfway;
            for (std::size_t i = 0; i + 1 < positions.size(); ++i) {
                halfway.push_back(0.5 * (positions[i] + positions[i + 1]));
            }
            positions = std::move(halfway);
            extendToEdges(positions, P, earliest, latest);
        }
    }

    // Leading and trailing beats in silence are dropped; beats in breaks between music stay.
    const double reach = std::floor(P / 4.0);
    std::vector<double> local(positions.size(), 0.0);
    std::vector<float> magnitude(positions.size(), 0.0f);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // The strongest envelope value within a quarter period of the beat, of the frames
        // there are.
        const double lo = std::max(0.0, std::ceil(positions[i] - reach));
        const double hi = std::min(static_cast<double>(n - 1), std::floor(positions[i] + reach));
        if (lo <= hi) {
            local[i] = *std::max_element(envelope.begin() + static_cast<std::ptrdiff_t>(lo),
                                         envelope.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
        }
        const double nearest =
            std::clamp(std::round(positions[i]), 0.0, static_cast<double>(n - 1));
        magnitude[i] = envelope[static_cast<std::size_t>(nearest)];
    }
    std::vector<double> sorted = local;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    const double floor = 0.1 * typical;
    std::size_t first = 0;
    while (first < positions.size() && !(local[first] > floor)) {
        ++first;
    }
    std::size_t last = positions.size();
    while (last > first && !(local[last - 1] > floor)) {
        --last;
    }
    const double reference = sorted.empty() ? 0.0 : sorted[sorted.size() * 9 / 10];
    for (std::size_t i = first; i < last; ++i) {
        const double confidence = reference > 0.0 ? std::min(1.0, local[i] / reference) : 0.0;
        result.beats.push_back(
            Beat{.timestamp = (positions[i] + attackLagFrames) / framesPerSecond + frameOffset,
                 .confidence = static_cast<float>(confidence),
                 .magnitude = magnitude[i]});
    }
    result.bpm = static_cast<float>(tempoOfBeatFrames(framesPerSecond, P));
    return result;
}

}  // namespace

BeatTrack BeatTracker::track(std::span<const float> envelope, double framesPerSecond,
                             double frameOffset, const BeatTrackerOptions& options,
                             double duration) {
    return trackEnvelope(envelope, framesPerSecond, frameOffset, options, duration, nullptr);
}
BeatTrack BeatTracker::track(std::span<const float> samples, const KadroOnsetDetector& settings,
                             const BeatTrackerOptions& options) {
    RecordingBeatTracker reading(settings);
    reading.append(samples);
    reading.finish();
    BeatTrack result = reading.track(options);
    result.bars = BarFinder::find(samples, settings.sampleRate, result.beats);
    return result;
}

RecordingBeatTracker::RecordingBeatTracker(const KadroOnsetDetector& settings)
    : sampleRate_(settings.sampleRate),
      hopSize_(settings.hopSize),
      stream_(settings, [this](float value) { envelope_.push_back(value); }),
      harmonicMeter_(settings.sampleRate) {}

void RecordingBeatTracker::append(std::span<const float> samples) {
    stream_.append(samples);
    harmonicMeter_.append(samples);
}

void RecordingBeatTracker::reset() {
    stream_.reset();
    harmonicMeter_.reset();
    envelope_.clear();
    harmonic_ = {};
}

void RecordingBeatTracker::finish() {
    stream_.finish();
    harmonic_ = harmonicMeter_.finish();
}

BeatTrack RecordingBeatTracker::track(const BeatTrackerOptions& options) const {
    // A steady sound has no beat, however regularly its flux ripples.
    if (envelope_.empty() || stream_.audibleRises() < kMinimumAudibleRises) {
        return {};
    }
    const double fps = static_cast<double>(sampleRate_) / static_cast<double>(hopSize_);
    const double duration =
        static_cast<double>(stream_.sampleCount()) / static_cast<double>(sampleRate_);
    return trackEnvelope(envelope_, fps, 0.0, options, duration, &harmonic_);
}

}  // namespace kadro
