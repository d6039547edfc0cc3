/*
 * Measures how often a detector's tempo lands in a clip's annotated range as it hears more and
 * more of the clip. The work sits in a deferred future: waiting for it builds the list of sets,
 * then a Run loads a clip, queues estimations of growing prefixes and judges them in chunk order.
 * A verdict goes to three tallies, for the clip, its set and the whole run. The detector's result
 * fields are written last, after the summary, so a run that ends in an exception leaves them as
 * they were.
 */
#include "validation/progressive_validation.h"

#include <cmath>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_loader.h"
#include "diagnostics/logging.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Chunk geometry at the loader's rate: 8 s of preroll, then one more second per chunk.
constexpr int64_t kPrerollSamples = 176400;
constexpr int64_t kSecondSamples = 22050;
// Tried in this order, and the first acceptable product wins, so half tempo takes precedence over
// the tempo itself. An estimate of 61 against 119-121 gives 30.5, 61 and 122, and only the last is
// accepted.
constexpr float kMultipliers[] = {0.5f, 1.0f, 2.0f};
constexpr float kProblematicAccuracy = 70.0f;
constexpr const char* kRule = "------------";

using Metrics = KadroBPMDetector::Metrics;

// Where the run's lines go: "[Tests] " lines always, the others only while debug
// logging is on (and then only built when printed).
class Report {
  public:
    explicit Report(std::function<void(std::string_view)> output) : output_(std::move(output)) {}

    void test(const std::string& message) const {
        if (output_) {
            output_("[Tests] " + message);
        } else {
            KadroLogger::testLog(message);
        }
    }

    // Takes a builder instead of a string, so a disabled line costs one flag check and no
    // formatting. The builder runs before this call returns, which is why callers may capture
    // locals by reference.
    template <MessageBuilder F>
    void debug(F&& message) const {
        if (!DebugConfig::enableDebugLogging()) {
            return;
        }
        if (output_) {
            output_(std::string(message()));
        } else {
            writeLine(std::string(message()));
        }
    }

  private:
    std::function<void(std::string_view)> output_;
};

struct Tally {
    int64_t passed = 0;
    int64_t total = 0;

    void add(bool pass) {
        ++total;
        passed += pass ? 1 : 0;
    }
    // A tally without tests reads 0 % instead of dividing by zero. Otherwise 2 of 6 gives 33.3 %;
    // both counts become floats first, since integer division would yield 0.
    float accuracy() const {
        return total == 0 ? 0.0f : static_cast<float>(passed) / static_cast<float>(total) * 100.0f;
    }
};

struct ClipResult {
    std::string name;
    float accuracy;
    float expected;
    float estimated;  // the median chunk estimate in the annotated octave; 0 without one
};

struct SetResult {
    std::string name;
    float accuracy;
    std::vector<ClipResult> clips;
};

// An exception_ptr cannot be read directly, so it is rethrown here to reach its text. What was
// thrown need not derive from std::exception; such a value gets a fixed text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Works on a copy of the clip's first 8 + chunk seconds, so the estimation does not depend on the
// caller's buffer. A failure to start is wrapped in a ready future: judgeChunk meets it in get()
// like a failure during the estimation, and the queue keeps one future per chunk.
std::future<Metrics> startEstimation(KadroBPMDetector& detector, std::span<const float> samples,
                                     int64_t chunk) {
    // Chunk 1 takes 176400 + 22050 = 198450 samples, which is 9 s. The caller must keep chunk
    // within the clip's chunk count, as the range is not checked here.
    const auto length = static_cast<std::size_t>(kPrerollSamples + kSecondSamples * chunk);
    try {
        return detector.getEstimatedBPMWithMetricsClamped(
            std::vector<float>(samples.begin(), samples.begin() + static_cast<long>(length)));
    } catch (...) {
        std::promise<Metrics> failed;
        failed.set_exception(std::current_exception());
        return failed.get_future();
    }
}

