// The audio loader on arbitrary file contents: every input is written to a file and
// loaded. A file that cannot be loaded must end in AudioLoaderError, never in a crash,
// a hang or a leak.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "fuzz/fuzz_support.h"

namespace {

// One private directory per process, so that parallel runs cannot share a file; it
// goes when the process ends normally.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        std::string name =
            (std::filesystem::temp_directory_path() / "kadro-loader-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = name;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& inputFile() {
    static const ScratchDirectory directory;
    static const std::filesystem::path file = directory.path / "input";
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kadro::fuzzing::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    {
        std::ofstream out(inputFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            std::perror("write fuzz input");
            std::abort();
        }
    }
    try {
        const std::vector<float> samples = kadro::AudioLoader().loadAudio(inputFile());
        // Reading every sample lets the sanitizers see a buffer that is shorter than
        // its claimed length.
        volatile float sum = 0.0f;
        for (const float sample : samples) {
            sum = sum + sample;
        }
    } catch (const kadro::AudioLoaderError&) {
    }
    return 0;
}
