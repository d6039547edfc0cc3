// The analysis layer's whole-recording analyses (TempoAnalysis, BeatAnalysis,
// OnsetAnalysis) as a front end calls them: the answers on generated music, the same
// answer from a file, from its samples in memory and from its blocks, samples at other
// rates, the tempo range and loop rules, and every error returned as a value.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/beat_analysis.h"
#include "analysis/onset_analysis.h"
#include "analysis/tempo_analysis.h"
#include "audio/audio_loader.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// The rate AudioLoader decodes to, so that samples made at it can be compared with a decoded file
// without any resampling in between.
constexpr float rate = 22050.0f;
// Stands for a rate or an option that is no number; every ordered comparison with it is false.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Within 4 % of `want`.
bool nearTempo(double got, double want) {
    // Relative, so the margin grows with the tempo: for 120 BPM it accepts about 115.2 to 124.8. A
    // NaN answer compares false and so fails.
    return std::fabs(got / want - 1.0) <= 0.04;
}

// The recording in random blocks, as a decoder delivers it.
RecordingSource blocksOf(const std::vector<float>& samples) {
    // The source holds the vector by reference, so the samples must outlive every call of it; no
    // copy is made.
    return [&samples](const AudioSink& sink) {
        for (const auto block : testing::randomBlocks(samples, 7000, 3)) {
            sink.samples(block);
        }
    };
}

// Every field of a result, to compare two at once.
auto fieldsOf(const TempoCandidate& c) {
    return std::tuple(c.bpm, c.score);
}
auto fieldsOf(const BeatAnalysisResult::TrackedBeat& b) {
    return std::tuple(b.time, b.confidence, b.magnitude, b.downbeat, b.barPosition);
}
auto fieldsOf(const OnsetPeak& p) {
    return std::tuple(p.index, p.timestamp, p.magnitude);
}
template <typename T>
auto fieldsOf(const std::vector<T>& items) {
    // The decltype operand is not evaluated, so an empty vector is fine here. The overloads for
    // the element types must stay above this template: they live in an unnamed namespace, which
    // argument-dependent lookup does not search, so only those already declared are found.
    std::vector<decltype(fieldsOf(items.front()))> fields;
    for (const T& item : items) {
        fields.push_back(fieldsOf(item));
    }
    return fields;
}
auto fieldsOf(const TempoAnalysisResult& r) {
    // Stays an optional inside the tuple, so that a missing assessment and one without candidates
    // compare as different. The candidates are turned into tuples too, as the comparison needs ==
    // on every part.
    const auto assessment = r.assessment
                                ? std::optional(std::tuple(r.assessment->confidence,
                                                           fieldsOf(r.assessment->candidates)))
                                : std::nullopt;
    return std::tuple(r.bpm, r.corr, r.sd, assessment, r.loopSeconds, r.bars);
}
auto fieldsOf(const BeatAnalysisResult& r) {
    // Absent bars stay absent instead of turning into zeros, so a result without bars never equals
    // one with them.
    const auto bars = r.bars ? std::optional(std::pair(r.bars->beatsPerBar, r.bars->firstDownbeat))
                             : std::nullopt;
    return std::tuple(r.bpm, fieldsOf(r.beats), bars);
}
auto fieldsOf(const OnsetAnalysisResult& r) {
    return fieldsOf(r.onsets);
}

// The result, or a failure and an empty result.
template <typename Result>
Result valueOf(const AnalysisOutcome<Result>& outcome) {
    // The failure is recorded without ending the test, and the caller goes on with an empty
    // result. A test that indexes or dereferences the result therefore needs an ASSERT of its own
    // first.
    if (!outcome) {
        ADD_FAILURE() << outcome.error().description;
        return {};
    }
    // Returned by value, because callers pass a temporary outcome; their const references then
    // keep the returned copy alive.
    return *outcome;
}

