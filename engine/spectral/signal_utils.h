#pragma once
// Gathers the signal, statistics, tempo, dispatch and logging helper headers.

#include "diagnostics/logging.h"
#include "platform/dispatch.h"
#include "spectral/autocorrelation.h"
#include "spectral/filters.h"
#include "spectral/series.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"
