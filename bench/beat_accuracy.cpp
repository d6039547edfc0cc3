// beat_accuracy: beats of whole annotated clips as `kadro beats` ships them (BeatAnalysis)
// scored against their annotated beats: beat F-measure (+-70 ms, the first 5 s ignored)
// per clip and its mean per set.
//
//   beat_accuracy [--offset SECONDS] [--tightness T] [--min-bpm A] [--max-bpm B]
//                 [--peer] [-v] [DIR...]
//
// --peer scores Debian's aubiotrack (package aubio-tools, at its own default rate) on
// the same clips in the same run, as the reference to measure against.
//
// Each DIR holds clips and a "metadata.json" or "beats.json" with "beatTime" per clip
// path. Without DIRs: ../shared/_TestMedia and ../shared/tuning beside the source tree.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/beat_analysis.h"
#include "audio/audio_loader.h"
#include "validation/live_sync.h"

namespace {

using namespace kadro;
namespace fs = std::filesystem;

// Filled once from the command line and then read only, so the same values hold for every
// directory of a run.
struct Settings {
    bool peer = false;
    // Seconds added to the tracked beats and bar starts before scoring; a positive value moves
    // them later. The aubiotrack beats are scored without it.
    double offset = 0.0;
    BeatAnalysisOptions options;
    bool verbose = false;
};

// Beat times from aubiotrack, one per line on its standard output.
std::vector<double> peerBeats(const fs::path& clip) {
    // The path goes through a shell, so it is wrapped in single quotes. A quote inside it closes
    // the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : clip.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    const std::string command = "aubiotrack -i " + quoted + " 2>/dev/null";
    std::vector<double> times;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        double t = 0.0;
        // Reading stops at the end of the output or at the first text that is not a number, so a
        // command that prints nothing gives an empty list.
        while (std::fscanf(out, "%lf", &t) == 1) {
            times.push_back(t);
        }
        ::pclose(out);
    }
    return times;
}

