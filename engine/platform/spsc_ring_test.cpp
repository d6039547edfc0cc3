/*
 * Checks the ring's index arithmetic at the wrap on one thread, then its ordering with a producer
 * and a consumer running at once.
 */
#include "platform/spsc_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace kadro {
namespace {

TEST(SpscRing, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
    SpscRing<int> ring(5);
    const std::vector<int> values{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(ring.push(values), 5u);  // full
    std::vector<int> out(3);
    EXPECT_EQ(ring.pop(out), 3u);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
    // Six slots back the five values: head is at 5 and tail at 3, so the 6 goes into slot 5 and
    // the 7 into slot 0.
    EXPECT_EQ(ring.push(std::span<const int>(values).subspan(5)), 2u);  // wraps
    out.assign(10, 0);
    EXPECT_EQ(ring.pop(out), 4u);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 4), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_TRUE(ring.empty());
}

TEST(SpscRing, HandsEverythingOverBetweenTwoThreadsInOrder) {
    SpscRing<int> ring(64);
    constexpr int count = 20000;
    std::thread producer([&] {
        for (int next = 0; next < count;) {
            const int block[3] = {next, next + 1, next + 2};
            const auto n = ring.push(std::span<const int>(block, std::min(3, count - next)));
            // A nearly full ring may take only part of a block; advancing by the accepted count
            // offers the rest again.
            next += static_cast<int>(n);
        }
    });
    int expected = 0;
    bool inOrder = true;
    std::vector<int> out(17);
    while (expected < count) {
        const auto n = ring.pop(out);
        for (std::size_t i = 0; i < n; ++i) {
            inOrder = inOrder && out[i] == expected++;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace kadro
