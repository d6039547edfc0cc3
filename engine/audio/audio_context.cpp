/*
 * Turns a media file into a context holding its sample rate and length in samples. load() opens
 * the asset, takes its first audio track and waits for the duration to load; the callback then
 * builds the context from both and passes it to the main queue. A file without an audio track ends
 * earlier, with the handler called directly on the caller's thread.
 */
#include "audio/audio_context.h"

#include <cmath>
#include <limits>

#include "diagnostics/logging.h"
#include "platform/main_queue.h"

namespace kadro {

namespace {

using media::KeyValueStatus;

// Call only once the asset reports its duration as loaded, since the duration is read here.
// Returns null when no context can be made.
std::shared_ptr<KadroAudioContext> contextFromLoadedDuration(
    const std::filesystem::path& url, const std::shared_ptr<media::MediaURLAsset>& asset,
    const std::shared_ptr<const media::MediaAssetTrack>& track) {
    const auto& descriptions = track->formatDescriptions;
    // The rate comes from the first format description alone, so both the list and its stream
    // description must be there before they are read.
    if (descriptions.empty() || !descriptions.front().audioStreamBasicDescription) {
        return nullptr;
    }
    const double sampleRate = descriptions.front().audioStreamBasicDescription->sampleRate;
    const auto samples = KadroAudioContext::sampleCount(asset->duration(), sampleRate);
    if (!samples) {
        writeLine(DiagnosticLevel::error,
                  "KadroAudioContext could not load asset: the duration is out of range");
        return nullptr;
    }
    return std::make_shared<KadroAudioContext>(url, *samples, sampleRate, asset, track);
}

}  // namespace

KadroAudioContext::KadroAudioContext(std::filesystem::path audioURL, int64_t totalSamples,
                                     double sampleRate, std::shared_ptr<media::MediaURLAsset> asset,
                                     std::shared_ptr<const media::MediaAssetTrack> assetTrack)
    : totalSamples(totalSamples),
      sampleRate(sampleRate),
      audioURL(std::move(audioURL)),
      asset(std::move(asset)),
      assetTrack(std::move(assetTrack)) {}

std::optional<int64_t> KadroAudioContext::sampleCount(media::RationalTime duration,
                                                      double sampleRate) {
    const double samples = (static_cast<double>(duration.value) * sampleRate) /
                           static_cast<double>(duration.timescale);
    // 2^63 itself does not fit; every double below it does.
    if (!std::isfinite(samples) || std::fabs(samples) >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(samples);
}

void KadroAudioContext::load(const std::filesystem::path& fromAudioURL,
                             CompletionHandler completionHandler) {
    auto asset = media::MediaURLAsset::open(fromAudioURL, {.preferPreciseDurationAndTiming = true});
    const auto tracks = asset->audioTracks();
    if (tracks.empty()) {
        writeLine(DiagnosticLevel::error, "KadroAudioContext failed to load AVAssetTrack");
        if (completionHandler) {
            completionHandler(nullptr);
        }
        return;
    }
    // Further audio tracks are ignored.
    auto track = tracks.front();
    // The callback may run after load() has returned, so it owns all it needs: copies of the path
    // and of the shared pointers, and the handler itself.
    asset->loadValuesAsynchronously({"duration"}, [url = fromAudioURL, asset, track,
                                                   handler = std::move(completionHandler)] {
        // Stays null in every branch but loaded, so each failure reaches the handler as nothing.
        std::shared_ptr<KadroAudioContext> context;
        std::optional<std::string> error;
        const KeyValueStatus status = asset->statusOfValue("duration", &error);
        switch (status) {
            case KeyValueStatus::loaded:
                context = contextFromLoadedDuration(url, asset, track);
                break;
            case KeyValueStatus::unknown:
                writeLine(DiagnosticLevel::error, "KadroAudioContext unknown status");
                break;
            case KeyValueStatus::loading:
                writeLine(DiagnosticLevel::error, "KadroAudioContext still loading (unexpected)");
                break;
            case KeyValueStatus::failed:
                writeLine(DiagnosticLevel::error, "KadroAudioContext could not load asset: " +
                                                      error.value_or("Unknown error"));
                break;
            case KeyValueStatus::cancelled:
                writeLine(DiagnosticLevel::error, "KadroAudioContext load cancelled");
                break;
            // Catches a value outside the named ones, which a cast or a later addition could
            // bring.
            default:
                writeLine(DiagnosticLevel::error,
                          "unknown status: " + std::to_string(static_cast<int>(status)));
                break;
        }
        // The one hand-over for all outcomes, placed after the switch so that no branch can skip
        // it or call twice. An empty handler is allowed and is tested on the main queue.
        MainQueue::shared().async([handler, context] {
            if (handler) {
                handler(context);
            }
        });
    });
}

}  // namespace kadro
