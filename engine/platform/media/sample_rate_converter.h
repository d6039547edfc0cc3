#pragma once
// Changes the sample rate of deinterleaved float audio, each channel on its own.
// Input is pulled through a provider while converting, the way a platform audio
// converter works, so a caller can hand over a whole file at once or block by block.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/media_types.h"

namespace kadro::media {

class SampleRateConverter {
  public:
    // Numbered like the platform converter statuses that callers mirror.
    enum class Status { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };
    enum class InputStatus { haveData, noDataNow, endOfStream };
    // Returns the next input buffer with InputStatus::haveData, or nothing with one of
    // the other statuses. The buffer must stay valid until the provider is asked again,
    // which happens once all its frames have been taken (possibly over several calls
    // of convert()).
    using InputProvider = std::function<const PlanarAudioBuffer*(InputStatus& status)>;

    // Frames the converter adds before the signal starts and after it ends.
    struct Priming {
        int64_t leadingFrames = 0;
        int64_t trailingFrames = 0;
    };

    // Absent unless both formats are valid and have the same channel count.
    static std::optional<SampleRateConverter> create(const AudioFormat& source,
                                                     const AudioFormat& target);

    SampleRateConverter(SampleRateConverter&&) noexcept;
    SampleRateConverter& operator=(SampleRateConverter&&) noexcept;
    ~SampleRateConverter();

    const AudioFormat& sourceFormat() const;
    const AudioFormat& targetFormat() const;

    // Fills `output` (which must have the target format) from its start, up to its
    // capacity, and sets its frame length. haveData: the output is full and more may
    // follow; inputRanDry: the provider has nothing at the moment; endOfStream: the
    // provider ended and everything has been delivered; error: `error` says why.
    Status convert(PlanarAudioBuffer& output, const InputProvider& provider, std::string& error);

    // The resampler compensates its own filter delay: output frame 0 lines up with
    // input frame 0 and nothing is added at either end.
    Priming priming() const { return {}; }

  private:
    struct State;
    explicit SampleRateConverter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::media