// Prints the judgement of one chunk's estimate and tells whether it passed.
bool judgeChunk(const Report& report, const ValidationClip& clip, int64_t k,
                std::future<Metrics>& estimate, std::vector<float>& candidates,
                const TempoRange& tempoRange) {
    Metrics metrics{};
    try {
        metrics = estimate.get();
        if (tempoRange.bounded()) {
            metrics.bpm = tempoRange.fold(metrics.bpm);
        }
    } catch (...) {
        const std::string error = describe(std::current_exception());
        report.debug([&] { return "  Chunk " + std::to_string(k) + " failed: " + error; });
        // No candidate is recorded, so a failed chunk lowers the accuracy but stays out of the
        // clip's median estimate.
        return false;
    }
    report.debug([&] { return "getEstimatedBPM returned: " + f2(metrics.bpm); });
    const float expected = clip.actualTempo;
    std::optional<std::size_t> matched;
    // Fallback multiplier for when nothing is acceptable. The comparison below is strict, so on a
    // tie the smaller multiplier stays. With 200 against 120 the distances are 20, 80 and 280, so
    // 0.5 is kept and the report shows 100.0.
    std::size_t closest = 0;
    for (std::size_t i = 0; i < std::size(kMultipliers); ++i) {
        const float candidate = metrics.bpm * kMultipliers[i];
        if (clip.isAcceptableBPM(candidate, 1.0f)) {
            matched = i;
            break;
        }
        if (std::abs(candidate - expected) <
            std::abs(metrics.bpm * kMultipliers[closest] - expected)) {
            closest = i;
        }
    }
    const std::size_t chosen = matched.value_or(closest);
    const float multiplier = kMultipliers[chosen];
    const float candidate = metrics.bpm * multiplier;
    // Recorded for a chunk without a match too, already moved to the chosen octave, so that the
    // clip's median is comparable with the annotation.
    candidates.push_back(candidate);
    const float delta = std::abs(candidate - expected);
    const std::string chunk = "  Chunk " + std::to_string(k);
    report.debug([&] {
        return chunk + " done; expected: " + f1(expected) + ", estimated: " + f1(candidate);
    });
    if (matched) {
        report.debug([&] {
            return chunk + " matched BPM: " + f1(candidate) +
                   " using multiplier: " + f1(multiplier);
        });
    } else {
        report.debug([&] {
            return chunk + " closest BPM: " + f1(candidate) + " (multiplier: " + f1(multiplier) +
                   ", delta: " + f1(delta) + ")";
        });
    }
    report.debug([&] {
        return chunk + " result: " + (matched ? "pass" : "fail") +
               " (delta: " + (candidate < expected ? "-" : "+") + f1(delta) +
               ", corr: " + f3(metrics.corr) + ", sd: " + f2(metrics.sd) + ")\n";
    });
    return matched.has_value();
}

// State of a single validation run: tallies, clip counters and set results only grow and are not
// reset, so a second run needs a new object.
class Run {
  public:
    Run(KadroBPMDetector& detector, const ValidationRunOptions& options)
        : detector_(detector),
          report_(options.output),
          concurrency_(options.concurrentEstimations),
          tempoRange_(options.tempoRange),
          progress_(options.progress) {
        // Zero stands for the worker pool's default thread count. It is resolved here because a
        // window of zero would start no estimation and leave runClip taking the front of an empty
        // queue.
        if (concurrency_ == 0) {
            concurrency_ = static_cast<int64_t>(WorkerPool::defaultThreadCount());
        }
    }

    float operator()(const std::vector<ValidationSet>& sets) {
        for (const auto& set : sets) {
            clips_ += set.clips.size();
        }
        tellProgress();
        for (const auto& set : sets) {
            runSet(set);
        }
        printSummary();
        storeResults();
        return overall_.accuracy();
    }

  private:
    void runSet(const ValidationSet& set) {
        report_.test("Starting validation set " + set.name);
        Tally tally;
        SetResult result{set.name, 0.0f, {}};
        for (const auto& clip : set.clips) {
            result.clips.push_back(runClip(clip, tally));
            ++clipsDone_;
            tellProgress();
        }
        result.accuracy = tally.accuracy();
        report_.test(strprintf("--- Validation set [%s] accuracy: %.01f%% (%d/%d)\n",
                               set.name.c_str(), static_cast<double>(result.accuracy),
                               static_cast<int>(tally.passed), static_cast<int>(tally.total)));
        sets_.push_back(std::move(result));
    }

