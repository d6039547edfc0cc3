#pragma once
// What an analysis of the layer returns: its result, or the error that prevented it as a
// value with a message fit to show a user, the way the media layer returns MediaResult.

#include <exception>
#include <optional>
#include <string>

#include "platform/value_or_error.h"

namespace kadro {

enum class AnalysisErrorKind {
    invalidOptions,  // an options field out of its documented range
    invalidInput,    // no samples, or a sample rate the analysis cannot take
    unreadable,      // a file that is missing, not audio, or fails to decode
    deviceFailed,    // an audio device that cannot be opened or started
    tooShort,        // too little audio for the analysis
    noResult,        // the analysis ran and found nothing to report
};

struct AnalysisError {
    AnalysisErrorKind kind = AnalysisErrorKind::invalidInput;
    // The text the engine's own errors carry (for a file, as AudioLoader words it).
    std::string description;

    // The error an exception from the engine below stands for; `what()` is kept word for
    // word, so that a front end prints what it printed when it caught the exception.
    static AnalysisError from(const std::exception& error);
};

// A result or the error that prevented it.
template <typename T>
using AnalysisOutcome = ValueOrError<T, AnalysisError>;

// The outcome of `run` (a callable returning an AnalysisOutcome<T>), or `optionsError`
// when there is one; what the engine below throws comes back as its error value.
template <typename T, typename Run>
AnalysisOutcome<T> guardedAnalysis(const std::optional<AnalysisError>& optionsError, Run&& run) {
    if (optionsError) {
        return *optionsError;
    }
    try {
        return run();
    } catch (const std::exception& e) {
        return AnalysisError::from(e);
    }
}

}  // namespace kadro
