// Offline analysis: one-shot estimation of a buffer or a file on a private worker
// detector, and playback of a whole file through this detector.

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "audio/audio_loader.h"
#include "audio/decode_ahead.h"
#include "detector/bpm_detector.h"
#include "detector/stretch_framer.h"
#include "detector/tempogram_estimator.h"
#include "diagnostics/logging.h"
#include "platform/media/media_asset.h"
#include "platform/media/mono_block_reader.h"
#include "spectral/tempo_arithmetic.h"
#include "spectral/whole_recording_framer.h"

namespace kadro {

namespace {

// A worker like `worker` before it saw any input.
std::shared_ptr<KadroBPMDetector> freshWorkerLike(const KadroBPMDetector& worker) {
    auto fresh = std::make_shared<KadroBPMDetector>();
    worker.cloneConfiguration(*fresh);
    fresh->setMaxClampTempo(worker.maxClampTempo());
    return fresh;
}

// The share of the algorithms' tempos over the run that lie within 4 % of `bpm`.
float shareNear(const std::vector<float>& tempos, float bpm) {
    if (tempos.empty()) {
        return 0.0f;
    }
    const auto near = std::count_if(tempos.begin(), tempos.end(),
                                    [bpm](float t) { return withinTempoTolerance(t, bpm); });
    return static_cast<float>(near) / static_cast<float>(tempos.size());
}

// The windowed answer weighed against the whole-recording evidence of the same samples,
// whose onset envelope (TempogramEstimator::onsetEnvelope) `envelope` holds.
TempoAssessment assessWindowed(const std::vector<float>& envelope, const KadroBPMDetector& worker,
                               const KadroBPMDetector::Metrics& metrics) {
    const TempogramEstimator estimator;
    const auto salience =
        estimator.salience(envelope, TempogramEstimator::framesPerSecond(worker.sampleRate));
    std::vector<TempoCandidate> candidates = salience
                                                 ? tempoCandidates(*salience, metrics.bpm)
                                                 : std::vector<TempoCandidate>{{metrics.bpm, 0}};
    return assessTempo(TempoMethod::windowed, std::move(candidates),
                       shareNear(worker.algorithmTempos, metrics.bpm), metrics.corr);
}

// Runs the frame pipeline of a worker over the input that `source` delivers, frame by
// frame as the samples arrive, exactly as over the whole input at once; the checks of
// its length come in the same order as they would before any frame.
// With helpers, the frames are measured in stretches on that many threads besides this
// one (StretchFramer), with the very same result.
KadroBPMDetector::Metrics runEstimation(std::shared_ptr<KadroBPMDetector>& worker,
                                        const std::function<void(const AudioSink&)>& source,
                                        std::size_t helpers) {
    std::exception_ptr setupError;
    std::optional<WholeRecordingFramer> framer;
    std::optional<StretchFramer> stretches;
    // The assessment's onset envelope, built as the samples arrive.
    std::optional<OnsetEnvelopeBuilder> assessment;
    const auto begin = [&] {
        // A geometry the analysers refuse is reported only after the length checks.
        try {
            worker->setupCommon();
            setupError = nullptr;
        } catch (...) {
            setupError = std::current_exception();
        }
        const int64_t chunk = setupError ? 0 : worker->chunkSize;
        const auto rate = static_cast<double>(worker->sampleRate);
        // Only the analyses and the selection below read the flux histories.
        worker->trimHistoriesAtAnalyses = true;
        framer.reset();
        stretches.reset();
        if (helpers > 0 && chunk > 0 && worker->hopSize > 0) {
            stretches.emplace(*worker, worker->hopSize, StretchFramer::Options{.helpers = helpers},
                              [&worker, rate](int64_t start, const MeasuredFrame& frame) {
                                  worker->analyzeMeasuredFrame(static_cast<double>(start) / rate,
                                                               frame);
                              });
        } else {
            framer.emplace(chunk, worker->hopSize, [&worker, rate](int64_t start, auto frame) {
                worker->analyzeAudioChunk(static_cast<double>(start) / rate, frame);
            });
        }
        if (worker->savePlotData) {
            worker->fullSamples.emplace();
        }
        assessment.reset();
        if (worker->assessEstimates && worker->sampleRate > 0.0f &&
            std::isfinite(worker->sampleRate)) {
            assessment.emplace(worker->sampleRate, TempogramOptions{}.compression);
        }
    };
    begin();
    source(AudioSink{.samples =
                         [&](std::span<const float> samples) {
                             if (stretches) {
                                 stretches->append(samples);
                             } else {
                                 framer->append(samples);
                             }
                             if (assessment) {
                                 assessment->append(samples);
                             }
                             if (worker->savePlotData) {
                                 worker->fullSamples->insert(worker->fullSamples->end(),
                                                             samples.begin(), samples.end());
                             }
                         },
                     .restart =
                         [&] {
                             worker = freshWorkerLike(*worker);
                             begin();
                         }});
    if (stretches) {
        stretches->finish();
    } else {
        framer->finish();
    }
    worker->trimDeferredHistory();

    const int64_t n = stretches ? stretches->sampleCount() : framer->sampleCount();
    if (n == 0) {
        throw EstimationError::insufficientSamples();
    }
    const double required = KadroBPMDetector::minAnalysisTime.load();
    const double duration = static_cast<double>(n) / static_cast<double>(worker->sampleRate);
    if (required > duration) {
        throw EstimationError::audioTooShort(duration, required);
    }
    if (setupError) {
        std::rethrow_exception(setupError);
    }
    if (n < worker->chunkSize || worker->chunkSize <= 0 || worker->hopSize <= 0) {
        throw EstimationError::insufficientSamples();
    }
    if (worker->lastReportedBPMs.empty()) {
        throw EstimationError::noResult();
    }
    KadroBPMDetector::Metrics result = worker->selectBestBPM();
    if (worker->assessEstimates) {
        result.assessment = assessWindowed(
            assessment ? assessment->envelopes().all : std::vector<float>{}, *worker, result);
    }
    if (worker->savePlotData) {
        worker->savePlotDataToFiles();
    }
    return result;
}

// The whole-recording estimate of the input that `source` delivers, with the windowed
// analysis's checks of its length.
KadroBPMDetector::Metrics runTempogramEstimation(
    const KadroBPMDetector& worker, const std::function<void(const AudioSink&)>& source) {
    // The onset envelopes are built as the samples arrive, so that only they are kept.
    const bool validRate = worker.sampleRate > 0.0f && std::isfinite(worker.sampleRate);
    std::optional<OnsetEnvelopeBuilder> builder;
    uint64_t count = 0;
    if (validRate) {
        builder.emplace(worker.sampleRate, worker.tempogramOptions.compression);
    }
    source(AudioSink{.samples =
                         [&](std::span<const float> block) {
                             count += block.size();
                             if (builder) {
                                 builder->append(block);
                             }
                         },
                     .restart =
                         [&] {
                             count = 0;
                             if (builder) {
                                 builder->reset();
                             }
                         }});
    if (count == 0) {
        throw EstimationError::insufficientSamples();
    }
    const double required = KadroBPMDetector::minAnalysisTime.load();
    const double duration = static_cast<double>(count) / static_cast<double>(worker.sampleRate);
    if (required > duration) {
        throw EstimationError::audioTooShort(duration, required);
    }
    auto estimate = builder ? TempogramEstimator(worker.tempogramOptions)
                                  .estimate(builder->envelopes(),
                                            TempogramEstimator::framesPerSecond(worker.sampleRate))
                            : std::nullopt;
    if (!estimate) {
        throw EstimationError::noResult();
    }
    KadroBPMDetector::Metrics result{
        .bpm = estimate->bpm, .corr = estimate->confidence, .sd = estimate->spread};
    if (worker.assessEstimates) {
        result.assessment = assessTempo(TempoMethod::tempogram, std::move(estimate->candidates),
                                        estimate->agreement, result.corr);
    }
    return result;
}

// The source of an estimate of samples already in memory.
std::function<void(const AudioSink&)> samplesSource(std::vector<float> samples) {
    return [samples = std::move(samples)](const AudioSink& sink) { sink.samples(samples); };
}

std::string fileURLText(const std::filesystem::path& url) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(url, ignored);
    return "file://" + (absolute.empty() ? url : absolute).string();
}

}  // namespace

