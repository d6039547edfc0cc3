#pragma once
// Options that several subcommands share: the tempo range an answer is steered into,
// the output format of results, and audio read from standard input.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/tempo_range.h"

namespace kadro::cli {

// --min-bpm, --max-bpm and --range A-B as given on the command line.
struct TempoRangeOptions {
    std::optional<float> minBPM;
    std::optional<float> maxBPM;
    std::optional<std::string> range;
};

// Adds the three options; `defaults` is said in the help text.
void addTempoRangeOptions(CLI::App* command, TempoRangeOptions& options,
                          const std::string& defaults);

// The range the options give over `defaults` (a given end replaces the default one), or
// the error text of one the analyses refuse (TempoRange::problem).
struct ResolvedRange {
    TempoRange range;
    std::string error;  // empty when the range is usable
};
ResolvedRange resolveTempoRange(const TempoRangeOptions& options, TempoRange defaults = {});

enum class Format { plain, tsv, csv, json };

struct FormatOptions {
    std::string format = "plain";
    bool json = false;  // --json, the same as --format json
    bool header = false;
    Format resolved() const;
};

// --format plain|tsv|csv|json, --json and --header.
void addFormatOptions(CLI::App* command, FormatOptions& options);
// Empty when the options fit together; else what is wrong.
std::string formatOptionsError(const FormatOptions& options);

// Writes result records on standard output in one format: plain lines as each
// command prints them, tab- or comma-separated values in a fixed column order (with
// a header line first when asked), or one JSON object per line.
class RecordWriter {
  public:
    RecordWriter(Format format, bool header, std::vector<std::string> columns);

    // `record` is a JSON object whose fields are named as the columns; `plain` is the
    // line printed in the plain format.
    void write(const nlohmann::json& record, const std::string& plain);
    // A file that gave no results: {"error","file"} in JSON, a row with only the file and
    // the error column in tsv and csv, nothing in the plain format (the error line on
    // standard error tells it).
    void writeError(const std::string& file, const std::string& error);
    Format format() const { return format_; }

  private:
    std::string field(const nlohmann::json& value) const;

    Format format_;
    bool header_;
    std::vector<std::string> columns_;
};

// The error line on standard error and the error record of `writer`.
void reportFileError(const std::string& file, const std::string& error, RecordWriter& writer);

// One audio input named on the command line. "-" is standard input, copied to a private
// temporary file (the decoders read regular files only, to know a file's length before
// decoding it) that is removed again when the input goes.
class AudioInput {
  public:
    // Throws std::runtime_error when standard input cannot be copied.
    explicit AudioInput(std::string name);
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // As given on the command line.
    const std::string& name() const { return name_; }
    // Where the audio is read from.
    std::filesystem::path path() const;
    // A message about the file, with the temporary file's name replaced by "-".
    std::string describe(std::string message) const;

  private:
    std::string name_;
    std::optional<std::filesystem::path> spool_;
};

// How many of the names are "-": at most one may be.
bool standardInputNamedTwice(const std::vector<std::string>& files);

}  // namespace kadro::cli
