// `kadro bpm FILE...`: the tempo of every file, analysed in parallel, printed in the
// order given. A file that is a seamless loop (--loop) is analysed repeated to a length
// the analysis can work with, and its length is told in bars when it holds a whole
// number of them.

#include "cli/bpm_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "analysis/tempo_analysis.h"
#include "audio/decode_ahead.h"
#include "cli/commands.h"
#include "cli/method_option.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/verbosity.h"
#include "diagnostics/logging.h"
#include "platform/worker_pool.h"

namespace kadro::cli {

namespace {

struct BpmOptions {
    std::vector<std::string> files;
    FormatOptions format;
    TempoRangeOptions range;
    bool recursive = false;
    bool loop = false;
    unsigned jobs = 0;  // 0: one per core
    TempoMethod method = TempoMethod::windowed;
    std::size_t candidates = 0;
};

// The most candidates asked for: more than the octaves, thirds and halves of a tempo and
// a few other peaks of its evidence are rarely there.
constexpr std::size_t mostCandidates = 10;

struct FileResult {
    std::optional<TempoAnalysisResult> tempo;
    std::string error;
};

// Runs on one of the pool's threads; the estimate, given the same pool, runs right there.
FileResult analyse(const AudioInput& input, const TempoReportSettings& settings,
                   const std::shared_ptr<WorkerPool>& pool) {
    const FileLabel label(input.name());
    const TempoAnalysis analysis({.method = settings.method,
                                  .range = settings.range,
                                  .candidates = settings.candidates,
                                  .loop = settings.loop,
                                  .workerPool = pool});
    auto outcome = analysis.analyseFile(input.path());
    if (!outcome) {
        return {std::nullopt, input.describe(outcome.error().description)};
    }
    return {std::move(*outcome), {}};
}

std::vector<std::string> columns(const TempoReportSettings& settings) {
    std::vector<std::string> names{"file", "bpm", "corr", "sd"};
    if (settings.loop) {
        names.push_back("bars");
    }
    if (settings.candidates > 0) {
        names.push_back("confidence");
        for (std::size_t i = 1; i <= settings.candidates; ++i) {
            for (const char* field : {"bpm", "score", "relation"}) {
                names.push_back(strprintf("candidate%zu_%s", i, field));
            }
        }
    }
    names.push_back("error");
    return names;
}

// A share (score, confidence) with the digits that mean something.
double shareNumber(float share) {
    return std::round(static_cast<double>(share) * 1000.0) / 1000.0;
}

// How a candidate relates to the answer: "1" for the answer itself, a ratio such as
// "1/2" or "3/2", or nothing.
std::optional<std::string> relationText(const std::vector<TempoCandidate>& candidates,
                                        std::size_t i) {
    if (i == 0) {
        return "1";
    }
    const auto relation = tempoRelation(candidates[i].bpm, candidates.front().bpm);
    return relation ? std::optional<std::string>(*relation) : std::nullopt;
}

// The confidence and the candidates: a JSON array, or flat columns for
// tsv and csv; in the plain format, a line per candidate after the file's line.
void addAssessment(nlohmann::json& record, std::string& plain, Format format,
                   const TempoAssessment& assessment) {
    record["confidence"] = shareNumber(assessment.confidence);
    plain += strprintf("\tconfidence %.2f", static_cast<double>(assessment.confidence));
    const std::vector<TempoCandidate>& candidates = assessment.candidates;
    nlohmann::json alternatives = nlohmann::json::array();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const TempoCandidate& c = candidates[i];
        const auto relation = relationText(candidates, i);
        nlohmann::json entry{{"bpm", jsonNumber(c.bpm)}, {"score", shareNumber(c.score)}};
        if (relation) {
            entry["relation"] = *relation;
        }
        if (format == Format::json) {
            alternatives.push_back(std::move(entry));
        } else {
            for (const auto& [field, value] : entry.items()) {
                record[strprintf("candidate%zu_%s", i + 1, field.c_str())] = value;
            }
        }
        plain += strprintf("\n  %2zu. %7.2f BPM  score %.2f", i + 1, static_cast<double>(c.bpm),
                           static_cast<double>(c.score));
        if (i == 0) {
            plain += "  the answer";
        } else if (relation) {
            plain += "  ratio " + *relation;
        }
    }
    if (format == Format::json) {
        record["alternatives"] = std::move(alternatives);
    }
}

void writeResult(RecordWriter& writer, const std::string& file, const TempoAnalysisResult& r,
                 bool loop) {
    nlohmann::json record{{"file", printable(file)},
                          {"bpm", jsonNumber(r.bpm)},
                          {"corr", jsonNumber(r.corr)},
                          {"sd", jsonNumber(r.sd)}};
    std::string plain = strprintf("%s\t%.2f BPM\tcorr %.3f\tsd %.2f", printable(file).c_str(),
                                  static_cast<double>(r.bpm), static_cast<double>(r.corr),
                                  static_cast<double>(r.sd));
    if (loop && r.loopSeconds) {
        record["bars"] = r.bars ? nlohmann::json(*r.bars) : nlohmann::json(nullptr);
        plain += r.bars ? strprintf("\t%ld bars", *r.bars)
                        : strprintf("\t%.3f s, not whole bars", *r.loopSeconds);
    }
    if (r.assessment) {
        addAssessment(record, plain, writer.format(), *r.assessment);
    }
    writer.write(record, plain);
}

// The jobs asked for, else one per core; never more than there are files.
std::size_t workerCount(unsigned jobs, std::size_t files) {
    return std::min<std::size_t>(jobs > 0 ? jobs : WorkerPool::defaultThreadCount(), files);
}

using PendingResults = std::vector<std::future<FileResult>>;

}  // namespace

