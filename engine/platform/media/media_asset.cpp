/*
 * Opens a container, turns its streams into plain values, and lets the handle close the file on
 * return.
 */
#include "platform/media/media_asset.h"

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

MediaResult<MediaAssetInfo> probeMediaAsset(const std::filesystem::path& file) {
    auto container = detail::openContainer(file);
    if (!container) {
        return container.error();
    }
    return detail::describeAsset(*container.value());
}

}  // namespace kadro::media
