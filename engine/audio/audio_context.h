#pragma once
// KadroAudioContext: an audio file opened as a media asset, described by its first
// audio track's sample rate and the number of samples its duration amounts to at that
// rate. Made only by load(), which hands the context (or nothing) to a completion on
// the main queue; a finished context is never changed by the engine and may be passed
// between threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/media/url_asset.h"

namespace kadro {

class KadroAudioContext {
  public:
    using CompletionHandler = std::function<void(std::shared_ptr<KadroAudioContext>)>;

    KadroAudioContext(std::filesystem::path audioURL, int64_t totalSamples, double sampleRate,
                      std::shared_ptr<media::MediaURLAsset> asset,
                      std::shared_ptr<const media::MediaAssetTrack> assetTrack);

    const int64_t totalSamples;
    // The only member with a setter; changing it leaves totalSamples as it is.
    double sampleRate;
    const std::filesystem::path audioURL;
    const std::shared_ptr<media::MediaURLAsset> asset;
    const std::shared_ptr<const media::MediaAssetTrack> assetTrack;

    // Returns at once. The handler is called exactly once: on the main queue, or, when
    // the file has no audio track, before load returns on the calling thread. Every
    // failure hands it nothing and prints one line on the diagnostic output.
    static void load(const std::filesystem::path& fromAudioURL,
                     CompletionHandler completionHandler);

    // The samples a duration amounts to at a rate: value x rate / timescale in double
    // precision, in that order, truncated towards zero. Absent when that is not a finite
    // number that fits 64 bits.
    static std::optional<int64_t> sampleCount(media::RationalTime duration, double sampleRate);
};

}  // namespace kadro
