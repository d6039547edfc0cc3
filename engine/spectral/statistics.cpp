/*
 * Reduces a series of floats to summary values without changing the caller's data: functions that
 * need an order work on a copy. Calls share no state; the recency-weighted mean builds on the
 * standard deviation to set its outlier limit. Sums that could lose precision are kept in double
 * and rounded to float at the end. Empty input has a defined result in each function, but it
 * differs: an exception, zero, an empty list or no value.
 */
#include "spectral/statistics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "platform/index_math.h"

namespace kadro {

std::vector<IndexValue> kadro_max_n(std::span<const float> x, int64_t n) {
    const auto keep =
        static_cast<std::size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(x.size())));
    // Largest first, equal values in index order: the order of a stable sort. Not-a-number
    // values go last. The order is total over (value, index), so the kept run is unique.
    const auto before = [](const IndexValue& a, const IndexValue& b) {
        // Comparisons with not-a-number are false both ways, which would make it equal to
        // everything and break the strict ordering the sort and the binary search require.
        if (std::isnan(a.second) || std::isnan(b.second)) {
            return std::isnan(b.second) && (!std::isnan(a.second) || a.first < b.first);
        }
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    };
    std::vector<IndexValue> kept;
    if (keep > 64) {
        // Many kept: a partial sort of every pair.
        kept.reserve(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            kept.emplace_back(static_cast<int64_t>(i), x[i]);
        }
        // Only the first keep entries end up ordered; the rest are in no particular order and are
        // cut off.
        std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep),
                          kept.end(), before);
        kept.resize(keep);
        return kept;
    }
    // Few kept (the usual case): one pass keeps the best so far in order; once the run
    // is full, most values fall behind its last entry after a single comparison.
    kept.reserve(keep + 1);
    // Must come before the pass: with keep at 0 the run would count as full at once and back()
    // would read an empty vector.
    if (keep == 0) {
        return kept;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (kept.size() == keep) {
            // A later value is ahead of the last kept one only if it is larger, or if
            // that one is not a number and this one is.
            const float last = kept.back().second;
            if (std::isnan(last) ? std::isnan(x[i]) : !(x[i] > last)) {
                continue;
            }
        }
        const IndexValue candidate{static_cast<int64_t>(i), x[i]};
        // Example with 3, 1, 3, 2 and two kept: the second 3 beats the last entry 1, goes in after
        // the first 3 because its index is higher, and the 1 is popped. The 2 is then skipped.
        kept.insert(std::upper_bound(kept.begin(), kept.end(), candidate, before), candidate);
        if (kept.size() > keep) {
            kept.pop_back();
        }
    }
    return kept;
}

float kadro_median(std::span<const float> x) {
    if (x.empty()) {
        throw std::invalid_argument("kadro_median: empty input");
    }
    std::vector<float> sorted(x.begin(), x.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    // Only the middle element needs its final place, so a full sort is avoided. Not-a-number
    // values order last but still count towards the size.
    std::nth_element(sorted.begin(), middle, sorted.end(),
                     [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    return *middle;
}

float kadro_mode(std::span<const float> x) {
    struct Bucket {
        float representative;
        int64_t count;
    };
    std::vector<Bucket> buckets;  // in order of creation
    std::unordered_map<double, std::size_t> byKey;
    // Not-a-number never equals itself, so as a map key each one would open a new bucket; this
    // slot gathers them in one.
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
            // buckets.size() is read before the push, so it is the index the new bucket is about
            // to take.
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
        // The strict comparison lets the earliest bucket win a tie. Any bucket beats the starting
        // count of 0, so the default result survives only for empty input.
        if (bucket.count > bestCount) {
            best = bucket.representative;
            bestCount = bucket.count;
        }
    }
    return best;
}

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
        // Takes the first cluster in creation order that is close enough, not the nearest, so the
        // order of the input can change the result.
        auto match = std::find_if(clusters.begin(), clusters.end(),
                                  [v](const Cluster& c) { return std::fabs(c.mean - v) <= 1.5f; });
        if (match != clusters.end()) {
            const auto count = static_cast<float>(match->count);
            // Running mean: 101.5 joining a cluster of one at 100 gives (101.5 + 100 * 1) / 2 =
            // 100.75, and later values are measured against that.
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
    // Non-empty input has opened at least one cluster, so front() is valid.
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
    // Percentiles below 0 or above 100 give positions outside the array; the clamp below brings
    // them back to the first or last element.
    const float position = static_cast<float>(sorted.size() - 1) * (percentile / 100.0f);
    const int64_t i =
        clampedIndex(std::trunc(position), 0, static_cast<int64_t>(sorted.size()) - 1);
    return sorted[static_cast<std::size_t>(i)];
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
    // The argument order matters: when the squares are not-a-number, std::max returns its first
    // argument and the result is 0.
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
        // Written as a negated <= so that a not-a-number distance is dropped as well. Equality
        // stays in, which keeps a constant series whose limit is 0.
        if (!(std::fabs(x[j] - mean) <= limit)) {
            continue;
        }
        // The weight uses the position in the full series, so dropped outliers do not shift the
        // weights of later values.
        const float w = std::pow(static_cast<float>(j + 1), power);
        weighted += static_cast<double>(w) * static_cast<double>(x[j]);
        weights += w;
        any = true;
    }
    // Without a kept value the division would be 0 / 0; for example 1, 2 with a limit of 0 drops
    // both, as each is 0.5 from the mean.
    if (!any) {
        return std::nullopt;
    }
    return static_cast<float>(weighted / weights);
}

}  // namespace kadro
