#pragma once
// The checks that the analyses' options share, each giving the invalidOptions error of a
// field out of its documented range.

#include <cstddef>
#include <optional>
#include <string>

#include "analysis/analysis_outcome.h"

namespace kadro {

// A tempo the caller gives beforehand (`what`, such as "the tempo"): 1 ... 1000 BPM.
std::optional<AnalysisError> givenTempoProblem(const std::optional<float>& bpm,
                                               const std::string& what);
// A factor (`what`, such as "the tightness"): finite and above 0.
std::optional<AnalysisError> factorProblem(float value, const std::string& what);
// The analyses busy at once: at least the analysis' own.
std::optional<AnalysisError> busyThreadsProblem(std::size_t busyThreads);

}  // namespace kadro
