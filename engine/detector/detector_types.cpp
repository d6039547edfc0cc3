/*
 * Turns the detector's enum values into the fixed names, tags and numbers used outside it, and
 * builds the errors of the offline estimate. The switches have no default label and put their
 * fallback after the closing brace, so a value outside the enumerators still returns something
 * defined. Parsing a name goes back through rawValue(), which keeps the two directions in step.
 */
#include "detector/detector_types.h"

#include "diagnostics/logging.h"

namespace kadro {

std::string_view toString(KadroBPMDetectionStatus status) {
    switch (status) {
        case KadroBPMDetectionStatus::normal:
            return "normal";
        case KadroBPMDetectionStatus::silence:
            return "silence";
        case KadroBPMDetectionStatus::warmingUp:
            return "warmingUp";
        case KadroBPMDetectionStatus::noBeatDetected:
            return "noBeatDetected";
    }
    return "unknown";
}

std::string_view rawValue(BPMAlgorithmType type) {
    switch (type) {
        case BPMAlgorithmType::multiBand:
            return "multiBand";
        case BPMAlgorithmType::wideBand:
            return "wideBand";
        case BPMAlgorithmType::bassOnly:
            return "bassOnly";
        case BPMAlgorithmType::compressed:
            return "compressed";
    }
    return "";
}

// Compares with the name of each listed type, so the match is exact and case-sensitive:
// "multiBand" is found, "MultiBand" gives nullopt. A new algorithm must also join
// allBPMAlgorithmTypes, or its name will not parse.
std::optional<BPMAlgorithmType> algorithmTypeFromRawValue(std::string_view raw) {
    for (BPMAlgorithmType type : allBPMAlgorithmTypes) {
        if (rawValue(type) == raw) {
            return type;
        }
    }
    return std::nullopt;
}

std::string_view debugAnnotation(BPMAlgorithmType type) {
    switch (type) {
        case BPMAlgorithmType::multiBand:
            return "[A]";
        case BPMAlgorithmType::wideBand:
            return "[2]";
        case BPMAlgorithmType::bassOnly:
            return "[B]";
        case BPMAlgorithmType::compressed:
            return "[C]";
    }
    return "";
}

// The number is the enumerator's position, 0 for multiBand up to 3 for compressed, so reordering
// the enum changes it.
int64_t legacyIndex(BPMAlgorithmType type) {
    return static_cast<int64_t>(type);
}

int64_t plotSetNumber(BPMAlgorithmType type) {
    switch (type) {
        case BPMAlgorithmType::multiBand:
            return 1;
        case BPMAlgorithmType::wideBand:
            return 2;
        case BPMAlgorithmType::bassOnly:
            return 3;
        // Shares set 1 with multiBand, as both depend on the detector's first analyser.
        case BPMAlgorithmType::compressed:
            return 1;
    }
    return 0;
}

// The text rounds to one decimal, while the error object keeps the exact values for callers.
EstimationError EstimationError::audioTooShort(double duration, double requiredDuration) {
    return EstimationError(
        Case::audioTooShort,
        strprintf("Audio too short: %.1f seconds (minimum %.1f seconds required).", duration,
                  requiredDuration),
        duration, requiredDuration);
}

EstimationError EstimationError::insufficientSamples() {
    return EstimationError(Case::insufficientSamples, "Insufficient audio samples for analysis.");
}

EstimationError EstimationError::noResult() {
    return EstimationError(Case::noResult, "No tempo detected in audio.");
}

}  // namespace kadro