    // A clip that is missing or cannot be loaded counts as one failed test, in the
    // overall figures and in its set's.
    ClipResult failedClip(const ValidationClip& clip, const std::string& url,
                          const std::string& reason, Tally& set) {
        const std::string name = clip.displayName();
        overall_.add(false);
        set.add(false);
        report_.debug([&] { return "Test " + name + " done"; });
        report_.debug([&] { return "Test " + name + " result: fail (" + reason + ")"; });
        report_.debug([&] { return "Finished testing: " + url + "\n"; });
        return {name, 0.0f, clip.actualTempo, 0.0f};
    }

    ClipResult runClip(const ValidationClip& clip, Tally& set) {
        const std::string name = clip.displayName();
        report_.debug([&] {
            return "Start testing: " + name + "; actual bpm: " + floatDescription(clip.actualTempo);
        });
        // An absolute clip path replaces the media directory in this join, which is how a single
        // file outside of it can be run.
        const auto path = testMediaURL() / clip.path;
        const std::string url = path.string();
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored)) {
            report_.debug([&] { return "Test " + name + " missing media at " + url; });
            return failedClip(clip, url, "missing file", set);
        }
        std::vector<float> samples;
        try {
            samples = AudioLoader().loadAudio(path);
        } catch (...) {
            const std::string error = describe(std::current_exception());
            report_.debug([&] { return "Test " + name + " failed to load audio: " + error; });
            return failedClip(clip, url, "load error", set);
        }

        const auto available = static_cast<int64_t>(samples.size());
        // Only full seconds after the preroll count: 9.5 s is 209475 samples, and 33075 / 22050
        // gives 1 chunk. A clip of at least 8 s but under 9 s has none; it adds nothing to the
        // tallies, yet its accuracy of 0 lists it as problematic.
        const int64_t chunks =
            available < kPrerollSamples ? 0 : (available - kPrerollSamples) / kSecondSamples;
        Tally clipTally;
        std::vector<float> candidates;
        std::deque<std::future<Metrics>> pending;
        int64_t started = 0;
        for (int64_t k = 1; k <= chunks; ++k) {
            report_.debug([&] {
                return "  Chunk " + std::to_string(k) + ": preroll=" + f1(8.0) +
                       "s + test=" + f1(static_cast<double>(k)) + "s";
            });
            // Later chunks may be estimated ahead while nothing of the engine prints.
            const int64_t window = DebugConfig::enableDebugLogging() ? 1 : concurrency_;
            // Fills the queue up to the window without passing the last chunk. With 3 chunks and a
            // window of 2, k = 1 starts chunks 1 and 2, k = 2 starts chunk 3 and k = 3 starts
            // none. A window of at least one guarantees that chunk k has been started when it is
            // judged.
            while (started < std::min(chunks, k - 1 + window)) {
                pending.push_back(startEstimation(detector_, samples, ++started));
            }
            const bool passed =
                judgeChunk(report_, clip, k, pending.front(), candidates, tempoRange_);
            // Removed only after the judgement, which works on a reference to this element.
            pending.pop_front();
            clipTally.add(passed);
            overall_.add(passed);
            set.add(passed);
        }
        const float accuracy = clipTally.accuracy();
        report_.debug([&] {
            return "Overall " + name + " accuracy: " + f1(accuracy) + "% (" +
                   std::to_string(clipTally.passed) + "/" + std::to_string(clipTally.total) +
                   " chunks passed)";
        });
        report_.debug([&] { return "Finished testing: " + url + "\n"; });
        const float estimated = candidates.empty() ? 0.0f : kadro_median(candidates);
        return {name, accuracy, clip.actualTempo, estimated};
    }

    void tellProgress() const {
        if (progress_) {
            progress_(clipsDone_, clips_);
        }
    }

    void printSummary() const {
        report_.test(kRule);
        report_.test("Test results: " + currentDateAndTime());
        report_.test("");
        report_.test("Overall accuracy: " + f1(overall_.accuracy()) + "% (" +
                     std::to_string(overall_.passed) + "/" + std::to_string(overall_.total) + ")");
        report_.test("");
        for (const auto& set : sets_) {
            report_.test(set.name + " — " + f1(set.accuracy) + "%");
        }
        report_.test("");
        report_.test("Problematic tests (<70% accuracy):");
        for (const auto& set : sets_) {
            for (const auto& clip : set.clips) {
                if (clip.accuracy < kProblematicAccuracy) {
                    report_.test(clip.name + ": " + f1(clip.accuracy) + "% (expected: " +
                                 f1(clip.expected) + "; estimated: " + f1(clip.estimated) + ")");
                }
            }
        }
        report_.test(kRule);
    }

    // Copies the summary's figures into the detector. Sets that share a name stay separate in the
    // list of set results, but their clips end up in one list of the map.
    void storeResults() {
        std::vector<std::pair<std::string, float>> setResults;
        std::vector<float> setAccuracies;
        std::map<std::string, std::vector<std::pair<std::string, float>>> clipResults;
        for (const auto& set : sets_) {
            setResults.emplace_back(set.name, set.accuracy);
            setAccuracies.push_back(set.accuracy);
            auto& clips = clipResults[set.name];
            for (const auto& clip : set.clips) {
                clips.emplace_back(clip.name, clip.accuracy);
            }
        }
        detector_.finalReportSetResults = std::move(setResults);
        detector_.finalReportTestResults = std::move(clipResults);
        detector_.testSetResults = std::move(setAccuracies);
        detector_.finalOverallAccuracy = overall_.accuracy();
    }

    // The time is taken in UTC, so the fixed +0000 suffix holds. The 25 characters and the
    // terminator fit the buffer.
    static std::string currentDateAndTime() {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
        return text;
    }

    KadroBPMDetector& detector_;
    Report report_;
    int64_t concurrency_;
    TempoRange tempoRange_;
    std::function<void(std::size_t, std::size_t)> progress_;
    std::size_t clips_ = 0;
    std::size_t clipsDone_ = 0;
    // Counts chunks, plus one failure for each clip that is missing or does not load. A long clip
    // therefore weighs more than a short one, and the overall accuracy is not the mean of the
    // sets' figures.
    Tally overall_;
    std::vector<SetResult> sets_;
};

}  // namespace

