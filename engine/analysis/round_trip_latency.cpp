/*
 * Plays clicks at a fixed period, notes the clock time of each in the playback callback and of
 * each loud sample after quiet in the capture callback, and reports the median of the paired
 * differences. The output is opened first, because the input is opened on the API the output got.
 * The callbacks compute with the stream rates, which are known only after opening, so both rates
 * are stored before either stream starts. The noted times are paired once both streams have
 * stopped.
 */
#include "analysis/round_trip_latency.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace kadro {

namespace {

using Clock = std::chrono::steady_clock;
// With a click every half second from 0.5 s on, the 64 entries are full after 32 s; later clicks
// still play but are neither timed nor counted.
constexpr std::size_t maxClicks = 64;
constexpr double clickPeriod = 0.5;  // seconds
constexpr int64_t clickFrames = 32;  // the length of a click
constexpr float clickLevel = 0.8f;
constexpr float heardLevel = 0.4f;        // a sample this loud on the input is a click
constexpr double quietBeforeClick = 0.1;  // seconds of quiet an arrival needs before it
constexpr auto earliestArrival = std::chrono::milliseconds(5);  // before its click: jitter
constexpr unsigned fewestFrames = 16;
constexpr unsigned mostFrames = 16384;
constexpr double analysisRate = 22050.0;

// The times of the clicks, written by one device thread and read after both stopped.
struct Times {
    std::array<Clock::time_point, maxClicks> at{};
    std::atomic<std::size_t> count{0};
    // Called from one thread per object. The time is written before the count is raised, so
    // whoever reads the count finds the entries below it filled; the fixed array spares the device
    // callback an allocation.
    void add(Clock::time_point t) {
        const std::size_t i = count.load();
        if (i < maxClicks) {
            at[i] = t;
            count.store(i + 1);
        }
    }
};

// The time of a sample inside a buffer: at 22050 Hz, frame 441 lies 20 ms after the start. Without
// it, times would be no finer than a device buffer.
Clock::time_point plusFrames(Clock::time_point start, std::size_t frames, double rate) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

AnalysisError deviceError(std::string description) {
    return {AnalysisErrorKind::deviceFailed, std::move(description)};
}

// Each click pairs with the first arrival after it and before the next click.
std::vector<double> pairedDelays(const Times& sent, const Times& heard) {
    std::vector<double> delays;
    const std::size_t nSent = sent.count.load();
    const std::size_t nHeard = heard.count.load();
    // Never moves back, so an arrival is paired with one click at most.
    std::size_t h = 0;
    for (std::size_t s = 0; s < nSent; ++s) {
        // Passes over arrivals that are too early for this click. One heard at 0.997 s for a click
        // at 1.000 s is kept, as callback times jitter, and its delay of -0.003 s is counted as 0.
        while (h < nHeard && heard.at[h] < sent.at[s] - earliestArrival) {
            ++h;
        }
        // An arrival half a second or more after the click is left for a later one, and this click
        // yields no delay: with clicks at 0.5 and 1.0 s and a single arrival at 1.02 s, the first
        // gets nothing and the second 0.02 s.
        if (h < nHeard && heard.at[h] - sent.at[s] < std::chrono::duration<double>(clickPeriod)) {
            delays.push_back(
                std::max(0.0, std::chrono::duration<double>(heard.at[h] - sent.at[s]).count()));
            ++h;
        }
    }
    return delays;
}

}  // namespace

