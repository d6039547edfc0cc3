// kadro._engine: the analysis layer for the Python package. Each analysis takes a path or
// mono float32 samples, runs with the interpreter's lock released, and returns a dict of
// plain values and numpy arrays that the package's Python side turns into its result
// classes. Single-precision values are handed over as the double that their shortest
// decimal form names, the number the command line prints, so that a path gives the
// command line's numbers exactly.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis_outcome.h"
#include "analysis/analysis_samples.h"
#include "analysis/beat_analysis.h"
#include "analysis/live_follower.h"
#include "analysis/onset_analysis.h"
#include "analysis/tempo_analysis.h"
#include "audio/audio_loader.h"
#include "audio/decode_ahead.h"
#include "detector/detector_types.h"
#include "detector/tempo_candidates.h"
#include "platform/main_queue.h"
#include "platform/media/sample_rate_converter.h"
#include "platform/worker_pool.h"

namespace py = pybind11;

namespace kadro::python {

namespace {

// An analysis that gave an error instead of a result; the package raises the Python
// exception that its kind calls for.
struct AnalysisFailure {
    // One of the names from kindName(); it reaches Python as the first item of the exception's
    // arguments, with the description as the second.
    std::string kind;
    std::string description;
};

std::string kindName(AnalysisErrorKind kind) {
    switch (kind) {
        case AnalysisErrorKind::invalidOptions:
            return "invalidOptions";
        case AnalysisErrorKind::invalidInput:
            return "invalidInput";
        case AnalysisErrorKind::unreadable:
            return "unreadable";
        case AnalysisErrorKind::deviceFailed:
            return "deviceFailed";
        case AnalysisErrorKind::tooShort:
            return "tooShort";
        case AnalysisErrorKind::noResult:
            return "noResult";
    }
    // Reached only by a value that none of the cases names.
    return "noResult";
}

template <typename T>
T valueOf(AnalysisOutcome<T> outcome) {
    // Turns an error into a throw so that callers go on with a plain result. No Python object is
    // touched, so this may run with the interpreter's lock released, as it does in analysed().
    if (!outcome) {
        const AnalysisError& error = outcome.error();
        throw AnalysisFailure{kindName(error.kind), error.description};
    }
    return std::move(*outcome);
}

// The double that the float's shortest round-trip decimal names: 120.18f gives 120.18.
double shortest(float value) {
    // Infinities and NaN have no decimal digits to go through, so they are cast directly. For a
    // finite value the cast would show the float's rounding: 120.18f would become about
    // 120.1800003.
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char text[32];
    // to_chars writes no terminator, but strtod needs one. The shortest form of a float takes at
    // most 15 characters, such as -1.17549435e-38, so the 32 leave room for it.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

TempoMethod tempoMethod(const std::string& name) {
    if (const auto method = tempoMethodFromRawValue(name)) {
        return *method;
    }
    std::string known;
    for (const TempoMethod m : allTempoMethods()) {
        // The separator goes before each name but the first, giving a list such as "a, b, c" for
        // the message.
        known += (known.empty() ? "" : ", ") + std::string(rawValue(m));
    }
    throw AnalysisFailure{"invalidOptions", "unknown method '" + name + "' (known: " + known + ")"};
}

using Samples = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::span<const float> spanOf(const Samples& samples) {
    // The span borrows the array's memory and does not keep it alive; the argument that pybind11
    // holds for the length of the call does. The c_style and forcecast flags have already made the
    // data contiguous float32, converting other types into a copy.
    return {samples.data(), static_cast<std::size_t>(samples.size())};
}

template <typename Value>
py::array_t<Value> arrayOf(const std::vector<Value>& values) {
    // Allocates a new numpy array and copies into it, so the result does not depend on the vector;
    // the interpreter's lock must be held.
    py::array_t<Value> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Both inputs of an analysis: a file, or samples at a rate.
struct Input {
    // When set, it decides that the file is analysed, and the samples and rate go unused.
    std::optional<std::string> path;
    std::span<const float> samples;
    double rate = 0;
};

template <typename Analysis>
auto analysed(const Analysis& analysis, const Input& input) {
    // The destructor takes the lock back both on return and when valueOf() throws, so pybind11
    // gets the result or the exception with the lock held. Nothing in this scope may touch a
    // Python object.
    py::gil_scoped_release unlocked;
    return valueOf(input.path ? analysis.analyseFile(*input.path)
                              : analysis.analyseSamples(input.samples, input.rate));
}

py::dict tempoDict(const TempoAnalysisResult& r) {
    py::dict d;
    d["bpm"] = shortest(r.bpm);
    d["corr"] = shortest(r.corr);
    d["sd"] = shortest(r.sd);
    // Without an assessment the confidence stays None and the candidate list empty.
    py::object confidence = py::none();
    py::list candidates;
    if (r.assessment) {
        const std::vector<TempoCandidate>& list = r.assessment->candidates;
        for (std::size_t i = 0; i < list.size(); ++i) {
            py::object relation = py::none();
            // The first candidate is the reference, hence "1"; the others get their ratio to it,
            // or None when tempoRelation() finds none.
            if (i == 0) {
                relation = py::str("1");
            } else if (const auto ratio = tempoRelation(list[i].bpm, list.front().bpm)) {
                relation = py::str(std::string(*ratio));
            }
            // The score as the command line rounds it, to the digits that mean something.
            const double score = std::round(static_cast<double>(list[i].score) * 1000.0) / 1000.0;
            candidates.append(py::make_tuple(shortest(list[i].bpm), score, relation));
        }
        // Three decimals, like the scores: 0.98765 gives round(987.65) / 1000 = 0.988.
        confidence =
            py::float_(std::round(static_cast<double>(r.assessment->confidence) * 1000.0) / 1000.0);
    }
    d["confidence"] = confidence;
    d["candidates"] = candidates;
    // Both branches of the conditional need one common type, hence the cast to py::object.
    d["loop_seconds"] = r.loopSeconds ? py::object(py::float_(*r.loopSeconds)) : py::none();
    d["bars"] = r.bars ? py::object(py::int_(*r.bars)) : py::none();
    return d;
}

// As `kadro bpm` runs a file: on a pool of one thread, whose thread the estimate then
// runs on, so that a core is spare for decoding ahead as the command finds it. Each
// calling thread keeps its own, so that its allocations stay warm from file to file.
// A child forked from the process (multiprocessing's default here) inherits the pool
// without its thread: it makes its own, and leaves the inherited one unjoined for good.
std::shared_ptr<WorkerPool> callersPool() {
    // The process id and the pool are set together by the initialisers, so `process` tells which
    // process started the pool's thread.
    struct Owned {
        pid_t process = getpid();
        std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1, "kadro.python");
    };
    thread_local Owned owned;
    // After a fork the child's copy of this thread-local still names the parent, so the ids differ
    // once and the child builds its own pool.
    if (owned.process != getpid()) {
        // This pointer is deliberately not deleted: it keeps the reference count above zero, so
        // the assignment below does not run the destructor of a pool whose thread does not exist
        // in this process.
        new std::shared_ptr<WorkerPool>(std::move(owned.pool));
        owned = Owned{};
    }
    return owned.pool;
}

py::dict tempo(const Input& input, const std::string& method, std::optional<float> minBPM,
               std::optional<float> maxBPM, std::size_t candidates, bool loop) {
    // An unknown name throws here, before a pool is made or any work is queued.
    const TempoMethod chosen = tempoMethod(method);
    // Only a starting value, so that the outcome can be declared outside the scope without the
    // lock and read after it.
    AnalysisOutcome<TempoAnalysisResult> outcome = AnalysisError{};
    {
        // Waiting in get() with the lock held would stop the other Python threads for the whole
        // analysis. The scope ends before tempoDict() builds Python objects.
        py::gil_scoped_release unlocked;
        const std::shared_ptr<WorkerPool> pool = callersPool();
        // The locals captured by reference stay valid because get() waits for the task. The pool
        // is captured weakly so that the task does not keep alive the pool it runs on; lock()
        // succeeds, since `pool` is held here until get() returns.
        outcome = pool->submit([&, weakPool = std::weak_ptr<WorkerPool>(pool)] {
                          const TempoAnalysis analysis({.method = chosen,
                                                        .range = {.min = minBPM, .max = maxBPM},
                                                        .candidates = candidates,
                                                        .loop = loop,
                                                        .workerPool = weakPool.lock()});
                          return input.path ? analysis.analyseFile(*input.path)
                                            : analysis.analyseSamples(input.samples, input.rate);
                      })
                      .get();
    }
    return tempoDict(valueOf(std::move(outcome)));
}

py::dict beatsDict(const BeatAnalysisResult& r) {
    const std::size_t n = r.beats.size();
    std::vector<double> times(n), confidence(n), magnitude(n);
    std::vector<int> positions(n, 0);
    py::array_t<bool> downbeats(static_cast<py::ssize_t>(n));
    bool* down = downbeats.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        const BeatAnalysisResult::TrackedBeat& beat = r.beats[i];
        times[i] = beat.time;
        confidence[i] = shortest(beat.confidence);
        magnitude[i] = shortest(beat.magnitude);
        // A beat without bar information gets false and position 0, because the arrays have no
        // place for a missing value; beats_per_bar is None when the result has no bars at all.
        down[i] = beat.downbeat.value_or(false);
        positions[i] = beat.barPosition.value_or(0);
    }
    py::dict d;
    d["times"] = arrayOf(times);
    d["confidence"] = arrayOf(confidence);
    d["magnitude"] = arrayOf(magnitude);
    d["downbeats"] = downbeats;
    d["positions"] = arrayOf(positions);
    // With no beats there is no tempo to speak of, so None is given whatever number r.bpm holds.
    d["bpm"] = n == 0 ? py::none() : py::object(py::float_(shortest(r.bpm)));
    d["beats_per_bar"] = r.bars ? py::object(py::int_(r.bars->beatsPerBar)) : py::none();
    return d;
}

py::dict beats(const Input& input, std::optional<float> bpm, std::optional<float> minBPM,
               std::optional<float> maxBPM) {
    const BeatAnalysisOptions defaults;
    // A missing limit falls back to the default of BeatAnalysisOptions; a missing tempo is passed
    // on as missing.
    const BeatAnalysis analysis({.minBPM = minBPM.value_or(defaults.minBPM),
                                 .maxBPM = maxBPM.value_or(defaults.maxBPM),
                                 .bpm = bpm});
    return beatsDict(analysed(analysis, input));
}

py::dict onsets(const Input& input) {
    // The lock is held again once analysed() returns, as the arrays below need.
    const OnsetAnalysisResult r = analysed(OnsetAnalysis(), input);
    const std::size_t n = r.onsets.size();
    std::vector<double> times(n), strength(n);
    std::vector<int64_t> frames(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = r.onsets[i].timestamp;
        strength[i] = shortest(r.onsets[i].magnitude);
        frames[i] = r.onsets[i].index;
    }
    py::dict d;
    d["times"] = arrayOf(times);
    d["strength"] = arrayOf(strength);
    d["frames"] = arrayOf(frames);
    return d;
}

Input fileInput(const std::string& path) {
    return {.path = path};
}

Input samplesInput(const Samples& samples, double rate) {
    // spanOf() takes the total number of elements, so a 2 x 1000 array would otherwise be read as
    // 2000 mono samples in a row.
    if (samples.ndim() != 1) {
        throw AnalysisFailure{"invalidInput", "the samples must be a 1-D array"};
    }
    // The span still points into `samples`, so the Input must not outlive the array.
    return {.samples = spanOf(samples), .rate = rate};
}

// Samples at any rate brought to the analyses' rate block by block, the way the loader
// resamples a file, for the live path.
class BlockResampler {
  public:
    explicit BlockResampler(double rate) : rate_(rate) {
        // At the target rate converter_ stays empty, which is how convert() knows to pass blocks
        // through unchanged.
        if (rate_ == AudioLoader::targetSampleRate) {
            return;
        }
        source_ = media::AudioFormat::make(rate_, 1);
        target_ = media::AudioFormat::make(AudioLoader::targetSampleRate, 1);
        // The order of the tests matters: both formats are known to exist by the time they are
        // dereferenced to create the converter.
        if (!source_ || !target_ ||
            !(converter_ = media::SampleRateConverter::create(*source_, *target_))) {
            throw AnalysisFailure{"invalidInput",
                                  "cannot resample " + std::to_string(rate_) + " Hz to 22050 Hz"};
        }
        output_ = media::PlanarAudioBuffer::allocate(*target_, outputFrames);
        if (!output_) {
            throw AnalysisFailure{"invalidInput", "cannot allocate the resampled blocks"};
        }
    }

