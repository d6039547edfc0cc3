#include "detector/tempo_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "detector/tempogram_estimator.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

struct Relative {
    double ratio;
    std::string_view name;
};
// The ratios a listener confuses a beat with: its octaves, the triplet and the dotted
// beat, and the bar of a triple metre.
constexpr std::array<Relative, 6> relatives{
    {{2.0, "2"}, {0.5, "1/2"}, {1.5, "3/2"}, {2.0 / 3.0, "2/3"}, {3.0, "3"}, {1.0 / 3.0, "1/3"}}};
// A relative's tempo may lie this far (relative) from its exact ratio.
constexpr double relationTolerance = 0.03;
// A tempo's evidence is the best of the curve this close (relative) to it: the windowed
// answer is an average of reports, not a grid point.
constexpr double evidenceReach = 0.02;
// Candidates closer than this (relative) are one tempo: the accuracy measures' tolerance.
constexpr double distinctTempo = tempoTolerance;
// Least share of the strongest evidence that a candidate other than the answer needs.
constexpr double leastScore = 0.02;

bool within(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance * b;
}

// The best evidence within reach of `bpm`; 0 outside the curve.
double evidenceNear(const TempoSalience& salience, double bpm) {
    double best = 0.0;
    for (std::size_t i = 0; i < salience.bpm.size(); ++i) {
        if (std::fabs(std::log(salience.bpm[i] / bpm)) <= std::log1p(evidenceReach)) {
            best = std::max(best, salience.value[i]);
        }
    }
    return best;
}

}  // namespace

std::optional<std::string_view> tempoRelation(float candidate, float answer) {
    if (!(candidate > 0.0f) || !(answer > 0.0f)) {
        return std::nullopt;
    }
    for (const Relative& r : relatives) {
        if (within(static_cast<double>(candidate), r.ratio * static_cast<double>(answer),
                   relationTolerance)) {
            return r.name;
        }
    }
    return std::nullopt;
}

std::vector<TempoCandidate> tempoCandidates(const TempoSalience& salience, float answer,
                                            std::size_t limit) {
    std::vector<TempoCandidate> list;
    if (limit == 0) {
        return list;
    }
    const std::size_t n = std::min(salience.bpm.size(), salience.value.size());
    double strongest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(salience.value[i])) {
            strongest = std::max(strongest, salience.value[i]);
        }
    }
    const auto share = [strongest](double value) {
        return strongest > 0.0 ? static_cast<float>(std::clamp(value / strongest, 0.0, 1.0)) : 0.0f;
    };
    const auto a = static_cast<double>(answer);
    const bool usable = answer > 0.0f && std::isfinite(answer);
    list.push_back({answer, usable ? share(evidenceNear(salience, a)) : 0.0f});
    if (!usable || !(strongest > 0.0)) {
        return list;
    }

    struct Pooled {
        double bpm;
        double value;
        bool relative;
    };
    std::vector<Pooled> pool;
    for (const Relative& r : relatives) {
        pool.push_back({r.ratio * a, evidenceNear(salience, r.ratio * a), true});
    }
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double v = salience.value[i];
        if (v > salience.value[i - 1] && v >= salience.value[i + 1]) {
            // A peak at a relative is that relative, listed at its exact ratio.
            const auto same = std::find_if(pool.begin(), pool.end(), [&](const Pooled& p) {
                return p.relative && within(salience.bpm[i], p.bpm, distinctTempo);
            });
            if (same != pool.end()) {
                same->value = std::max(same->value, v);
            } else {
                pool.push_back({salience.bpm[i], v, false});
            }
        }
    }
    std::stable_sort(pool.begin(), pool.end(),
                     [](const Pooled& x, const Pooled& y) { return x.value > y.value; });
    for (const Pooled& p : pool) {
        if (list.size() >= limit) {
            break;
        }
        const bool known = std::any_of(list.begin(), list.end(), [&](const TempoCandidate& c) {
            return within(p.bpm, static_cast<double>(c.bpm), distinctTempo);
        });
        if (!known && p.value >= leastScore * strongest) {
            list.push_back({static_cast<float>(p.bpm), share(p.value)});
        }
    }
    return list;
}

}  // namespace kadro

