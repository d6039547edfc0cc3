/*
 * Turns engine messages into calls of emitDiagnostic and formats the numbers that go into them.
 * Text from the debug helpers passes through writeLine, where a per-thread flag can stop notes
 * before they reach the sink. Two independent switches gate debug text: the process-wide one in
 * DebugConfig, and the DEBUG_LOGGING variable, which is looked up anew on each call.
 */
#include "diagnostics/logging.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

namespace kadro {

namespace {
// Kept per thread, so that silencing one thread leaves the notes of the others alone.
thread_local bool notesDropped = false;
}  // namespace

// Saves the old flag before setting it, so that guards nest: an inner one restores true, and notes
// resume when the outermost ends.
RepeatedNotesDropped::RepeatedNotesDropped() : previous_(notesDropped) {
    notesDropped = true;
}

RepeatedNotesDropped::~RepeatedNotesDropped() {
    notesDropped = previous_;
}

void writeLine(std::string_view text, std::string_view terminator) {
    writeLine(DiagnosticLevel::note, text, terminator);
}

void writeLine(DiagnosticLevel level, std::string_view text, std::string_view terminator) {
    if (level == DiagnosticLevel::note && notesDropped) {
        return;
    }
    emitDiagnostic(level, text, terminator);
}

void DebugConfig::log(std::string_view message) {
    if (enableDebugLogging()) {
        writeLine(DiagnosticLevel::debug, message);
    }
}

void KadroLogger::testLog(std::string_view message) {
    std::string line = "[Tests] ";
    line.append(message);
    writeLine(line);
}

bool dlogEnabled() {
    const char* value = std::getenv("DEBUG_LOGGING");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void dlog(std::string_view message) {
    if (dlogEnabled()) {
        writeLine(DiagnosticLevel::debug, message);
    }
}

static std::string vformat(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its va_list and args is needed again for the real write, so it
    // works on a copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    // The extra char holds the null that vsnprintf appends, and the resize drops it: "abc"
    // measures 3, is written into 4 and ends as 3.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void dlogFormatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    writeLine(DiagnosticLevel::debug, text);
}

std::string strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

const std::locale& userLocale() {
    // Built once, on the first call; later changes to the environment have no effect.
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

std::string formatFixed(double value, int digits, const std::locale& locale) {
    std::ostringstream out;
    out.imbue(locale);
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

std::string formatFixed(double value, int digits) {
    return formatFixed(value, digits, userLocale());
}

}  // namespace kadro

namespace kadro {

std::string floatDescription(float value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // An exponent counts as a mark of its own: 1e20 gives "1e+20", which must not become
    // "1e+20.0".
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

void kadro_dump_array(std::span<const float> x) {
    for (float v : x) {
        if (!DebugConfig::enableDebugLogging()) {
            return;
        }
        writeLine(DiagnosticLevel::debug, strprintf("%.03f", static_cast<double>(v)));
    }
}

}  // namespace kadro
