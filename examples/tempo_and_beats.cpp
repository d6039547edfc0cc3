// Tempo, beats and a live follower on one audio file, through the installed engine.
//   kadro_example FILE
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <kadro/kadro.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    // The engine prints nothing of its own; its notes (silence trimmed from an MP3, say)
    // come to a sink the program installs.
    kadro::setDiagnosticSink(kadro::streamSink(stderr));
    try {
        // The tempo of the whole recording, as `kadro bpm` gives it, with the three
        // strongest candidates.
        const kadro::TempoAnalysis tempoAnalysis({.candidates = 3});
        const auto tempo = tempoAnalysis.analyseFile(file);
        if (!tempo) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), tempo.error().description.c_str());
            return 1;
        }
        std::printf("tempo: %.2f BPM (corr %.3f, confidence %.2f)\n", tempo->bpm, tempo->corr,
                    tempo->assessment ? tempo->assessment->confidence : 0.0);

        // Every beat, with its place in the bar where a metre shows, as `kadro beats`
        // finds them.
        const auto beats = kadro::BeatAnalysis().analyseFile(file);
        if (!beats) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), beats.error().description.c_str());
            return 1;
        }
        std::printf("beats: %zu at %.2f BPM, %d a bar\n", beats->beats.size(), beats->bpm,
                    beats->bars ? beats->bars->beatsPerBar : 0);
        for (std::size_t i = 0; i < std::min<std::size_t>(beats->beats.size(), 4); ++i) {
            const auto& beat = beats->beats[i];
            std::printf("  %.3f s%s\n", beat.time, beat.downbeat.value_or(false) ? " (bar)" : "");
        }

        // The same recording as a live stream, 512 samples at a time.
        constexpr std::size_t block = 512;
        const std::vector<float> samples = kadro::AudioLoader().loadAudio(file);
        kadro::LiveFollower follower;
        follower.prepare(kadro::AudioLoader::targetSampleRate, block);
        int reports = 0;
        float lastTempo = 0.0f;
        for (std::size_t start = 0; start < samples.size(); start += block) {
            const auto piece =
                std::span(samples).subspan(start, std::min(block, samples.size() - start));
            const kadro::LiveFollowerReport& report = follower.process(piece);
            if (report.analysed && report.result.bpm) {
                ++reports;
                lastTempo = *report.result.bpm;
            }
        }
        std::printf("live: %d tempo reports, the last %.2f BPM\n", reports, lastTempo);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.what());
        return 1;
    }
    return 0;
}
