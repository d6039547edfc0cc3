// The readers of annotation files on arbitrary contents. Each input is written both as
// the test-media directory's "metadata.json" (beat times, read by the plot export) and as
// a Ballroom tempo annotation (read when validation builds the Ballroom set); then both
// readers run. Any content must end in "no annotation", never in a crash or an exception.

#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/data_directories.h"
#include "diagnostics/plot_files.h"
#include "validation/validation_set.h"

namespace {

namespace fs = std::filesystem;

// The clip both annotations are about: a Waltz of the Ballroom layout.
constexpr const char* clipName = "clip.wav";
constexpr const char* ballroom = "ballroom/B_1.0";

// One private test-media directory per process with an (empty) audio file for the
// Ballroom listing to find; it goes when the process ends normally.
struct MediaDirectory {
    fs::path root;
    fs::path metadata;
    fs::path tempoAnnotation;

    MediaDirectory() {
        std::string name = (fs::temp_directory_path() / "kadro-ground-truth-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root = name;
        const fs::path base = root / ballroom;
        fs::create_directories(base / "audio/Waltz");
        fs::create_directories(base / "annotations/tempo");
        std::ofstream(base / "audio/Waltz" / clipName).flush();
        metadata = root / "metadata.json";
        tempoAnnotation = base / "annotations/tempo/clip.bpm";
    }
    ~MediaDirectory() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const MediaDirectory& media() {
    static const MediaDirectory directory;
    return directory;
}

void write(const fs::path& file, const uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::perror("write fuzz input");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kadro::setTestMediaDirectory(media().root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    write(media().metadata, data, size);
    write(media().tempoAnnotation, data, size);

    kadro::plot::groundTruthBeatTimes(clipName);

    const kadro::ValidationSet set = kadro::ValidationSet::createBallroomValidationSet();
    for (const auto& clip : set.clips) {
        // The set keeps only tempos it can judge against.
        if (!std::isfinite(clip.actualTempo) || clip.actualTempo <= 0.0f) {
            std::abort();
        }
    }
    return 0;
}
