#pragma once
// Reads a whole audio file in its processing format: deinterleaved 32-bit float at
// the file's own rate and channel count.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/media/media_types.h"

namespace kadro::media {

class AudioFileReader {
  public:
    // Fails when the file is not a regular file or cannot be opened as media, has no
    // audio stream, no decoder exists for it, or its sample rate lies outside
    // minSourceSampleRate ... maxSourceSampleRate.
    static MediaResult<AudioFileReader> open(const std::filesystem::path& file);

    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;
    ~AudioFileReader();

    const AudioTrackInfo& track() const;
    // The file's own rate and channel count; the count is 0 when the file does not
    // state it (readAll() then yields one channel).
    AudioFormat processingFormat() const;
    // Length in frames as the file's header declares it, when it does.
    std::optional<int64_t> declaredLength() const;

    // Decodes the rest of the file into one buffer whose capacity equals its length.
    // Fails with tooLong when the file holds more than `maxFrames` frames (at most
    // 2^32 - 1, the widest frame count a buffer has) (checked
    // before decoding against the declared length, and while decoding), with
    // outOfMemory when the samples do not fit in memory, and with readFailed when
    // the data cannot be demuxed or decoded.
    MediaResult<PlanarAudioBuffer> readAll(uint64_t maxFrames);

  private:
    struct State;
    explicit AudioFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::media
