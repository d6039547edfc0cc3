// Where a stream's samples lie on the host clock, from blocks that arrive late by varying
// amounts: the least delay wins, the input latency comes off, and the estimate moves by
// small steps only.

#include "analysis/stream_host_clock.h"

#include <gtest/gtest.h>

#include <random>

namespace kadro {
namespace {

TEST(StreamHostClock, FindsTheLeastDelayAndTakesTheInputLatencyOff) {
    struct Case {
        const char* name;
        double latency;
        double jitter;  // seconds, the most a block comes later than the quickest
    };
    for (const Case& c : {Case{"steady", 0.0, 0.0}, Case{"jittery", 0.010, 0.008},
                          Case{"very late now and then", 0.005, 0.040}}) {
        SCOPED_TRACE(c.name);
        StreamHostClock clock(c.latency, 256, 0.0002);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> late(0.0, c.jitter);
        const double origin = 1000.0;  // host time of stream time 0, plus the fixed delay
        for (int block = 1; block <= 400; ++block) {
            const double stream = block * 0.0116;
            clock.observe(stream, origin + stream + (block % 7 == 0 ? 0.0 : late(random)));
        }
        EXPECT_NEAR(clock.offset(), origin - c.latency, 1e-9);
    }
}

TEST(StreamHostClock, MovesBySmallStepsWhenTheDelayChanges) {
    StreamHostClock clock(0.0, 16, 0.0002);
    for (int block = 1; block <= 32; ++block) {
        clock.observe(block * 0.01, 50.0 + block * 0.01);
    }
    ASSERT_NEAR(clock.offset(), 50.0, 1e-9);
    // The device now delivers 5 ms later for good: the estimate walks there.
    double previous = clock.offset();
    for (int block = 33; block <= 200; ++block) {
        clock.observe(block * 0.01, 50.005 + block * 0.01);
        EXPECT_LE(clock.offset() - previous, 0.0002 + 1e-12);
        previous = clock.offset();
    }
    EXPECT_NEAR(clock.offset(), 50.005, 1e-9);
}

}  // namespace
}  // namespace kadro
