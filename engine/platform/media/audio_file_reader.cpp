/*
 * Decodes an audio file into one float vector per channel and wraps the result in a buffer. open
 * builds the stream decoder and hands it to the reader, and readAll pulls frames from it until the
 * end, passing them to a collector that converts and appends them. The collector owns the
 * resampler and must be drained after the last frame, before its channels are taken. The decoder's
 * position is shared state: readAll continues from wherever the decoder stands.
 */
#include "platform/media/audio_file_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

// Defined here so that the header need not know the decoder type.
struct AudioFileReader::State {
    explicit State(detail::AudioStreamDecoder decoder) : decoder(std::move(decoder)) {}
    detail::AudioStreamDecoder decoder;
};

namespace {

MediaError tooLongError(uint64_t maxFrames) {
    return {MediaErrorKind::tooLong, "more than " + std::to_string(maxFrames) + " frames"};
}

// Appends decoded frames to per-channel vectors that grow geometrically, so a long
// file costs a logarithmic number of reallocations and no per-sample work.
class PlanarCollector {
  public:
    // A rate of zero or less means "not known yet"; the first frame then supplies it.
    PlanarCollector(int channels, int rate, uint64_t maxFrames)
        : channels_(static_cast<std::size_t>(channels)),
          channelCount_(channels),
          rate_(rate),
          maxFrames_(maxFrames) {}

    void reserve(std::size_t frames) {
        for (auto& channel : channels_) {
            channel.reserve(frames);
        }
    }

    std::optional<MediaError> add(const AVFrame& frame) {
        // The input format can change in the middle of a file. The old resampler is then emptied
        // first, so its remaining samples land before the new ones, and a new one is made for the
        // same output format.
        if (!resampler_ || detail::ResamplerInput::of(frame) != input_) {
            if (auto error = drain()) {
                return error;
            }
            // Once set, the rate stays fixed: later frames at another rate are resampled to it,
            // which keeps the whole buffer at one rate.
            if (rate_ <= 0) {
                rate_ = frame.sample_rate;
            }
            auto made = detail::makeResampler(frame, AV_SAMPLE_FMT_FLTP, channelCount_, rate_);
            if (!made) {
                return made.error();
            }
            resampler_ = std::move(made.value());
            input_ = detail::ResamplerInput::of(frame);
        }
        return convert(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    }

    // Empties the resampler's delay line and retires it.
    std::optional<MediaError> drain() {
        if (!resampler_) {
            return std::nullopt;
        }
        // Null data with a zero count tells swr_convert to flush what it still holds. The
        // resampler is dropped even on an error, so a second drain does nothing.
        auto error = convert(nullptr, 0);
        resampler_.reset();
        return error;
    }

    int rate() const { return rate_; }
    std::vector<std::vector<float>> take() { return std::move(channels_); }

  private:
    // Grows the channels by an upper bound, converts straight into the new space, then trims to
    // what was produced. With 1000 frames held, room for 1040 and 1024 produced, the vectors go to
    // 2040 and back to 2024.
    std::optional<MediaError> convert(const uint8_t** data, int count) {
        const int room = swr_get_out_samples(resampler_.get(), count);
        if (room < 0) {
            return MediaError{MediaErrorKind::readFailed, detail::errorText(room)};
        }
        // The array has maxChannelCount slots; readAll refuses larger counts before it makes a
        // collector, so the index stays in range.
        std::array<uint8_t*, maxChannelCount> out{};
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            channels_[c].resize(length_ + static_cast<std::size_t>(room));
            // Taken after the resize, which may have moved the samples to new memory.
            out[c] = reinterpret_cast<uint8_t*>(channels_[c].data() + length_);
        }
        const int produced = swr_convert(resampler_.get(), out.data(), room, data, count);
        if (produced < 0) {
            return MediaError{MediaErrorKind::readFailed, detail::errorText(produced)};
        }
        length_ += static_cast<std::size_t>(produced);
        for (auto& channel : channels_) {
            channel.resize(length_);
        }
        // Checked after appending, so the vectors can pass the limit by one conversion's output
        // before decoding stops.
        if (length_ > maxFrames_) {
            return tooLongError(maxFrames_);
        }
        return std::nullopt;
    }