WorkerPool& KadroBPMDetector::pool() const {
    return workerPool ? *workerPool : WorkerPool::shared();
}

std::future<KadroBPMDetector::Metrics> KadroBPMDetector::startEstimation(
    std::function<void(const AudioSink&)> source, bool clamp) {
    // The worker takes this detector's configuration now, on the caller's thread. Only
    // the final clamp asks this detector again, if it is still held by then; otherwise
    // the worker clamps with the ceiling this detector had at the call.
    auto worker = std::make_shared<KadroBPMDetector>();
    cloneConfiguration(*worker);
    worker->setMaxClampTempo(maxClampTempo());
    const std::size_t helpers = StretchFramer::helpersBeside(pool().threadCount());
    return pool().submit([receiver = weak_from_this(), worker, source = std::move(source), clamp,
                          helpers]() mutable {
        Metrics r = worker->tempoMethod == TempoMethod::tempogram
                        ? runTempogramEstimation(*worker, source)
                        : runEstimation(worker, source, helpers);
        if (clamp) {
            const std::shared_ptr<KadroBPMDetector> self = receiver.lock();
            const float clamped = (self ? *self : *worker).clampedBPM(r.bpm);
            if (r.assessment && clamped != r.bpm) {
                r.assessment = reassessedFor(*r.assessment, worker->tempoMethod, clamped, r.corr);
            }
            r.bpm = clamped;
        }
        return r;
    });
}