    // The samples at the analyses' rate that `block` completes; `last` ends the stream
    // and gives what the converter still holds.
    std::span<const float> convert(std::span<const float> block, bool last) {
        // The result is either the caller's own block or converted_, so it must be used up before
        // the block goes away or convert() is called again.
        if (!converter_) {
            return block;
        }
        // Cleared once per block, not per round: the rounds of the loop below append to it.
        converted_.clear();
        auto input = media::PlanarAudioBuffer::adopt(
            *source_, {std::vector<float>(block.begin(), block.end())});
        if (!input) {
            throw AnalysisFailure{"invalidInput", "cannot take a block of the stream"};
        }
        // An empty block counts as handed over already, so the converter is told at once that
        // there is no data or that the stream has ended. This lets a caller end the stream without
        // further samples.
        bool given = block.empty();
        const media::SampleRateConverter::InputProvider provider =
            [&](media::SampleRateConverter::InputStatus& status)
            -> const media::PlanarAudioBuffer* {
            using InputStatus = media::SampleRateConverter::InputStatus;
            // The block is handed over once. After that noDataNow pauses the converter with its
            // state kept for the next block, while endOfStream makes it give up what it still
            // holds. `input` outlives the loop, so the pointer stays good for all its rounds.
            if (!given) {
                given = true;
                status = InputStatus::haveData;
                return &*input;
            }
            status = last ? InputStatus::endOfStream : InputStatus::noDataNow;
            return nullptr;
        };
        std::string error;
        for (;;) {
            using Status = media::SampleRateConverter::Status;
            const Status status = converter_->convert(*output_, provider, error);
            const auto channel = output_->channel(0);
            // Appended before the status is looked at, since the round that ends the loop can
            // bring samples too.
            converted_.insert(converted_.end(), channel.begin(), channel.end());
            if (status == Status::error) {
                throw AnalysisFailure{"invalidInput", "resampling failed: " + error};
            }
            // haveData means that there may be more output, so another round follows; both other
            // outcomes end the block.
            if (status != Status::haveData) {
                return converted_;
            }
        }
    }

