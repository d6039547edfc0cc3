// sync_accuracy: plays annotated clips through the live beat-sync path (simulated clock)
// and scores where the triggers land against the annotated beats.
//
//   sync_accuracy [--latency MS] [--tempo-correction FACTOR] [--method NAME]
//                 [--sync detection|tracker] [--tracker-low-band W] [--tracker-decay D]
//                 [--tracker-switch R] [--tracker-prior BPM OCTAVES] [--tracker-window S]
//                 [--tracker-warm-up S]
//                 [--tracker-no-snap] [--tracker-lag FRAMES] [DIR...]
//   sync_accuracy --write-generated DIR
//
// Each DIR holds audio clips and a "metadata.json" or "beats.json" mapping a clip's
// path (relative to DIR) to an object with "beatTime" (seconds). Without DIRs it uses
// ../shared/_TestMedia and ../shared/tuning beside the source tree, then a generated
// 90-second drum loop at three tempi for drift over a minute.
//
// Per clip: time to lock, triggers after lock, median |effect - nearest beat|, share
// within 25 ms, beat F-measure (+-70 ms, the first 5 s ignored). Per set: the share of
// clips locked within 10 s, the median of the per-clip medians, the pooled share within
// 25 ms, the mean F-measure, and the wall time against the audio played.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/plot_files.h"
#include "platform/media/mono_block_reader.h"
#include "spectral/tempo_arithmetic.h"
#include "validation/live_sync.h"

