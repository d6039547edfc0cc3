#include "shared_settings_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/fifo.h"
#include "testing/test_support.h"

namespace kadro::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until the condition holds; the deadline is a bound for a broken build.
template <typename Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// As the host saves: a new file renamed over the old one.
void replaceWith(const fs::path& file, const std::string& general) {
    const fs::path temporary = file.parent_path() / "new.tmp";
    std::ofstream(temporary) << "[General]\n" << general;
    fs::rename(temporary, file);
}

TEST(SharedSettingsMonitor, HasTheFirstSettingsAtOnceAndFollowsChanges) {
    kadro::testing::TemporaryDirectory dir;
    const fs::path file = dir.path() / "s.ini";
    replaceWith(file, "midiCCNumber=7\n");
    SharedSettingsMonitor monitor(file, 5ms);
    EXPECT_EQ(monitor.current().midiCCNumber, 7);

    replaceWith(file, "midiCCNumber=8\nmidiEnabled=true\n");
    ASSERT_TRUE(waitUntil([&] { return monitor.current().midiCCNumber == 8; }));
    EXPECT_TRUE(monitor.current().midiEnabled);

    // Written in place, as an editor may do.
    std::ofstream(file, std::ios::trunc) << "[General]\nmidiCCNumber=12\n";
    ASSERT_TRUE(waitUntil([&] { return monitor.current().midiCCNumber == 12; }));
    EXPECT_FALSE(monitor.current().midiEnabled);

    fs::remove(file);
    EXPECT_TRUE(waitUntil([&] { return monitor.current() == SharedSettings{}; }));
}

// A FIFO in the file's place reads as no file, and once: the monitor neither waits on it
// nor says so again while nothing changes. A regular file put back is followed again.
TEST(SharedSettingsMonitor, AFifoInTheFilesPlaceReadsAsNoFile) {
    kadro::testing::TemporaryDirectory dir;
    const fs::path file = dir.path() / "s.ini";
    replaceWith(file, "midiCCNumber=7\n");
    const testing::Fifo fifo(dir.path() / "fifo");
    ASSERT_TRUE(fifo.made());
    ::testing::internal::CaptureStderr();
    std::string said;
    testing::resultUnblockedBy(fifo, [&] {
        SharedSettingsMonitor monitor(file, 5ms);
        // A second name of the FIFO, renamed over the file: the helper keeps its own.
        fs::create_hard_link(fifo.path(), dir.path() / "link");
        fs::rename(dir.path() / "link", file);
        EXPECT_TRUE(waitUntil([&] { return monitor.current().midiCCNumber == 102; }));
        const uint64_t seen = monitor.generation();
        replaceWith(file, "midiCCNumber=9\n");
        EXPECT_TRUE(waitUntil([&] { return monitor.current().midiCCNumber == 9; }));
        EXPECT_EQ(monitor.generation(), seen + 1);
        return 0;
    });
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fifo.releaseReaders()) << "no reader is left holding it";
    const auto lines = kadro::testing::splitLines(said);
    ASSERT_EQ(lines.size(), 1u) << said;
    EXPECT_EQ(lines[0],
              "Kadro BPM: " + file.string() + " is not a regular file; the default settings apply");
}

TEST(SharedSettingsMonitor, WithoutAFileTheDefaultsApply) {
    const SharedSettingsMonitor monitor(std::nullopt, 5ms);
    EXPECT_EQ(monitor.current(), SharedSettings{});
    EXPECT_EQ(monitor.generation(), 0u);
}

}  // namespace
}  // namespace kadro::plugin
