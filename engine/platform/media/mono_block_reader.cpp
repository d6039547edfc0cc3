/*
 * Pulls the decoded frames of a file's first audio stream through a resampler and hands them out
 * as blocks of mono float samples at one chosen rate. A nextBlock call steps the decoder until
 * some samples come out, replacing the resampler when the frame format changes and flushing it at
 * the end of the stream. The blocks share one buffer, so a returned span holds only until the next
 * call. Decoding goes on only while the status is reading.
 */
#include "platform/media/mono_block_reader.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

struct MonoBlockReader::State {
    explicit State(detail::AudioStreamDecoder decoder, int rate)
        : decoder(std::move(decoder)), rate(rate) {}

    // Converts `count` frames (none to flush) into the block after `offset` samples;
    // returns the samples produced, or -1 after recording a failure.
    int convert(std::size_t offset, const uint8_t** data, int count) {
        // An upper bound that also counts samples still held in the resampler, so swr_convert has
        // room for everything it can deliver.
        const int room = swr_get_out_samples(resampler.get(), count);
        if (room < 0) {
            return fail(detail::errorText(room));
        }
        // The block only grows, so its size does not tell how much of it is valid. With offset 20
        // and room 400 it must hold 420 samples. The write pointer is taken after the resize,
        // which may move the storage.
        block.resize(std::max(block.size(), offset + static_cast<std::size_t>(room)));
        auto* out = reinterpret_cast<uint8_t*>(block.data() + offset);
        const int produced = swr_convert(resampler.get(), &out, room, data, count);
        return produced < 0 ? fail(detail::errorText(produced)) : produced;
    }

    // Empties the resampler's delay line into the block and retires it.
    int drain(std::size_t offset) {
        if (!resampler) {
            return 0;
        }
        // Null data with a count of 0 tells swr_convert to flush. The reset afterwards makes a
        // second drain return 0, which nextBlock relies on to finish.
        const int produced = convert(offset, nullptr, 0);
        resampler.reset();
        return produced;
    }

    // Makes the resampler fit the frame. On a format change the old one's tail goes to the start
    // of the block and its length to `produced`, so the caller appends the new frame after it;
    // otherwise `produced` stays as it was.
    bool prepareFor(const AVFrame& frame, std::size_t& produced) {
        const auto input = detail::ResamplerInput::of(frame);
        if (resampler && input == resamplerInput) {
            return true;
        }
        const int drained = drain(0);
        if (drained < 0) {
            return false;
        }
        produced = static_cast<std::size_t>(drained);
        auto made = detail::makeResampler(frame, AV_SAMPLE_FMT_FLT, 1, rate);
        if (!made) {
            fail(made.error().description);
            return false;
        }
        resampler = std::move(made.value());
        resamplerInput = input;
        return true;
    }

    int fail(std::string description) {
        status = Status::failed;
        failure = std::move(description);
        return -1;
    }

    std::span<const float> finishBlock(std::size_t produced, int sourceFrames, int64_t timestamp) {
        lastSourceFrames = sourceFrames;
        lastFrames = produced;
        lastTimestamp = timestamp;
        return std::span<const float>(block.data(), produced);
    }

    detail::AudioStreamDecoder decoder;
    int rate;
    detail::ResamplerPtr resampler;
    detail::ResamplerInput resamplerInput;
    std::vector<float> block;
    Status status = Status::reading;
    std::string failure;
    int lastSourceFrames = 0;
    std::size_t lastFrames = 0;
    int64_t lastTimestamp = AV_NOPTS_VALUE;
};

MediaResult<MonoBlockReader> MonoBlockReader::open(const std::filesystem::path& file,
                                                   double sampleRate) {
    const auto format = AudioFormat::make(sampleRate, 1);
    if (!format) {
        return MediaError{MediaErrorKind::unsupported, "Unsupported output sample rate"};
    }
    auto decoder = detail::AudioStreamDecoder::open(file);
    if (!decoder) {
        return decoder.error();
    }
    // AudioFormat::make accepts only whole rates that fit an int, so the cast loses nothing.
    return MonoBlockReader(
        std::make_unique<State>(std::move(decoder.value()), static_cast<int>(sampleRate)));
}

MonoBlockReader::MonoBlockReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MonoBlockReader::MonoBlockReader(MonoBlockReader&&) noexcept = default;
MonoBlockReader& MonoBlockReader::operator=(MonoBlockReader&&) noexcept = default;
MonoBlockReader::~MonoBlockReader() = default;

const MediaAssetInfo& MonoBlockReader::asset() const {
    return state_->decoder.asset();
}
const AudioTrackInfo& MonoBlockReader::track() const {
    return state_->decoder.track();
}
double MonoBlockReader::sampleRate() const {
    return state_->rate;
}
MonoBlockReader::Status MonoBlockReader::status() const {
    return state_->status;
}
const std::string& MonoBlockReader::failure() const {
    return state_->failure;
}

// A reader that has already completed or failed keeps that status.
void MonoBlockReader::cancel() {
    if (state_->status == Status::reading) {
        state_->status = Status::cancelled;
    }
}

std::optional<std::span<const float>> MonoBlockReader::nextBlock() {
    State& state = *state_;
    while (state.status == Status::reading) {
        switch (state.decoder.next()) {
            case detail::AudioStreamDecoder::Step::frame: {
                const AVFrame& frame = state.decoder.frame();
                std::size_t produced = 0;
                if (!state.prepareFor(frame, produced)) {
                    return std::nullopt;
                }
                const int converted = state.convert(
                    produced, const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
                if (converted < 0) {
                    return std::nullopt;
                }
                produced += static_cast<std::size_t>(converted);
                // The resampler may hold back a short frame entirely; the loop then decodes
                // another instead of returning an empty block.
                if (produced > 0) {
                    return state.finishBlock(produced, frame.nb_samples,
                                             frame.best_effort_timestamp);
                }
                break;
            }
            case detail::AudioStreamDecoder::Step::end: {
                // The tail goes out as a last block, without source frames or timestamp, while the
                // status stays reading. The next call gets `end` again, finds no resampler, drains
                // 0 and completes.
                const int drained = state.drain(0);
                if (drained > 0) {
                    return state.finishBlock(static_cast<std::size_t>(drained), 0, AV_NOPTS_VALUE);
                }
                if (drained == 0) {
                    state.status = Status::completed;
                }
                return std::nullopt;
            }
            case detail::AudioStreamDecoder::Step::failed:
                state.fail(state.decoder.failure());
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string MonoBlockReader::lastBlockDescription() const {
    const State& state = *state_;
    const AVRational base = state.decoder.stream().time_base;
    // With a time base of 1/44100, timestamp 88200 becomes 2.0 seconds; -1 stands for the drained
    // tail, a frame without a timestamp, or no block yet.
    const double time = state.lastTimestamp == AV_NOPTS_VALUE
                            ? -1.0
                            : static_cast<double>(state.lastTimestamp) * av_q2d(base);
    char text[160];
    std::snprintf(text, sizeof text, "{sourceTime=%.6f, sourceFrames=%d, frames=%zu}", time,
                  state.lastSourceFrames, state.lastFrames);
    return text;
}

}  // namespace kadro::media