TEST(WholeRecordingAnalyses, FindTheTempoBeatsAndOnsetsOfGeneratedMusic) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        double bpm;
        // Set a few below the true number to leave room at the edges: 14 s at 100 BPM hold about
        // 23 beats, and 20 are asked for.
        std::size_t beatsAtLeast;  // over the recording
        // At least one onset a beat; a click is one onset, a drum's decay may give more.
        std::size_t onsetsAtLeast;
        std::size_t onsetsAtMost;
    };
    // The upper onset limits follow the sound. The drum loops allow about four onsets a beat, 92
    // for some 23 beats at 100 BPM; the clicks allow 22 for the 21 beats that 14 s at 90 BPM hold.
    const Case cases[] = {
        {"drum loop at 100 BPM", testing::drumLoop(100, 14, rate), 100, 20, 22, 92},
        {"drum loop at 128 BPM", testing::drumLoop(128, 14, rate), 128, 26, 28, 120},
        {"clicks at 90 BPM", testing::clickTrack(90, 14, rate), 90, 18, 20, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& tempo = valueOf(TempoAnalysis().analyseSamples(c.samples, rate));
        // An answer an octave away counts as right, since no range is set to choose between them:
        // 100 BPM may come back as 50 or 200.
        EXPECT_TRUE(nearTempo(tempo.bpm, c.bpm) || nearTempo(tempo.bpm, 2 * c.bpm) ||
                    nearTempo(tempo.bpm, c.bpm / 2))
            << tempo.bpm;
        const auto& beats = valueOf(BeatAnalysis().analyseSamples(c.samples, rate));
        // Half the tempo is not accepted here: at 50 BPM, 14 s hold only about 11 beats, too few
        // for the minimum of 20 checked next.
        EXPECT_TRUE(nearTempo(beats.bpm, c.bpm) || nearTempo(beats.bpm, 2 * c.bpm)) << beats.bpm;
        EXPECT_GE(beats.beats.size(), c.beatsAtLeast);
        // Starts at the second beat, as each is compared with the one before. The comparison is
        // strict, so two beats at one time fail.
        for (std::size_t i = 1; i < beats.beats.size(); ++i) {
            EXPECT_GT(beats.beats[i].time, beats.beats[i - 1].time);
        }
        const auto& onsets = valueOf(OnsetAnalysis().analyseSamples(c.samples, rate));
        // The two limits catch opposite errors: beats without an onset, and one sound split into
        // many.
        EXPECT_GE(onsets.onsets.size(), c.onsetsAtLeast);
        EXPECT_LE(onsets.onsets.size(), c.onsetsAtMost);
    }
}

// Bar positions count 1 ... beatsPerBar from each downbeat, the beats before the first
// one ending an incomplete bar; without bars a beat has neither.
TEST(WholeRecordingAnalyses, BeatsCarryTheirPlaceInTheBar) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        int beatsPerBar;  // 0: no bars can be told
    };
    // The last case is short on purpose: 2.5 s at 120 BPM are just five beats, for which the
    // analysis is expected to claim no bars.
    const Case cases[] = {
        {"4/4 with a pickup beat", testing::barSong(100, 4, 12, rate, 1), 4},
        {"3/4", testing::barSong(140, 3, 12, rate, 1), 3},
        {"five clicks", testing::clickTrack(120, 2.5, rate), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& result = valueOf(BeatAnalysis().analyseSamples(c.samples, rate));
        // Without this an empty result would skip the loops over the beats and pass unnoticed.
        ASSERT_FALSE(result.beats.empty());
        // No bars must show in both places: the result has none, and each beat leaves its downbeat
        // flag and position absent, which is not the same as false or 0.
        if (c.beatsPerBar == 0) {
            EXPECT_FALSE(result.bars);
            for (const auto& beat : result.beats) {
                EXPECT_FALSE(beat.downbeat);
                EXPECT_FALSE(beat.barPosition);
            }
            continue;
        }
        // Ends the test here when there are no bars, as the lines below dereference them.
        ASSERT_TRUE(result.bars);
        EXPECT_EQ(result.bars->beatsPerBar, c.beatsPerBar);
        for (std::size_t i = 0; i < result.beats.size(); ++i) {
            const auto& beat = result.beats[i];
            ASSERT_TRUE(beat.barPosition && beat.downbeat) << i;
            // The flag stored in the beat and the one worked out from the bars by index must
            // agree, so a reader may use either.
            EXPECT_EQ(*beat.downbeat, result.bars->isDownbeat(i)) << i;
            EXPECT_EQ(*beat.barPosition == 1, *beat.downbeat) << i;
            if (i > 0) {
                // Each position follows from the one before: with four beats a bar, 3 gives 3 % 4
                // + 1 = 4, and 4 gives 4 % 4 + 1 = 1. The first beat has no predecessor and may
                // hold any position, which is what lets a pickup beat start at 4.
                EXPECT_EQ(*beat.barPosition, *result.beats[i - 1].barPosition % c.beatsPerBar + 1)
                    << i;
            }
        }
    }
}