AnalysisOutcome<RoundTripLatency> measureRoundTripLatency(const RoundTripLatencyOptions& options) {
    // Written as a negated test so that NaN, which fails every such comparison, is refused too.
    if (!(options.seconds > 0.0 && std::isfinite(options.seconds))) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "the clicks must play for a time above 0 seconds"};
    }
    if (options.bufferFrames < fewestFrames || options.bufferFrames > mostFrames) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "a device buffer holds 16 ... 16384 frames"};
    }
    auto sent = std::make_shared<Times>();
    auto heard = std::make_shared<Times>();
    auto outFrames = std::make_shared<int64_t>(0);
    auto outRate = std::make_shared<double>(0.0);

    const devices::StreamRequest out{.direction = devices::StreamDirection::playback,
                                     .api = options.api,
                                     .sampleRate = analysisRate,
                                     .bufferFrames = options.bufferFrames,
                                     .clientName = "kadro-latency"};
    auto player = devices::AudioStream::open(out, nullptr, [=](std::span<float> buffer) {
        const auto now = Clock::now();
        // Frames from click to click, 11025 at 22050 Hz. A rate still at 0 would make this 0, and
        // the remainder below would divide by it.
        const auto period = static_cast<int64_t>(clickPeriod * *outRate);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const int64_t frame = *outFrames + static_cast<int64_t>(i);
            const int64_t phase = frame % period;
            // The first period stays silent; at 22050 Hz the first click fills frames 11025 to
            // 11056.
            buffer[i] = (frame >= period && phase < clickFrames) ? clickLevel : 0.0f;
            if (frame >= period && phase == 0) {
                sent->add(plusFrames(now, i, *outRate));
            }
        }
        *outFrames += static_cast<int64_t>(buffer.size());
    });
    if (!player) {
        return deviceError(player.error().description);
    }
    *outRate = (*player)->sampleRate();
    // Counts from 0, so a loud sample within the first 0.1 s of capture is not taken for a click.
    auto quietFrames = std::make_shared<int64_t>(0);
    auto inRate = std::make_shared<double>(0.0);
    const devices::StreamRequest in{
        .direction = devices::StreamDirection::capture,
        .api = (*player)->api(),
        .deviceName = options.inputDevice.empty() ? "kadro-latency" : options.inputDevice,
        .sampleRate = analysisRate,
        .bufferFrames = options.bufferFrames,
        .clientName = "kadro-latency-in"};
    auto capture = devices::AudioStream::open(
        in,
        [=](std::span<const float> buffer) {
            const auto now = Clock::now();
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                const bool loud = std::fabs(buffer[i]) > heardLevel;
                // Only the first loud sample after more than 0.1 s of quiet counts, 2205 frames at
                // 22050 Hz; the other samples of the same click, or ringing close behind it, reset
                // the count and add no arrival.
                if (loud && *quietFrames > static_cast<int64_t>(quietBeforeClick * *inRate)) {
                    heard->add(plusFrames(now, i, *inRate));
                }
                *quietFrames = loud ? 0 : *quietFrames + 1;
            }
        },
        nullptr);
    if (!capture) {
        return deviceError(capture.error().description);
    }
    *inRate = (*capture)->sampleRate();
    if (auto error = (*player)->start()) {
        return deviceError(*error);
    }
    if (auto error = (*capture)->start()) {
        (*player)->stop();
        return deviceError(*error);
    }
    if (options.wait) {
        options.wait(options.seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    }
    (*capture)->stop();
    (*player)->stop();

    std::vector<double> delays = pairedDelays(*sent, *heard);
    if (delays.empty()) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "none of %zu clicks came back on \"%s\"; connect the output to the input",
                      sent->count.load(), (*capture)->deviceName().c_str());
        return AnalysisError{AnalysisErrorKind::noResult, text};
    }
    // For an even number of delays this takes the upper of the two middle ones, the third of four.
    // The check for an empty list above keeps the index valid.
    std::sort(delays.begin(), delays.end());
    return RoundTripLatency{.roundTrip = delays[delays.size() / 2],
                            .clicks = delays.size(),
                            .sent = sent->count.load(),
                            .reported = (*player)->latencySeconds() + (*capture)->latencySeconds(),
                            .bufferFrames = (*player)->bufferFrames(),
                            .sampleRate = *outRate,
                            .api = (*player)->api(),
                            .inputDevice = (*capture)->deviceName()};
}

}  // namespace kadro
