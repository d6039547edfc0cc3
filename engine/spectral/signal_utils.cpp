/*
 * Numeric tools for float series: autocorrelation, ranking, smoothing, recursive filters, robust
 * statistics and tempo-ratio tests, with a delayed call and a debug dump besides. Series are read
 * through spans and results returned as new values; kadro_normalize instead scales its vector in
 * place. Autocorrelation goes through a Fourier transform whose per-thread twiddle table is what
 * the numeric functions keep between calls. Empty input is handled function by function, and
 * kadro_median throws on it.
 */
#include "spectral/signal_utils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "diagnostics/logging.h"
#include "platform/main_queue.h"

namespace kadro {

namespace {

// In-place iterative radix-2 complex transform in double precision; `inverse`
// conjugates the twiddles (no scaling). Twiddles are cached per size and thread.
void transformInPlace(std::vector<std::complex<double>>& data, bool inverse) {
    const std::size_t n = data.size();
    thread_local std::vector<std::complex<double>> twiddles;
    // The table holds a single size, so alternating between two sizes on one thread recomputes it
    // each time.
    if (twiddles.size() != n / 2) {
        twiddles.resize(n / 2);
        for (std::size_t k = 0; k < n / 2; ++k) {
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
            twiddles[k] = {std::cos(angle), std::sin(angle)};
        }
    }
    // Bit-reversed order lets the butterflies work in place, and needs n to be a power of two. j
    // counts with its bits mirrored: for n = 8 it takes 4, 2, 6, 1, 5, 3, 7. The i < j test keeps
    // a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::size_t half = length / 2;
        const std::size_t stride = n / length;
        for (std::size_t start = 0; start < n; start += length) {
            for (std::size_t k = 0; k < half; ++k) {
                // A block of `length` needs the roots of that size, which are every stride-th
                // entry of the table for n: with n = 8 and length 4, entries 0 and 2.
                std::complex<double> w = twiddles[k * stride];
                if (inverse) {
                    w = std::conj(w);
                }
                const std::complex<double> odd = data[start + k + half] * w;
                data[start + k + half] = data[start + k] - odd;
                data[start + k] += odd;
            }
        }
    }
}

std::vector<double> autocorrelationDouble(std::span<const float> x) {
    const std::size_t n = x.size();
    std::vector<double> r(n, 0.0);
    if (n <= 64) {
        for (std::size_t k = 0; k < n; ++k) {
            double sum = 0.0;
            for (std::size_t p = 0; p + k < n; ++p) {
                sum += static_cast<double>(x[p + k]) * static_cast<double>(x[p]);
            }
            r[k] = sum;
        }
        return r;
    }
    // Zeros up to at least 2n keep the circular correlation from wrapping the end of the series
    // onto its start. For n = 100 the size becomes 256.
    std::size_t size = 1;
    while (size < 2 * n) {
        size <<= 1;
    }
    std::vector<std::complex<double>> data(size);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = {static_cast<double>(x[i]), 0.0};
    }
    transformInPlace(data, false);
    // The squared magnitude of the spectrum is the transform of the autocorrelation, so the
    // unscaled inverse, times 1/size, gives all lags at once.
    for (auto& v : data) {
        v = {std::norm(v), 0.0};
    }
    transformInPlace(data, true);
    const double scale = 1.0 / static_cast<double>(size);
    for (std::size_t k = 0; k < n; ++k) {
        r[k] = data[k].real() * scale;
    }
    return r;
}

double sumOfSquares(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) {
        s += static_cast<double>(v) * static_cast<double>(v);
    }
    return s;
}

// Float-to-integer conversion without undefined behaviour for NaN or huge values.
int64_t truncatedIndex(float value, int64_t lo, int64_t hi) {
    if (std::isnan(value) || value <= static_cast<float>(lo)) {
        return lo;
    }
    if (value >= static_cast<float>(hi)) {
        return hi;
    }
    return static_cast<int64_t>(value);
}

}  // namespace

