// KadroBeatSync: the phase and tempo correction loop that runs on every tempo update
// while synced. It measures where the window's most confident beat falls against the
// grid and nudges the anchor only after four errors agree in sign, never reversing the
// direction of its previous nudge within one synced period; with tempo correction on,
// a steady trend of late or early beats lengthens or shortens the interval a little.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "beats/beat_sync.h"
#include "diagnostics/logging.h"

namespace kadro {

namespace {

constexpr double trendBand = 0.015;  // seconds; an error beyond this counts for a trend
constexpr double trendShare = 0.83;  // share of the history that must agree
constexpr double tempoGain = 0.1;    // share of the mean error added to the interval
// A smaller change is not applied, and the error history is then kept.
constexpr double smallestTempoCorrection = 0.0005;  // seconds

std::string directionText(int direction) {
    return std::to_string(direction);
}

}  // namespace

// Does nothing without a beat in the window. Otherwise it turns the beat's position into stream
// time, compares it with the nearest beat of the grid and hands the signed difference to
// applyPhaseError; positive means the beat came later than the grid.
void KadroBeatSync::correctPhase(double audioTimestamp) {
    const Measurement measurement = measureWindow();
    if (!measurement.beat) {
        return;
    }
    const double windowSeconds = static_cast<double>(measurement.sampleCount) /
                                 static_cast<double>(configuration_.sampleRate);
    // The beat's time counts from the start of the window, and the window ends at audioTimestamp.
    // With 5 s of samples ending at 100.0, a beat at 4.2 was heard at 99.2.
    const double detected = audioTimestamp - (windowSeconds - measurement.beat->timestamp);
    const double interval = beatIntervalSeconds();
    // With the anchor at 10.0 and an interval of 0.5, a beat at 12.02 is 4.04 beats on and rounds
    // to 4; the grid has 12.0 there, so the error is +0.02 s.
    const double beatNum = std::round((detected - anchorAudioTimestamp) / interval);
    const double predicted = interval * beatNum + anchorAudioTimestamp;
    const double error = detected - predicted;
    KadroLogger::debug([&] {
        std::string line = "Phase: detected=" + f3(detected);
        line += ", predicted=";
        line += f3(predicted);
        line += ", error=";
        line += f3(error * 1000.0);
        line += "ms, beatNum=";
        // Converting a value that is not finite to an integer is undefined, so it is tested first.
        line += std::isfinite(beatNum) ? std::to_string(static_cast<long long>(beatNum)) : "nan";
        return line;
    });
    applyPhaseError(error);
}

void KadroBeatSync::applyPhaseError(double error) {
    // The limit is a share of the beat, so it narrows as the tempo rises. A rejected error touches
    // neither the signs nor the smoothed value.
    const double limit = beatIntervalSeconds() * configuration_.phaseOutlierThreshold;
    // Written so that an error that is not a number is rejected too.
    if (!(std::fabs(error) <= limit)) {
        KadroLogger::debug([&] {
            std::string line = "Phase correction: outlier rejected, error=" + f3(error * 1000.0);
            line += "ms, max=";
            line += f3(limit * 1000.0);
            line += "ms";
            return line;
        });
        return;
    }

    // An error of exactly zero counts as late.
    recentPhaseErrorSigns_.push_back(error >= 0.0);
    if (recentPhaseErrorSigns_.size() > phaseErrorSignHistoryCount) {
        recentPhaseErrorSigns_.erase(recentPhaseErrorSigns_.begin());
    }
    int signChanges = 0;
    for (std::size_t i = 1; i < recentPhaseErrorSigns_.size(); ++i) {
        signChanges += recentPhaseErrorSigns_[i] != recentPhaseErrorSigns_[i - 1] ? 1 : 0;
    }

    const double smoothing = configuration_.phaseErrorSmoothing;
    // With a smoothing of 0.5 and a start at 0, errors of 10 and 20 ms give 5 and then 12.5 ms.
    smoothedPhaseError_ = smoothing * error + (1.0 - smoothing) * smoothedPhaseError_;

    if (recentPhaseErrorSigns_.size() <= phaseErrorSignHistoryCount - 1) {
        KadroLogger::debug([&] {
            return "Phase correction: building history (" +
                   std::to_string(recentPhaseErrorSigns_.size()) + "/" +
                   std::to_string(phaseErrorSignHistoryCount) + "), waiting";
        });
        return;
    }

    // A single change of sign in the full history discards it together with the smoothed error, so
    // a new run of agreeing errors is needed before the next nudge. The error history for the
    // tempo is left alone.
    if (signChanges > 0) {
        KadroLogger::debug([&] {
            return "Phase correction: inconsistent signs (" + std::to_string(signChanges) +
                   " sign changes), resetting (keeping direction " +
                   directionText(lastCorrectionDirection_) + ")";
        });
        smoothedPhaseError_ = 0.0;
        recentPhaseErrorSigns_.clear();
        return;
    }

    if (std::fabs(smoothedPhaseError_) > configuration_.phaseErrorThreshold) {
        const double correction = smoothedPhaseError_ * configuration_.phaseCorrectionFactor;
        const int direction = correction < 0.0 ? -1 : 1;
        // A direction of 0 means no nudge has been made yet, and the first one may go either way.
        if (lastCorrectionDirection_ != 0 && direction != lastCorrectionDirection_) {
            KadroLogger::debug([&] {
                return "Phase correction: direction reversal blocked (was " +
                       directionText(lastCorrectionDirection_) + ", now " +
                       directionText(direction) + "), resetting (keeping direction)";
            });
            smoothedPhaseError_ = 0.0;
            recentPhaseErrorSigns_.clear();
            return;
        }
        // Both anchors move by the same amount, so they keep marking the same beat on their two
        // clocks. A late beat gives a positive correction and moves the grid later.
        anchorBeatWallTime += correction;
        anchorAudioTimestamp += correction;
        lastCorrectionDirection_ = direction;
        KadroLogger::debug([&] {
            std::string line =
                "Phase correction applied: smoothedError=" + f3(smoothedPhaseError_ * 1000.0);
            line += "ms, correction=";
            line += f3(correction * 1000.0);
            line += "ms";
            return line;
        });
        if (syncState_.isSynced()) {
            rescheduleAllActions(clock_->now());
        }
        // The grid has taken over this part of the error: of 12 ms smoothed and a factor of 0.5, 6
        // ms move the anchors and 6 ms remain. The signs are kept, so the next agreeing error can
        // nudge again at once.
        smoothedPhaseError_ -= correction;
    }

    // Only errors that passed every check above get here. The raw error is stored, not the
    // smoothed one.
    phaseErrorHistory_.push_back(error);
    if (phaseErrorHistory_.size() > phaseErrorHistoryCount) {
        phaseErrorHistory_.erase(phaseErrorHistory_.begin());
    }

    // A factor of zero turns tempo correction off, and so does one that is not a number.
    if (phaseErrorHistory_.size() != phaseErrorHistoryCount ||
        !(configuration_.tempoCorrectionFactor > 0.0)) {
        return;
    }
    const auto late = std::count_if(phaseErrorHistory_.begin(), phaseErrorHistory_.end(),
                                    [](double e) { return e > trendBand; });
    const auto early = std::count_if(phaseErrorHistory_.begin(), phaseErrorHistory_.end(),
                                     [](double e) { return e < -trendBand; });
    // Rounded up to whole errors: a history of twelve, for example, would need ceil(9.96) = 10 on
    // one side. Errors inside the band count for neither side but still enter the mean.
    const auto required = static_cast<std::ptrdiff_t>(
        std::ceil(trendShare * static_cast<double>(phaseErrorHistoryCount)));
    const double avg = std::accumulate(phaseErrorHistory_.begin(), phaseErrorHistory_.end(), 0.0) /
                       static_cast<double>(phaseErrorHistoryCount);
    const double interval = beatIntervalSeconds();
    // With a factor of 1, a mean error of 20 ms proposes 2 ms more per beat, before the bound.
    const double proposed = configuration_.tempoCorrectionFactor * avg * tempoGain;
    const double bound = configuration_.maxIntervalCorrection * interval;
    double correction = 0.0;
    const char* trend = nullptr;
    if (late >= required) {
        correction = std::min(proposed, bound);
        // The mean can be small or even negative although enough errors were late, if another was
        // very early. The interval then stays as it is.
        if (!(correction > smallestTempoCorrection)) {
            return;
        }
        trend = "late";
    } else if (early >= required) {
        correction = std::max(proposed, -bound);
        if (!(correction < -smallestTempoCorrection)) {
            return;
        }
        trend = "early";
    } else {
        return;
    }
    setBeatIntervalSeconds(interval + correction);
    KadroLogger::debug([&] {
        std::string line = "Tempo correction (";
        line += trend;
        line += " trend): avgError=";
        line += f3(avg * 1000.0);
        line += correction > 0.0 ? "ms, correction=+" : "ms, correction=";
        line += f3(correction * 1000.0);
        line += "ms, newInterval=";
        line += f3(beatIntervalSeconds());
        line += "s";
        return line;
    });
    // These errors were measured against the old interval, so the new one is judged on a fresh
    // history.
    phaseErrorHistory_.clear();
    if (syncState_.isSynced()) {
        rescheduleAllActions(clock_->now());
    }
}

}  // namespace kadro