// Each analysis with each options gives one answer, bit for bit, from the file, from its
// samples in memory and from its samples in blocks.
template <typename Analysis, typename Options>
void expectOneAnswer(std::initializer_list<Options> cases, const std::filesystem::path& path,
                     const std::vector<float>& samples) {
    // The options have no names, so the trace counts them from 1 in the order of the list.
    int number = 0;
    for (const Options& options : cases) {
        SCOPED_TRACE("options case " + std::to_string(++number));
        // One analysis object serves all three inputs, so this also shows that a run leaves
        // nothing behind that changes the next.
        const Analysis analysis(options);
        const auto fromFile = valueOf(analysis.analyseFile(path));
        // The file's answer is the reference for both comparisons. They use plain ==, with no
        // tolerance, so a difference in the last bit of one float fails.
        EXPECT_EQ(fieldsOf(valueOf(analysis.analyseSamples(samples, rate))), fieldsOf(fromFile));
        EXPECT_EQ(fieldsOf(valueOf(analysis.analyseRecording(blocksOf(samples)))),
                  fieldsOf(fromFile));
    }
}

TEST(WholeRecordingAnalyses, AFileAndItsSamplesGiveTheSameAnswer) {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "song.wav";
    media::testing::writeWav(path, {testing::barSong(110, 4, 14, rate)}, static_cast<int>(rate));
    // Read back from the file and not taken from the generator, so that whatever writing and
    // decoding do to the values is the same on both sides. Only then can the answers be expected
    // to match exactly.
    const std::vector<float> samples = AudioLoader().loadAudio(path);
    ASSERT_FALSE(samples.empty());

    // The first element names its type because Options is deduced from it; the braced elements
    // after it have no type of their own. The range case moves the answer: 110 BPM lies below 150
    // and folds to 220.
    expectOneAnswer<TempoAnalysis>({TempoAnalysisOptions{},
                                    {.method = TempoMethod::tempogram, .candidates = 4},
                                    {.range = {.min = 150.0f, .max = 300.0f}, .candidates = 3},
                                    {.loop = true}},
                                   path, samples);
    // The cases cover the default options, a pinned tempo, and a range without the song's 110 BPM
    // that does hold its half, 55.
    expectOneAnswer<BeatAnalysis>(
        {BeatAnalysisOptions{}, {.bpm = 110.0f}, {.minBPM = 40, .maxBPM = 90}}, path, samples);
    expectOneAnswer<OnsetAnalysis>(
        {OnsetAnalysisOptions{}, {.thresholdDelta = 3.0f, .bpmHint = 110.0f}}, path, samples);
}

