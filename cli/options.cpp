/*
 * Implements what the subcommands share: tempo range options, output formats and audio input.
 * Option values are checked in two stages, first each value by its validator during parsing, then
 * the combination by resolveTempoRange() or formatOptionsError() once all are known. RecordWriter
 * turns each JSON record into a line of the chosen format, and AudioInput makes standard input
 * look like a regular file for as long as the object lives.
 */
#include "cli/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "cli/commands.h"
#include "cli/output.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

constexpr double leastTempo = TempoRange::slowest;
constexpr double greatestTempo = TempoRange::fastest;

// "80-160" as two tempos; absent when the text is not of that form.
std::optional<std::pair<float, float>> parseRange(const std::string& text) {
    // The search starts at the second character so that a leading minus counts as a sign: "80-160"
    // splits at index 2, while "-80-160" splits at 3 and gives -80, which the validator then
    // refuses. A lone "80" or "-80" has no separator and is absent.
    const auto dash = text.find('-', 1);
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    float low = 0.0f;
    float high = 0.0f;
    if (!CLI::detail::lexical_cast(text.substr(0, dash), low) ||
        !CLI::detail::lexical_cast(text.substr(dash + 1), high)) {
        return std::nullopt;
    }
    return std::pair{low, high};
}

std::string tempoText(float bpm) {
    return strprintf("%g", static_cast<double>(bpm));
}

}  // namespace

void addTempoRangeOptions(CLI::App* command, TempoRangeOptions& options,
                          const std::string& defaults) {
    auto* min = command->add_option("--min-bpm", options.minBPM, "Slowest tempo of the range")
                    ->check(inRange(leastTempo, greatestTempo));
    auto* max = command->add_option("--max-bpm", options.maxBPM, "Fastest tempo of the range")
                    ->check(inRange(leastTempo, greatestTempo));
    command
        ->add_option("--range", options.range,
                     "Tempo range as MIN-MAX, such as 80-160; it must span at least an octave "
                     "(MAX at least twice MIN). " +
                         defaults)
        ->check(CLI::Validator(
            [](std::string& input) -> std::string {
                const auto range = parseRange(input);
                if (!range) {
                    return input + " is not a range such as 80-160";
                }
                for (const float end : {range->first, range->second}) {
                    // "nan" and "inf" parse as numbers, and NaN passes both comparisons, hence the
                    // test for finite values. Whether the two ends fit together is checked later,
                    // in resolveTempoRange().
                    if (!std::isfinite(end) || end < leastTempo || end > greatestTempo) {
                        return input + " is not within " + tempoText(leastTempo) + " .. " +
                               tempoText(greatestTempo);
                    }
                }
                return {};
            },
            "MIN-MAX"))
        ->excludes(min)
        ->excludes(max);
}

// Overlays the given ends on the defaults: with defaults of 60 and 180, --min-bpm 80 gives 80 to
// 180. The range is judged at the end, because a single end can be judged only together with the
// default it is paired with.
ResolvedRange resolveTempoRange(const TempoRangeOptions& options, TempoRange defaults) {
    TempoRange range = defaults;
    if (options.range) {
        // Dereferenced without a test below: the text must have passed the validator of --range,
        // which uses the same parseRange().
        const auto ends = parseRange(*options.range);
        range.min = ends->first;
        range.max = ends->second;
    }
    if (options.minBPM) {
        range.min = options.minBPM;
    }
    if (options.maxBPM) {
        range.max = options.maxBPM;
    }
    return {range, range.problem()};
}

Format FormatOptions::resolved() const {
    // --json wins over `format`, which still holds "plain" when just the flag was given.
    if (json || format == "json") {
        return Format::json;
    }
    if (format == "tsv") {
        return Format::tsv;
    }
    if (format == "csv") {
        return Format::csv;
    }
    return Format::plain;
}

void addFormatOptions(CLI::App* command, FormatOptions& options) {
    auto* format =
        command
            ->add_option("--format", options.format,
                         "Output: plain (default), tsv, csv or json (one object per line)")
            ->check(CLI::IsMember({"plain", "tsv", "csv", "json"}));
    command->add_flag("--json", options.json, "The same as --format json")->excludes(format);
    command->add_flag("--header", options.header, "With tsv or csv: a first line of column names");
}

std::string formatOptionsError(const FormatOptions& options) {
    const Format format = options.resolved();
    // Tested on the resolved format, so --header is refused with --json too, and with the default
    // plain output.
    if (options.header && format != Format::tsv && format != Format::csv) {
        return "--header goes with --format tsv or csv";
    }
    return {};
}

RecordWriter::RecordWriter(Format format, bool header, std::vector<std::string> columns)
    : format_(format), header_(header), columns_(std::move(columns)) {}

