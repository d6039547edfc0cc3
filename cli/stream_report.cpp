#include "cli/stream_report.h"

#include <nlohmann/json.hpp>
#include <string>

#include "cli/output.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

// Reports come once per analysis interval (a second); this much longer without one
// means they have stopped.
constexpr double reportGap = 1.5;

}  // namespace

void StreamReporter::print(double time, const KadroBPMDetector::AnalysisResult& r) {
    nlohmann::json line{{"time", time}, {"status", std::string(toString(r.status))}};
    std::string text = strprintf("%8.3f s  %-14s", time, std::string(toString(r.status)).c_str());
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

void StreamReporter::report(double time, const KadroBPMDetector::AnalysisResult& result) {
    if (result.status == KadroBPMDetectionStatus::normal) {
        print(time, result);
        lastShown_ = result.status;
        lastReport_ = time;
        return;
    }
    // Between two reports a buffer says "no beat" only because no analysis ran in it;
    // that is a change of status only once reports have stopped coming.
    const bool betweenReports = result.status == KadroBPMDetectionStatus::noBeatDetected &&
                                lastReport_ && time - *lastReport_ < reportGap;
    if (result.status != lastShown_ && !betweenReports) {
        print(time, result);
        lastShown_ = result.status;
    }
}

}  // namespace kadro::cli
