#pragma once
// Copies a time range of a file's first audio stream into a new file without
// re-encoding it. PCM is cut to the sample at both ends. A compressed stream (AAC) is
// cut on its packets: the packet before the range is kept as the decoder's pre-roll and
// the container's edit list says where the range starts and ends, so that players that
// honour edit lists start and stop on the sample.
//
// The new file is a QuickTime container for PCM (the M4A muxers refuse float PCM) and
// an M4A container for codecs that M4A carries, whatever the destination's name says.

#include <filesystem>
#include <optional>

#include "platform/media/media_types.h"

namespace kadro::media {

struct TimeRange {
    RationalTime start;
    RationalTime end;
};

// Fails without leaving a destination file when the source cannot be read, has no
// audio, or the range holds no audio of it; a range that runs past the end is cut at
// the end.
std::optional<MediaError> exportAudioTimeRange(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const TimeRange& range);

}  // namespace kadro::media