// Text of one tsv or csv field. Null becomes an empty field, strings lose their JSON quotes, and
// other values are written as JSON.
std::string RecordWriter::field(const nlohmann::json& value) const {
    std::string text;
    if (value.is_null()) {
        return text;
    }
    text = value.is_string() ? value.get<std::string>() : jsonLine(value);
    if (format_ == Format::tsv) {
        // A tab or line break inside a value would split it; names keep them as escapes.
        std::string escaped;
        for (const char c : text) {
            escaped += c == '\t'   ? std::string("\\t")
                       : c == '\n' ? std::string("\\n")
                                   : std::string(1, c);
        }
        return escaped;
    }
    // Quoted just when a character would break the row, with inner quotes doubled: say "hi"
    // becomes "say ""hi""".
    if (format_ == Format::csv && text.find_first_of(",\"\r\n") != std::string::npos) {
        std::string quoted = "\"";
        for (const char c : text) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        return quoted + "\"";
    }
    return text;
}

void RecordWriter::write(const nlohmann::json& record, const std::string& plain) {
    switch (format_) {
        case Format::plain:
            printOutput(plain);
            return;
        case Format::json:
            printOutput(jsonLine(record));
            return;
        case Format::tsv:
        case Format::csv:
            break;
    }
    const char separator = format_ == Format::tsv ? '\t' : ',';
    // The header goes out with the first record and the flag is then cleared, so a run that writes
    // no record prints no header either.
    if (header_) {
        header_ = false;
        std::string line;
        for (const std::string& column : columns_) {
            line += (line.empty() ? "" : std::string(1, separator)) + column;
        }
        printOutput(line);
    }
    std::string line;
    // The columns, not the record, decide the order and number of fields. A missing field is left
    // empty and one without a column is dropped: with the columns file, index, time, magnitude and
    // error, a failed a.wav gives a.wav,,,,reason in csv.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) {
            line += separator;
        }
        const auto value = record.find(columns_[i]);
        if (value != record.end()) {
            line += field(*value);
        }
    }
    printOutput(line);
}

void RecordWriter::writeError(const std::string& file, const std::string& error) {
    if (format_ != Format::plain) {
        write(nlohmann::json{{"file", printable(file)}, {"error", printable(error)}}, {});
    }
}

void reportFileError(const std::string& file, const std::string& error, RecordWriter& writer) {
    printError(file, error);
    writer.writeError(file, error);
}

AudioInput::AudioInput(std::string name) : name_(std::move(name)) {
    if (name_ != "-") {
        return;
    }
    std::string spool = (std::filesystem::temp_directory_path() / "kadro-input-XXXXXX").string();
    // mkostemp() replaces the X characters inside `spool` itself, so the name is valid only after
    // this call. The file is readable and writable by its owner alone and is not inherited by
    // programs started later.
    const int fd = ::mkostemp(spool.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot make a temporary file for standard input: " +
                                 std::error_code(errno, std::generic_category()).message());
    }
    spool_ = spool;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // -1 marks a failure of either read() or write(), so both share the cleanup below. write()
        // may take less than it was given: after 4096 of 65536 bytes the next call continues at
        // buffer + 4096.
        ssize_t written = got < 0 ? -1 : 0;
        while (written >= 0 && written < got) {
            const ssize_t n =
                ::write(fd, buffer + written, static_cast<std::size_t>(got - written));
            if (n < 0 && errno != EINTR) {
                written = -1;
            } else if (n > 0) {
                written += n;
            }
        }
        if (written < 0) {
            // Taken before close() and unlink(), which can change errno. The file is removed here
            // because the destructor does not run for an object whose constructor throws.
            const std::string reason = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            ::unlink(spool.c_str());
            spool_.reset();
            throw std::runtime_error("cannot read standard input: " + reason);
        }
    }
    ::close(fd);
}

AudioInput::~AudioInput() {
    if (spool_) {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove(*spool_, ignored);
    }
}

std::filesystem::path AudioInput::path() const {
    return spool_ ? *spool_ : std::filesystem::path(name_);
}

std::string AudioInput::describe(std::string message) const {
    if (!spool_) {
        return message;
    }
    // The full path goes first; replacing the bare file name first would leave its directory in
    // front of the dash. So "/tmp/kadro-input-ab12CD: no audio" becomes "-: no audio".
    for (const std::string& spoolName : {spool_->string(), spool_->filename().string()}) {
        for (auto at = message.find(spoolName); at != std::string::npos;
             at = message.find(spoolName, at + 1)) {
            message.replace(at, spoolName.size(), "-");
        }
    }
    return message;
}

bool standardInputNamedTwice(const std::vector<std::string>& files) {
    return std::count(files.begin(), files.end(), "-") > 1;
}

}  // namespace kadro::cli
