#pragma once
// The `--method` option of the commands that estimate tempos offline.

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "detector/tempogram_estimator.h"

namespace kadro::cli {

// Adds `--method NAME` to `command`, storing the method in `method`; an unknown name is
// a usage error that lists the known ones.
CLI::Option* addMethodOption(CLI::App* command, TempoMethod& method);

// The tempogram estimator searches its tempo in the user's range: a given end replaces
// the estimator's own; an end left open moves, when it must, to keep an octave.
void searchTempogramIn(const TempoRange& range, TempogramOptions& options);

}  // namespace kadro::cli