namespace {

using namespace kadro;
namespace fs = std::filesystem;

// Clips come from disk through loadSet or from generatedLoop, and report hands each one to
// runClip, which plays it through a fresh live run and scores the trigger times against the clip's
// beats. The settings below are written by main while it reads the arguments and copied by runClip
// into each run, so they must be final before the first report. Only the latency travels as a
// parameter. Samples and beat times share one origin: sample 0 is second 0.
constexpr float rate = 22050.0f;
// Used both for scoring and for --write-generated, so the written files hold the same loops. The
// tempi are whole numbers because clip and file names cut them to an integer.
constexpr double generatedTempi[] = {120.0, 97.0, 126.0};
// Written into the engine's configuration on each run, so 0 replaces the engine's own default even
// when --tempo-correction isn't given.
double tempoCorrectionFactor = 0.0;
// How the stream estimates the tempos the beat-sync engine gets (--method).
TempoMethod tempoMethod = TempoMethod::windowed;
// How the beat-sync engine finds its grid (--sync), and the tracker's options.
BeatSyncMethod syncMethod = BeatSyncMethod::detection;
// Each --tracker flag overwrites its own fields and leaves the others at their defaults. The
// options are passed on whichever sync method is chosen.
LiveBeatTrackerOptions trackerOptions;

struct ClipResult {
    std::string name;
    LiveSyncSummary summary;
    SyncScore score;
};

// Samples are mono at `rate`, beats are seconds from the first sample. Beats must ascend, because
// report searches them by bisection, and they may be empty.
struct Clip {
    std::string name;
    std::vector<float> samples;
    std::vector<double> beats;
};

// Sorts its own copy, so the caller's order is kept. An even count averages the middle pair: 10,
// 20, 30 and 40 give 25. An empty list gives NAN, which shows up as such in the printed table.
double median(std::vector<double> v) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Holds the whole clip in memory. Only a failed open gives nullopt; a file that opens but yields
// no block comes back as an empty vector.
std::optional<std::vector<float>> decode(const fs::path& file) {
    auto reader = media::MonoBlockReader::open(file, rate);
    if (!reader) {
        std::fprintf(stderr, "skipping %s: %s\n", file.c_str(), reader.error().description.c_str());
        return std::nullopt;
    }
    std::vector<float> out;
    while (auto block = reader->nextBlock()) {
        out.insert(out.end(), block->begin(), block->end());
    }
    return out;
}

// beats.json is read only when metadata.json doesn't exist; the two are not merged. Failures give
// an empty set, which report passes over without printing a heading.
std::vector<Clip> loadSet(const fs::path& dir) {
    fs::path annotations = dir / "metadata.json";
    if (!fs::exists(annotations)) {
        annotations = dir / "beats.json";
    }
    std::ifstream in(annotations);
    if (!in) {
        std::fprintf(stderr, "no metadata.json or beats.json in %s\n", dir.c_str());
        return {};
    }
    // With exceptions turned off, malformed JSON yields a discarded value instead of a throw. That
    // value is not an object, so the check below catches it too.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    std::vector<Clip> clips;
    if (!json.is_object()) {
        return clips;
    }
    for (const auto& [name, entry] : json.items()) {
        // The contains test has to come before the lookups, since operator[] on a const JSON
        // object must not be given an absent key.
        if (!entry.is_object() || !entry.contains("beatTime") || !entry["beatTime"].is_array()) {
            continue;
        }
        auto samples = decode(dir / name);
        if (!samples) {
            continue;
        }
        Clip clip{name, std::move(*samples), {}};
        // Entries that aren't numbers are dropped one by one; the clip keeps its other beats.
        for (const auto& t : entry["beatTime"]) {
            if (t.is_number()) {
                clip.beats.push_back(t.get<double>());
            }
        }
        std::sort(clip.beats.begin(), clip.beats.end());
        clips.push_back(std::move(clip));
    }
    return clips;
}

// Kick on odd beats, snare on even ones, hats between; fixed seed.
Clip generatedLoop(double bpm, double seconds) {
    Clip clip;
    clip.name = "generated drum loop " + std::to_string(static_cast<int>(bpm)) + " BPM, " +
                std::to_string(static_cast<int>(seconds)) + " s";
    clip.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
    // The generator is local and seeded anew per call, so equal arguments give equal samples.
    // Snare and hats draw from it in turn, so changing the length of one hit alters the noise of
    // those after it.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = kadro::secondsPerBeat(bpm);
    // Mixes a voice into the clip by adding, so overlapping hits sum. The voice receives seconds
    // since its own start, not clip time, and a hit that runs past the end is cut off there.
    auto hit = [&](double at, double length, auto voice) {
        const auto start = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = 0;
             i < static_cast<std::size_t>(length * rate) && start + i < clip.samples.size(); ++i) {
            clip.samples[start + i] += voice(static_cast<double>(i) / rate);
        }
    };
    // Beat times are multiplied out from n, not summed, so rounding doesn't build up over the
    // loop. At 120 BPM and 90 s, n runs from 0 to 179, since beat 180 would fall exactly on the
    // end.
    for (int n = 0; n * beat < seconds; ++n) {
        const double at = n * beat;
        clip.beats.push_back(at);
        if (n % 2 == 0) {
            // The frequency term starts at 50 + 90 = 140 Hz and falls towards 50 Hz while the
            // level decays.
            hit(at, 0.25, [](double t) {
                const double f = 50.0 + 90.0 * std::exp(-t * 30.0);
                return static_cast<float>(0.9 * std::exp(-t * 12.0) *
                                          std::sin(2.0 * std::numbers::pi * f * t));
            });
        } else {
            hit(at, 0.18, [&](double t) {
                return static_cast<float>(std::exp(-t * 25.0) * 0.5 * noise(random));
            });
        }
        // Hats lie halfway between beats and are not annotated, so a trigger locked to them scores
        // as half a beat off. At 97 BPM the last one would start at 90 s, the clip's end, and hit
        // writes nothing.
        hit(at + beat / 2.0, 0.05, [&](double t) {
            return static_cast<float>(0.15 * std::exp(-t * 90.0) * noise(random));
        });
    }
    return clip;
}

