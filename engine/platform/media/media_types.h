#pragma once
// Value types shared by the media layer: audio formats, track and asset descriptions,
// planar sample buffers and the error value that every media failure turns into.
// Nothing here depends on the decoding library, so engine code can include it freely.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/value_or_error.h"

namespace kadro::media {

// Largest channel count the media layer processes.
inline constexpr int maxChannelCount = 64;

// Sample rates of the sources the media layer decodes. A rate outside them is taken
// for a broken header: a 1 Hz "recording" of a few hundred kilobytes would resample to
// billions of samples, whereas within them decoding costs what the audio lasts.
inline constexpr int minSourceSampleRate = 1000;
inline constexpr int maxSourceSampleRate = 768000;

// A time as value / timescale seconds.
struct RationalTime {
    int64_t value = 0;
    int32_t timescale = 1;

    double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
};

// Deinterleaved 32-bit float samples at a rate with a channel count.
struct AudioFormat {
    double sampleRate = 0.0;
    int channelCount = 0;

    // Absent unless the rate is a positive whole number of hertz that fits an int and
    // the channel count lies in 1 ... maxChannelCount.
    static std::optional<AudioFormat> make(double sampleRate, int channelCount);
};

// The first audio stream of a file as the container and codec describe it.
struct AudioTrackInfo {
    int streamIndex = -1;
    std::string codecName;
    bool isMP3 = false;  // MPEG audio layer III
    double sampleRate = 0.0;
    int channelCount = 0;  // 0 when the file does not say
    // The stream's duration, or the container's when the stream has none.
    std::optional<RationalTime> duration;

    // Bytes of the file the track lies in, when the container knows.
    std::optional<uint64_t> fileBytes;

    // Frames at the track's own rate that the duration amounts to, rounded to nearest.
    std::optional<int64_t> declaredFrameCount() const;
    // The declared frames, but no more than the file's bytes can plausibly hold: what
    // is worth reserving before decoding. A header can claim far more than its file
    // has (46 bytes claiming twelve days), and growth covers whatever is really there.
    std::optional<int64_t> plausibleFrameCount() const;
    // Frames a byte of a file holds at most, for plausibleFrameCount: well above what
    // compressed music reaches (an MP3 at 32 kbps holds about 11) and above the long
    // blocks of a lossless codec on near-silence.
    static constexpr int64_t maxFramesPerByte = 256;
};

// A file opened as a media asset: its duration and its audio tracks, first one first.
struct MediaAssetInfo {
    std::optional<RationalTime> duration;
    std::vector<AudioTrackInfo> audioTracks;
};

enum class MediaErrorKind {
    openFailed,     // missing, unreadable or not a media file
    noAudioStream,  // a media file without audio
    noDecoder,      // no decoder for the audio codec
    unsupported,    // a format the layer cannot set up (rate, channel count)
    readFailed,     // demuxing or decoding failed
    tooLong,        // more frames than the caller allows
    outOfMemory,
};

struct MediaError {
    MediaErrorKind kind = MediaErrorKind::openFailed;
    std::string description;
};

// A value or the error that prevented it.
template <typename T>
using MediaResult = ValueOrError<T, MediaError>;

// Deinterleaved float samples with a capacity and a valid length, like a PCM buffer.
class PlanarAudioBuffer {
  public:
    // Absent when the memory cannot be allocated.
    static std::optional<PlanarAudioBuffer> allocate(const AudioFormat& format,
                                                     uint32_t frameCapacity);
    // Takes over equally long channels as a full buffer; absent unless there is one
    // per channel of the format and their length fits a 32-bit frame count.
    static std::optional<PlanarAudioBuffer> adopt(const AudioFormat& format,
                                                  std::vector<std::vector<float>> channels);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t length) { frameLength_ = std::min(length, frameCapacity_); }

    // The valid frames of one channel.
    std::span<const float> channel(int index) const;
    // The whole capacity of one channel, for writers.
    std::span<float> channelStorage(int index);

  private:
    PlanarAudioBuffer(AudioFormat format, uint32_t capacity, std::vector<std::vector<float>> data);

    AudioFormat format_;
    uint32_t frameCapacity_ = 0;
    uint32_t frameLength_ = 0;
    std::vector<std::vector<float>> channels_;
};

// The decoding library's own log lines are silent unless switched on here; then they go
// to the diagnostic sink as debug lines. The engine switches them on together with its
// debug logging.
void setMediaLibraryLogging(bool verbose);

}  // namespace kadro::media
