#pragma once
// A value, or the error value that prevented it: what the engine's operations that can
// fail on their input return instead of throwing (media::MediaResult, AnalysisOutcome).

#include <utility>
#include <variant>

namespace kadro {

template <typename T, typename E>
class ValueOrError {
  public:
    ValueOrError(T value) : content_(std::move(value)) {}
    ValueOrError(E error) : content_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(content_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(content_); }
    const T& value() const { return std::get<T>(content_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const E& error() const { return std::get<E>(content_); }

  private:
    std::variant<T, E> content_;
};

}  // namespace kadro