    std::vector<std::vector<float>> channels_;
    int channelCount_;
    int rate_;
    uint64_t maxFrames_;
    // Frames held in each channel, excluding the spare room that exists during a conversion.
    std::size_t length_ = 0;
    detail::ResamplerPtr resampler_;
    detail::ResamplerInput input_;
};

}  // namespace

MediaResult<AudioFileReader> AudioFileReader::open(const std::filesystem::path& file) {
    auto decoder = detail::AudioStreamDecoder::open(file);
    if (!decoder) {
        return decoder.error();
    }
    return AudioFileReader(std::make_unique<State>(std::move(decoder.value())));
}

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defaulted here because destroying a unique_ptr needs the
// complete State.
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

// Needs a reader that has not been moved from, since moving leaves state_ null; the format and
// length queries and readAll depend on it as well.
const AudioTrackInfo& AudioFileReader::track() const {
    return state_->decoder.track();
}

AudioFormat AudioFileReader::processingFormat() const {
    return {track().sampleRate, track().channelCount};
}

std::optional<int64_t> AudioFileReader::declaredLength() const {
    return track().declaredFrameCount();
}

MediaResult<PlanarAudioBuffer> AudioFileReader::readAll(uint64_t maxFrames) {
    // A buffer's frame count is 32 bits wide.
    maxFrames = std::min<uint64_t>(maxFrames, std::numeric_limits<uint32_t>::max());
    const int channels = std::max(1, track().channelCount);
    if (channels > maxChannelCount) {
        return MediaError{MediaErrorKind::unsupported,
                          "Unsupported channel count " + std::to_string(channels)};
    }
    const auto declared = declaredLength();
    // Refuses on the header's word before anything is decoded; a missing or too small claim is
    // caught later by the collector.
    if (declared && static_cast<uint64_t>(*declared) > maxFrames) {
        return tooLongError(maxFrames);
    }
    // Growing the vectors can throw bad_alloc or length_error; both become an outOfMemory result.
    try {
        PlanarCollector collector(channels, static_cast<int>(track().sampleRate), maxFrames);
        if (const auto plausible = track().plausibleFrameCount()) {
            // Headers can be slightly off; a little headroom avoids a final regrowth. A
            // header can also claim far more than the file holds, so the reservation is
            // capped and growth covers the rest. The cap holds for all channels together,
            // or a few hundred bytes claiming eight channels would reserve 2 GB.
            const std::size_t cap = (std::size_t{1} << 26) / static_cast<std::size_t>(channels);
            // For two channels the cap is 33,554,432 frames each, or 256 MiB of floats in total.
            collector.reserve(
                std::min<std::size_t>(static_cast<std::size_t>(*plausible) + 4096, cap));
        }
        // A flag ends the loop because a break inside the switch would leave only the switch.
        for (bool reading = true; reading;) {
            switch (state_->decoder.next()) {
                case detail::AudioStreamDecoder::Step::frame:
                    if (auto error = collector.add(state_->decoder.frame())) {
                        return *error;
                    }
                    break;
                case detail::AudioStreamDecoder::Step::end:
                    if (auto error = collector.drain()) {
                        return *error;
                    }
                    reading = false;
                    break;
                case detail::AudioStreamDecoder::Step::failed:
                    return MediaError{MediaErrorKind::readFailed, state_->decoder.failure()};
            }
        }
        // The rate comes from the collector, since the track may not have stated one and the first
        // frame then decided it.
        const auto format = AudioFormat::make(collector.rate(), channels);
        if (!format) {
            return MediaError{MediaErrorKind::unsupported,
                              "Unsupported sample rate " + std::to_string(collector.rate())};
        }
        // take() moves the vectors out, so the collector must not be used after this.
        auto buffer = PlanarAudioBuffer::adopt(*format, collector.take());
        if (!buffer) {
            return MediaError{MediaErrorKind::readFailed, "The decoded channels differ in length"};
        }
        return std::move(*buffer);
    } catch (const std::bad_alloc&) {
        return MediaError{MediaErrorKind::outOfMemory, "Not enough memory for the decoded audio"};
    } catch (const std::length_error&) {
        return MediaError{MediaErrorKind::outOfMemory, "Not enough memory for the decoded audio"};
    }
}

}  // namespace kadro::media