  private:
    // 16384 frames for each round, not a limit on the block: one that yields 40000 samples takes
    // at least three rounds (16384 + 16384 + 7232).
    static constexpr uint32_t outputFrames = 1 << 14;

    double rate_;
    std::optional<media::AudioFormat> source_;
    std::optional<media::AudioFormat> target_;
    // Empty when the stream is already at the target rate.
    std::optional<media::SampleRateConverter> converter_;
    std::optional<media::PlanarAudioBuffer> output_;
    std::vector<float> converted_;
};

// One report of the stream as `kadro stream` prints it.
struct StreamLine {
    // The follower's stream time before the piece that gave this report was processed.
    double time = 0;
    std::string status;
    std::optional<double> bpm;
    std::optional<double> sd;
    std::optional<double> corr;
};

// What a live tracker's blocks brought: the triggers (seconds of stream time at which a
// beat is predicted to sound) and the beat-sync engine's state after the last of them.
struct TrackerUpdate {
    std::vector<double> beats;
    // Stays so when the follower has no beat-sync engine.
    std::string state = "idle";
    // This and the confidence are the engine's own and are set only while it is synced.
    std::optional<double> bpm;
    std::optional<double> confidence;
    // The detector's latest tempo, which can be present while the engine is not synced.
    std::optional<double> tempo;
};

// The names of the live beat-tracking methods: how the beat-sync engine places its grid.
const std::vector<std::string>& syncMethodNames() {
    // The first is the default of kadro.LiveTracker, as of kadro sync and listen.
    static const std::vector<std::string> names{"tracker", "detection"};
    return names;
}

// Beat sync on the follower's options with the method named.
void followBeatsWith(const std::string& name, LiveFollowerOptions& options) {
    const std::vector<std::string>& names = syncMethodNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string known;
        for (const std::string& each : names) {
            known += (known.empty() ? "" : ", ") + each;
        }
        throw AnalysisFailure{"invalidOptions",
                              "unknown beat-sync method '" + name + "' (known: " + known + ")"};
    }
    options.followBeats = true;
    // The check above lets only the listed names through, so whatever is not "tracker" is
    // "detection". A third name in the list would need a case here, or it would silently run as
    // "detection".
    options.syncMethod = name == "tracker" ? BeatSyncMethod::tracker : BeatSyncMethod::detection;
}

// The live follower behind kadro.Stream and kadro.LiveTracker: blocks of any length at
// any rate, fed to the follower at 22050 Hz in pieces of at most `blockSize` samples.
class Follower {
  public:
    // Beat sync with `syncMethod` when one is named.
    Follower(double rate, const std::string& method, std::optional<float> minBPM,
             std::optional<float> maxBPM, std::size_t blockSize,
             const std::optional<std::string>& syncMethod, double actionLatency,
             double inputLatency)
        : range_{.min = minBPM, .max = maxBPM}, rate_(checkedRate(rate)), resampler_(rate_) {
        // An empty text means that the range is usable; otherwise it is the message for the user.
        if (const std::string problem = range_.problem(); !problem.empty()) {
            throw AnalysisFailure{"invalidOptions", problem};
        }
        if (blockSize < 1) {
            throw AnalysisFailure{"invalidOptions", "the block size must be at least 1 sample"};
        }
        // blockSize becomes the follower's maxBlock, the length to which feed() cuts the samples.
        LiveFollowerOptions options{.maxBlock = blockSize,
                                    .tempoMethod = tempoMethod(method),
                                    .actionLatency = actionLatency,
                                    .inputLatency = inputLatency};
        if (syncMethod) {
            followBeatsWith(*syncMethod, options);
        }
        // This method gets the range for its search as well; folding the reported tempo by range_
        // is done for all methods.
        if (options.tempoMethod == TempoMethod::tempogram) {
            searchTempogramIn(range_, options.tempogramOptions);
        }
        // Options that the follower itself rejects become the same failure as those checked above;
        // other exceptions pass through unchanged.
        try {
            // Built only now because the options had to be checked first. A Follower whose
            // constructor finished has a value here, so the other methods dereference it without a
            // test.
            follower_.emplace(options, mainQueue_);
            follower_->prepare();
        } catch (const std::invalid_argument& e) {
            throw AnalysisFailure{"invalidOptions", e.what()};
        }
    }