std::vector<float> kadro_autocorr(std::span<const float> x, bool normalize) {
    if (x.empty()) {
        return {};
    }
    const std::vector<double> r = autocorrelationDouble(x);
    std::vector<float> out(r.size());
    if (normalize) {
        // For an all-zero series the energy is 0 and the divisions give NaN; the check below then
        // leaves out[0] as NaN too.
        const double energy = sumOfSquares(x);
        for (std::size_t k = 0; k < r.size(); ++k) {
            out[k] = static_cast<float>(r[k] / energy);
        }
        if (energy > 0.0) {
            out[0] = 1.0f;  // exact by definition; the transform's rounding cannot shift it
        }
    } else {
        for (std::size_t k = 0; k < r.size(); ++k) {
            out[k] = static_cast<float>(r[k]);
        }
    }
    return out;
}

std::vector<IndexValue> kadro_max_n(std::span<const float> x, int64_t n) {
    std::vector<IndexValue> pairs;
    pairs.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        pairs.emplace_back(static_cast<int64_t>(i), x[i]);
    }
    // A negative count keeps nothing. {3, NaN, 5, 3} with n = 3 gives (2, 5), (0, 3), (3, 3).
    const auto keep =
        static_cast<std::size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(x.size())));
    // Largest first, equal values in index order: the order of a stable sort, found by a
    // partial sort of only the pairs kept. Not-a-number values go last.
    const auto before = [](const IndexValue& a, const IndexValue& b) {
        // Plain comparisons with NaN are false both ways, which would break the strict order the
        // sort relies on.
        if (std::isnan(a.second) || std::isnan(b.second)) {
            return std::isnan(b.second) && (!std::isnan(a.second) || a.first < b.first);
        }
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    };
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(),
                      before);
    pairs.resize(keep);
    return pairs;
}

// Divides by the sum of squares of `b`, not by its root. The divisor is found before `a` changes,
// so `b` may view `a` itself.
void kadro_normalize(std::vector<float>& a, std::span<const float> b) {
    const auto s = static_cast<float>(sumOfSquares(b));
    for (float& v : a) {
        v /= s;
    }
}

std::vector<float> kadro_smooth(std::span<const float> x, int64_t w) {
    if (w < 1) {
        throw std::invalid_argument("kadro_smooth: window must be at least 1");
    }
    const std::size_t n = x.size();
    const auto width = static_cast<std::size_t>(w);
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t m = std::min(width, n - j);
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += x[j + i];
        }
        out[j] = static_cast<float>(sum / static_cast<double>(m));
    }
    return out;
}

// Second-order recursive low-pass. With a positive cutoff, (2 * b0 + b1) / (1 - k1 + k2) is 1, so
// a constant input settles at its own level. k1 carries its sign already and is therefore added.
std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz,
                                        float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    const float b0 = 0.5f * (1.0f - c) / a0;
    const float b1 = (1.0f - c) / a0;
    const float k1 = 2.0f * c / a0;
    const float k2 = (1.0f - alpha) / a0;

    std::vector<float> y(x.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float out = (b1 * x1 + b0 * x[n] + b0 * x2) + k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = out;
        y[n] = out;
    }
    return y;
}

// Runs one second-order high-pass twice, which squares its attenuation. Both passes go forwards,
// so their delays add up rather than cancel. Since 2 * b0 + b1 is 0, a constant offset dies away.
std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    const float b0 = 0.5f * (1.0f + c) / a0;
    const float b1 = -(1.0f + c) / a0;
    const float k1 = -2.0f * c / a0;
    const float k2 = (1.0f - alpha) / a0;

    std::vector<float> y(x.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float out = b0 * x2 + (b1 * x1 + b0 * x[n]) - k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = out;
        y[n] = out;
    }
    std::vector<float> z(y.size());
    // The second pass starts from rest, so the first pass's final state does not leak into z.
    x1 = x2 = y1 = y2 = 0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const float out = (b1 * x1 + b0 * y[n] + b0 * x2) - k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = y[n];
        y2 = y1;
        y1 = out;
        z[n] = out;
    }
    return z;
}