// Analyses and scores each annotated clip of one directory, then prints the means. A clip that
// cannot be loaded or analysed is reported on stderr and left out of the means instead of counting
// as 0.
void scoreSet(const fs::path& dir, const Settings& settings) {
    fs::path annotations = dir / "metadata.json";
    // metadata.json wins when both files exist.
    if (!fs::exists(annotations)) {
        annotations = dir / "beats.json";
    }
    std::ifstream in(annotations);
    // With exceptions off, a missing or malformed file gives a discarded value, which is not an
    // object and so ends in the message below.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) {
        std::fprintf(stderr, "no annotations in %s\n", dir.c_str());
        return;
    }
    const BeatAnalysis analysis(settings.options);
    double sumF = 0.0;
    double sumPeerF = 0.0;
    int clips = 0;
    // Bar starts, on clips with annotated downbeats: a clip without bars scores 0.
    double sumDownbeatF = 0.0;
    int downbeatClips = 0;
    int withBars = 0;
    int metreRight = 0;
    std::vector<double> offsets;  // signed distance of each beat to the nearest annotation
    double audio = 0.0;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& [name, entry] : json.items()) {
        if (!entry.is_object() || !entry.contains("beatTime")) {
            continue;
        }
        std::vector<float> samples;
        try {
            samples = AudioLoader().loadAudio(dir / name);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
            continue;
        }
        // Counted before the analysis, so a clip whose analysis fails still adds its length to the
        // real-time factor.
        audio += static_cast<double>(samples.size()) / AudioLoader::targetSampleRate;
        std::vector<double> beats = entry["beatTime"].get<std::vector<double>>();
        // The binary search for the nearest annotation below needs ascending times.
        std::sort(beats.begin(), beats.end());
        const auto outcome = analysis.analyseSamples(samples, AudioLoader::targetSampleRate);
        if (!outcome) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), outcome.error().description.c_str());
            continue;
        }
        const BeatAnalysisResult& track = *outcome;
        std::vector<double> times;
        for (const BeatAnalysisResult::TrackedBeat& b : track.beats) {
            times.push_back(b.time + settings.offset);
        }
        const double f = scoreSync(times, beats, std::nullopt).fMeasure;
        for (const double t : times) {
            const auto after = std::lower_bound(beats.begin(), beats.end(), t);
            // The nearest annotation is either the first one not before t or the one preceding it.
            // With annotations at 1.0 and 1.5, t = 1.04 gives -0.46 and then +0.04, which is kept;
            // positive means the tracked beat is late. Past the last annotation the huge start
            // value lets the predecessor win, and without annotations the 0.1 s limit drops it.
            double d = after != beats.end() ? t - *after : 1e9;
            if (after != beats.begin() && std::fabs(t - *(after - 1)) < std::fabs(d)) {
                d = t - *(after - 1);
            }
            if (std::fabs(d) < 0.1) {
                offsets.push_back(d);
            }
        }
        sumF += f;
        ++clips;
        // Stays -1 in the verbose line for a clip without usable annotated downbeats, to tell it
        // from a real score of 0.
        double downbeatF = -1.0;
        // Two bar starts are the least that enclose a whole bar, and they keep the divisor below
        // from being zero.
        if (entry.contains("downbeatTime") && entry["downbeatTime"].size() > 1) {
            std::vector<double> downbeats = entry["downbeatTime"].get<std::vector<double>>();
            std::sort(downbeats.begin(), downbeats.end());
            // Annotated beats a bar: the beats between the first and the last bar start.
            const auto inside = std::count_if(beats.begin(), beats.end(), [&](double t) {
                // The 10 ms slack counts a beat stamped just before the first bar start and leaves
                // out one just before the last. Bar starts at 0, 2 and 4 s with a beat every 0.5 s
                // give the 8 beats from 0 to 3.5 s, over 2 bars: 4 a bar.
                return t >= downbeats.front() - 0.01 && t < downbeats.back() - 0.01;
            });
            const long annotatedPerBar = std::lround(static_cast<double>(inside) /
                                                     static_cast<double>(downbeats.size() - 1));
            std::vector<double> found;
            if (track.bars) {
                ++withBars;
                metreRight += track.bars->beatsPerBar == annotatedPerBar ? 1 : 0;
                for (const BeatAnalysisResult::TrackedBeat& b : track.beats) {
                    // A beat with no downbeat value is taken as not starting a bar.
                    if (b.downbeat.value_or(false)) {
                        found.push_back(b.time + settings.offset);
                    }
                }
            }
            downbeatF = found.empty() ? 0.0 : scoreSync(found, downbeats, std::nullopt).fMeasure;
            sumDownbeatF += downbeatF;
            ++downbeatClips;
        }
        double peerF = 0.0;
        if (settings.peer) {
            peerF = scoreSync(peerBeats(dir / name), beats, std::nullopt).fMeasure;
            sumPeerF += peerF;
        }
        if (settings.verbose) {
            std::printf("%-60s %7.2f BPM %4zu beats  F %.3f  peer F %.3f  bars %s  bar F %.3f\n",
                        name.c_str(), static_cast<double>(track.bpm), track.beats.size(), f, peerF,
                        track.bars ? std::to_string(track.bars->beatsPerBar).c_str() : "-",
                        downbeatF);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::sort(offsets.begin(), offsets.end());
    // For an even count this is the upper of the two middle values. The offsets already include
    // --offset, so a median of +12 ms suggests lowering it by about 0.012.
    const double medianOffset = offsets.empty() ? 0.0 : offsets[offsets.size() / 2];
    std::printf(
        "%s: mean F %.4f over %d clips; median offset of beats within 100 ms of an "
        "annotation %+.1f ms (%.0fx real time incl. decoding)\n",
        dir.filename().c_str(), clips ? sumF / clips : 0.0, clips, medianOffset * 1000.0,
        audio / seconds);
    if (downbeatClips > 0) {
        std::printf(
            "%s: bar starts: mean F %.3f over %d annotated clips (no bars: 0); bars found "
            "in %d, with the annotated beats a bar in %d\n",
            dir.filename().c_str(), sumDownbeatF / downbeatClips, downbeatClips, withBars,
            metreRight);
    }
    if (settings.peer) {
        std::printf("%s: aubiotrack mean F %.4f over %d clips\n", dir.filename().c_str(),
                    clips ? sumPeerF / clips : 0.0, clips);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--offset" && i + 1 < argc) {
            settings.offset = std::stod(argv[++i]);
        } else if (arg == "--tightness" && i + 1 < argc) {
            settings.options.tightness = std::stof(argv[++i]);
        } else if (arg == "--min-bpm" && i + 1 < argc) {
            settings.options.minBPM = std::stof(argv[++i]);
        } else if (arg == "--max-bpm" && i + 1 < argc) {
            settings.options.maxBPM = std::stof(argv[++i]);
        } else if (arg == "--peer") {
            settings.peer = true;
        } else if (arg == "-v") {
            settings.verbose = true;
        } else {
            dirs.emplace_back(arg);
        }
    }
    if (dirs.empty()) {
        const fs::path shared = fs::path(KADRO_SOURCE_DIR).parent_path() / "shared";
        dirs = {shared / "_TestMedia", shared / "tuning"};
    }
    for (const auto& dir : dirs) {
        scoreSet(dir, settings);
    }
    // Failures inside a directory are only printed, so they do not change the exit status.
    return 0;
}
