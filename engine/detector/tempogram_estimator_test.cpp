#include "detector/tempogram_estimator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "detector/bpm_detector.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

// Adds `voice` (a function of the seconds since its start) to `out` from `at` seconds on,
// for `length` seconds or until `out` ends.
template <typename Voice>
void addVoice(std::vector<float>& out, double at, double length, Voice&& voice) {
    const auto start = static_cast<std::size_t>(std::llround(at * rate));
    const auto count = static_cast<std::size_t>(length * rate);
    for (std::size_t i = 0; i < count && start + i < out.size(); ++i) {
        out[start + i] += voice(static_cast<double>(i) / rate);
    }
}

// A waltz accompaniment: a low note on each bar's first beat, a softer chord on the
// other two, a quiet tick on every eighth.
std::vector<float> waltz(double bpm, double seconds) {
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(total, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = 60.0 / bpm;
    const double twoPi = 2.0 * std::numbers::pi;
    auto add = [&](double at, double length, auto&& voice) { addVoice(out, at, length, voice); };
    for (int64_t n = 0; static_cast<double>(n) * beat < seconds; ++n) {
        const double at = static_cast<double>(n) * beat;
        if (n % 3 == 0) {
            add(at, 0.4, [&](double t) {
                return static_cast<float>(0.8 * std::exp(-t * 8.0) * std::sin(twoPi * 98.0 * t));
            });
        } else {
            add(at, 0.2, [&](double t) {
                const double chord = std::sin(twoPi * 262.0 * t) + std::sin(twoPi * 330.0 * t) +
                                     std::sin(twoPi * 392.0 * t);
                return static_cast<float>(0.15 * std::exp(-t * 15.0) * chord);
            });
        }
        add(at + beat / 2.0, 0.03, [&](double t) {
            return static_cast<float>(0.05 * std::exp(-t * 120.0) * noise(random));
        });
    }
    return out;
}

// Fast swing in a two-feel of accents: a loud chord stab on the first and third beats of
// each bar, a quiet ride on every beat, and a bass that plays a note on every beat (a
// walking bass) or only with the stabs.
std::vector<float> swing(double bpm, double seconds, bool walkingBass) {
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(total, 0.0f);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = 60.0 / bpm;
    const double twoPi = 2.0 * std::numbers::pi;
    auto add = [&](double at, double length, auto&& voice) { addVoice(out, at, length, voice); };
    const double line[] = {82.4, 98.0, 110.0, 123.5, 130.8, 110.0, 98.0, 73.4};
    for (int64_t n = 0; static_cast<double>(n) * beat < seconds; ++n) {
        const double at = static_cast<double>(n) * beat;
        if (n % 2 == 0) {
            add(at, 0.15, [&](double t) {
                const double chord = std::sin(twoPi * 349.0 * t) + std::sin(twoPi * 440.0 * t) +
                                     std::sin(twoPi * 523.0 * t) + 0.5 * noise(random);
                return static_cast<float>(0.3 * std::exp(-t * 20.0) * chord);
            });
        }
        add(at, 0.05, [&](double t) {
            return static_cast<float>(0.04 * std::exp(-t * 60.0) * noise(random));
        });
        if (walkingBass || n % 2 == 0) {
            const double pitch = line[n % 8];
            add(at, 0.9 * beat, [&](double t) {
                return static_cast<float>(0.5 * std::exp(-t * 6.0) * std::sin(twoPi * pitch * t));
            });
        }
    }
    return out;
}

TEST(TempoMethod, NamesRoundTripAndUnknownNamesAreRefused) {
    for (const TempoMethod method : allTempoMethods()) {
        EXPECT_EQ(tempoMethodFromRawValue(rawValue(method)), method);
    }
    EXPECT_EQ(rawValue(TempoMethod::windowed), "windowed");
    EXPECT_EQ(rawValue(TempoMethod::tempogram), "tempogram");
    for (const char* name : {"", "Tempogram", "Windowed", "windowed "}) {
        EXPECT_FALSE(tempoMethodFromRawValue(name)) << name;
    }
}

struct GeneratedClip {
    const char* what;
    double bpm;
    std::vector<float> (*make)(double bpm);
};

// Tempos on both sides of a 70 ... 140 BPM fold, and a triple metre whose bar and
// two-beat echoes tempt 2/3 and 3/2 of the tempo.
const GeneratedClip generatedClips[] = {
    {"drums", 120, [](double bpm) { return testing::drumLoop(bpm, 20, rate); }},
    {"drums", 160, [](double bpm) { return testing::drumLoop(bpm, 20, rate); }},
    {"clicks", 75, [](double bpm) { return testing::clickTrack(bpm, 20, rate); }},
    {"clicks", 97, [](double bpm) { return testing::clickTrack(bpm, 15, rate); }},
    {"waltz", 105, [](double bpm) { return waltz(bpm, 20); }},
    {"waltz", 165, [](double bpm) { return waltz(bpm, 20); }},
};

TEST(TempogramEstimator, FindsTheTempoOfGeneratedClips) {
    const TempogramEstimator estimator;
    for (const GeneratedClip& clip : generatedClips) {
        const auto estimate = estimator.estimate(clip.make(clip.bpm), rate);
        ASSERT_TRUE(estimate) << clip.what << " " << clip.bpm;
        EXPECT_NEAR(estimate->bpm, clip.bpm, 0.01 * clip.bpm) << clip.what;
        EXPECT_GT(estimate->confidence, 0.0f) << clip.what << " " << clip.bpm;
        EXPECT_LE(estimate->confidence, 1.0f);
        EXPECT_LT(estimate->spread, 2.0f) << clip.what << " " << clip.bpm;
    }
}

// The accents of fast swing fall on every other beat; a bass that walks on every beat
// says where the beat is, and only such a bass lifts the slow reading to its double.
TEST(TempogramEstimator, AWalkingBassDoublesASlowReading) {
    TempogramOptions withoutRule;
    withoutRule.walkingBassCorrelation = 2.0f;
    const struct {
        const char* what;
        bool walkingBass;
        TempogramOptions options;
        double expected;
    } cases[] = {
        {"walking bass", true, {}, 176},
        {"bass with the accents only", false, {}, 88},
        {"walking bass, the rule off", true, withoutRule, 88},
    };
    for (const auto& c : cases) {
        const auto estimate =
            TempogramEstimator(c.options).estimate(swing(176, 20, c.walkingBass), rate);
        ASSERT_TRUE(estimate) << c.what;
        EXPECT_NEAR(estimate->bpm, c.expected, 0.01 * c.expected) << c.what;
        EXPECT_GE(estimate->confidence, 0.0f) << c.what;
        EXPECT_LE(estimate->confidence, 1.0f) << c.what;
        ASSERT_FALSE(estimate->candidates.empty()) << c.what;
        EXPECT_EQ(estimate->candidates.front().bpm, estimate->bpm) << c.what;
    }
    // A range without the double keeps the slow reading.
    TempogramOptions slowRange;
    slowRange.maxBPM = 150;
    const auto slow = TempogramEstimator(slowRange).estimate(swing(176, 20, true), rate);
    ASSERT_TRUE(slow);
    EXPECT_NEAR(slow->bpm, 88.0, 0.9);
}

TEST(TempogramEstimator, GivesNothingWithoutRhythmOrTime) {
    const TempogramEstimator estimator;
    std::vector<float> nonFinite = testing::drumLoop(120, 10, rate);
    for (std::size_t i = 0; i < nonFinite.size(); i += 2) {
        nonFinite[i] = std::numeric_limits<float>::quiet_NaN();
    }
    const struct {
        const char* what;
        std::vector<float> samples;
        float sampleRate;
    } cases[] = {
        {"empty", {}, rate},
        {"shorter than a frame", std::vector<float>(100, 0.5f), rate},
        {"silence", std::vector<float>(10 * 22050, 0.0f), rate},
        {"two beats of the slowest tempo missing", testing::drumLoop(120, 2.5, rate), rate},
        {"no sample rate", testing::drumLoop(120, 10, rate), 0.0f},
        {"a NaN sample rate", testing::drumLoop(120, 10, rate),
         std::numeric_limits<float>::quiet_NaN()},
        // Band powers that ripple as the window meets the tone's phase, no onset.
        {"a steady tone", testing::sine(440, 20, rate, 0.5f), rate},
        {"a steady low tone", testing::sine(100, 20, rate, 0.5f), rate},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(estimator.estimate(c.samples, c.sampleRate)) << c.what;
    }
    // Every other sample lost still leaves the rhythm.
    const auto estimate = estimator.estimate(nonFinite, rate);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->bpm, 120.0f, 1.2f);
}