std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate) {
    // Each factor is the share of the gap left after one sample, with 1/e left after the given
    // time. 10 ms at 1000 Hz gives exp(-0.1), about 0.905. A time of 0 gives 0, so the envelope
    // follows at once.
    const float attack = std::exp(-1000.0f / (attackTimeMs * sampleRate));
    const float release = std::exp(-1000.0f / (releaseTimeMs * sampleRate));
    std::vector<float> out(x.size());
    float env = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float r = std::fabs(x[n]);
        const float g = 1.0f - (r > env ? attack : release);
        env = env * (1.0f - g) + r * g;
        out[n] = env;
    }
    return out;
}

// For an even count this is the upper of the two middle values, not their mean: {1, 2, 3, 4} gives
// 3. NaNs sort last.
float kadro_median(std::span<const float> x) {
    if (x.empty()) {
        throw std::invalid_argument("kadro_median: empty input");
    }
    std::vector<float> sorted(x.begin(), x.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end(),
                     [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    return *middle;
}

// Values are counted by their rounded value, but the result is the first value seen in the winning
// bucket: {119.8, 120.3, 90} gives 119.8. On a tie the bucket opened first wins, and empty input
// gives 0.
float kadro_mode(std::span<const float> x) {
    struct Bucket {
        float representative;
        int64_t count;
    };
    std::vector<Bucket> buckets;  // in order of creation
    std::unordered_map<double, std::size_t> byKey;
    // NaN never equals itself, so as a map key it would open a new bucket each time; one separate
    // slot gathers them.
    std::optional<std::size_t> nanBucket;
    for (float v : x) {
        std::size_t slot;
        if (std::isnan(v)) {
            if (!nanBucket) {
                nanBucket = buckets.size();
                buckets.push_back({v, 0});
            }
            slot = *nanBucket;
        } else {
            const auto [it, created] =
                byKey.try_emplace(std::round(static_cast<double>(v)), buckets.size());
            if (created) {
                buckets.push_back({v, 0});
            }
            slot = it->second;
        }
        buckets[slot].count++;
    }
    float best = 0.0f;
    int64_t bestCount = 0;
    for (const auto& bucket : buckets) {
        if (bucket.count > bestCount) {
            best = bucket.representative;
            bestCount = bucket.count;
        }
    }
    return best;
}

// A value joins the first cluster whose mean is within 1.5, and the mean moves with it, so input
// order matters. 100, 101, 103 give clusters at 100.5 (two values) and 103. On equal counts the
// lower mean wins.
std::optional<float> kadro_custom_mode(std::span<const float> x, int64_t minFrequency) {
    if (x.empty()) {
        return std::nullopt;
    }
    struct Cluster {
        float mean;
        int64_t count;
    };
    std::vector<Cluster> clusters;
    for (float v : x) {
        auto match = std::find_if(clusters.begin(), clusters.end(),
                                  [v](const Cluster& c) { return std::fabs(c.mean - v) <= 1.5f; });
        if (match != clusters.end()) {
            const auto count = static_cast<float>(match->count);
            match->mean = (v + match->mean * count) / (count + 1.0f);
            match->count++;
        } else {
            clusters.push_back({v, 1});
        }
    }
    std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& a, const Cluster& b) {
        if (a.count != b.count) {
            return a.count > b.count;
        }
        return a.mean < b.mean;
    });
    if (clusters.front().count >= minFrequency) {
        return clusters.front().mean;
    }
    return std::nullopt;
}

float kadro_percentile(std::span<const float> x, float percentile) {
    if (x.empty()) {
        return 0.0f;
    }
    if (x.size() == 1) {
        return x[0];
    }
    std::vector<float> sorted(x.begin(), x.end());
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    // No interpolation: four values at percentile 50 give 3 * 0.5 = 1.5, so index 1.
    // truncatedIndex keeps percentiles outside 0 to 100 within the array.
    const float position = static_cast<float>(sorted.size() - 1) * (percentile / 100.0f);
    const int64_t i =
        truncatedIndex(std::trunc(position), 0, static_cast<int64_t>(sorted.size()) - 1);
    return sorted[static_cast<std::size_t>(i)];
}

