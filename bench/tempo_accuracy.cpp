// tempo_accuracy: the offline tempo methods scored on annotated clips. Acc1 counts
// estimates within 4 % of the annotated tempo, Acc2 also those within 4 % of twice,
// three times, half or a third of it. Every clip's name carries its tempo as [bpm=N].
//
//   tempo_accuracy [--variants] [--speed] [--runs N] [-v] [DIR...]
//
// Prints Acc1/Acc2 per set for the windowed analysis and the tempogram, as `kadro bpm`
// ships them (TempoAnalysis); --variants adds the tempogram estimator's variants (each
// with one setting changed), --speed
// the speed of each method including decoding (x real time on one thread, the median
// of --runs runs). Without DIRs: ../shared/tuning and ../shared/_TestMedia beside the
// source tree.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analysis/tempo_analysis.h"
#include "audio/audio_loader.h"
#include "detector/tempogram_estimator.h"
#include "platform/worker_pool.h"
#include "spectral/tempo_arithmetic.h"

namespace {

using namespace kadro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Samples are decoded once when the set is loaded, so every accuracy pass works on the same
// buffer; the path is kept because the speed runs decode the file afresh.
struct Clip {
    fs::path path;
    double bpm;
    std::vector<float> samples;
};

// Counts for one method on one set. Since count() also tries the factor 1, acc1 <= acc2 <= total
// holds.
struct Score {
    int acc1 = 0;
    int acc2 = 0;
    int total = 0;
};

// Collects the tagged files below `dir`, at any depth. A tagged file that cannot be decoded is
// reported and left out, so it does not weigh on the score as a miss would.
std::vector<Clip> loadSet(const fs::path& dir) {
    std::vector<Clip> clips;
    const std::regex tag(R"(\[bpm=([0-9.]+)\])");
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::smatch m;
        // Has to be a named string that outlives the search: the match in `m` holds iterators into
        // it, and m[1] is read further down.
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || !std::regex_search(name, m, tag)) {
            continue;
        }
        // Covers the tag as well as the decoder: a tag such as [bpm=.] matches the pattern, but
        // std::stod throws on it.
        try {
            clips.push_back({entry.path(), std::stod(m[1]), AudioLoader().loadAudio(entry.path())});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
    }
    // Directory iteration has no specified order; sorting by path keeps the -v listings comparable
    // from one run to the next.
    std::sort(clips.begin(), clips.end(),
              [](const Clip& a, const Clip& b) { return a.path < b.path; });
    return clips;
}

bool near(double estimate, double truth) {
    return kadro::withinTempoTolerance(estimate, truth);
}

// A clip without an estimate still raises the total, so giving no answer costs as much as a wrong
// one in both measures.
void count(Score& s, std::optional<double> estimate, double truth) {
    ++s.total;
    if (!estimate) {
        return;
    }
    if (near(*estimate, truth)) {
        ++s.acc1;
    }
    // With a truth of 120, an estimate of 61 misses 120, 240 and 360 but lies within 4 % of 60, so
    // it counts for Acc2 alone. Leaving at the first hit lets a clip add one at most.
    for (const double f : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
        if (near(*estimate, f * truth)) {
            ++s.acc2;
            break;
        }
    }
}

// An empty set divides by 1 and prints 0.0 / 0.0. With 7 hits in 8 clips the share is 700.0 / 8 =
// 87.5; the leading 100.0 keeps the division out of integers.
std::string percent(const Score& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%5.1f / %5.1f", 100.0 * s.acc1 / std::max(1, s.total),
                  100.0 * s.acc2 / std::max(1, s.total));
    return text;
}

using Method = std::function<std::optional<double>(const Clip&)>;

// The tempo as `kadro bpm` ships it with `method`.
Method shipped(TempoMethod method, const std::shared_ptr<WorkerPool>& pool) {
    // The analysis is built once, inside the closure, and reused for every clip; its settings hold
    // the shared pool. A failed analysis becomes an empty estimate, which count() scores as a
    // miss.
    return [analysis = TempoAnalysis({.method = method, .workerPool = pool})](
               const Clip& clip) -> std::optional<double> {
        const auto outcome = analysis.analyseSamples(clip.samples, AudioLoader::targetSampleRate);
        return outcome ? std::optional<double>(outcome->bpm) : std::nullopt;
    };
}

// The estimator alone, with options of a variant.
Method tempogram(TempogramOptions options) {
    return [options](const Clip& clip) -> std::optional<double> {
        // The rate given here has to be the one the clips were decoded at, or every tempo would be
        // scaled by the ratio of the two.
        const auto e = TempogramEstimator(options).estimate(clip.samples, 22050.0f);
        return e ? std::optional<double>(e->bpm) : std::nullopt;
    };
}

struct Variant {
    std::string name;
    Method method;
};

