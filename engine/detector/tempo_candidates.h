#pragma once
// Tempo candidates: besides its answer, the tempos an offline estimate found evidence
// for (its octave, two thirds, three halves and the other peaks of a tempo-evidence
// curve), each with a score, so that a caller can offer the alternative a listener
// may count; and a confidence in the answer built from that evidence.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kadro {

// One tempo the evidence supports.
struct TempoCandidate {
    float bpm = 0;
    float score = 0;  // its evidence as a share of the strongest tempo's: 0 ... 1
};

// Evidence for each tempo of a log-spaced grid of tempos (ascending, at least two), as
// the whole-recording analysis weighs it: higher is better supported, never negative.
struct TempoSalience {
    std::vector<double> bpm;
    std::vector<double> value;
};

// The simple ratio of `candidate` to `answer` (within 3 %): "2", "1/2", "3", "1/3",
// "3/2" or "2/3"; nothing for any other ratio or for the answer itself.
std::optional<std::string_view> tempoRelation(float candidate, float answer);

// The most candidates an estimate lists.
inline constexpr std::size_t maxTempoCandidates = 20;

// The distinct tempos with evidence, at most `limit`: `answer` first (even when another
// tempo scores higher), then the peaks of the curve and the answer's simple relatives,
// strongest first, none within 4 % of one listed before, none with less than 2 % of
// the strongest evidence. A relative is listed at its exact ratio to the answer.
std::vector<TempoCandidate> tempoCandidates(const TempoSalience& salience, float answer,
                                            std::size_t limit = maxTempoCandidates);

// The methods of an offline estimate (declared with the tempogram estimator).
enum class TempoMethod;

// What an offline estimate knows besides its answer: the other tempos it found evidence
// for, and how sure it is of the answer.
struct TempoAssessment {
    std::vector<TempoCandidate> candidates;  // the answer first (see tempoCandidates)
    // 0 ... 1: how much the method's own analyses agreed on the answer (the windowed
    // analysis: its algorithms' tempos over the run; the tempogram: its windows' peaks).
    float agreement = 0;
    // 0 ... 1: the chance that the answer lies within 4 % of the tempo a listener counts,
    // as measured on annotated clips.
    float confidence = 0;
};

// What the confidence is computed from, all read from an assessment.
struct TempoConfidenceFeatures {
    float answerScore = 0;     // the answer's candidate score
    float rivalScore = 0;      // the strongest other candidate's score
    float octaveScore = 0;     // the stronger of the scores of its double and its half
    float agreement = 0;       // TempoAssessment::agreement
    float corr = 0;            // the method's correlation value
    float octavesFrom120 = 0;  // |log2(answer / 120)|: how far it lies from the usual beat
};
TempoConfidenceFeatures tempoConfidenceFeatures(const std::vector<TempoCandidate>& candidates,
                                                float agreement, float corr);
// The calibrated confidence of `method` for those features, 0 ... 1.
float tempoConfidence(TempoMethod method, const TempoConfidenceFeatures& features);

// The assessment of `answer` of `method` from the candidates with `answer` first, the
// agreement and the method's correlation value (Metrics::corr).
TempoAssessment assessTempo(TempoMethod method, std::vector<TempoCandidate> candidates,
                            float agreement, float corr);

// `assessment` for another answer, such as an octave of it that a tempo range asks for:
// that answer first with the score of the candidate within 4 % of it (0 when none is),
// the others in their order, and the confidence in that answer.
TempoAssessment reassessedFor(const TempoAssessment& assessment, TempoMethod method, float answer,
                              float corr);

}  // namespace kadro
