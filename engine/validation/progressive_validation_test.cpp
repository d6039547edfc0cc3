/*
 * Checks the validation run line by line against known numbers. A scripted detector replaces the
 * real one and derives its answer from the audio it gets: the sample value tells the clip, the
 * length tells the chunk. The fixture writes short WAV files with such constant values into a
 * temporary media directory, runs the validation and collects its lines with the date masked, so
 * whole reports can be compared. The media directory and the debug flag are global, so they are
 * put back after each test. The last test uses the real estimator.
 */
#include "validation/progressive_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>

#include "audio/audio_loader.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using media::testing::writeWav;
using Metrics = KadroBPMDetector::Metrics;

// These must equal the geometry of the run under test, as the script works out the chunk number
// from the buffer's length: 198450 samples are chunk 1.
constexpr int64_t kPreroll = 176400;
constexpr int64_t kSecond = 22050;

// A detector whose offline estimate follows a script keyed by clip (the constant value
// its samples carry) and chunk number, so that every printed number is known.
class ScriptedDetector : public KadroBPMDetector {
  public:
    std::future<Metrics> getEstimatedBPMWithMetricsClamped(
        std::vector<float> audioBuffer) override {
        {
            std::lock_guard lock(mutex_);
            // Recorded at the call and not in the task, so the order is that in which the
            // estimations were started.
            lengths.push_back(static_cast<int64_t>(audioBuffer.size()));
        }
        // Each estimation gets a thread of its own, so with a window above one they can overlap
        // and finish out of order.
        return std::async(std::launch::async, [samples = std::move(audioBuffer)] {
            const auto chunk = (static_cast<int64_t>(samples.size()) - kPreroll) / kSecond;
            // The clips hold 0.25 and 0.5; a threshold halfway leaves room for rounding in the WAV
            // file.
            if (samples.front() < 0.375f) {  // the clip "steady"
                switch (chunk) {
                    case 1:
                        // Doubled to 122 it passes, just outside the tag 119-121, and so covers
                        // both a match by multiplier and the tolerance.
                        return Metrics{61.0f, 0.5f, 1.25f};
                    case 2:
                        throw EstimationError::noResult();
                    default:
                        // Gives 100, 200 and 400, none of them acceptable, so the chunk fails with
                        // 100 as the closest.
                        return Metrics{200.0f, 0.123f, 4.0f};
                }
            }
            // Half of it, 43.75, is rejected and 87.5 itself accepted, just below the tag's 88.
            return Metrics{87.5f, 0.4567f, 0.0f};  // the clip "sparse"
        });
    }

    std::vector<int64_t> lengths;

  private:
    std::mutex mutex_;
};

class ProgressiveValidation : public ::testing::Test {
  protected:
    // Writes clips that take different paths through the run: three chunks, one chunk, no full
    // chunk, and a file that does not load. The clip "gone" is deliberately absent from the
    // directory.
    void SetUp() override {
        setTestMediaDirectory(media_.path());
        const auto dir = media_.path() / "Set";
        std::filesystem::create_directories(dir);
        // 11 s exactly: the third chunk ends on the clip's last sample.
        writeWav(dir / "steady [bpm=119-121].wav",
                 {std::vector<float>(static_cast<std::size_t>(kPreroll + 3 * kSecond), 0.25f)},
                 22050);
        writeWav(dir / "sparse [bpm=88-92].wav", {std::vector<float>(9.5 * 22050, 0.5f)}, 22050);
        // 8.9 s load but end before the first chunk is complete, so the clip is never estimated.
        writeWav(dir / "brief [bpm=100].wav", {std::vector<float>(8.9 * 22050, 0.5f)}, 22050);
        std::ofstream(dir / "broken [bpm=100].wav") << "not audio at all";
        try {
            // The loader's own message is kept for the expected report, so the test does not
            // depend on its wording.
            AudioLoader().loadAudio(dir / "broken [bpm=100].wav");
        } catch (const std::exception& e) {
            loadError_ = e.what();
        }
    }
    void TearDown() override {
        setTestMediaDirectory(std::nullopt);
        DebugConfig::setEnableDebugLogging(false);
    }

    // The order here is the order of the report. Clips that fail or have no chunk come before the
    // last one, so the run has to go on after them.
    ValidationSet clips() const {
        return ValidationSet::createValidationSetFromFiles(
            "Generated",
            {"Set/steady [bpm=119-121].wav", "Set/gone [bpm=100].wav", "Set/broken [bpm=100].wav",
             "Set/brief [bpm=100].wav", "Set/sparse [bpm=88-92].wav"});
    }

