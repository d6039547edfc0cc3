#pragma once
// The subcommands of the `kadro` command line.

#include <optional>
#include <string>
#include <vector>

namespace kadro::cli {

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;

struct BpmOptions {
    std::vector<std::string> files;
    bool json = false;
    unsigned jobs = 0;  // 0: one per core
};
int runBpm(const BpmOptions& options);

struct StreamOptions {
    std::string file;
    bool json = false;
    int bufferSize = 512;
};
int runStream(const StreamOptions& options);

struct OnsetsOptions {
    std::string file;
    bool json = false;
};
int runOnsets(const OnsetsOptions& options);

struct BeatsOptions {
    std::string file;
    bool json = false;
    std::optional<float> bpm;  // the offline estimate when absent
};
int runBeats(const BeatsOptions& options);

struct ValidateOptions {
    std::optional<std::string> set;        // "small", "mini" or "ballroom"
    std::optional<std::string> directory;  // below the test-media directory
    std::optional<std::string> file;
    std::optional<std::string> media;  // the test-media directory
    unsigned jobs = 0;                 // estimations at once; 0: one per core
};
int runValidate(const ValidateOptions& options);

struct PlotOptions {
    std::string file;
    std::optional<std::string> out;  // the plot-data directory, made when missing
};
int runPlot(const PlotOptions& options);

// Writes one line of the command's results to standard output. The engine's own
// diagnostic lines go to standard error, so standard output holds results only.
void printOutput(const std::string& line);
// One line on standard error naming the file and what went wrong.
void printError(const std::string& file, const std::string& reason);
// A float as a JSON number with its shortest exact digits (120.5, not 120.50000762939453).
double jsonNumber(float value);

}  // namespace kadro::cli