bool kadro_is_conservative_harmonic_jump(float bpm, float lastMeasuredTempo, float tolerance) {
    // The negated test refuses NaN too; both must be positive because each divides the other.
    if (!(bpm > 0.0f && lastMeasuredTempo > 0.0f)) {
        return false;
    }
    static constexpr float ratios[] = {0.5f, 0.667f, 0.75f, 1.333f, 1.5f, 2.0f, 3.0f};
    const float q = bpm / lastMeasuredTempo;
    // Trying both directions covers ratios the list lacks: 40 against 120 is 0.333, but its
    // inverse 3 matches.
    const float inverse = lastMeasuredTempo / bpm;
    for (float r : ratios) {
        if (tolerance > std::fabs(q - r) || tolerance > std::fabs(inverse - r)) {
            return true;
        }
    }
    return false;
}

bool kadro_is_power_of_2(int64_t n) {
    const auto value = static_cast<float>(n);
    // The largest power of two not above |n|. For 12 it is 8 and the remainder is -4; for 0 it is
    // 0 and the remainder NaN, so the answer is false.
    const float power = std::exp2(std::floor(std::log2(std::fabs(value))));
    return std::remainder(value, power) == 0.0f;
}

void kadro_dispatch_delay(double delay, std::function<void()> closure) {
    std::chrono::nanoseconds wait{0};
    if (delay > 0.0) {
        const double ns = std::trunc(delay * 1e9);
        // Capped before the cast, because converting a double beyond int64_t's range is undefined.
        // Zero, negative and NaN delays keep a wait of 0.
        wait = ns >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)
                   ? std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() / 2)
                   : std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }
    MainQueue::shared().asyncAfter(wait, std::move(closure));
}

void kadro_dump_array(std::span<const float> x) {
    for (float v : x) {
        // Asked for each value, so switching debug logging off stops a long dump midway.
        if (!DebugConfig::enableDebugLogging()) {
            return;
        }
        writeLine(strprintf("%.03f", static_cast<double>(v)));
    }
}

float standardDeviation(std::span<const float> x) {
    if (x.empty()) {
        return 0.0f;
    }
    const auto n = static_cast<double>(x.size());
    double sum = 0.0;
    for (float v : x) {
        sum += v;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (float v : x) {
        const double d = static_cast<double>(v) - mean;
        squares += d * d;
    }
    // std::max returns its first argument when the second is NaN, so a NaN in the input gives 0
    // here.
    return static_cast<float>(std::sqrt(std::max(0.0, squares / n)));
}

std::optional<float> recencyWeightedAverage(std::span<const float> x, float outlierSigmas,
                                            float power) {
    if (x.empty()) {
        return std::nullopt;
    }
    double sum = 0.0;
    for (float v : x) {
        sum += v;
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(x.size()));
    const float limit = outlierSigmas * standardDeviation(x);
    double weighted = 0.0;
    double weights = 0.0;
    bool any = false;
    for (std::size_t j = 0; j < x.size(); ++j) {
        // Negated so that a NaN difference is dropped; a NaN in `x` spoils the mean and so gives
        // nullopt. The limit is inclusive because a single value has deviation 0.
        if (!(std::fabs(x[j] - mean) <= limit)) {
            continue;
        }
        // The weight comes from the place in `x`, counting dropped values too. {1, 2, 3} with none
        // dropped and power 1 gives 14 / 6, about 2.33.
        const float w = std::pow(static_cast<float>(j + 1), power);
        weighted += static_cast<double>(w) * static_cast<double>(x[j]);
        weights += w;
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return static_cast<float>(weighted / weights);
}

// Both ends are exclusive, so an epsilon of 0 matches nothing, not even equal tempos.
bool isNearTempo(float self, float other, float epsilon) {
    return other - epsilon < self && self < other + epsilon;
}

// Takes the first multiplier in list order that fits, not the closest, and leaves `multiplier`
// untouched when none does. 60 against 120 with epsilon 1 gives 0.5.
bool isHarmonicWith(float self, float other, float epsilon, float& multiplier) {
    static constexpr float multipliers[] = {0.5f, 0.75f, 0.333f, 0.667f, 1.333f, 1.5f, 2.0f, 3.0f};
    for (float h : multipliers) {
        if (epsilon >= std::fabs(self - h * other)) {
            multiplier = h;
            return true;
        }
    }
    return false;
}

}  // namespace kadro
