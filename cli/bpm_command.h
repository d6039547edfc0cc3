#pragma once
// The tempo report of `kadro bpm`, which `kadro` without a subcommand gives as well.

#include <string>
#include <vector>

#include "detector/tempogram_estimator.h"

namespace kadro::cli {

// One line per file, in the order given, with `jobs` files analysed at once (0: one per
// core) by `method`; returns the exit status.
int reportTempos(const std::vector<std::string>& files, bool json, unsigned jobs,
                 TempoMethod method = TempoMethod::windowed);

}  // namespace kadro::cli