namespace kadro {

namespace {

// Logistic weights of the confidence of each method, fitted on the generated clips of
// the tuning set and checked on the recordings (bench/confidence_calibration --fit):
// bias, then one per feature in the order of TempoConfidenceFeatures. The windowed
// analysis's corr tells right answers from wrong ones no better than chance there, so
// it has no weight; the tempogram's corr (how clearly its tempo beats its relatives)
// ranked them better than any mix of the other features, so it is the tempogram's only
// one and the confidence is its calibrated reading.
struct ConfidenceWeights {
    double bias;
    double answerScore;
    double rivalScore;
    double octaveScore;
    double agreement;
    double corr;
    double octavesFrom120;
};
constexpr ConfidenceWeights windowedWeights{-0.702, 1.925, -1.817, -1.135, 0.736, 0.0, 0.700};
constexpr ConfidenceWeights tempogramWeights{-0.361, 0.0, 0.0, 0.0, 0.0, 2.058, 0.0};

float scoreOfRelative(const std::vector<TempoCandidate>& candidates, float answer,
                      std::string_view relation) {
    float best = 0.0f;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (tempoRelation(candidates[i].bpm, answer) == relation) {
            best = std::max(best, candidates[i].score);
        }
    }
    return best;
}

}  // namespace

TempoConfidenceFeatures tempoConfidenceFeatures(const std::vector<TempoCandidate>& candidates,
                                                float agreement, float corr) {
    TempoConfidenceFeatures f;
    if (candidates.empty()) {
        return f;
    }
    const float answer = candidates.front().bpm;
    f.answerScore = candidates.front().score;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        f.rivalScore = std::max(f.rivalScore, candidates[i].score);
    }
    f.octaveScore = std::max(scoreOfRelative(candidates, answer, "2"),
                             scoreOfRelative(candidates, answer, "1/2"));
    f.agreement = std::isfinite(agreement) ? std::clamp(agreement, 0.0f, 1.0f) : 0.0f;
    f.corr = std::isfinite(corr) ? std::clamp(corr, -1.0f, 1.0f) : 0.0f;
    f.octavesFrom120 = answer > 0.0f && std::isfinite(answer)
                           ? static_cast<float>(std::fabs(std::log2(answer / 120.0f)))
                           : 0.0f;
    return f;
}

float tempoConfidence(TempoMethod method, const TempoConfidenceFeatures& f) {
    const ConfidenceWeights& w =
        method == TempoMethod::tempogram ? tempogramWeights : windowedWeights;
    const double z = w.bias + w.answerScore * f.answerScore + w.rivalScore * f.rivalScore +
                     w.octaveScore * f.octaveScore + w.agreement * f.agreement + w.corr * f.corr +
                     w.octavesFrom120 * f.octavesFrom120;
    return static_cast<float>(1.0 / (1.0 + std::exp(-z)));
}

TempoAssessment assessTempo(TempoMethod method, std::vector<TempoCandidate> candidates,
                            float agreement, float corr) {
    TempoAssessment a{.candidates = std::move(candidates), .agreement = agreement};
    a.confidence = tempoConfidence(method, tempoConfidenceFeatures(a.candidates, agreement, corr));
    return a;
}

TempoAssessment reassessedFor(const TempoAssessment& assessment, TempoMethod method, float answer,
                              float corr) {
    std::vector<TempoCandidate> candidates{{answer, 0.0f}};
    for (const TempoCandidate& c : assessment.candidates) {
        if (within(static_cast<double>(c.bpm), static_cast<double>(answer), distinctTempo)) {
            candidates.front().score = std::max(candidates.front().score, c.score);
        } else {
            candidates.push_back(c);
        }
    }
    if (candidates.size() > maxTempoCandidates) {
        candidates.resize(maxTempoCandidates);
    }
    return assessTempo(method, std::move(candidates), assessment.agreement, corr);
}

}  // namespace kadro
