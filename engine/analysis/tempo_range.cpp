/*
 * Judges a tempo range and applies it at two points: to the tempogram options before a search, and
 * to a finished tempo, which is folded by octaves. Neither fold() nor searchTempogramIn() checks
 * the range it is given; problem() does that and returns the reason as text.
 */
#include "analysis/tempo_range.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

std::string tempoText(float bpm) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(bpm));
    return text;
}

}  // namespace

float TempoRange::fold(float bpm) const {
    // An open end becomes the smallest or largest positive float, so it moves no ordinary tempo:
    // with both ends open, 333 stays 333.
    const float low = min.value_or(std::numeric_limits<float>::denorm_min());
    const float high = max.value_or(std::numeric_limits<float>::max());
    return foldIntoRange(bpm, low, high);
}

std::string TempoRange::problem() const {
    for (const auto& end : {min, max}) {
        if (end && !(std::isfinite(*end) && *end >= slowest && *end <= fastest)) {
            return "the tempo " + tempoText(*end) + " is not within " + tempoText(slowest) +
                   " .. " + tempoText(fastest);
        }
    }
    if (!min || !max) {
        return {};
    }
    const std::string shown = tempoText(*min) + "-" + tempoText(*max);
    if (*min >= *max) {
        return "the tempo range " + shown + " is inverted or empty";
    }
    // 80-160 passes because 160 is exactly twice 80; 110-130 fails because 130 is below 220.
    if (*max < 2.0f * *min) {
        return "the tempo range " + shown +
               " is narrower than an octave; the fastest tempo must be at least twice the "
               "slowest, so that every tempo folds into it";
    }
    return {};
}

void searchTempogramIn(const TempoRange& range, TempogramOptions& options) {
    if (range.min) {
        options.minBPM = *range.min;
    }
    if (range.max) {
        options.maxBPM = *range.max;
    }
    // The end the range names stays and the other moves: a minimum of 150 lifts a lower maximum to
    // 300.
    if (options.maxBPM < 2.0f * options.minBPM) {
        if (!range.max) {
            options.maxBPM = 2.0f * options.minBPM;
        } else {
            options.minBPM = options.maxBPM / 2.0f;
        }
    }
}

}  // namespace kadro
