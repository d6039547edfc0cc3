#include "analysis/recording_source.h"

#include <utility>

#include "audio/decode_ahead.h"

namespace kadro {

RecordingSource fileRecording(std::filesystem::path path, std::size_t busyThreads) {
    const bool ahead = DecodeAhead::worthwhile(busyThreads);
    return [path = std::move(path), ahead](const AudioSink& sink) {
        const auto decode = [&path](const AudioSink& to) { AudioLoader().streamAudio(path, to); };
        if (ahead) {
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