ClipResult runClip(const Clip& clip, double latency) {
    const double tempoCorrection = tempoCorrectionFactor;
    LiveSyncOptions options;
    options.actionLatency = latency;
    options.tempoMethod = tempoMethod;
    options.syncMethod = syncMethod;
    options.trackerOptions = trackerOptions;
    std::size_t at = 0;
    // Hands out the clip in order as views into clip.samples, without copying, so the clip must
    // outlive the run. 10000 samples arrive as 4096, 4096 and 1808, then nullopt ends the stream.
    auto source = [&]() -> std::optional<std::span<const float>> {
        if (at >= clip.samples.size()) {
            return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(4096, clip.samples.size() - at);
        std::span<const float> block(clip.samples.data() + at, n);
        at += n;
        return block;
    };
    // Starts from the engine's current configuration, so that only the correction factor changes.
    auto configure = [&](KadroBeatSync& sync) {
        auto configuration = sync.configuration();
        configuration.tempoCorrectionFactor = tempoCorrection;
        sync.setConfiguration(configuration);
    };
    // The score starts out empty because it needs the trigger and lock times that this run
    // produces; the next statement fills it in.
    ClipResult result{clip.name, LiveSyncRun(options).run(source, {}, configure), {}};
    result.score = scoreSync(result.summary.triggerTimes, clip.beats, result.summary.lockTime);
    return result;
}

void report(const std::string& title, const std::vector<Clip>& clips, double latency) {
    if (clips.empty()) {
        return;
    }
    std::printf("\n== %s (%zu clips)\n", title.c_str(), clips.size());
    std::printf("%-58s %7s %5s %8s %8s %6s %5s %8s %7s\n", "clip", "lock s", "trig", "median",
                "signed", "<25ms", "F", "drift", "tempo");
    // Clips without a median error or a lock are left out of these lists, but each clip adds an
    // F-measure. The medians therefore describe fewer clips than the mean F when some never lock.
    std::vector<double> medians;
    // Inside this function the name hides the filesystem alias fs.
    std::vector<double> fs;
    std::vector<double> locks;
    double within = 0.0;
    double triggers = 0.0;
    int lockedIn10 = 0;
    double audio = 0.0;
    // The clips are already decoded here, so the real-time factor covers playing, scoring and
    // printing, not loading.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& clip : clips) {
        const ClipResult r = runClip(clip, latency);
        audio += r.summary.duration;
        const bool locked = r.summary.lockTime.has_value();
        if (locked && *r.summary.lockTime <= 10.0) {
            ++lockedIn10;
        }
        if (locked) {
            locks.push_back(*r.summary.lockTime);
        }
        if (r.score.medianError) {
            medians.push_back(*r.score.medianError);
        }
        // Turns the share back into a count, so clips weigh by their triggers. 90 % of 100 and 60
        // % of 50 pool to 120 of 150, or 80 %, where a plain mean of shares would give 75 %.
        within += r.score.withinTolerance * static_cast<double>(r.score.triggersAfterLock);
        triggers += static_cast<double>(r.score.triggersAfterLock);
        fs.push_back(r.score.fMeasure);
        std::string name = clip.name.size() > 58 ? clip.name.substr(0, 55) + "..." : clip.name;
        // Signed: the median of (effect - nearest beat) after the lock; negative is early.
        std::vector<double> signedErrors;
        for (const double t : r.summary.triggerTimes) {
            // The test for empty beats also protects the search below, which reads the last beat.
            if (!locked || t < *r.summary.lockTime || clip.beats.empty()) {
                continue;
            }
            // Finds the first beat at or after the trigger, then tries the one before. With beats
            // at 1.0 and 1.5 and a trigger at 1.1, the error is first -0.4 and then becomes +0.1.
            // Past the last beat it is measured from that beat, and a tie keeps the later beat.
            const auto next = std::lower_bound(clip.beats.begin(), clip.beats.end(), t);
            double e = next == clip.beats.end() ? t - clip.beats.back() : t - *next;
            if (next != clip.beats.begin() && std::fabs(t - *(next - 1)) < std::fabs(e)) {
                e = t - *(next - 1);
            }
            signedErrors.push_back(e);
        }
        // Missing values print as NAN, or as a dash for the drift. The temporary drift string
        // lives until the whole printf call ends, so its c_str() stays valid.
        std::printf(
            "%-58s %7.2f %5lld %6.1fms %6.1fms %5.0f%% %5.2f %6s %7.2f\n", name.c_str(),
            locked ? *r.summary.lockTime : NAN, static_cast<long long>(r.score.triggersAfterLock),
            r.score.medianError ? *r.score.medianError * 1000.0 : NAN,
            median(signedErrors) * 1000.0,
            100.0 * r.score.withinTolerance, r.score.fMeasure,
            r.score.drift ? (std::to_string(std::lround(*r.score.drift * 1000.0)) + "ms").c_str()
                          : "-",
            r.summary.tempo ? static_cast<double>(*r.summary.tempo) : NAN);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double meanF = 0.0;
    // The early return for an empty set guarantees at least one F-measure here, so the division
    // has a nonzero count.
    for (const double f : fs) {
        meanF += f / static_cast<double>(fs.size());
    }
    std::printf(
        "-- locked within 10 s: %d/%zu (%.0f%%); median lock %.2f s; median of clip medians "
        "%.1f ms; within 25 ms %.0f%% of %.0f triggers; mean F %.3f; %.0fx real time\n",
        lockedIn10, clips.size(), 100.0 * lockedIn10 / static_cast<double>(clips.size()),
        median(locks), median(medians) * 1000.0, triggers > 0 ? 100.0 * within / triggers : 0.0,
        triggers, meanF, audio / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    double latency = 0.0;
    std::vector<fs::path> dirs;
    // Arguments are read left to right and each value is consumed with ++i, so a repeated option
    // takes its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--latency" && i + 1 < argc) {
            // Milliseconds on the command line, seconds from here on: 20 becomes 0.02.
            latency = std::stod(argv[++i]) / 1000.0;
        } else if (arg == "--tempo-correction" && i + 1 < argc) {
            tempoCorrectionFactor = std::stod(argv[++i]);
        } else if (arg == "--method" && i + 1 < argc) {
            const auto method = tempoMethodFromRawValue(argv[++i]);
            if (!method) {
                std::fprintf(stderr, "unknown method %s\n", argv[i]);
                return 2;
            }
            tempoMethod = *method;
        } else if (arg == "--sync" && i + 1 < argc) {
            const auto method = beatSyncMethodFromRawValue(argv[++i]);
            if (!method) {
                std::fprintf(stderr, "unknown sync method %s\n", argv[i]);
                return 2;
            }
            syncMethod = *method;
        } else if (arg == "--tracker-low-band" && i + 1 < argc) {
            trackerOptions.lowBandWeight = std::stod(argv[++i]);
        } else if (arg == "--tracker-decay" && i + 1 < argc) {
            trackerOptions.combDecay = std::stod(argv[++i]);
        } else if (arg == "--tracker-switch" && i + 1 < argc) {
            trackerOptions.phaseSwitchRatio = std::stod(argv[++i]);
        } else if (arg == "--tracker-prior" && i + 2 < argc) {
            // Takes two values, tempo first and octaves second, hence the i + 2 bound.
            trackerOptions.preferredBPM = std::stof(argv[++i]);
            trackerOptions.priorOctaves = std::stof(argv[++i]);
        } else if (arg == "--tracker-window" && i + 1 < argc) {
            trackerOptions.tempoWindowSeconds = std::stod(argv[++i]);
        } else if (arg == "--tracker-warm-up" && i + 1 < argc) {
            trackerOptions.warmUpSeconds = std::stod(argv[++i]);
        } else if (arg == "--tracker-no-snap") {
            trackerOptions.snapToAttacks = false;
        } else if (arg == "--tracker-lag" && i + 1 < argc) {
            trackerOptions.attackLagFrames = std::stod(argv[++i]);
        } else if (arg == "--write-generated" && i + 1 < argc) {
            // Writes the generated loops as WAVE files, to listen to or to run through
            // `kadro sync`.
            const fs::path out = argv[++i];
            // Acts as soon as it is met and then exits: nothing is scored, and later arguments are
            // not read.
            for (const double bpm : generatedTempi) {
                const Clip clip = generatedLoop(bpm, 90.0);
                plot::writeFloatWaveFile(
                    out / ("loop-" + std::to_string(static_cast<int>(bpm)) + ".wav"), clip.samples,
                    static_cast<uint32_t>(rate));
            }
            return 0;
        } else {
            dirs.emplace_back(arg);
        }
    }
    // Remembered before dirs is filled, because the generated loops further down also depend on
    // whether directories were given.
    const bool defaults = dirs.empty();
    if (defaults) {
        const fs::path shared = fs::path(KADRO_SOURCE_DIR).parent_path() / "shared";
        dirs = {shared / "_TestMedia", shared / "tuning"};
    }
    // Each set is a temporary that is freed after its report, so only one directory's samples are
    // in memory at a time.
    for (const auto& dir : dirs) {
        report(dir.filename().string(), loadSet(dir), latency);
    }
    if (defaults) {
        std::vector<Clip> generated;
        for (const double bpm : generatedTempi) {
            generated.push_back(generatedLoop(bpm, 90.0));
        }
        report("generated", generated, latency);
    }
    return 0;
}
