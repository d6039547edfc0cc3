#pragma once
// Writes mono float samples to an audio file as they come.
//
//   floatPCM  32-bit float PCM in a QuickTime container: lossless, reads back bit for
//             bit, and can be cut to the sample. The M4A muxers refuse float PCM, so
//             such a file keeps whatever name it is given (".m4a" included).
//   aac       AAC in an M4A container. The encoder's priming and padding are recorded
//             in the file, so that it decodes to the number of samples written.
//
// A writer is used from one thread at a time. While it writes, the file is a fragmented
// MP4 with a fragment a second: if the program is killed or the disk fills, the file
// plays up to its last whole fragment, so at most about a second is lost. finish() (or
// destruction) completes the file; an AAC file is then copied into an ordinary MP4 with
// one index that decodes to exactly the samples written.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "platform/media/media_types.h"

namespace kadro::media {

enum class AudioFileKind { floatPCM, aac };

class AudioFileWriter {
  public:
    // The encoder quality of an AAC file on the 0 ... 127 scale of the recorder's
    // settings (64 is medium); it picks the bit rate.
    static MediaResult<std::unique_ptr<AudioFileWriter>> create(const std::filesystem::path& file,
                                                                AudioFileKind kind,
                                                                double sampleRate,
                                                                int aacQuality = 64);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends samples. After a failure the writer stays failed and writes nothing more.
    std::optional<MediaError> write(std::span<const float> samples);
    // Flushes the encoder and writes the container's index; later calls do nothing.
    std::optional<MediaError> finish();

    int64_t framesWritten() const;
    double sampleRate() const;
    AudioFileKind kind() const;

  private:
    struct State;
    explicit AudioFileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::media