    std::vector<StreamLine> stream(const Samples& block, bool last) {
        // Filled while the interpreter's lock is released, hence plain C++ values; streamLines()
        // makes Python objects of them afterwards.
        std::vector<StreamLine> lines;
        feed(block, last,
             [&](double time, const LiveFollowerReport& report) { addLine(lines, time, report); });
        return lines;
    }

    TrackerUpdate track(const Samples& block, bool last) {
        TrackerUpdate update;
        feed(block, last, [&](double, const LiveFollowerReport& report) {
            update.beats.insert(update.beats.end(), report.triggers.begin(), report.triggers.end());
            // Other reports leave the latest tempo as it was, so it lasts from call to call until
            // a newer one or reset().
            if (report.result.status == KadroBPMDetectionStatus::normal && report.result.bpm) {
                latestTempo_ = shortest(range_.fold(*report.result.bpm));
            }
        });
        // feed() has given up both locks by now, so they are taken again, in the same order.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // Must follow feed(), which on the last block also processes the samples the resampler
        // still held; the beats from flush() then come after those of the pieces.
        if (last) {
            const std::span<const double> rest = follower_->flush();
            update.beats.insert(update.beats.end(), rest.begin(), rest.end());
        }
        if (const KadroBeatSync* sync = follower_->beatSync()) {
            const KadroBeatSync::SyncState state = sync->syncState();
            update.state = std::string(toString(state.kind));
            // In any other state bpm and confidence stay empty and reach Python as None.
            if (state.isSynced()) {
                update.bpm = shortest(state.bpm);
                update.confidence = shortest(state.confidence);
            }
        }
        update.tempo = latestTempo_;
        return update;
    }