int reportTempos(const std::vector<NamedInput>& files, const TempoReportSettings& settings) {
    const std::size_t count = files.size();
    ProgressLine progress(count);
    // Standard input is read whole before any analysis starts.
    std::vector<std::unique_ptr<AudioInput>> inputs;
    std::vector<std::string> inputErrors(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!files[i].error.empty()) {
            inputs.push_back(nullptr);
            inputErrors[i] = files[i].error;
            continue;
        }
        try {
            inputs.push_back(std::make_unique<AudioInput>(files[i].name));
        } catch (const std::exception& e) {
            inputs.push_back(nullptr);
            inputErrors[i] = e.what();
        }
    }
    const std::size_t workers = workerCount(settings.jobs, count);
    auto pool = std::make_shared<WorkerPool>(workers, "kadro.bpm");
    // A file analysed on its own is decoded on a second thread when a core is spare (its
    // notes name it there too); with --jobs the threads in all stay within the number
    // given.
    if (settings.jobs > 0 && 2 * workers > settings.jobs) {
        DecodeAhead::setEnabled(false);
    }
    std::optional<FileLabel> decoderLabel;
    if (count == 1) {
        decoderLabel.emplace(inputs.front() ? inputs.front()->name() : files.front().name,
                             FileLabel::Scope::everyThread);
    }
    PendingResults results;
    results.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Weakly: a task must not own the pool that runs it. This function holds the pool
        // until every result is in.
        results.push_back(pool->submit([&, i, weakPool = std::weak_ptr<WorkerPool>(pool)] {
            if (!inputs[i]) {
                return FileResult{std::nullopt, inputErrors[i]};
            }
            return analyse(*inputs[i], settings, weakPool.lock());
        }));
    }

    RecordWriter writer(settings.format, settings.header, columns(settings));
    bool anyFailed = false;
    for (std::size_t i = 0; i < count; ++i) {
        const FileResult r = takeResult(results, i, progress);
        anyFailed = anyFailed || !r.tempo;
        if (r.tempo) {
            writeResult(writer, files[i].name, *r.tempo, settings.loop);
        } else {
            reportFileError(files[i].name, r.error, writer);
        }
    }
    return anyFailed ? exitFailed : exitOk;
}

void registerBpmCommand(CLI::App& app) {
    auto options = std::make_shared<BpmOptions>();
    auto* command = app.add_subcommand("bpm", "Estimate the tempo of audio files");
    command->footer(
        "Each line: the file, its tempo in BPM, corr (how strongly the onsets repeat at that "
        "beat period: the normalised autocorrelation, 0 to 1, higher is surer) and sd (the "
        "spread in BPM of the tempo reports the answer was chosen from: lower is steadier).\n"
        "With --method tempogram, corr is how clearly the tempo stands out from its relatives "
        "(a third, a half, two thirds ... of it or as many times it: 1 minus the best rival's "
        "share) and sd the spread in BPM of the tempos of its 8-second windows.\n"
        "Without a range the tempo is the analysis' own choice of octave, which mostly lies "
        "in 70-140 BPM; with one, the answer is folded by octaves into it (--method tempogram "
        "searches its tempo in the range).\n"
        "With --candidates N: after each line its N strongest distinct tempo candidates, the "
        "answer first, then its octaves, 3/2, 2/3 ... and other tempos with evidence, "
        "strongest first; each score (0 to 1) is the candidate's whole-recording evidence "
        "(as with --method tempogram) as a share of the best-supported tempo's. The list may "
        "be shorter than N. The line ends with the confidence (0 to 1): the chance that the "
        "answer is within 4 % of the tempo a listener counts, fitted on 120 generated clips "
        "and checked on 14 recordings; a guide for ranking answers, not a promise. corr does "
        "not tell that (wrong octaves repeat as strongly as right beats).");
    command
        ->add_option(
            "files", options->files,
            "Audio files, directories (with -r) and .m3u playlists; - reads standard input")
        ->required();
    addFormatOptions(command, options->format);
    addRecursiveFlag(command, options->recursive);
    addTempoRangeOptions(command, options->range, "Default: no range.");
    command->add_flag("--loop", options->loop,
                      "Each file is a seamless loop: analyse it repeated, and tell how many 4/4 "
                      "bars it holds when that is a whole number (within 2 % of the tempo)");
    command
        ->add_option("-j,--jobs", options->jobs,
                     "Files analysed at once, in threads at most (default: one per core; a file "
                     "analysed alone is decoded on a second core when one is spare)")
        ->check(inRange(1, 1024));
    addMethodOption(command, options->method);
    command
        ->add_option("--candidates", options->candidates,
                     "List the N strongest distinct tempo candidates of each file, the answer "
                     "first, each with a score (0 to 1) and its ratio to the answer where it is "
                     "a simple one (2, 1/2, 3/2, 2/3, 3, 1/3), and add the confidence; in JSON "
                     "\"alternatives\" and \"confidence\"")
        ->check(inRange(1, static_cast<double>(mostCandidates)));
    command->callback([options] {
        const ResolvedRange range = resolveTempoRange(options->range);
        std::string error = range.error.empty() ? formatOptionsError(options->format) : range.error;
        if (error.empty() && standardInputNamedTwice(options->files)) {
            error = "standard input (-) can be read only once";
        }
        if (!error.empty()) {
            printError("bpm", error);
            finishCommand(exitUsage);
        }
        finishCommand(reportTempos(expandInputs(options->files, options->recursive),
                                   {.format = options->format.resolved(),
                                    .header = options->format.header,
                                    .range = range.range,
                                    .loop = options->loop,
                                    .jobs = options->jobs,
                                    .method = options->method,
                                    .candidates = options->candidates}));
    });
}

}  // namespace kadro::cli
