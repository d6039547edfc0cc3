/*
 * Brings in-memory samples to the rate the analyses take. The factory first rejects a bad rate,
 * empty input or too many samples, then either keeps a view of the caller's samples or fills a
 * vector of its own through the converter. A failed conversion comes back as an empty vector plus
 * an error text, which the factory turns into an invalidInput error.
 */
#include "analysis/analysis_samples.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "audio/audio_loader.h"
#include "platform/media/sample_rate_converter.h"

namespace kadro {

namespace {

AnalysisError invalid(std::string description) {
    return {AnalysisErrorKind::invalidInput, std::move(description)};
}

std::string rateText(double rate) {
    char text[48];
    std::snprintf(text, sizeof text, "%g Hz", rate);
    return text;
}

// The samples at `from` Hz converted to the analyses' rate; empty when the converter
// fails.
std::vector<float> resampled(std::span<const float> samples, double from, std::string& error) {
    using media::SampleRateConverter;
    const auto source = media::AudioFormat::make(from, 1);
    const auto target = media::AudioFormat::make(AudioLoader::targetSampleRate, 1);
    auto input = media::PlanarAudioBuffer::adopt(
        *source, {std::vector<float>(samples.begin(), samples.end())});
    auto converter = SampleRateConverter::create(*source, *target);
    constexpr uint32_t blockFrames = 1 << 16;
    auto output = media::PlanarAudioBuffer::allocate(*target, blockFrames);
    if (!input || !converter || !output) {
        error =
            "cannot resample " + rateText(from) + " to " + rateText(AudioLoader::targetSampleRate);
        return {};
    }
    bool given = false;
    // The converter pulls its input: the first request gets the whole recording as one buffer, and
    // later ones get null with endOfStream, which tells it to finish.
    const SampleRateConverter::InputProvider provider =
        [&](SampleRateConverter::InputStatus& status) -> const media::PlanarAudioBuffer* {
        status = given ? SampleRateConverter::InputStatus::endOfStream
                       : SampleRateConverter::InputStatus::haveData;
        const bool first = !given;
        given = true;
        return first ? &*input : nullptr;
    };
    std::vector<float> converted;
    // Reserves the expected length, 22050 for 44100 samples at 44100 Hz. This only saves
    // reallocations; the loop may append more or fewer.
    converted.reserve(static_cast<std::size_t>(
        std::ceil(static_cast<double>(samples.size()) * AudioLoader::targetSampleRate / from)));
    for (;;) {
        const auto status = converter->convert(*output, provider, error);
        const auto block = output->channel(0);
        // Appended before the status is looked at, so that samples delivered with the closing
        // status are kept.
        converted.insert(converted.end(), block.begin(), block.end());
        if (status == SampleRateConverter::Status::error) {
            return {};
        }
        if (status != SampleRateConverter::Status::haveData) {
            return converted;
        }
    }
}

}  // namespace

AnalysisOutcome<AnalysisSamples> AnalysisSamples::of(std::span<const float> samples,
                                                     double sampleRate) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(sampleRate >= slowestRate && sampleRate <= fastestRate) ||
        sampleRate != std::floor(sampleRate)) {
        return invalid("the sample rate " + rateText(sampleRate) +
                       " is not a whole number of hertz within " + rateText(slowestRate) + " .. " +
                       rateText(fastestRate));
    }
    if (samples.empty()) {
        return invalid("no samples to analyse");
    }
    if (samples.size() > std::numeric_limits<uint32_t>::max()) {
        return invalid("more samples than 2^32 - 1");
    }
    AnalysisSamples result;
    if (sampleRate == AudioLoader::targetSampleRate) {
        result.given_ = samples;
        return result;
    }
    std::string error;
    result.resampled_ = resampled(samples, sampleRate, error);
    // An empty vector must not get through, because samples() takes emptiness as the sign to
    // return given_, which is unset on this path.
    if (result.resampled_.empty()) {
        return invalid(error.empty() ? "resampling gave no samples" : error);
    }
    return result;
}

double AnalysisSamples::seconds() const {
    return static_cast<double>(samples().size()) / AudioLoader::targetSampleRate;
}

}  // namespace kadro