    void reset() {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        follower_->reset();
        // A new converter, because the old one can still hold samples of the previous stream,
        // which would leak into the next.
        resampler_ = BlockResampler(rate_);
        // Forgotten so that the new stream's first status gives a line even when it equals the
        // last one shown.
        lastShown_.reset();
        latestTempo_.reset();
    }

    double time() const { return follower_->streamTime(); }

  private:
    static double checkedRate(double rate) {
        // Written as a negated "within", so that NaN, for which every comparison is false, is
        // rejected too. The second test turns away fractions such as 44100.5.
        if (!(rate >= AnalysisSamples::slowestRate && rate <= AnalysisSamples::fastestRate) ||
            rate != std::floor(rate)) {
            throw AnalysisFailure{"invalidInput",
                                  "the sample rate must be a whole number of hertz within 1000 "
                                  ".. 768000, not " +
                                      std::to_string(rate)};
        }
        return rate;
    }

    template <typename OnReport>
    void feed(const Samples& block, bool last, OnReport&& onReport) {
        // The shape and the data pointer are read while the interpreter's lock is still held, as
        // they belong to a Python object.
        if (block.ndim() != 1) {
            throw AnalysisFailure{"invalidInput", "a block must be a 1-D array"};
        }
        const std::span<const float> given = spanOf(block);
        // The order of the two locks matters. The interpreter's lock is released before waiting
        // for the mutex and, as destructors run in reverse, taken back after the mutex is free.
        // The other way round, one thread could hold the mutex and wait for the interpreter while
        // another held the interpreter and waited for the mutex.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // May give more or fewer samples than the block had, even none, in which case the loop
        // does not run.
        const std::span<const float> samples = resampler_.convert(given, last);
        const std::size_t piece = follower_->options().maxBlock;
        // With pieces of 1024, 2500 samples go in as 1024, 1024 and 452.
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            // Read before process(), which moves the stream on, so that a report carries the time
            // at which its piece starts.
            const double time = follower_->streamTime();
            const auto part = samples.subspan(at, std::min(piece, samples.size() - at));
            onReport(time, follower_->process(part));
        }
    }

