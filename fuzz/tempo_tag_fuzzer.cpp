// The file-name tempo tag ("[bpm=120]", "[bpm=118-122|60]") on arbitrary names: the
// parser, and the clip that validation builds from a tagged name, must handle any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "validation/validation_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const auto ranges = kadro::parseBPMFromFilename(name);
    if (!ranges) {
        return 0;
    }
    if (ranges->empty()) {
        std::abort();  // a tag is either absent or has at least one range
    }
    const auto clip = kadro::ValidationClip::fromTempoRanges(name, *ranges);
    clip.displayName();
    return 0;
}