    // Runs and returns the accuracy; the run's lines land in `lines`, with the date of
    // the summary replaced by DATE.
    float run(KadroBPMDetector& detector, std::optional<ValidationSet> set,
              std::optional<std::string> directory, std::optional<std::string> file,
              unsigned concurrency = 1) {
        lines.clear();
        const ValidationRunOptions options{
            .output = [this](std::string_view line) { lines.emplace_back(line); },
            .concurrentEstimations = concurrency};
        // Takes up what the engine itself prints to stdout during the run, apart from the lines
        // handed to the output callback.
        testing::CapturedStdout engineLines;
        const float accuracy =
            runProgressiveValidation(detector, std::move(set), std::move(directory),
                                     std::move(file), options)
                .get();
        static const std::regex date(R"(^\[Tests\] Test results: .+$)");
        for (auto& line : lines) {
            line = std::regex_replace(line, date, "[Tests] Test results: DATE");
        }
        return accuracy;
    }

    std::string path(const std::string& relative) const {
        return (media_.path() / relative).string();
    }

    testing::TemporaryDirectory media_;
    std::string loadError_;
    std::vector<std::string> lines;
};

// Builds the lines that end the report of a run with a single set: accuracy and counts appear both
// as the set's and as the overall figures, which agree because there is no other set.
std::vector<std::string> summary(const std::string& set, const std::string& accuracy,
                                 const std::string& counts,
                                 const std::vector<std::string>& problems) {
    std::vector<std::string> out{
        "[Tests] --- Validation set [" + set + "] accuracy: " + accuracy + "% (" + counts + ")\n",
        "[Tests] ------------",
        "[Tests] Test results: DATE",
        "[Tests] ",
        "[Tests] Overall accuracy: " + accuracy + "% (" + counts + ")",
        "[Tests] ",
        "[Tests] " + set + " — " + accuracy + "%",
        "[Tests] ",
        "[Tests] Problematic tests (<70% accuracy):"};
    for (const auto& problem : problems) {
        out.push_back("[Tests] " + problem);
    }
    out.push_back("[Tests] ------------");
    return out;
}

