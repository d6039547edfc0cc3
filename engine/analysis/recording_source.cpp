/*
 * Wraps a file or samples in memory in a function that replays them from the start at each call;
 * the file is decoded anew every time, the samples go out as one block.
 */
#include "analysis/recording_source.h"

#include <atomic>
#include <memory>
#include <utility>

#include "audio/decode_ahead.h"
#include "diagnostics/logging.h"

namespace kadro {

RecordingSource fileRecording(std::filesystem::path path, std::size_t busyThreads) {
    const bool ahead = DecodeAhead::worthwhile(busyThreads);
    // Copies of the returned function share this count, so a reading through one copy makes the
    // next reading through another a repeat.
    auto readings = std::make_shared<std::atomic<int>>(0);
    return [path = std::move(path), ahead, readings](const AudioSink& sink) {
        const auto decode = [&path](const AudioSink& to) { AudioLoader().streamAudio(path, to); };
        if (++*readings > 1) {
            const RepeatedNotesDropped quiet;
            decode(sink);
        } else if (ahead) {
            DecodeAhead::run(decode, sink);
        } else {
            decode(sink);
        }
    };
}

RecordingSource samplesRecording(std::span<const float> samples) {
    return [samples](const AudioSink& sink) { sink.samples(samples); };
}

}  // namespace kadro