    // The stream's lines: every tempo report, and the status to show whenever it changes
    // (between two analyses a block shows what the latest found).
    void addLine(std::vector<StreamLine>& lines, double time, const LiveFollowerReport& report) {
        const KadroBPMDetector::AnalysisResult& result = report.result;
        const bool normal = result.status == KadroBPMDetectionStatus::normal;
        // A normal result is a fresh tempo report; otherwise the status to show may still be
        // normal, carried over from the latest analysis.
        const KadroBPMDetectionStatus shown = normal ? result.status : report.shownStatus;
        // Drops a repeated status but not a tempo report. After a normal report, a block between
        // analyses that still shows normal adds nothing, while a change to silence does. An empty
        // lastShown_ equals no status, so the first report gives a line.
        if (!normal && shown == lastShown_) {
            return;
        }
        lastShown_ = shown;
        StreamLine line{.time = time, .status = std::string(toString(shown))};
        if (result.bpm) {
            line.bpm = shortest(range_.fold(*result.bpm));
        }
        if (result.sd) {
            line.sd = shortest(*result.sd);
        }
        if (result.corr) {
            line.corr = shortest(*result.corr);
        }
        lines.push_back(std::move(line));
    }

    TempoRange range_;
    // Declared before resampler_, which is constructed from it, so the checked rate is what the
    // resampler sees.
    double rate_;
    // Handed to follower_ and declared before it, so it is destroyed after it.
    MainQueue mainQueue_;
    BlockResampler resampler_;
    std::optional<LiveFollower> follower_;
    std::optional<KadroBPMDetectionStatus> lastShown_;
    // Set by track() and cleared by reset().
    std::optional<double> latestTempo_;
    // Python threads can call the same object at once while the interpreter's lock is released;
    // this keeps feed(), the end of track() and reset() from running at the same time on the
    // follower, the resampler and the two values above.
    std::mutex mutex_;
};

py::object optionalFloat(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::none();
}

py::list streamLines(const std::vector<StreamLine>& lines) {
    py::list list;
    for (const StreamLine& line : lines) {
        // The order is time, status, bpm, corr, sd, with corr before sd, unlike in StreamLine.
        // Whoever unpacks the tuple relies on it.
        list.append(py::make_tuple(line.time, line.status, optionalFloat(line.bpm),
                                   optionalFloat(line.corr), optionalFloat(line.sd)));
    }
    return list;
}

py::dict trackerDict(const TrackerUpdate& update) {
    py::dict d;
    d["beats"] = arrayOf(update.beats);
    d["state"] = update.state;
    d["bpm"] = optionalFloat(update.bpm);
    d["confidence"] = optionalFloat(update.confidence);
    d["tempo"] = optionalFloat(update.tempo);
    return d;
}

}  // namespace

}  // namespace kadro::python

