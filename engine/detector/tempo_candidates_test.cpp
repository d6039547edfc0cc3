// Tempo candidates and the assessment of offline estimates.

#include "detector/tempo_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "detector/bpm_detector.h"
#include "detector/tempogram_estimator.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float kRate = 22050.0f;

// Relations to 120 BPM: 61 lies 1.7 % off the half and still counts, 250 lies 4.2 % off the double
// and does not. The same tempo, an unrelated one, zero and NaN have no relation.
TEST(TempoRelation, SimpleRatiosOnlyWithinThreePercent) {
    const struct {
        float candidate;
        std::optional<std::string_view> relation;
    } cases[] = {
        {240.0f, "2"},
        {61.0f, "1/2"},
        {180.0f, "3/2"},
        {80.0f, "2/3"},
        {360.0f, "3"},
        {40.0f, "1/3"},
        {120.0f, std::nullopt},
        {130.0f, std::nullopt},
        {250.0f, std::nullopt},
        {0.0f, std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tempoRelation(c.candidate, 120.0f), c.relation) << c.candidate;
    }
    EXPECT_EQ(tempoRelation(240.0f, 0.0f), std::nullopt);
}

// Evidence on a log grid from 40 to 240 BPM: bumps of the given heights at the given
// tempos, a few percent wide.
TempoSalience bumps(std::initializer_list<std::pair<double, double>> peaks) {
    TempoSalience s;
    // Steps of 1/96 octave, about 0.7 %, put 249 points on the grid. The width of 0.02 octaves
    // used below is nearly two steps, so the highest sample of a bump lies within 4 % of its full
    // height.
    for (double bpm = 40.0; bpm <= 240.0; bpm *= std::exp2(1.0 / 96.0)) {
        double v = 0.0;
        for (const auto& [at, height] : peaks) {
            const double z = std::log2(bpm / at) / 0.02;
            v += height * std::exp(-0.5 * z * z);
        }
        s.bpm.push_back(bpm);
        s.value.push_back(v);
    }
    return s;
}

TEST(TempoCandidates, AnswerFirstThenPeaksAndRelativesStrongestFirst) {
    const TempoSalience s = bumps({{120.0, 1.0}, {60.0, 0.5}, {90.0, 0.3}, {200.0, 0.01}});
    // At 121 the curve itself is only about 0.84 high, so the score of 1 expected below shows that
    // an answer takes the evidence of the peak near it.
    const auto list = tempoCandidates(s, 121.0f);
    ASSERT_EQ(list.size(), 3u);  // the bump at 200 is below 2 % of the strongest
    EXPECT_EQ(list[0].bpm, 121.0f);
    EXPECT_NEAR(list[0].score, 1.0f, 0.01f);
    // The half is listed at its exact ratio to the answer, with its peak's evidence.
    EXPECT_FLOAT_EQ(list[1].bpm, 60.5f);
    EXPECT_NEAR(list[1].score, 0.5f, 0.02f);
    // 90 is about 0.74 of the answer, no simple ratio, so it keeps the tempo of its own peak,
    // where the half was moved to 60.5.
    EXPECT_NEAR(list[2].bpm, 90.0f, 1.0f);
    EXPECT_NEAR(list[2].score, 0.3f, 0.02f);
    for (const auto& c : list) {
        EXPECT_GE(c.score, 0.0f);
        EXPECT_LE(c.score, 1.0f);
    }
    // The limit counts the answer itself: 2 leaves room for one more, and 0 gives an empty list.
    EXPECT_EQ(tempoCandidates(s, 121.0f, 2).size(), 2u);
    EXPECT_TRUE(tempoCandidates(s, 121.0f, 0).empty());
}

TEST(TempoCandidates, AnswerComesFirstEvenWhenAnotherTempoScoresHigher) {
    // 100 and 120 stand in no simple ratio. Scores are relative to the strongest peak of the
    // curve, not to the answer, so the answer reads 0.4; the order by strength starts only after
    // it.
    const auto list = tempoCandidates(bumps({{120.0, 1.0}, {100.0, 0.4}}), 100.0f);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bpm, 100.0f);
    EXPECT_NEAR(list[0].score, 0.4f, 0.02f);
    EXPECT_NEAR(list[1].bpm, 120.0f, 1.0f);
    EXPECT_NEAR(list[1].score, 1.0f, 0.01f);
}

TEST(TempoCandidates, WithoutEvidenceOnlyTheAnswer) {
    const struct {
        TempoSalience salience;
        float answer;
    } cases[] = {
        {{}, 120.0f},
        {bumps({{120.0, 0.0}}), 120.0f},
        {bumps({{120.0, 1.0}}), std::numeric_limits<float>::quiet_NaN()},
        {bumps({{120.0, 1.0}}), -5.0f},
    };
    for (const auto& c : cases) {
        const auto list = tempoCandidates(c.salience, c.answer);
        // With the default limit the answer is listed even without evidence. Its tempo is not
        // compared here, since a NaN never equals itself.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].score, 0.0f);
    }
}

