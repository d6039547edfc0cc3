#pragma once
// Opens a file as a media asset without decoding it: its duration and audio tracks.

#include <filesystem>

#include "platform/media/media_types.h"

namespace kadro::media {

// Fails with openFailed when the file cannot be opened as media. A media file without
// audio succeeds with no audio tracks.
MediaResult<MediaAssetInfo> probeMediaAsset(const std::filesystem::path& file);

}  // namespace kadro::media
