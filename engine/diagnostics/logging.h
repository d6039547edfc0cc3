#pragma once
// The engine's diagnostics: plain lines handed to the program's diagnostic sink
// (platform/diagnostic_sink.h; without one nothing is printed). One process-wide debug
// switch gates the engine's debug lines; KadroLogger::error always writes; dlog writes
// only when the environment variable DEBUG_LOGGING is exactly "1".

#include <atomic>
#include <concepts>
#include <locale>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/diagnostic_sink.h"

namespace kadro {

// Hands text and its terminator to the diagnostic sink as one line. Lines without a
// level are notes.
void writeLine(std::string_view text, std::string_view terminator = "\n");
void writeLine(DiagnosticLevel level, std::string_view text, std::string_view terminator = "\n");

// While one lives, the notes printed on its thread are dropped (errors and debug lines
// are not): for work that repeats what it has reported already, such as a second reading
// of a file whose trimmed silence was noted at the first.
class RepeatedNotesDropped {
  public:
    RepeatedNotesDropped();
    ~RepeatedNotesDropped();
    RepeatedNotesDropped(const RepeatedNotesDropped&) = delete;
    RepeatedNotesDropped& operator=(const RepeatedNotesDropped&) = delete;

  private:
    bool previous_;
};

class DebugConfig {
  public:
    static bool enableDebugLogging() { return enabled_.load(std::memory_order_relaxed); }
    static void setEnableDebugLogging(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    // Prints the message while the switch is on.
    static void log(std::string_view message);

  private:
    static inline std::atomic<bool> enabled_{false};
};

namespace detail {
template <typename T>
std::string describe(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << value;
        return out.str();
    }
}
}  // namespace detail

// Messages are passed as closures so that a message that is not printed (the debug switch
// is off, or no sink takes the engine's lines) is never built.
template <typename F>
concept MessageBuilder =
    std::invocable<F> && std::convertible_to<std::invoke_result_t<F>, std::string>;

struct KadroLogger {
    template <MessageBuilder F>
    static void error(F&& message) {
        if (diagnosticSinkInstalled()) {
            writeLine(DiagnosticLevel::error, std::string(message()));
        }
    }
    static void error(std::string_view message) { writeLine(DiagnosticLevel::error, message); }

    template <MessageBuilder F>
    static void debug(F&& message, bool force = false) {
        if ((force || DebugConfig::enableDebugLogging()) && diagnosticSinkInstalled()) {
            writeLine(DiagnosticLevel::debug, std::string(message()));
        }
    }
    static void debug(std::string_view message, bool force = false) {
        if (force || DebugConfig::enableDebugLogging()) {
            writeLine(DiagnosticLevel::debug, message);
        }
    }

    // Prints the values' textual forms joined by the separator, ended by the terminator:
    // KadroLogger::debug(std::tuple{"bpm", 120.5}, " ", "\n").
    template <typename... Items>
    static void debug(const std::tuple<Items...>& items, std::string_view separator = " ",
                      std::string_view terminator = "\n", bool force = false) {
        if (!(force || DebugConfig::enableDebugLogging())) {
            return;
        }
        std::string text;
        std::apply(
            [&](const Items&... item) {
                bool first = true;
                ((text += (first ? "" : std::string(separator)) + detail::describe(item),
                  first = false),
                 ...);
            },
            items);
        writeLine(DiagnosticLevel::debug, text, terminator);
    }

    static void testLog(std::string_view message);
};

// True when DEBUG_LOGGING is exactly "1"; read on every call.
bool dlogEnabled();
void dlog(std::string_view message);
void dlogFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
template <typename... Args>
requires(sizeof...(Args) > 0) void dlog(const char* format, Args... args) {
    if (dlogEnabled()) {
        dlogFormatted(format, args...);
    }
}

// Fixed-digit formatting in the user's locale (decimal separator and grouping).
std::string formatFixed(double value, int digits);
std::string formatFixed(double value, int digits, const std::locale& locale);
// The locale of the environment (LC_ALL, LC_NUMERIC, LANG), or the classic one when
// the environment names a locale this system does not have.
const std::locale& userLocale();

template <std::floating_point T>
std::string f1(T value) {
    return formatFixed(static_cast<double>(value), 1);
}
template <std::floating_point T>
std::string f2(T value) {
    return formatFixed(static_cast<double>(value), 2);
}
template <std::floating_point T>
std::string f3(T value) {
    return formatFixed(static_cast<double>(value), 3);
}

// The default textual form of a float: shortest round-trip digits, integral values
// with ".0" (4 -> "4.0", 2.5 -> "2.5").
std::string floatDescription(float value);

// Prints each value as "%.03f" while debug logging is on.
void kadro_dump_array(std::span<const float> x);

// printf-style formatting into a string (C locale for numbers is not implied: the
// process locale applies, which the engine leaves as "C").
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kadro
