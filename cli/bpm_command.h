#pragma once
// The tempo report of `kadro bpm`, which `kadro` without a subcommand gives as well.

#include <cstddef>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "cli/options.h"
#include "detector/tempogram_estimator.h"

namespace kadro::cli {

struct TempoReportSettings {
    Format format = Format::plain;
    bool header = false;
    TempoRange range;                            // the answer is folded into it by octaves
    bool loop = false;                           // each file is a seamless loop
    unsigned jobs = 0;                           // files analysed at once; 0: one per core
    TempoMethod method = TempoMethod::windowed;  // how each file's tempo is estimated
    // Tempo candidates listed per file, the answer first, with the confidence; 0: none,
    // and the report as without them.
    std::size_t candidates = 0;
};

// One line per file, in the order given; returns the exit status.
int reportTempos(const std::vector<NamedInput>& files, const TempoReportSettings& settings);

}  // namespace kadro::cli
