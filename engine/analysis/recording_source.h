#pragma once
// A recording that is read from its start each time it is asked to. The whole-recording
// analyses read it block by block, so that memory does not grow with its length, and
// those that need it twice (the bars of the beats, which are known only at the end)
// read it twice.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>

#include "audio/audio_loader.h"

namespace kadro {

// Delivers the whole recording to the sink, from its first sample, at every call;
// throws what reading it throws.
using RecordingSource = std::function<void(const AudioSink&)>;

// The samples that AudioLoader().loadAudio(path) returns, decoded afresh at every
// reading and delivered as they are decoded (AudioLoader::streamAudio). The first
// reading runs on a thread of its own where that is worthwhile beside `busyThreads` busy
// threads (DecodeAhead) and prints the loader's notes; later ones, which repeat them,
// run on the calling thread without them.
RecordingSource fileRecording(std::filesystem::path path, std::size_t busyThreads = 1);
// Samples in memory, delivered at once; they must outlive the source.
RecordingSource samplesRecording(std::span<const float> samples);

// A sink that appends to `analysis` and resets it when the recording starts again.
template <typename Analysis>
AudioSink sinkInto(Analysis& analysis) {
    return AudioSink{
        .samples = [&analysis](std::span<const float> block) { analysis.append(block); },
        .restart = [&analysis] { analysis.reset(); }};
}

}  // namespace kadro
