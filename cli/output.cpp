/*
 * Makes outside bytes printable and writes the command's lines: results to standard output, errors
 * and summaries to standard error, flushed as each line is written. printable() walks its input
 * with validSequenceLength, copies the sequences that accepts and hands other bytes to
 * appendByteEscape. The error reporters escape names and reasons themselves, so callers pass them
 * raw; printOutput writes its line as given.
 */
#include "cli/output.h"

#include <cstdio>
#include <cstdlib>

#include "cli/verbosity.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

// Length of the valid UTF-8 sequence that `text` starts with (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it starts with none.
std::size_t validSequenceLength(std::string_view text) {
    // The first byte is read unchecked, so `text` must not be empty; printable() calls this only
    // while bytes remain.
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte alone tells overlong forms and surrogates apart: ED A0 80 would be
        // U+D800, and A0 lies above the 9F allowed after ED.
        secondLow = lead == 0xE0 ? 0xA0 : secondLow;
        secondHigh = lead == 0xED ? 0x9F : secondHigh;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        secondLow = lead == 0xF0 ? 0x90 : secondLow;
        secondHigh = lead == 0xF4 ? 0x8F : secondHigh;
    } else {
        return 0;
    }
    // The size test comes first, so that byte(1) is never read past the end.
    if (text.size() < length || byte(1) < secondLow || byte(1) > secondHigh) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

void appendByteEscape(std::string& text, unsigned char byte) {
    constexpr char digits[] = "0123456789ABCDEF";
    text += "\\x";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

}  // namespace

std::string printable(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::string_view rest = bytes.substr(i);
        if (rest.starts_with("\\x")) {
            // Only the backslash is consumed; the "x" is copied on the next pass, so a literal
            // \x41 becomes \x5Cx41.
            appendByteEscape(text, '\\');
            ++i;
            continue;
        }
        const std::size_t length = validSequenceLength(rest);
        if (length == 0) {
            // One byte is escaped and the scan resumes right after it: E2 82 41 gives \xE2\x82A.
            appendByteEscape(text, static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            text.append(rest.substr(0, length));
            i += length;
        }
    }
    return text;
}

void printOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "kadro: %s: %s\n", printable(file).c_str(), printable(reason).c_str());
    std::fflush(stderr);
}

void reportFileError(const std::string& file, const std::string& error, bool json) {
    printError(file, error);
    if (json) {
        printOutput(
            jsonLine(nlohmann::json{{"file", printable(file)}, {"error", printable(error)}}));
    }
}

void printFileSummary(bool toOutput, bool jsonOutput, const std::string& text,
                      const nlohmann::json& json) {
    if (!toOutput) {
        if (verbosity() != Verbosity::quiet) {
            std::fprintf(stderr, "%s\n", text.c_str());
            std::fflush(stderr);
        }
        return;
    }
    printOutput(jsonOutput ? jsonLine(json) : text);
}

std::string jsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double jsonNumber(float value) {
    // Going through decimal text avoids the digits of a plain widening, which turns 0.1f into
    // 0.10000000149011612.
    return std::strtod(floatDescription(value).c_str(), nullptr);
}

}  // namespace kadro::cli
