// confidence_calibration: how well corr and the confidence of `kadro bpm` tell right
// answers from wrong ones on annotated clips. Right is Acc1 (within 4 % of the annotated
// tempo); octave-right also counts twice, three times, half or a third of it.
//
//   confidence_calibration [--fit [--features NAME,...]] [--dump] [DIR...]
//
// For each set and method: the accuracy per tenth of the confidence (0-0.1, ...,
// 0.9-1: clips, mean confidence, Acc1) and per decile of clips ranked by confidence and
// by corr (the tenth of the clips with the lowest value first), and the chance that a
// right answer ranks above a wrong one (AUC). --fit fits the confidence's logistic
// weights on the first set, prints them, and reports every set with them (fit on the
// first set, checked on the others, and five-fold within the first) from the features
// the engine uses for the method, or from those named with --features; --dump prints
// each clip's features. Without DIRs:
// ../shared/tuning and ../shared/_TestMedia beside the source tree.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/tempo_analysis.h"
#include "audio/audio_loader.h"
#include "detector/tempogram_estimator.h"
#include "diagnostics/logging.h"
#include "platform/worker_pool.h"
#include "spectral/tempo_arithmetic.h"

namespace {

using namespace kadro;
namespace fs = std::filesystem;

constexpr std::size_t featureCount = 6;
using Features = std::array<double, featureCount>;
constexpr const char* featureNames[featureCount] = {"answerScore", "rivalScore", "octaveScore",
                                                    "agreement",   "corr",       "octavesFrom120"};

struct Outcome {
    std::string name;
    double truth = 0;
    double bpm = 0;
    double corr = 0;
    double confidence = 0;
    Features features{};
    bool right = false;
    bool octaveRight = false;
};

bool near(double estimate, double truth) {
    return kadro::withinTempoTolerance(estimate, truth);
}

Features featuresOf(const TempoConfidenceFeatures& f) {
    return {f.answerScore, f.rivalScore, f.octaveScore, f.agreement, f.corr, f.octavesFrom120};
}

std::vector<Outcome> measure(const fs::path& dir, TempoMethod method,
                             const std::shared_ptr<WorkerPool>& pool) {
    std::vector<fs::path> paths;
    const std::regex tag(R"(\[bpm=([0-9.]+)\])");
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && std::regex_search(entry.path().filename().string(), tag)) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Outcome> outcomes;
    for (const fs::path& path : paths) {
        std::smatch m;
        const std::string name = path.filename().string();
        std::regex_search(name, m, tag);
        Outcome o{.name = name, .truth = std::stod(m[1])};
        try {
            const TempoAnalysis analysis({.method = method,
                                          .candidates = TempoAnalysisOptions::mostCandidates,
                                          .workerPool = pool});
            const auto outcome = analysis.analyseSamples(AudioLoader().loadAudio(path),
                                                         AudioLoader::targetSampleRate);
            if (!outcome) {
                throw std::runtime_error(outcome.error().description);
            }
            o.bpm = outcome->bpm;
            o.corr = outcome->corr;
            o.confidence = outcome->assessment->confidence;
            o.features = featuresOf(tempoConfidenceFeatures(
                outcome->assessment->candidates, outcome->assessment->agreement, outcome->corr));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
        o.right = near(o.bpm, o.truth);
        for (const double f : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
            o.octaveRight = o.octaveRight || near(o.bpm, f * o.truth);
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

double logistic(const std::vector<double>& w, const Features& x) {
    double z = w[0];
    for (std::size_t i = 0; i < featureCount; ++i) {
        z += w[i + 1] * x[i];
    }
    return 1.0 / (1.0 + std::exp(-z));
}

// Logistic regression by Newton's method with a small ridge on the feature weights.
std::vector<double> fit(const std::vector<Outcome>& outcomes) {
    constexpr std::size_t n = featureCount + 1;
    constexpr double ridge = 0.5;
    std::vector<double> w(n, 0.0);
    for (int iteration = 0; iteration < 50; ++iteration) {
        std::vector<double> gradient(n, 0.0);
        std::vector<std::vector<double>> hessian(n, std::vector<double>(n, 0.0));
        for (const Outcome& o : outcomes) {
            std::array<double, n> x{1.0};
            std::copy(o.features.begin(), o.features.end(), x.begin() + 1);
            const double p = logistic(w, o.features);
            for (std::size_t i = 0; i < n; ++i) {
                gradient[i] += (p - (o.right ? 1.0 : 0.0)) * x[i];
                for (std::size_t j = 0; j < n; ++j) {
                    hessian[i][j] += p * (1.0 - p) * x[i] * x[j];
                }
            }
        }
        for (std::size_t i = 1; i < n; ++i) {
            gradient[i] += ridge * w[i];
            hessian[i][i] += ridge;
        }
        // Solve hessian * step = gradient (Gaussian elimination with pivoting).
        std::vector<double> step = gradient;
        for (std::size_t c = 0; c < n; ++c) {
            std::size_t pivot = c;
            for (std::size_t r = c + 1; r < n; ++r) {
                if (std::abs(hessian[r][c]) > std::abs(hessian[pivot][c])) {
                    pivot = r;
                }
            }
            std::swap(hessian[c], hessian[pivot]);
            std::swap(step[c], step[pivot]);
            for (std::size_t r = 0; r < n; ++r) {
                if (r != c && hessian[c][c] != 0.0) {
                    const double f = hessian[r][c] / hessian[c][c];
                    for (std::size_t k = c; k < n; ++k) {
                        hessian[r][k] -= f * hessian[c][k];
                    }
                    step[r] -= f * step[c];
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            w[i] -= hessian[i][i] != 0.0 ? step[i] / hessian[i][i] : 0.0;
        }
    }
    return w;
}

// The chance that a right answer scores above a wrong one (ties count half).
double auc(const std::vector<Outcome>& outcomes, const std::function<double(const Outcome&)>& by,
           bool octave) {
    double pairs = 0.0;
    double above = 0.0;
    for (const Outcome& a : outcomes) {
        for (const Outcome& b : outcomes) {
            const bool aRight = octave ? a.octaveRight : a.right;
            const bool bRight = octave ? b.octaveRight : b.right;
            if (aRight && !bRight) {
                pairs += 1.0;
                above += by(a) > by(b) ? 1.0 : by(a) == by(b) ? 0.5 : 0.0;
            }
        }
    }
    return pairs > 0.0 ? above / pairs : 0.5;
}

void printBins(const std::vector<Outcome>& outcomes) {
    std::printf("  confidence  clips  mean conf  Acc1 %%\n");
    for (int bin = 0; bin < 10; ++bin) {
        int count = 0;
        int right = 0;
        double sum = 0.0;
        for (const Outcome& o : outcomes) {
            const int b = std::min(9, static_cast<int>(o.confidence * 10.0));
            if (b == bin) {
                ++count;
                right += o.right ? 1 : 0;
                sum += o.confidence;
            }
        }
        if (count > 0) {
            std::printf("  %.1f-%.1f    %5d  %9.2f  %6.1f\n", bin / 10.0, (bin + 1) / 10.0, count,
                        sum / count, 100.0 * right / count);
        } else {
            std::printf("  %.1f-%.1f    %5d\n", bin / 10.0, (bin + 1) / 10.0, 0);
        }
    }
}

void printDeciles(std::vector<Outcome> outcomes, const char* label,
                  const std::function<double(const Outcome&)>& by) {
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [&](const Outcome& a, const Outcome& b) { return by(a) < by(b); });
    std::printf("  %-10s decile  clips  range          Acc1 %%  octave-right %%\n", label);
    const std::size_t n = outcomes.size();
    for (std::size_t d = 0; d < 10; ++d) {
        const std::size_t from = d * n / 10;
        const std::size_t to = (d + 1) * n / 10;
        if (from == to) {
            continue;
        }
        int right = 0;
        int octave = 0;
        for (std::size_t i = from; i < to; ++i) {
            right += outcomes[i].right ? 1 : 0;
            octave += outcomes[i].octaveRight ? 1 : 0;
        }
        const auto count = static_cast<double>(to - from);
        std::printf("  %-10s %6zu  %5zu  %.3f-%.3f  %6.1f  %14.1f\n", "", d + 1, to - from,
                    by(outcomes[from]), by(outcomes[to - 1]), 100.0 * right / count,
                    100.0 * octave / count);
    }
}

void report(const std::vector<Outcome>& outcomes) {
    const auto confidence = [](const Outcome& o) { return o.confidence; };
    const auto corr = [](const Outcome& o) { return o.corr; };
    const auto right =
        std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.right; });
    std::printf("  Acc1 %.1f %% of %zu clips\n",
                100.0 * static_cast<double>(right) / static_cast<double>(outcomes.size()),
                outcomes.size());
    std::printf(
        "  AUC for Acc1: corr %.3f, confidence %.3f;  for octave-right: corr %.3f, "
        "confidence %.3f\n",
        auc(outcomes, corr, false), auc(outcomes, confidence, false), auc(outcomes, corr, true),
        auc(outcomes, confidence, true));
    printBins(outcomes);
    printDeciles(outcomes, "confidence", confidence);
    printDeciles(outcomes, "corr", corr);
}

}  // namespace

int main(int argc, char** argv) {
    bool fitting = false;
    bool dump = false;
    std::string only;  // --features a,b: fit these features only
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fit") == 0) {
            fitting = true;
        } else if (std::strcmp(argv[i], "--dump") == 0) {
            dump = true;
        } else if (std::strcmp(argv[i], "--features") == 0 && i + 1 < argc) {
            only = std::string(",") + argv[++i] + ",";
        } else {
            dirs.emplace_back(argv[i]);
        }
    }
    if (dirs.empty()) {
        const fs::path shared = fs::path(KADRO_SOURCE_DIR).parent_path() / "shared";
        dirs = {shared / "tuning", shared / "_TestMedia"};
    }
    // The engine's notes (silence trimmed from an MP3) are shown, apart from the tables.
    setDiagnosticSink(streamSink(stderr));
    auto pool = std::make_shared<WorkerPool>(1, "confidence_calibration");
    for (const TempoMethod method : allTempoMethods()) {
        // The features the engine's confidence of each method uses: for the tempogram its
        // corr, which nothing else here ranked better; the windowed analysis's corr
        // separates nothing.
        const std::string kept =
            !only.empty() ? only
            : method == TempoMethod::tempogram
                ? std::string(",corr,")
                : std::string(",answerScore,rivalScore,octaveScore,agreement,octavesFrom120,");
        std::vector<std::vector<Outcome>> sets;
        for (const fs::path& dir : dirs) {
            sets.push_back(measure(dir, method, pool));
            for (Outcome& o : sets.back()) {
                for (std::size_t f = 0; f < featureCount; ++f) {
                    const bool used =
                        kept.find(std::string(",") + featureNames[f] + ",") != std::string::npos;
                    o.features[f] = used ? o.features[f] : 0.0;
                }
            }
        }
        if (fitting) {
            const std::vector<double> w = fit(sets.front());
            std::printf("%s weights fitted on %s: bias %.3f", std::string(rawValue(method)).c_str(),
                        dirs.front().filename().c_str(), w[0]);
            for (std::size_t i = 0; i < featureCount; ++i) {
                std::printf(", %s %.3f", featureNames[i], w[i + 1]);
            }
            std::printf("\n");
            // Within the first set, each clip scored by weights fitted without it (five
            // folds): what the fit promises for clips it has not seen.
            std::vector<Outcome> crossChecked = sets.front();
            constexpr std::size_t folds = 5;
            for (std::size_t fold = 0; fold < folds; ++fold) {
                std::vector<Outcome> training;
                for (std::size_t i = 0; i < sets.front().size(); ++i) {
                    if (i % folds != fold) {
                        training.push_back(sets.front()[i]);
                    }
                }
                const std::vector<double> foldWeights = fit(training);
                for (std::size_t i = fold; i < crossChecked.size(); i += folds) {
                    crossChecked[i].confidence = logistic(foldWeights, crossChecked[i].features);
                }
            }
            std::printf("== %s, --method %s, five-fold cross-checked\n",
                        dirs.front().string().c_str(), std::string(rawValue(method)).c_str());
            report(crossChecked);
            for (auto& set : sets) {
                for (Outcome& o : set) {
                    o.confidence = logistic(w, o.features);
                }
            }
        }
        for (std::size_t s = 0; s < sets.size(); ++s) {
            std::printf("== %s, --method %s\n", dirs[s].string().c_str(),
                        std::string(rawValue(method)).c_str());
            if (dump) {
                for (const Outcome& o : sets[s]) {
                    std::printf("  %-50.50s truth %6.1f bpm %6.1f %s corr %.3f conf %.3f |",
                                o.name.c_str(), o.truth, o.bpm,
                                o.right         ? "right "
                                : o.octaveRight ? "octave"
                                                : "wrong ",
                                o.corr, o.confidence);
                    for (const double f : o.features) {
                        std::printf(" %.3f", f);
                    }
                    std::printf("\n");
                }
            }
            report(sets[s]);
        }
    }
    return 0;
}