// The first two entries go through TempoAnalysis, the rest straight to the estimator. main() calls
// this anew for each directory, so no method carries over from one set to the next.
std::vector<Variant> variants(bool all, const std::shared_ptr<WorkerPool>& pool) {
    std::vector<Variant> list{{"windowed analysis", shipped(TempoMethod::windowed, pool)},
                              {"tempogram (defaults)", shipped(TempoMethod::tempogram, pool)}};
    if (!all) {
        return list;
    }
    // Every variant starts from fresh default options, so changes never add up. The options are
    // then copied into the returned method, which therefore does not refer to the local `o`.
    auto with = [](std::function<void(TempogramOptions&)> change) {
        TempogramOptions o;
        change(o);
        return tempogram(o);
    };
    list.push_back(
        {"no tempogram (autocorrelation only)", with([](auto& o) { o.fourierExponent = 0; })});
    list.push_back({"no bar echo", with([](auto& o) { o.echoWeight = 0; })});
    list.push_back({"no eighth-note harmonic", with([](auto& o) { o.harmonicWeight = 0; })});
    // A normalised correlation does not exceed 1, so a threshold of 2 is out of reach and turns
    // the doubling off.
    list.push_back(
        {"no walking-bass doubling", with([](auto& o) { o.walkingBassCorrelation = 2; })});
    list.push_back(
        {"walking bass from 0.2", with([](auto& o) { o.walkingBassCorrelation = 0.2f; })});
    list.push_back(
        {"walking bass from 0.4", with([](auto& o) { o.walkingBassCorrelation = 0.4f; })});
    list.push_back({"prior 0.9 octaves", with([](auto& o) { o.priorOctaves = 0.9f; })});
    list.push_back({"prior 1.3 octaves", with([](auto& o) { o.priorOctaves = 1.3f; })});
    list.push_back({"compression 1", with([](auto& o) { o.compression = 1; })});
    list.push_back({"compression 100", with([](auto& o) { o.compression = 100; })});
    list.push_back({"window 5 s", with([](auto& o) { o.windowSeconds = 5; })});
    list.push_back({"window 12 s", with([](auto& o) { o.windowSeconds = 12; })});
    return list;
}

// Takes a copy to sort, and needs at least one value. An even count gives the upper of the two
// middle values: of four, the third.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// x real time of decoding and estimating every clip, one after the other.
double speed(const std::vector<Clip>& clips, const std::function<void(const fs::path&)>& run) {
    double audio = 0.0;
    const auto start = Clock::now();
    for (const Clip& clip : clips) {
        run(clip.path);
        audio += static_cast<double>(clip.samples.size()) / 22050.0;
    }
    return audio / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    bool timed = false;
    bool verbose = false;
    int runs = 3;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--variants") == 0) {
            all = true;
        } else if (std::strcmp(argv[i], "--speed") == 0) {
            timed = true;
        } else if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // std::atoi yields 0 for text that is no number; the lower bound of 1 turns that into
            // a single run and keeps median() from getting an empty list.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            dirs.emplace_back(argv[i]);
        }
    }
    if (dirs.empty()) {
        const fs::path shared = fs::path(KADRO_SOURCE_DIR).parent_path() / "shared";
        dirs = {shared / "tuning", shared / "_TestMedia"};
    }
    auto pool = std::make_shared<WorkerPool>(1, "tempo_accuracy");
    for (const fs::path& dir : dirs) {
        const std::vector<Clip> clips = loadSet(dir);
        std::printf("== %s: %zu clips (Acc1 / Acc2 %%)\n", dir.string().c_str(), clips.size());
        for (const Variant& v : variants(all, pool)) {
            Score s;
            for (const Clip& clip : clips) {
                const auto estimate = v.method(clip);
                count(s, estimate, clip.bpm);
                // Lists whatever misses Acc1, so octave errors that Acc2 accepts show up too. A
                // missing estimate is printed as 0.00.
                if (verbose && !(estimate && near(*estimate, clip.bpm))) {
                    std::printf("   %-24s %7.2f  truth %6.1f  %s\n", v.name.substr(0, 24).c_str(),
                                estimate.value_or(0.0), clip.bpm, clip.path.filename().c_str());
                }
            }
            std::printf("%-40s %s\n", v.name.c_str(), percent(s).c_str());
        }
        // An empty set has no audio to time, so it gets no speed line.
        if (timed && !clips.empty()) {
            std::vector<double> windowedSpeeds;
            std::vector<double> tempo;
            for (int r = 0; r < runs; ++r) {
                // No method is named here, so the "windowed" label in the printout relies on that
                // being the default of TempoAnalysis. Both analyses are built before their timed
                // spans start, which keeps construction out of the figures.
                const TempoAnalysis windowedAnalysis({.workerPool = pool});
                const TempoAnalysis tempogramAnalysis(
                    {.method = TempoMethod::tempogram, .workerPool = pool});
                windowedSpeeds.push_back(
                    speed(clips, [&](const fs::path& p) { windowedAnalysis.analyseFile(p); }));
                tempo.push_back(
                    speed(clips, [&](const fs::path& p) { tempogramAnalysis.analyseFile(p); }));
            }
            std::printf(
                "speed incl. decoding, median of %d runs: windowed %.0fx, tempogram %.0fx real "
                "time\n",
                runs, median(windowedSpeeds), median(tempo));
        }
    }
    return 0;
}