TEST(TempoAssessment, ReassessedForAnOctaveTakesThatCandidatesPlace) {
    const auto list = tempoCandidates(bumps({{120.0, 1.0}, {60.0, 0.5}}), 120.0f);
    const TempoAssessment a = assessTempo(TempoMethod::windowed, list, 0.9f, 0.8f);
    EXPECT_GE(a.confidence, 0.0f);
    EXPECT_LE(a.confidence, 1.0f);
    // The 60 already in the list moves to the front with the score it had and 120 drops behind it,
    // so the count stays at two.
    const TempoAssessment half = reassessedFor(a, TempoMethod::windowed, 60.0f, 0.8f);
    ASSERT_EQ(half.candidates.size(), 2u);
    EXPECT_EQ(half.candidates[0].bpm, 60.0f);
    EXPECT_NEAR(half.candidates[0].score, 0.5f, 0.02f);
    EXPECT_EQ(half.candidates[1].bpm, 120.0f);
    // An octave without evidence comes first with none.
    const TempoAssessment twice = reassessedFor(a, TempoMethod::windowed, 240.0f, 0.8f);
    ASSERT_EQ(twice.candidates.size(), 3u);
    EXPECT_EQ(twice.candidates[0].score, 0.0f);
    // The features read the answer's own score and its octaves'.
    const auto f = tempoConfidenceFeatures(a.candidates, a.agreement, 0.8f);
    EXPECT_NEAR(f.answerScore, 1.0f, 0.01f);
    // 60 is the only other candidate, so it serves both as the octave and as the strongest rival,
    // and the two scores agree.
    EXPECT_NEAR(f.octaveScore, 0.5f, 0.02f);
    EXPECT_NEAR(f.rivalScore, 0.5f, 0.02f);
    EXPECT_FLOAT_EQ(f.agreement, 0.9f);
}

// An answer the evidence and the algorithms back is trusted; one whose octave or
// another tempo has the evidence is not; the tempogram's grows with its corr.
TEST(TempoConfidence, FollowsTheEvidence) {
    const TempoConfidenceFeatures backed{.answerScore = 1.0f,
                                         .rivalScore = 0.1f,
                                         .octaveScore = 0.1f,
                                         .agreement = 1.0f,
                                         .corr = 0.8f,
                                         .octavesFrom120 = 0.1f};
    // Starts from the backed case, so only the four fields set here tell the two apart; corr and
    // the distance from 120 stay the same.
    TempoConfidenceFeatures doubted = backed;
    doubted.answerScore = 0.2f;
    doubted.rivalScore = 1.0f;
    doubted.octaveScore = 1.0f;
    doubted.agreement = 0.4f;
    EXPECT_GT(tempoConfidence(TempoMethod::windowed, backed), 0.7f);
    EXPECT_LT(tempoConfidence(TempoMethod::windowed, doubted), 0.3f);
    // Only corr differs from the backed case, so the margin of 0.2 is owed to corr alone.
    TempoConfidenceFeatures weak = backed;
    weak.corr = 0.1f;
    EXPECT_GT(tempoConfidence(TempoMethod::tempogram, backed),
              tempoConfidence(TempoMethod::tempogram, weak) + 0.2f);
}

// Assessing changes nothing of the estimate; the answer comes first and a click
// track's octave is among its candidates.
TEST(TempoAssessment, OfflineEstimatesAssessWithoutChangingTheAnswer) {
    const std::vector<float> clicks = testing::clickTrack(120, 14, kRate);
    for (const TempoMethod method : allTempoMethods()) {
        SCOPED_TRACE(std::string(rawValue(method)));
        // A new detector for each run, so that the two set-ups differ by assessEstimates alone.
        auto plain = std::make_shared<KadroBPMDetector>();
        plain->tempoMethod = method;
        const auto without = plain->getEstimatedBPMWithMetricsClamped(clicks).get();
        EXPECT_FALSE(without.assessment);

        auto assessing = std::make_shared<KadroBPMDetector>();
        assessing->tempoMethod = method;
        assessing->assessEstimates = true;
        const auto with = assessing->getEstimatedBPMWithMetricsClamped(clicks).get();
        // Compared for exact equality, without a tolerance: an assessment may only add to the
        // result.
        EXPECT_EQ(with.bpm, without.bpm);
        EXPECT_EQ(with.corr, without.corr);
        EXPECT_EQ(with.sd, without.sd);
        ASSERT_TRUE(with.assessment);
        const auto& candidates = with.assessment->candidates;
        ASSERT_GE(candidates.size(), 2u);
        EXPECT_EQ(candidates[0].bpm, with.bpm);
        EXPECT_NEAR(with.bpm, 120.0f, 2.0f);
        // The relation is optional, and comparing an empty one with a text is false, so the answer
        // itself and unrelated candidates are passed over.
        const bool octave = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
            const auto r = tempoRelation(c.bpm, with.bpm);
            return r == "2" || r == "1/2";
        });
        EXPECT_TRUE(octave);
        EXPECT_GT(with.assessment->agreement, 0.5f);
        EXPECT_GE(with.assessment->confidence, 0.0f);
        EXPECT_LE(with.assessment->confidence, 1.0f);
    }
}

}  // namespace
}  // namespace kadro