// Being deferred, the task never runs if nobody waits for the future, and a timed wait does not
// start it. The detector goes in by reference; keepAlive shares its ownership if a shared_ptr
// already holds it, otherwise it is null and the caller alone must keep the detector alive.
std::future<float> runProgressiveValidation(KadroBPMDetector& detector,
                                            std::optional<ValidationSet> validationSet,
                                            std::optional<std::string> directory,
                                            std::optional<std::string> singleFilePath,
                                            ValidationRunOptions options) {
    // The run coordinates on the thread that waits for its result; its estimations run
    // on the detector's worker pool, a window of them at a time.
    return std::async(
        std::launch::deferred,
        [&detector, keepAlive = detector.weak_from_this().lock(),
         validationSet = std::move(validationSet), directory = std::move(directory),
         singleFilePath = std::move(singleFilePath), options = std::move(options)]() -> float {
            std::vector<ValidationSet> sets;
            if (validationSet) {
                sets.push_back(*validationSet);
            } else if (singleFilePath) {
                const std::string fileName =
                    std::filesystem::path(*singleFilePath).filename().string();
                const auto ranges = parseBPMFromFilename(fileName);
                if (!ranges) {
                    // Thrown inside the deferred task, so the caller gets it from get() and not
                    // from the call that made the future.
                    throw ValidationError("KadroBPMDetector", -1,
                                          "Could not parse BPM from filename: " + fileName);
                }
                sets.push_back(
                    {"singleFile", {ValidationClip::fromTempoRanges(*singleFilePath, *ranges)}});
            } else if (directory) {
                sets.push_back(ValidationSet::createValidationSetFromDirectory(*directory));
            } else {
                // Returns before a Run exists, so the detector's stored results keep their earlier
                // values.
                return 0.0f;
            }
            return Run(detector, options)(sets);
        });
}

}  // namespace kadro
