#pragma once
// The `--method` option of the commands that estimate tempos offline.

#include <CLI/CLI.hpp>

#include "detector/tempogram_estimator.h"

namespace kadro::cli {

// Adds `--method NAME` to `command`, storing the method in `method`; an unknown name is
// a usage error that lists the known ones.
CLI::Option* addMethodOption(CLI::App* command, TempoMethod& method);

}  // namespace kadro::cli
