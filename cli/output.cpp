#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/onset_detector.h"

namespace kadro::cli {

void printOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "kadro: %s: %s\n", file.c_str(), reason.c_str());
    std::fflush(stderr);
}

void reportFileError(const std::string& file, const std::string& error, bool json) {
    printError(file, error);
    if (json) {
        printOutput(nlohmann::json{{"file", file}, {"error", error}}.dump());
    }
}

double jsonNumber(float value) {
    return std::strtod(floatDescription(value).c_str(), nullptr);
}

KadroOnsetDetector onsetDetectorFor(const KadroBPMDetector& settings) {
    return KadroOnsetDetector(settings.sampleRate, settings.hopSize, settings.chunkSize,
                              settings.minTempo, settings.maxTempo, settings.frequencyBands);
}

}  // namespace kadro::cli
