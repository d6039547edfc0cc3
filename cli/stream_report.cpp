#include "cli/stream_report.h"

#include <nlohmann/json.hpp>
#include <string>

#include "cli/output.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

void StreamReporter::print(double time, KadroBPMDetectionStatus status,
                           const KadroBPMDetector::AnalysisResult& r) {
    nlohmann::json line{{"time", time}, {"status", std::string(toString(status))}};
    std::string text = strprintf("%8.3f s  %-14s", time, std::string(toString(status)).c_str());
    if (r.bpm) {
        const float bpm = range_.fold(*r.bpm);
        line["bpm"] = jsonNumber(bpm);
        text += strprintf("  %7.2f BPM", static_cast<double>(bpm));
    }
    if (r.sd) {
        line["sd"] = jsonNumber(*r.sd);
        text += strprintf("  sd %.2f", static_cast<double>(*r.sd));
    }
    if (r.corr) {
        line["corr"] = jsonNumber(*r.corr);
        text += strprintf("  corr %.3f", static_cast<double>(*r.corr));
    }
    writer_.write(line, text);
}

void StreamReporter::report(double time, const LiveFollowerReport& report) {
    const KadroBPMDetector::AnalysisResult& result = report.result;
    if (result.status == KadroBPMDetectionStatus::normal) {
        print(time, result.status, result);
        lastShown_ = result.status;
        return;
    }
    // A block between two analyses says "no beat" only because none ran in it (the
    // detector's status from the end of the warm-up to its first analysis, too): the
    // status that holds is what the latest analysis found.
    if (report.shownStatus != lastShown_) {
        print(time, report.shownStatus, result);
        lastShown_ = report.shownStatus;
    }
}

}  // namespace kadro::cli
