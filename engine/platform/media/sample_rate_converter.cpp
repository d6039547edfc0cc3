/*
 * Resamples planar float audio with FFmpeg's resampler, pulling input from a callback until the
 * output buffer is full, the input runs dry or the stream ends. create() validates both formats
 * and sets up the resampler; convert() then does the work and can be called repeatedly. Between
 * calls the state keeps the current input buffer, the position in it and whether the input has
 * ended, while the resampler holds its own filter history and any output that did not fit. One
 * converter therefore serves one continuous stream.
 */
#include "platform/media/sample_rate_converter.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

struct SampleRateConverter::State {
    AudioFormat source;
    AudioFormat target;
    detail::ResamplerPtr resampler;
    // The input buffer being worked through, until all its frames have been handed on.
    const PlanarAudioBuffer* input = nullptr;
    // Frames of the current input already given to the resampler. The input pointer is borrowed
    // from the provider and may outlast one convert() call.
    uint32_t inputOffset = 0;
    // Once set it stays set: the provider is not asked again and later calls only drain the
    // resampler.
    bool inputEnded = false;
};

namespace {
// The resampler copies its whole input into a buffer of its own; handing a long input
// over in slices keeps that buffer small, which is several times faster for a file.
constexpr uint32_t sliceFrames = 16384;
}  // namespace

std::optional<SampleRateConverter> SampleRateConverter::create(const AudioFormat& source,
                                                               const AudioFormat& target) {
    // Validation comes first because the rates are cast to int below: 44100.5 Hz would otherwise
    // quietly become 44100.
    const auto checkedSource = AudioFormat::make(source.sampleRate, source.channelCount);
    const auto checkedTarget = AudioFormat::make(target.sampleRate, target.channelCount);
    if (!checkedSource || !checkedTarget || source.channelCount != target.channelCount) {
        return std::nullopt;
    }
    detail::installLogFilter();
    AVChannelLayout layout{};
    // The same layout is used on both sides, so the resampler has no reason to mix or reorder
    // channels.
    av_channel_layout_default(&layout, source.channelCount);
    SwrContext* raw = nullptr;
    const int allocated = swr_alloc_set_opts2(
        &raw, &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(target.sampleRate), &layout,
        AV_SAMPLE_FMT_FLTP, static_cast<int>(source.sampleRate), 0, nullptr);
    av_channel_layout_uninit(&layout);
    // Takes ownership before the checks, so the early return also frees a resampler that was
    // allocated but could not be initialised.
    detail::ResamplerPtr resampler(raw);
    if (allocated < 0 || !resampler || swr_init(resampler.get()) < 0) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->source = *checkedSource;
    state->target = *checkedTarget;
    state->resampler = std::move(resampler);
    return SampleRateConverter(std::move(state));
}

SampleRateConverter::SampleRateConverter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here because State is incomplete in the header. A moved-from converter has
// no state, so it may only be assigned to or destroyed.
SampleRateConverter::SampleRateConverter(SampleRateConverter&&) noexcept = default;
SampleRateConverter& SampleRateConverter::operator=(SampleRateConverter&&) noexcept = default;
SampleRateConverter::~SampleRateConverter() = default;

const AudioFormat& SampleRateConverter::sourceFormat() const {
    return state_->source;
}
const AudioFormat& SampleRateConverter::targetFormat() const {
    return state_->target;
}

namespace {
bool sameFormat(const AudioFormat& a, const AudioFormat& b) {
    return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount;
}
}  // namespace

SampleRateConverter::Status SampleRateConverter::convert(PlanarAudioBuffer& output,
                                                         const InputProvider& provider,
                                                         std::string& error) {
    State& state = *state_;
    // Cleared before any check, so a refused call does not leave the caller with samples from an
    // earlier one.
    output.setFrameLength(0);
    if (!sameFormat(output.format(), state.target)) {
        error = "The output buffer does not have the converter's target format";
        return Status::error;
    }
    // Without room the loop below would be skipped and haveData returned without progress, and a
    // caller repeating on haveData would never finish.
    if (output.frameCapacity() == 0) {
        error = "The output buffer has no room";
        return Status::error;
    }
    const int channels = state.target.channelCount;
    const auto capacity = static_cast<int64_t>(output.frameCapacity());
    int64_t written = 0;
    // Converts `frames` input frames from `offset` into the free part of the output;
    // no input flushes the delay line.
    auto run = [&](const PlanarAudioBuffer* input, uint32_t offset, uint32_t frames) -> int {
        std::array<uint8_t*, maxChannelCount> out{};
        std::array<const uint8_t*, maxChannelCount> in{};
        for (int c = 0; c < channels; ++c) {
            // The offset is added while the pointer still counts floats; after the cast it would
            // count bytes.
            out[c] = reinterpret_cast<uint8_t*>(output.channelStorage(c).data() + written);
            if (input != nullptr) {
                in[c] = reinterpret_cast<const uint8_t*>(input->channel(c).data() + offset);
            }
        }
        // The resampler takes its room as an int, so a larger capacity is offered in parts and the
        // loop fills the rest.
        const auto room = static_cast<int>(std::min<int64_t>(capacity - written, INT32_MAX));
        return swr_convert(state.resampler.get(), out.data(), room,
                           input != nullptr ? in.data() : nullptr, static_cast<int>(frames));
    };
    // Every exit from the loop goes through here, so frames written before a dry input or an error
    // are still reported in the output's length.
    auto finish = [&](Status status) {
        output.setFrameLength(static_cast<uint32_t>(written));
        return status;
    };

    while (written < capacity) {
        if (state.input == nullptr && !state.inputEnded) {
            // A provider that returns without setting the status is taken to have ended.
            InputStatus inputStatus = InputStatus::endOfStream;
            const PlanarAudioBuffer* input = provider(inputStatus);
            // Nothing is recorded here, so the next convert() call asks the provider again and
            // carries on.
            if (inputStatus == InputStatus::noDataNow) {
                return finish(Status::inputRanDry);
            }
            if (inputStatus == InputStatus::endOfStream || input == nullptr) {
                state.inputEnded = true;
            } else if (!sameFormat(input->format(), state.source)) {
                error = "The input buffer does not have the converter's source format";
                return finish(Status::error);
            } else {
                state.input = input;
                state.inputOffset = 0;
            }
        }
        int produced = 0;
        if (state.input != nullptr) {
            // An input of 40000 frames goes in as 16384, 16384 and 7232. An empty buffer gives a
            // slice of 0 and is let go at once.
            const uint32_t slice =
                std::min(sliceFrames, state.input->frameLength() - state.inputOffset);
            produced = run(state.input, state.inputOffset, slice);
            // Advances by the whole slice whatever was produced, because the resampler keeps
            // internally what does not fit the output.
            state.inputOffset += slice;
            if (state.inputOffset == state.input->frameLength()) {
                state.input = nullptr;
            }
        } else {
            produced = run(nullptr, 0, 0);
        }
        if (produced < 0) {
            error = detail::errorText(produced);
            return finish(Status::error);
        }
        written += produced;
        // Zero frames mean the end only once the input has ended. Before that, the filter may
        // simply need more input to produce anything.
        if (state.inputEnded && produced == 0) {
            return finish(Status::endOfStream);
        }
    }
    // Also reached when the last frame exactly fills the output; the next call then returns
    // endOfStream with no frames.
    return finish(Status::haveData);
}

}  // namespace kadro::media