// Samples at another rate are resampled to the analyses' rate: the same music gives the
// same tempo and beats within a few milliseconds.
TEST(WholeRecordingAnalyses, SamplesAtOtherRatesAreResampled) {
    // The reference is made at the analyses' own rate. The loop below generates the same music
    // anew at each other rate, so the two share the music but not the samples.
    const auto at22050 = testing::drumLoop(120, 14, rate);
    const auto& tempo = valueOf(TempoAnalysis().analyseSamples(at22050, rate));
    const auto& beats = valueOf(BeatAnalysis().analyseSamples(at22050, rate));
    ASSERT_FALSE(beats.beats.empty());
    for (const float other : {44100.0f, 48000.0f, 16000.0f}) {
        SCOPED_TRACE(other);
        const auto samples = testing::drumLoop(120, 14, other);
        EXPECT_TRUE(
            nearTempo(valueOf(TempoAnalysis().analyseSamples(samples, other)).bpm, tempo.bpm));
        const auto& resampled = valueOf(BeatAnalysis().analyseSamples(samples, other));
        EXPECT_TRUE(nearTempo(resampled.bpm, beats.bpm));
        // One beat more or less is allowed, as resampling may gain or lose one at an edge. A
        // larger difference ends the test, since the pairing by index below would mean little.
        ASSERT_NEAR(static_cast<double>(resampled.beats.size()),
                    static_cast<double>(beats.beats.size()), 1.0);
        // The counts may differ by one, so only the indices present in both lists are compared.
        const std::size_t common = std::min(resampled.beats.size(), beats.beats.size());
        std::size_t close = 0;
        for (std::size_t i = 0; i < common; ++i) {
            // Beats are paired by index and count as close when less than 20 ms apart.
            close += std::fabs(resampled.beats[i].time - beats.beats[i].time) < 0.02 ? 1 : 0;
        }
        // A tenth of the pairs may be further apart. The product comes first in integer
        // arithmetic: 28 pairs need 28 * 9 / 10 = 25, while 9 / 10 on its own would be 0.
        EXPECT_GE(close, common * 9 / 10);
    }
}

// A loop is told in whole 4/4 bars; a range folds the answer by octaves and reassesses
// the candidates, the answer first, as many as asked.
TEST(TempoAnalysis, LoopsAndRanges) {
    const auto bar = testing::drumLoop(120, 4.0, rate);  // two bars at 120 BPM
    // At 120 BPM a beat lasts 0.5 s, so 4 s are 8 beats, or two bars of four.
    const auto& loop = valueOf(TempoAnalysis({.loop = true}).analyseSamples(bar, rate));
    // The bar count below depends on the tempo, so a wrong tempo ends the test with its own
    // message first.
    ASSERT_TRUE(nearTempo(loop.bpm, 120)) << loop.bpm;
    EXPECT_DOUBLE_EQ(*loop.loopSeconds, 4.0);
    EXPECT_EQ(loop.bars, 2);

    const auto clip = testing::drumLoop(120, 14, rate);
    struct Case {
        TempoRange range;
        double bpm;
    };
    // The clip is at 120 BPM throughout; only the range moves the answer. 150-300 doubles it to
    // 240, while a maximum of 80 or the range 40-90 halves it to 60. The empty range leaves it
    // alone.
    for (const Case& c : {Case{{}, 120}, Case{{.min = 150.0f, .max = 300.0f}, 240},
                          Case{{.max = 80.0f}, 60}, Case{{.min = 40.0f, .max = 90.0f}, 60}}) {
        SCOPED_TRACE(c.bpm);
        const auto& r =
            valueOf(TempoAnalysis({.range = c.range, .candidates = 3}).analyseSamples(clip, rate));
        EXPECT_TRUE(nearTempo(r.bpm, c.bpm)) << r.bpm;
        ASSERT_TRUE(r.assessment);
        // Needed before front() is read below; the upper limit of three alone would accept an
        // empty list.
        ASSERT_FALSE(r.assessment->candidates.empty());
        EXPECT_LE(r.assessment->candidates.size(), 3u);
        // Exact equality: the first candidate must carry the very value given as the answer, so
        // the folding has to reach both.
        EXPECT_EQ(r.assessment->candidates.front().bpm, r.bpm);
        EXPECT_GE(r.assessment->confidence, 0.0f);
        EXPECT_LE(r.assessment->confidence, 1.0f);
    }
    // With neither candidates nor a range asked for, the result carries no assessment at all, not
    // an empty one.
    EXPECT_FALSE(valueOf(TempoAnalysis().analyseSamples(clip, rate)).assessment);
}