PYBIND11_MODULE(_engine, m) {
    using namespace kadro::python;
    m.doc() = "Kadro's analysis layer; use the kadro package, which wraps it.";

    // Static because the translator below is a lambda without captures and must still find the
    // exception type whenever an error is translated later.
    static py::exception<AnalysisFailure> failure(m, "AnalysisFailure");
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            // Only AnalysisFailure is caught. Any other exception leaves the lambda again, and
            // pybind11 passes it to the next translator. AnalysisFailure does not derive from
            // std::exception, so the standard translation would not carry its kind.
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const AnalysisFailure& e) {
            // The tuple becomes the exception's args, so Python reads the kind from args[0] and
            // the description from args[1].
            PyErr_SetObject(failure.ptr(), py::make_tuple(e.kind, e.description).ptr());
        }
    });

    // No argument has a default here, so callers must give each one, with None for a limit that is
    // not set.
    m.def(
        "tempo_file",
        [](const std::string& path, const std::string& method, std::optional<float> minBPM,
           std::optional<float> maxBPM, std::size_t candidates,
           bool loop) { return tempo(fileInput(path), method, minBPM, maxBPM, candidates, loop); },
        py::arg("path"), py::arg("method"), py::arg("min_bpm"), py::arg("max_bpm"),
        py::arg("candidates"), py::arg("loop"));
    m.def(
        "tempo_samples",
        [](const Samples& samples, double rate, const std::string& method,
           std::optional<float> minBPM, std::optional<float> maxBPM, std::size_t candidates,
           bool loop) {
            // The Input made here borrows the array, which pybind11 keeps alive until the call
            // returns.
            return tempo(samplesInput(samples, rate), method, minBPM, maxBPM, candidates, loop);
        },
        py::arg("samples"), py::arg("rate"), py::arg("method"), py::arg("min_bpm"),
        py::arg("max_bpm"), py::arg("candidates"), py::arg("loop"));
    m.def(
        "beats_file",
        [](const std::string& path, std::optional<float> bpm, std::optional<float> minBPM,
           std::optional<float> maxBPM) { return beats(fileInput(path), bpm, minBPM, maxBPM); },
        py::arg("path"), py::arg("bpm"), py::arg("min_bpm"), py::arg("max_bpm"));
    m.def(
        "beats_samples",
        [](const Samples& samples, double rate, std::optional<float> bpm,
           std::optional<float> minBPM, std::optional<float> maxBPM) {
            return beats(samplesInput(samples, rate), bpm, minBPM, maxBPM);
        },
        py::arg("samples"), py::arg("rate"), py::arg("bpm"), py::arg("min_bpm"),
        py::arg("max_bpm"));
    m.def(
        "onsets_file", [](const std::string& path) { return onsets(fileInput(path)); },
        py::arg("path"));
    m.def(
        "onsets_samples",
        [](const Samples& samples, double rate) { return onsets(samplesInput(samples, rate)); },
        py::arg("samples"), py::arg("rate"));
    m.def(
        "tempo_methods",
        [] {
            std::vector<std::string> names;
            for (const kadro::TempoMethod method : kadro::allTempoMethods()) {
                names.emplace_back(kadro::rawValue(method));
            }
            return names;
        },
        "The names of the offline tempo methods.");
    m.def("sync_methods", &syncMethodNames, "The names of the live beat-tracking methods.");
    m.def(
        "set_decode_ahead", [](bool enabled) { kadro::DecodeAhead::setEnabled(enabled); },
        py::arg("enabled"),
        "Whether a file analysed alone is decoded on a second thread when a core is spare; "
        "a process that runs one analysis per core switches it off.");

    // sync_method may be None, which leaves beat sync unrequested in the follower's options.
    py::class_<Follower>(m, "Follower")
        .def(py::init<double, const std::string&, std::optional<float>, std::optional<float>,
                      std::size_t, const std::optional<std::string>&, double, double>(),
             py::arg("rate"), py::arg("method"), py::arg("min_bpm"), py::arg("max_bpm"),
             py::arg("block_size"), py::arg("sync_method"), py::arg("action_latency"),
             py::arg("input_latency"))
        .def(
            "stream",
            [](Follower& f, const Samples& block, bool last) {
                // By now the interpreter's lock is held again, so the plain values can be turned
                // into Python objects.
                return streamLines(f.stream(block, last));
            },
            py::arg("block"), py::arg("last"))
        .def(
            "track",
            [](Follower& f, const Samples& block, bool last) {
                return trackerDict(f.track(block, last));
            },
            py::arg("block"), py::arg("last"))
        .def("reset", &Follower::reset)
        .def_property_readonly("time", &Follower::time);
}