// Audio that arrives in blocks of any size gives the very envelopes of the whole at
// once: frames straddling blocks, blocks shorter than a frame or a hop, a restart.
TEST(OnsetEnvelopeBuilder, BlocksOfAnySizeGiveTheEnvelopesOfTheWhole) {
    std::vector<float> samples = testing::drumLoop(120, 6, rate);
    samples.resize(samples.size() + 77, 0.1f);  // ends between hops
    const TempogramEstimator estimator;
    const OnsetEnvelopes whole = estimator.onsetEnvelopes(samples, rate);
    ASSERT_GT(whole.all.size(), 400u);
    for (const std::size_t block : {1ul, 7ul, 255ul, 256ul, 1023ul, 1024ul, 1025ul, 5000ul,
                                    samples.size()}) {
        SCOPED_TRACE(block);
        OnsetEnvelopeBuilder builder(rate, TempogramOptions{}.compression);
        // Something to forget first.
        builder.append(std::span<const float>(samples).subspan(0, 3000));
        builder.reset();
        for (std::size_t at = 0; at < samples.size(); at += block) {
            builder.append(std::span<const float>(samples).subspan(
                at, std::min(block, samples.size() - at)));
        }
        EXPECT_EQ(builder.sampleCount(), samples.size());
        const OnsetEnvelopes pieces = builder.envelopes();
        EXPECT_EQ(pieces.all, whole.all);
        EXPECT_EQ(pieces.bass, whole.bass);
        EXPECT_EQ(pieces.audibleRises, whole.audibleRises);
    }
    // Less than a frame: no envelope.
    OnsetEnvelopeBuilder shortOne(rate, TempogramOptions{}.compression);
    shortOne.append(std::span<const float>(samples).subspan(0, 1000));
    EXPECT_TRUE(shortOne.envelopes().all.empty());
}

