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
        // The tempo of the whole recording, as `kadro bpm` gives it.
        auto detector = std::make_shared<kadro::KadroBPMDetector>();
        const auto metrics = detector->getEstimatedBPMWithMetrics(file.string()).get();
        std::printf("tempo: %.2f BPM (corr %.3f)\n", metrics.bpm, metrics.corr);

        // Every beat, with the bars where a metre shows, as `kadro beats` finds them: the
        // onset settings are the detector's.
        const kadro::KadroOnsetDetector onsets(detector->sampleRate, detector->hopSize,
                                               detector->chunkSize, detector->minTempo,
                                               detector->maxTempo, detector->frequencyBands);
        const kadro::BeatTrack track =
            kadro::trackRecordingBeats(kadro::fileRecording(file), onsets, {});
        std::printf("beats: %zu at %.2f BPM, %d a bar\n", track.beats.size(), track.bpm,
                    track.bars ? track.bars->beatsPerBar : 0);
        for (std::size_t i = 0; i < std::min<std::size_t>(track.beats.size(), 4); ++i) {
            const bool downbeat = track.bars && track.bars->isDownbeat(i);
            std::printf("  %.3f s%s\n", track.beats[i].timestamp, downbeat ? " (bar)" : "");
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
