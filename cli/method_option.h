#pragma once
// The `--method` option of the commands that estimate tempos offline.

#include <CLI/CLI.hpp>

#include "beats/beat_sync.h"
#include "detector/tempogram_estimator.h"

namespace kadro::cli {

// Adds `--method NAME` to `command`, storing the method in `method`; an unknown name is
// a usage error that lists the known ones.
CLI::Option* addMethodOption(CLI::App* command, TempoMethod& method);

// The `--method NAME` of the commands that keep a beat grid live (sync, listen): tracker
// (the live beat tracker, the default), or the beat-sync engine's detection on the tempos
// of windowed or tempogram. Stores both choices.
CLI::Option* addLiveMethodOption(CLI::App* command, TempoMethod& tempo, BeatSyncMethod& sync);

}  // namespace kadro::cli