std::future<KadroBPMDetector::Metrics> KadroBPMDetector::getEstimatedBPM(
    std::vector<float> samples) {
    return startEstimation(samplesSource(std::move(samples)), false);
}

std::future<float> KadroBPMDetector::getEstimatedBPM(const std::string& audioPath) {
    auto metrics = getEstimatedBPMWithMetrics(audioPath);
    return std::async(std::launch::deferred,
                      [metrics = std::move(metrics)]() mutable { return metrics.get().bpm; });
}

std::future<KadroBPMDetector::Metrics> KadroBPMDetector::getEstimatedBPMWithMetrics(
    const std::string& audioPath) {
    const std::filesystem::path path(audioPath);
    currentAudioFileName = path.filename().string();
    // With a core to spare, the file is decoded on a thread of its own while the worker
    // analyses what is already decoded; the analysis sees the very same samples.
    const bool ahead = DecodeAhead::worthwhile(pool().threadCount());
    return startEstimation(
        [path, ahead](const AudioSink& sink) {
            const auto decode = [&path](const AudioSink& to) {
                AudioLoader().streamAudio(path, to);
            };
            if (ahead) {
                DecodeAhead::run(decode, sink);
            } else {
                decode(sink);
            }
        },
        true);
}

std::future<KadroBPMDetector::Metrics> KadroBPMDetector::getEstimatedBPMWithMetrics(
    std::function<void(const AudioSink&)> recording) {
    return startEstimation(std::move(recording), true);
}

std::future<float> KadroBPMDetector::getEstimatedBPMClamped(std::vector<float> audioBuffer) {
    auto metrics = getEstimatedBPMWithMetricsClamped(std::move(audioBuffer));
    return std::async(std::launch::deferred,
                      [metrics = std::move(metrics)]() mutable { return metrics.get().bpm; });
}

std::future<KadroBPMDetector::Metrics> KadroBPMDetector::getEstimatedBPMWithMetricsClamped(
    std::vector<float> audioBuffer) {
    return startEstimation(samplesSource(std::move(audioBuffer)), true);
}

std::shared_future<void> KadroBPMDetector::startFromFile(const std::filesystem::path& url) {
    std::shared_ptr<KadroBPMDetector> self = weak_from_this().lock();
    if (!self) {
        throw std::logic_error(
            "KadroBPMDetector::startFromFile: the detector must be held by a std::shared_ptr");
    }
    // The run holds the detector until it ends.
    return pool().submit([self = std::move(self), url] { self->reallyStartFromFile(url); }).share();
}

void KadroBPMDetector::reallyStartFromFile(const std::filesystem::path& url) {
    const auto asset = media::probeMediaAsset(url);
    mediaPath = fileURLText(url);
    setupCommon();
    if (!asset || asset->audioTracks.empty()) {
        return;  // no reader can be made for this file
    }
    auto reader = media::MonoBlockReader::open(url, static_cast<double>(sampleRate));
    if (!reader) {
        writeLine(DiagnosticLevel::error, "assetReader.startReading() failed");
        return;
    }
    std::vector<float> pending;
    std::size_t head = 0;
    int64_t consumed = 0;
    const auto chunk = static_cast<std::size_t>(std::max<int64_t>(chunkSize, 0));
    const auto hop = static_cast<std::size_t>(std::max<int64_t>(hopSize, 0));
    const bool spanLimited = mediaEndTime > 0.01;
    while (chunk > 0 && hop > 0) {
        const auto block = reader->nextBlock();
        if (!block) {
            if (reader->status() == media::MonoBlockReader::Status::failed) {
                writeLine(DiagnosticLevel::error,
                          "*** CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer failed with "
                          "error " +
                              reader->failure());
            }
            break;
        }
        pending.insert(pending.end(), block->begin(), block->end());
        while (pending.size() - head >= chunk) {
            const double t = static_cast<double>(consumed) / static_cast<double>(sampleRate);
            if (!spanLimited || (mediaStartTime <= t && t <= mediaEndTime)) {
                analyzeAudioChunk(t, std::span<const float>(pending.data() + head, chunk));
            }
            consumed += hopSize;
            head += hop;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    if (!fileAnalysisCompletionHandler) {
        return;
    }
    if (!mediaBPMs || mediaBPMs->empty()) {
        fileAnalysisCompletionHandler(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    std::vector<float> tempos;
    for (const auto& entry : *mediaBPMs) {
        tempos.push_back(entry.bpm);
    }
    const double sum = std::accumulate(tempos.begin(), tempos.end(), 0.0);
    fileAnalysisCompletionHandler(*mediaBPMs,
                                  static_cast<float>(sum / static_cast<double>(tempos.size())),
                                  kadro_median(tempos), kadro_mode(tempos));
}

}  // namespace kadro