TEST_F(ProgressiveValidation, ReportsEveryClipAndChunkWithDebugLogging) {
    DebugConfig::setEnableDebugLogging(true);
    auto detector = std::make_shared<ScriptedDetector>();
    const float accuracy = run(*detector, clips(), std::nullopt, std::nullopt);

    // Six tests in all: three chunks of steady, one failure each for gone and broken, one chunk of
    // sparse. Chunk 1 of steady and the one of sparse pass; brief counts nothing.
    EXPECT_FLOAT_EQ(accuracy, 2.0f / 6.0f * 100.0f);
    std::vector<std::string> expected{
        "[Tests] Starting validation set Generated",
        "Start testing: steady [bpm=119-121]; actual bpm: 120.0",
        "  Chunk 1: preroll=8.0s + test=1.0s",
        "getEstimatedBPM returned: 61.00",
        "  Chunk 1 done; expected: 120.0, estimated: 122.0",
        "  Chunk 1 matched BPM: 122.0 using multiplier: 2.0",
        "  Chunk 1 result: pass (delta: +2.0, corr: 0.500, sd: 1.25)\n",
        "  Chunk 2: preroll=8.0s + test=2.0s",
        "  Chunk 2 failed: No tempo detected in audio.",
        "  Chunk 3: preroll=8.0s + test=3.0s",
        "getEstimatedBPM returned: 200.00",
        "  Chunk 3 done; expected: 120.0, estimated: 100.0",
        "  Chunk 3 closest BPM: 100.0 (multiplier: 0.5, delta: 20.0)",
        "  Chunk 3 result: fail (delta: -20.0, corr: 0.123, sd: 4.00)\n",
        "Overall steady [bpm=119-121] accuracy: 33.3% (1/3 chunks passed)",
        "Finished testing: " + path("Set/steady [bpm=119-121].wav") + "\n",
        "Start testing: gone [bpm=100]; actual bpm: 100.0",
        "Test gone [bpm=100] missing media at " + path("Set/gone [bpm=100].wav"),
        "Test gone [bpm=100] done",
        "Test gone [bpm=100] result: fail (missing file)",
        "Finished testing: " + path("Set/gone [bpm=100].wav") + "\n",
        "Start testing: broken [bpm=100]; actual bpm: 100.0",
        "Test broken [bpm=100] failed to load audio: " + loadError_,
        "Test broken [bpm=100] done",
        "Test broken [bpm=100] result: fail (load error)",
        "Finished testing: " + path("Set/broken [bpm=100].wav") + "\n",
        "Start testing: brief [bpm=100]; actual bpm: 100.0",
        "Overall brief [bpm=100] accuracy: 0.0% (0/0 chunks passed)",
        "Finished testing: " + path("Set/brief [bpm=100].wav") + "\n",
        "Start testing: sparse [bpm=88-92]; actual bpm: 90.0",
        "  Chunk 1: preroll=8.0s + test=1.0s",
        "getEstimatedBPM returned: 87.50",
        "  Chunk 1 done; expected: 90.0, estimated: 87.5",
        "  Chunk 1 matched BPM: 87.5 using multiplier: 1.0",
        "  Chunk 1 result: pass (delta: -2.5, corr: 0.457, sd: 0.00)\n",
        "Overall sparse [bpm=88-92] accuracy: 100.0% (1/1 chunks passed)",
        "Finished testing: " + path("Set/sparse [bpm=88-92].wav") + "\n",
    };
    // The failed chunk 2 left no candidate, so steady's estimate comes from 122 and 100 and shows
    // the upper of the two.
    for (auto& line : summary("Generated", "33.3", "2/6",
                              {"steady [bpm=119-121]: 33.3% (expected: 120.0; estimated: 122.0)",
                               "gone [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)",
                               "broken [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)",
                               "brief [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)"})) {
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    // Three starts for steady and one for sparse; gone, broken and brief never reach the detector.
    EXPECT_EQ(detector->lengths,
              (std::vector<int64_t>{kPreroll + kSecond, kPreroll + 2 * kSecond,
                                    kPreroll + 3 * kSecond, kPreroll + kSecond}));

    ASSERT_TRUE(detector->finalReportSetResults);
    ASSERT_EQ(detector->finalReportSetResults->size(), 1u);
    EXPECT_EQ((*detector->finalReportSetResults)[0].first, "Generated");
    EXPECT_FLOAT_EQ(detector->finalOverallAccuracy, accuracy);
    ASSERT_TRUE(detector->finalReportTestResults);
    EXPECT_EQ(detector->finalReportTestResults->at("Generated").size(), 5u);
}

TEST_F(ProgressiveValidation, PrintsOnlyTheReportWithoutDebugLoggingWhateverTheConcurrency) {
    std::vector<std::string> first;
    // The longest clip has only three chunks, so a limit of 8 also exercises the stop at the last
    // chunk.
    for (const unsigned concurrency : {1u, 2u, 8u}) {
        auto detector = std::make_shared<ScriptedDetector>();
        EXPECT_FLOAT_EQ(run(*detector, clips(), std::nullopt, std::nullopt, concurrency),
                        2.0f / 6.0f * 100.0f);
        if (first.empty()) {
            first = lines;
        }
        EXPECT_EQ(lines, first) << concurrency << " estimations at once";
    }
    std::vector<std::string> expected{"[Tests] Starting validation set Generated"};
    for (auto& line : summary("Generated", "33.3", "2/6",
                              {"steady [bpm=119-121]: 33.3% (expected: 120.0; estimated: 122.0)",
                               "gone [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)",
                               "broken [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)",
                               "brief [bpm=100]: 0.0% (expected: 100.0; estimated: 0.0)"})) {
        expected.push_back(line);
    }
    EXPECT_EQ(first, expected);
}

TEST_F(ProgressiveValidation, WritesToTheEngineOutputByDefault) {
    auto detector = std::make_shared<ScriptedDetector>();
    testing::CapturedStdout output;
    runProgressiveValidation(*detector, ValidationSet::createValidationSetFromFiles(
                                            "One", {"Set/sparse [bpm=88-92].wav"}))
        .get();
    const auto printed = testing::splitLines(output.text());
    // Two set lines, the empty line from the second one's own line feed, and nine lines of summary
    // without a problematic clip.
    ASSERT_EQ(printed.size(), 12u);
    EXPECT_EQ(printed[0], "[Tests] Starting validation set One");
    EXPECT_EQ(printed[1], "[Tests] --- Validation set [One] accuracy: 100.0% (1/1)");
    EXPECT_EQ(printed[2], "");
    EXPECT_EQ(printed[11], "[Tests] ------------");
}

TEST_F(ProgressiveValidation, SingleFileAndDirectoryRuns) {
    auto detector = std::make_shared<ScriptedDetector>();
    // The directory is given as well to show that the file wins.
    EXPECT_FLOAT_EQ(run(*detector, std::nullopt, "ignored", "Set/sparse [bpm=88-92].wav"), 100.0f);
    EXPECT_EQ(lines.front(), "[Tests] Starting validation set singleFile");

    // An absolute path is not rebased onto the test-media directory.
    EXPECT_FLOAT_EQ(run(*detector, std::nullopt, std::nullopt, path("Set/sparse [bpm=88-92].wav")),
                    100.0f);

    // The directory's clips in path order: brief, broken, sparse, steady.
    EXPECT_FLOAT_EQ(run(*detector, std::nullopt, "Set", std::nullopt), 2.0f / 5.0f * 100.0f);
    EXPECT_EQ(lines.front(), "[Tests] Starting validation set Set");
    // The clip "gone" is no file in the directory, so its failure drops out: broken fails once,
    // sparse passes once, steady passes one of three and brief adds none, which makes 2 of 5.
    EXPECT_EQ(lines[1], "[Tests] --- Validation set [Set] accuracy: 40.0% (2/5)\n");
}

TEST_F(ProgressiveValidation, SingleFileWithoutTagFails) {
    auto detector = std::make_shared<ScriptedDetector>();
    try {
        // The file does not exist, but its name is parsed before the media is looked for.
        run(*detector, std::nullopt, std::nullopt, "Set/untagged.wav");
        FAIL() << "expected a ValidationError";
    } catch (const ValidationError& error) {
        EXPECT_EQ(error.domain(), "KadroBPMDetector");
        EXPECT_EQ(error.code(), -1);
        EXPECT_STREQ(error.what(), "Could not parse BPM from filename: untagged.wav");
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(ProgressiveValidation, NothingToRunReturnsZeroSilently) {
    auto detector = std::make_shared<ScriptedDetector>();
    testing::CapturedStdout output;
    // With neither a set, a file nor a directory the task returns before a run is built, so not
    // even an empty summary is printed.
    EXPECT_EQ(runProgressiveValidation(*detector, std::nullopt).get(), 0.0f);
    EXPECT_EQ(output.text(), "");
    EXPECT_TRUE(detector->lengths.empty());
}

TEST_F(ProgressiveValidation, MissingTestMediaCountsEveryClipAsFailed) {
    // Relative clip paths are resolved during the run, so changing the directory after SetUp makes
    // them all missing.
    setTestMediaDirectory(media_.path() / "absent");
    auto detector = std::make_shared<ScriptedDetector>();
    EXPECT_EQ(run(*detector, clips(), std::nullopt, std::nullopt), 0.0f);
    // Here brief counts as one failure as well, unlike with its file present, which makes five
    // tests from five clips.
    EXPECT_EQ(lines[1], "[Tests] --- Validation set [Generated] accuracy: 0.0% (0/5)\n");
}

// The run tells how many clips are done before the first and after each, the missing
// and broken ones too, in step with its lines.
TEST_F(ProgressiveValidation, TellsItsProgressClipByClip) {
    auto detector = std::make_shared<ScriptedDetector>();
    std::vector<std::string> events;
    // Both callbacks write to one list, so the order of lines and progress calls is checked too.
    // Lines are cut to 30 characters, enough to tell them apart.
    const ValidationRunOptions options{
        .output = [&](std::string_view line) { events.emplace_back(line.substr(0, 30)); },
        .concurrentEstimations = 2,
        .progress =
            [&](std::size_t done, std::size_t clips) {
                events.push_back(std::to_string(done) + "/" + std::to_string(clips));
            }};
    runProgressiveValidation(*detector, clips(), std::nullopt, std::nullopt, options).get();
    ASSERT_GT(events.size(), 8u);
    const std::vector<std::string> start(events.begin(), events.begin() + 8);
    // 5/5 stands before the set's accuracy line because progress is told in the clip loop, and
    // that line needs the finished tally.
    EXPECT_EQ(start,
              (std::vector<std::string>{"0/5", "[Tests] Starting validation se", "1/5", "2/5",
                                        "3/5", "4/5", "5/5", "[Tests] --- Validation set [Ge"}));
    // Six calls for five clips: the one with 0 done and one after each clip.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.ends_with("/5"); }),
              6);
}

// 11 s give three chunks, of 9, 10 and 11 s, and all must pass, so the real estimator has to find
// the tempo from the shortest prefix on. With a window of 2, estimations of one detector may
// overlap.
TEST_F(ProgressiveValidation, RealEstimatorFollowsASteadyGroove) {
    writeWav(media_.path() / "Set/groove [bpm=115-125].wav",
             {testing::drumLoop(120.0, 11.0, 22050.0f)}, 22050);
    auto detector = std::make_shared<KadroBPMDetector>();
    EXPECT_EQ(
        run(*detector,
            ValidationSet::createValidationSetFromFiles("Groove", {"Set/groove [bpm=115-125].wav"}),
            std::nullopt, std::nullopt, 2),
        100.0f);
    EXPECT_EQ(lines[1], "[Tests] --- Validation set [Groove] accuracy: 100.0% (3/3)\n");
}

}  // namespace
}  // namespace kadro
