// The round-trip latency measurement: options out of range are refused before any device
// opens, and on a JACK server the clicks come back through its own loop.

#include "analysis/round_trip_latency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "testing/jack_server.h"

namespace kadro {
namespace {

// Needs no audio device: the option checks return before a stream is opened, and the wait hook
// would set its flag had the clicks begun to play.
TEST(RoundTripLatency, RefusesOptionsOutOfRange) {
    struct Case {
        double seconds;
        unsigned bufferFrames;
        const char* text;
    };
    // Each row breaks one option and keeps the other in range, so the text tells which check
    // refused it. NaN fails the comparison with 0, while infinity passes it and is caught by the
    // finiteness test.
    const Case cases[] = {
        {0.0, 512, "above 0 seconds"},
        {-1.0, 512, "above 0 seconds"},
        {std::numeric_limits<double>::quiet_NaN(), 512, "above 0 seconds"},
        {std::numeric_limits<double>::infinity(), 512, "above 0 seconds"},
        {1.0, 8, "16 ... 16384 frames"},
        {1.0, 20000, "16 ... 16384 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool waited = false;
        const auto measured = measureRoundTripLatency({.bufferFrames = c.bufferFrames,
                                                       .seconds = c.seconds,
                                                       .wait = [&](double) { waited = true; }});
        ASSERT_FALSE(measured);
        EXPECT_EQ(measured.error().kind, AnalysisErrorKind::invalidOptions);
        EXPECT_NE(measured.error().description.find(c.text), std::string::npos);
        EXPECT_FALSE(waited);
    }
}

TEST(RoundTripLatencyOnJack, ClicksComeBackInsideAServer) {
    std::string why;
    const auto server = testing::JackDummyServer::start(22050, 256, why);
    if (!server) {
        // A machine without JACK skips the test; setting KADRO_REQUIRE_JACK, to any value, turns
        // the skip into a failure.
        if (std::getenv("KADRO_REQUIRE_JACK") != nullptr) {
            FAIL() << "no JACK server: " << why;
        }
        GTEST_SKIP() << "no JACK dummy server can start here (" << why << ")";
    }
    double asked = 0.0;
    const auto measured =
        measureRoundTripLatency({.api = devices::AudioApi::jack,
                                 .bufferFrames = 256,
                                 .seconds = 2.0,
                                 .wait = [&](double s) {
                                     asked = s;
                                     // The hook has to sleep itself, since the streams are stopped
                                     // as soon as it returns.
                                     std::this_thread::sleep_for(std::chrono::duration<double>(s));
                                 }});
    ASSERT_TRUE(measured) << measured.error().description;
    EXPECT_EQ(asked, 2.0);
    EXPECT_EQ(measured->api, devices::AudioApi::jack);
    // Clicks are due at 0.5, 1.0 and 1.5 s of the 2 s run; asking for two leaves room for a late
    // start or a lost click.
    EXPECT_GE(measured->clicks, 2u);
    EXPECT_LE(measured->clicks, measured->sent);
    // A click pairs with the first return before the next click (every half second).
    EXPECT_GE(measured->roundTrip, 0.0);
    EXPECT_LT(measured->roundTrip, 0.5);
    // The rate the server was started with.
    EXPECT_EQ(measured->sampleRate, 22050.0);
}

}  // namespace
}  // namespace kadro
