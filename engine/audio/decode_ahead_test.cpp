// Decoding ahead on a thread of its own must be invisible to the consumer: the same
// samples, restarts and errors in the same order as a source run on the calling thread
// (only small blocks are joined), and a consumer that gives up stops the source instead
// of leaving it blocked.

#include "audio/decode_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace kadro {
namespace {

// What a sink saw, as text: "n:first" per block of n samples, "R" per restart.
struct Recorder {
    std::vector<std::string> events;
    AudioSink sink() {
        return AudioSink{.samples =
                             [this](std::span<const float> s) {
                                 events.push_back(std::to_string(s.size()) + ":" +
                                                  (s.empty() ? "-" : std::to_string(int(s[0]))));
                             },
                         .restart = [this] { events.push_back("R"); }};
    }
};

// A source that sends blocks of the given sizes, each filled with its index, with a
// restart where the size is 0 and then throws `failAfter` blocks in, when set.
std::function<void(const AudioSink&)> script(std::vector<int> sizes, int failAfter = -1) {
    return [sizes, failAfter](const AudioSink& sink) {
        for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
            if (i == failAfter) {
                throw std::runtime_error("decoding failed at block " + std::to_string(i));
            }
            if (sizes[i] == 0) {
                sink.restart();
                continue;
            }
            const std::vector<float> block(static_cast<std::size_t>(sizes[i]), float(i));
            sink.samples(block);
        }
    };
}

TEST(DecodeAhead, DeliversWhatTheSourceSendsInOrder) {
    struct Row {
        const char* name;
        std::vector<int> sizes;
        std::size_t blocksAhead;
    };
    std::vector<int> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back(i % 7 == 3 ? 0 : 1 + (i * 37) % 4096);
    }
    const Row rows[] = {
        {"nothing", {}, 8},
        {"one block", {512}, 8},
        {"restart between blocks", {100, 200, 0, 100, 300}, 8},
        {"one block ahead", {5, 6, 0, 7, 8, 9}, 1},
        {"many blocks and restarts", many, 3},
        {"a long run of a decoder's small blocks", std::vector<int>(200, 576), 2},
    };
    // The samples between restarts, and the sizes of the blocks that delivered them.
    struct Segments {
        std::vector<std::vector<float>> samples{{}};
        std::vector<std::vector<std::size_t>> blocks{{}};
        AudioSink sink() {
            return AudioSink{.samples =
                                 [this](std::span<const float> s) {
                                     samples.back().insert(samples.back().end(), s.begin(),
                                                           s.end());
                                     blocks.back().push_back(s.size());
                                 },
                             .restart =
                                 [this] {
                                     samples.emplace_back();
                                     blocks.emplace_back();
                                 }};
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Segments direct;
        script(row.sizes)(direct.sink());
        Segments ahead;
        DecodeAhead::run(script(row.sizes), ahead.sink(), row.blocksAhead);
        EXPECT_EQ(ahead.samples, direct.samples);
        // Joined: every block but the last of a segment is a full one, none is empty.
        for (const auto& sizes : ahead.blocks) {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                EXPECT_GT(sizes[i], 0u);
                if (i + 1 < sizes.size()) {
                    EXPECT_GE(sizes[i], DecodeAhead::joinedBlockSamples);
                }
            }
        }
    }
}

TEST(DecodeAhead, TheSourcesErrorComesAfterEverythingSentBeforeIt) {
    Recorder ahead;
    try {
        DecodeAhead::run(script({10, 20, 0, 30, 40}, 4), ahead.sink(), 1);
        FAIL() << "the source's error was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "decoding failed at block 4");
    }
    // The blocks before the restart arrive joined.
    EXPECT_EQ(ahead.events, (std::vector<std::string>{"30:0", "R", "30:3"}));
}

TEST(DecodeAhead, AConsumerThatFailsStopsTheSource) {
    std::atomic<int> sent{0};
    std::atomic<bool> unwound{false};
    const auto endless = [&](const AudioSink& sink) {
        struct Guard {
            std::atomic<bool>& unwound;
            ~Guard() { unwound = true; }
        } guard{unwound};
        const std::vector<float> block(256, 1.0f);
        for (int i = 0; i < 1'000'000; ++i) {
            sink.samples(block);
            ++sent;
        }
    };
    int consumed = 0;
    const AudioSink failing{.samples =
                                [&](std::span<const float>) {
                                    if (++consumed == 3) {
                                        throw std::length_error("no room for the analysis");
                                    }
                                },
                            .restart = [] {}};
    EXPECT_THROW(DecodeAhead::run(endless, failing, 2), std::length_error);
    EXPECT_TRUE(unwound.load());
    // The source may be a few joined blocks ahead of the consumer, never far beyond it.
    EXPECT_LE(sent.load(), (3 + 2 + 1) * static_cast<int>(DecodeAhead::joinedBlockSamples / 256));
}

}  // namespace
}  // namespace kadro
