#pragma once
// What an analysis of the layer returns: its result, or the error that prevented it as a
// value with a message fit to show a user, the way the media layer returns MediaResult.

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace kadro {

enum class AnalysisErrorKind {
    invalidOptions,  // an options field out of its documented range
    invalidInput,    // no samples, or a sample rate the analysis cannot take
    unreadable,      // a file that is missing, not audio, or fails to decode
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

// A value or the error that prevented it.
template <typename T>
class AnalysisOutcome {
  public:
    AnalysisOutcome(T value) : content_(std::move(value)) {}
    AnalysisOutcome(AnalysisError error) : content_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(content_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(content_); }
    const T& value() const { return std::get<T>(content_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const AnalysisError& error() const { return std::get<AnalysisError>(content_); }

  private:
    std::variant<T, AnalysisError> content_;
};

}  // namespace kadro
