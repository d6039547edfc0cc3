/*
 * Sorts an engine exception into an AnalysisErrorKind by its dynamic type. guardedAnalysis calls
 * this from its catch block, so that a thrown error becomes a returned value.
 */
#include "analysis/analysis_outcome.h"

#include <stdexcept>

#include "audio/audio_loader.h"
#include "detector/detector_types.h"

namespace kadro {

AnalysisError AnalysisError::from(const std::exception& error) {
    // Stays in place for an exception that matches no branch below, such as std::bad_alloc; its
    // message is still passed on.
    AnalysisErrorKind kind = AnalysisErrorKind::noResult;
    if (dynamic_cast<const AudioLoaderError*>(&error) != nullptr) {
        kind = AnalysisErrorKind::unreadable;
    } else if (const auto* estimation = dynamic_cast<const EstimationError*>(&error)) {
        switch (estimation->errorCase()) {
            case EstimationError::Case::audioTooShort:
                kind = AnalysisErrorKind::tooShort;
                break;
            case EstimationError::Case::insufficientSamples:
                kind = AnalysisErrorKind::invalidInput;
                break;
            case EstimationError::Case::noResult:
                kind = AnalysisErrorKind::noResult;
                break;
        }
    } else if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
        kind = AnalysisErrorKind::invalidOptions;
    }
    return {kind, error.what()};
}

}  // namespace kadro
