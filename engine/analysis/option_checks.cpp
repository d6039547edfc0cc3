/*
 * Checks single option fields and words the error for a bad one; an empty result means the field
 * is fine. The float checks test for the good range, so a NaN, which fails every comparison, is
 * refused.
 */
#include "analysis/option_checks.h"

#include <cmath>
#include <cstdio>

namespace kadro {

namespace {

constexpr float leastGivenTempo = 1.0f;
constexpr float greatestGivenTempo = 1000.0f;

}  // namespace

std::optional<AnalysisError> givenTempoProblem(const std::optional<float>& bpm,
                                               const std::string& what) {
    // An absent tempo passes, and both ends count as inside.
    if (!bpm || (*bpm >= leastGivenTempo && *bpm <= greatestGivenTempo)) {
        return std::nullopt;
    }
    // Room enough: even -3.40282e+38 makes a text of about 40 characters.
    char text[64];
    std::snprintf(text, sizeof text, " %g BPM is not within %g .. %g", static_cast<double>(*bpm),
                  static_cast<double>(leastGivenTempo), static_cast<double>(greatestGivenTempo));
    return AnalysisError{AnalysisErrorKind::invalidOptions, what + text};
}

std::optional<AnalysisError> factorProblem(float value, const std::string& what) {
    // Infinity is above 0, so it needs the second test.
    if (value > 0.0f && std::isfinite(value)) {
        return std::nullopt;
    }
    return AnalysisError{AnalysisErrorKind::invalidOptions,
                         what + " must be a finite number above 0"};
}

std::optional<AnalysisError> busyThreadsProblem(std::size_t busyThreads) {
    if (busyThreads >= 1) {
        return std::nullopt;
    }
    return AnalysisError{AnalysisErrorKind::invalidOptions,
                         "at least one thread is busy: the analysis' own"};
}

}  // namespace kadro