TEST(TempogramEstimator, KeepsToItsTempoRange) {
    TempogramOptions options;
    options.minBPM = 90;
    options.maxBPM = 200;
    const auto estimate =
        TempogramEstimator(options).estimate(testing::drumLoop(75, 20, rate), rate);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->bpm, 150.0f, 1.5f);
    options.minBPM = 40;
    options.maxBPM = 100;
    const auto slow = TempogramEstimator(options).estimate(testing::drumLoop(160, 20, rate), rate);
    ASSERT_TRUE(slow);
    EXPECT_NEAR(slow->bpm, 80.0f, 0.8f);
    options.minBPM = options.maxBPM;
    EXPECT_FALSE(TempogramEstimator(options).estimate(testing::drumLoop(75, 20, rate), rate));
}

KadroBPMDetector::Metrics offlineEstimate(std::vector<float> samples,
                                          std::optional<TempoMethod> method) {
    auto detector = std::make_shared<KadroBPMDetector>();
    if (method) {
        detector->tempoMethod = *method;
    }
    return detector->getEstimatedBPMWithMetricsClamped(std::move(samples)).get();
}

// The windowed analysis stays the default, and gives to the bit what it gave before the
// tempogram estimator could be chosen: the 160 BPM loop read at two thirds, 106.68 BPM.
TEST(DetectorTempoMethod, DefaultIsTheWindowedAnalysisUnchanged) {
    EXPECT_EQ(KadroBPMDetector().tempoMethod, TempoMethod::windowed);
    const auto loop = testing::drumLoop(160, 12, rate);
    const auto byDefault = offlineEstimate(loop, std::nullopt);
    EXPECT_EQ(std::bit_cast<uint32_t>(byDefault.bpm), 0x42D55D67u) << byDefault.bpm;
    EXPECT_EQ(std::bit_cast<uint32_t>(byDefault.corr), 0x3F5383D5u) << byDefault.corr;
    EXPECT_EQ(std::bit_cast<uint32_t>(byDefault.sd), 0x3BB74000u) << byDefault.sd;

    const auto chosen = offlineEstimate(loop, TempoMethod::tempogram);
    EXPECT_NEAR(chosen.bpm, 160.0f, 1.6f);
    EXPECT_GT(chosen.corr, 0.0f);
}

// A client's tempo range is where the estimator searches: the 160 BPM loop reads as
// the octave that lies in it.
TEST(DetectorTempoMethod, TempogramSearchesTheConfiguredRange) {
    const auto loop = testing::drumLoop(160, 12, rate);
    const struct {
        float minBPM;
        float maxBPM;
        float expected;
    } cases[] = {{40, 240, 160}, {40, 100, 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minBPM);
        auto detector = std::make_shared<KadroBPMDetector>();
        detector->tempoMethod = TempoMethod::tempogram;
        detector->tempogramOptions.minBPM = c.minBPM;
        detector->tempogramOptions.maxBPM = c.maxBPM;
        const auto estimate = detector->getEstimatedBPMWithMetricsClamped(loop).get();
        EXPECT_NEAR(estimate.bpm, c.expected, c.expected / 100.0f);
    }
}

TEST(DetectorTempoMethod, TempogramKeepsTheOfflineErrors) {
    auto estimateOf = [](std::vector<float> samples) {
        return offlineEstimate(std::move(samples), TempoMethod::tempogram);
    };
    const struct {
        const char* what;
        std::vector<float> samples;
        EstimationError::Case expected;
    } cases[] = {
        {"empty", {}, EstimationError::Case::insufficientSamples},
        {"too short", testing::drumLoop(120, 5, rate), EstimationError::Case::audioTooShort},
        {"silence", std::vector<float>(10 * 22050, 0.0f), EstimationError::Case::noResult},
    };
    for (const auto& c : cases) {
        try {
            estimateOf(c.samples);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EstimationError& e) {
            EXPECT_EQ(e.errorCase(), c.expected) << c.what << ": " << e.what();
        }
    }
    // The configuration reaches the estimate's worker, and the detector's ceiling folds
    // the tempo down by octaves.
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->tempoMethod = TempoMethod::tempogram;
    detector->setMaxClampTempo(90);
    EXPECT_NEAR(detector->getEstimatedBPMClamped(testing::clickTrack(97, 15, rate)).get(), 48.5f,
                0.5f);
}

}  // namespace
}  // namespace kadro