TEST(TempoAnalysis, WholeBarsOfALoop) {
    struct Case {
        double seconds;
        float bpm;
        std::optional<long> bars;
    };
    // The bars are seconds * bpm / 60 / 4: 8 s at 120 BPM are 16 beats, or 4 bars, and 10 s at 72
    // BPM are 12 beats, or 3. A small deviation is rounded away, as 8.1 s give 4.05 bars and count
    // as 4; 8.4 s give 4.2 and count as none.
    const Case cases[] = {
        {8.0, 120.0f, 4},
        {2.0, 120.0f, 1},
        {8.1, 120.0f, 4},             // 1.2 % off
        {8.4, 120.0f, std::nullopt},  // 5 % off: a beat more or less in 4 bars
        {1.0, 120.0f, std::nullopt},  // half a bar
        {6.0, 90.0f, std::nullopt},   // two and a quarter bars
        {10.0, 72.0f, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TempoAnalysis::wholeBars(c.seconds, c.bpm), c.bars)
            << c.seconds << " s at " << c.bpm;
    }
}

// A range is usable when it holds every tempo folded by octaves.
TEST(TempoRange, Problems) {
    struct Case {
        TempoRange range;
        std::string problem;  // a part of it; empty: none
    };
    // The limits 20 and 400 are themselves allowed, and so is a range of exactly one octave.
    // 160-80 is also narrower than an octave, but must be reported as inverted, which fixes the
    // order of the checks. An end out of bounds is reported even when the other is open, and NaN
    // is caught there before the ends are compared.
    const Case cases[] = {
        {{}, ""},
        {{.min = 80.0f}, ""},
        {{.min = 80.0f, .max = 160.0f}, ""},
        {{.min = 20.0f, .max = 400.0f}, ""},
        {{.min = 160.0f, .max = 80.0f}, "the tempo range 160-80 is inverted or empty"},
        {{.min = 120.0f, .max = 120.0f}, "is inverted or empty"},
        {{.min = 110.0f, .max = 130.0f}, "the tempo range 110-130 is narrower than an octave"},
        {{.min = 10.0f}, "the tempo 10 is not within 20 .. 400"},
        {{.max = 500.0f}, "is not within"},
        {{.min = nan, .max = 200.0f}, "is not within"},
    };
    for (const Case& c : cases) {
        const std::string problem = c.range.problem();
        // The empty text needs its own branch: find("") succeeds in every string, so the search
        // below would accept a problem where none is expected.
        if (c.problem.empty()) {
            // An open end is printed as 0, which no usable range can name.
            EXPECT_EQ(problem, "") << c.range.min.value_or(0) << "-" << c.range.max.value_or(0);
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(TempoRange, FoldsByOctavesAndSteersTheTempogram) {
    const TempoRange range{.min = 80.0f, .max = 160.0f};
    // 60 is doubled once to 120 and 200 halved once to 100; 100 already lies inside and stays.
    EXPECT_FLOAT_EQ(range.fold(60.0f), 120.0f);
    EXPECT_FLOAT_EQ(range.fold(200.0f), 100.0f);
    EXPECT_FLOAT_EQ(range.fold(100.0f), 100.0f);
    EXPECT_FLOAT_EQ(TempoRange{}.fold(333.0f), 333.0f);
    struct Case {
        TempoRange range;
        float min;
        float max;
    };
    // The estimator's own limits are read here and not written out as numbers, so the expectations
    // follow them when they change.
    const TempogramOptions defaults;
    // With only a minimum of 150, the maximum must reach at least 300 but keeps a higher default.
    // With only a maximum of 70, the minimum ends at 35. An end that was given is never the one to
    // move.
    for (const Case& c : {Case{{}, defaults.minBPM, defaults.maxBPM},
                          Case{{.min = 100.0f, .max = 250.0f}, 100.0f, 250.0f},
                          Case{{.min = 150.0f}, 150.0f, std::max(defaults.maxBPM, 300.0f)},
                          Case{{.max = 70.0f}, 35.0f, 70.0f}}) {
        // Fresh for each case, because searchTempogramIn changes the options in place and one case
        // would leak into the next.
        TempogramOptions options;
        searchTempogramIn(c.range, options);
        EXPECT_FLOAT_EQ(options.minBPM, c.min);
        EXPECT_FLOAT_EQ(options.maxBPM, c.max);
    }
}

// Every failure is a value with the engine's own message; none throws.
TEST(WholeRecordingAnalyses, ErrorsAreValues) {
    testing::TemporaryDirectory dir;
    // Never created; only the path is needed.
    const auto missing = dir.path() / "missing.wav";
    const auto notAudio = dir.path() / "notes.wav";
    // The name ends in .wav but the content is text, so the failure has to come from reading the
    // content.
    media::testing::detail::writeBytes(notAudio, "these are words, not a recording");
    // Long enough to be analysed, so that in the cases using it the rate or the options are the
    // only reason to fail. The two-second clip is the one that is too short.
    const auto clip = testing::drumLoop(120, 12, rate);
    const auto twoSeconds = testing::drumLoop(120, 2, rate);

    struct Case {
        std::string name;
        // A call to be made later, so that it runs inside the loop under the trace of its case.
        std::function<AnalysisError()> run;  // the error of a call that must fail
        AnalysisErrorKind kind;
        std::string text;  // a part of the description
    };
    // These three lambdas bring the different result types down to one AnalysisError, so that all
    // cases fit one table. A success turns into a default error, which is left to the checks in
    // the loop to tell from the expected one.
    const auto tempoError = [](const AnalysisOutcome<TempoAnalysisResult>& o) {
        return o ? AnalysisError{} : o.error();
    };
    const auto beatError = [](const AnalysisOutcome<BeatAnalysisResult>& o) {
        return o ? AnalysisError{} : o.error();
    };
    const auto onsetError = [](const AnalysisOutcome<OnsetAnalysisResult>& o) {
        return o ? AnalysisError{} : o.error();
    };
    const std::vector<float> none;
    // Some cases also fix which error wins. 21 candidates are asked of a missing file, yet
    // invalidOptions is expected, so the options must be judged before the file is opened. An
    // empty text marks a case whose wording is left open.
    const Case cases[] = {
        {"tempo of no samples",
         [&] { return tempoError(TempoAnalysis().analyseSamples(none, rate)); },
         AnalysisErrorKind::invalidInput, "no samples"},
        {"beats of no samples",
         [&] { return beatError(BeatAnalysis().analyseSamples(none, rate)); },
         AnalysisErrorKind::invalidInput, "no samples"},
        {"onsets of no samples",
         [&] { return onsetError(OnsetAnalysis().analyseSamples(none, rate)); },
         AnalysisErrorKind::invalidInput, "no samples"},
        {"a rate of 0", [&] { return tempoError(TempoAnalysis().analyseSamples(clip, 0.0)); },
         AnalysisErrorKind::invalidInput, "the sample rate 0 Hz"},
        {"a rate that is no number",
         [&] { return beatError(BeatAnalysis().analyseSamples(clip, nan)); },
         AnalysisErrorKind::invalidInput, "the sample rate"},
        {"a negative rate",
         [&] { return onsetError(OnsetAnalysis().analyseSamples(clip, -22050)); },
         AnalysisErrorKind::invalidInput, "the sample rate"},
        {"a fractional rate",
         [&] { return onsetError(OnsetAnalysis().analyseSamples(clip, 22050.5)); },
         AnalysisErrorKind::invalidInput, "whole number of hertz"},
        {"a rate below 1000 Hz",
         [&] { return tempoError(TempoAnalysis().analyseSamples(clip, 500)); },
         AnalysisErrorKind::invalidInput, "within 1000 Hz .. 768000 Hz"},
        {"tempo of a missing file",
         [&] { return tempoError(TempoAnalysis().analyseFile(missing)); },
         AnalysisErrorKind::unreadable, "Audio file not found"},
        {"a missing loop",
         [&] { return tempoError(TempoAnalysis({.loop = true}).analyseFile(missing)); },
         AnalysisErrorKind::unreadable, "Audio file not found"},
        {"beats of a missing file", [&] { return beatError(BeatAnalysis().analyseFile(missing)); },
         AnalysisErrorKind::unreadable, "Audio file not found"},
        {"onsets of a file that is no audio",
         [&] { return onsetError(OnsetAnalysis().analyseFile(notAudio)); },
         AnalysisErrorKind::unreadable, ""},
        {"tempo of a file that is no audio",
         [&] { return tempoError(TempoAnalysis().analyseFile(notAudio)); },
         AnalysisErrorKind::unreadable, ""},
        {"tempo of two seconds",
         [&] { return tempoError(TempoAnalysis().analyseSamples(twoSeconds, rate)); },
         AnalysisErrorKind::tooShort, "Audio too short"},
        {"an inverted range",
         [&] {
             // Both ends lie within 20 .. 400, so the bounds check passes and the order of the
             // ends is what gets reported.
             return tempoError(TempoAnalysis({.range = {.min = 150.0f, .max = 100.0f}})
                                   .analyseSamples(clip, rate));
         },
         AnalysisErrorKind::invalidOptions, "inverted"},
        {"too many candidates",
         [&] { return tempoError(TempoAnalysis({.candidates = 21}).analyseFile(missing)); },
         AnalysisErrorKind::invalidOptions, "at most 20 candidates"},
        {"a beat range narrower than an octave",
         [&] {
             // 150 is below twice 100. BeatAnalysis takes its range as two separate options, and
             // the same octave rule is expected of it.
             return beatError(
                 BeatAnalysis({.minBPM = 100, .maxBPM = 150}).analyseSamples(clip, rate));
         },
         AnalysisErrorKind::invalidOptions, "narrower than an octave"},
        {"a pinned tempo of 0",
         [&] { return beatError(BeatAnalysis({.bpm = 0.0f}).analyseSamples(clip, rate)); },
         AnalysisErrorKind::invalidOptions, "the tempo 0 BPM"},
        {"no tightness",
         [&] { return beatError(BeatAnalysis({.tightness = 0.0f}).analyseSamples(clip, rate)); },
         AnalysisErrorKind::invalidOptions, "the tightness must be a finite number above 0"},
        {"an onset threshold factor that is no number",
         [&] {
             // NaN slips through a test such as "below 0", so the option must be checked in a way
             // that rejects it.
             return onsetError(OnsetAnalysis({.thresholdDelta = nan}).analyseSamples(clip, rate));
         },
         AnalysisErrorKind::invalidOptions, "threshold factor"},
        {"an onset tempo hint out of range",
         [&] { return onsetError(OnsetAnalysis({.bpmHint = 5000.0f}).analyseSamples(clip, rate)); },
         AnalysisErrorKind::invalidOptions, "the tempo hint 5000 BPM is not within 1 .. 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnalysisError error = c.run();
        EXPECT_EQ(error.kind, c.kind);
        // Not covered by the search below: the cases with an empty text would match even an empty
        // description.
        EXPECT_FALSE(error.description.empty());
        EXPECT_NE(error.description.find(c.text), std::string::npos) << error.description;
    }
}

}  // namespace
}  // namespace kadro
