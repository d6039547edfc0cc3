// live_tempo_accuracy: the real-time stream's tempo reports scored on annotated clips, for
// the windowed analysis and the live tempogram (tempoMethod tempogram). Every clip is
// played through the live follower (LiveFollower, as the plug-in and `kadro stream` run
// it) in 512-sample buffers; each report counts toward
// Acc1 (within 4 % of the annotated tempo) and Acc2 (also within 4 % of twice, three
// times, half or a third of it). Clips whose tempo changes ("-change" in the name) are
// left out, since their tag gives only the first tempo. Also printed: when the first
// report came (median over clips, seconds of stream) and the CPU time per second of
// audio, decoding excluded.
//
//   live_tempo_accuracy [-v] [DIR...]
//
// Without DIRs: ../shared/tuning and ../shared/_TestMedia beside the source tree.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "analysis/live_follower.h"
#include "audio/audio_loader.h"
#include "diagnostics/logging.h"
#include "spectral/tempo_arithmetic.h"

namespace {

using namespace kadro;
namespace fs = std::filesystem;

struct Tally {
    long acc1 = 0;
    long acc2 = 0;
    long reports = 0;
    std::vector<double> firstReports;
    double cpuSeconds = 0.0;
    double audioSeconds = 0.0;
};

bool near(double estimate, double truth) {
    return kadro::withinTempoTolerance(estimate, truth);
}

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Streams one clip; returns the share of its reports within Acc1.
double streamClip(const std::vector<float>& samples, double truth, TempoMethod method,
                  Tally& tally) {
    LiveFollower follower({.maxBlock = 512, .tempoMethod = method});
    follower.prepare();
    const double rate = follower.options().sampleRate;
    long right = 0;
    long reports = 0;
    std::optional<double> first;
    const double started = processSeconds();
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        const double time = static_cast<double>(at) / rate;
        const auto& result =
            follower.process(std::span<const float>(samples).subspan(at, 512)).result;
        if (result.status != KadroBPMDetectionStatus::normal || !result.bpm) {
            continue;
        }
        first = first.value_or(time);
        const double bpm = *result.bpm;
        ++reports;
        if (near(bpm, truth)) {
            ++right;
            ++tally.acc1;
        }
        for (const double f : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
            if (near(bpm, truth * f)) {
                ++tally.acc2;
                break;
            }
        }
    }
    tally.cpuSeconds += processSeconds() - started;
    tally.audioSeconds += static_cast<double>(samples.size()) / rate;
    tally.reports += reports;
    if (first) {
        tally.firstReports.push_back(*first);
    }
    return reports > 0 ? static_cast<double>(right) / static_cast<double>(reports) : 0.0;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void scoreSet(const fs::path& dir, bool verbose) {
    const std::regex tag(R"(\[bpm=([0-9.]+)\])");
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && std::regex_search(name, tag) &&
            name.find("-change") == std::string::npos) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    Tally windowed;
    Tally tempogram;
    for (const auto& path : paths) {
        std::smatch m;
        const std::string name = path.filename().string();
        std::regex_search(name, m, tag);
        const double truth = std::stod(m[1]);
        std::vector<float> samples;
        try {
            samples = AudioLoader().loadAudio(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
            continue;
        }
        const double a = streamClip(samples, truth, TempoMethod::windowed, windowed);
        const double b = streamClip(samples, truth, TempoMethod::tempogram, tempogram);
        if (verbose) {
            std::printf("%-50s  windowed %5.1f %%  tempogram %5.1f %%\n", name.c_str(), 100.0 * a,
                        100.0 * b);
        }
    }
    std::printf("== %s: %zu clips, reports within 4 %% (Acc1 / Acc2 %%), first report, CPU\n",
                dir.c_str(), paths.size());
    for (const auto& [label, t] : {std::pair<const char*, const Tally&>{"windowed", windowed},
                                   std::pair<const char*, const Tally&>{"tempogram", tempogram}}) {
        const double reports = static_cast<double>(std::max(t.reports, 1L));
        std::printf(
            "%-10s %6.1f / %5.1f  (%ld reports)  first at %.2f s (median)  %.0fx real time\n",
            label, 100.0 * static_cast<double>(t.acc1) / reports,
            100.0 * static_cast<double>(t.acc2) / reports, t.reports, median(t.firstReports),
            t.audioSeconds / std::max(t.cpuSeconds, 1e-9));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else {
            dirs.emplace_back(argv[i]);
        }
    }
    if (dirs.empty()) {
        const fs::path shared = fs::path(KADRO_SOURCE_DIR).parent_path() / "shared";
        dirs = {shared / "tuning", shared / "_TestMedia"};
    }
    for (const auto& dir : dirs) {
        scoreSet(dir, verbose);
    }
    return 0;
}
