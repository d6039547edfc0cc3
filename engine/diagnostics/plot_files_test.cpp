// The plot writers' files appear whole or not at all, also when the writer is killed.

#include "diagnostics/plot_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "testing/test_support.h"

namespace kadro {
namespace {

nlohmann::json payload(std::size_t values) {
    return {{"values", std::vector<int>(values, 123456789)}};
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlotFiles, WritesNewFilesAndReplacesOldOnesLeavingNothingElse) {
    testing::TemporaryDirectory dir;
    const auto target = dir.path() / "data.json";
    plot::writeJson(target, payload(3));
    EXPECT_EQ(nlohmann::json::parse(contentsOf(target)), payload(3));
    plot::writeJson(target, payload(5));  // replaced in one step
    EXPECT_EQ(nlohmann::json::parse(contentsOf(target)), payload(5));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"data.json"});

    const auto directoryInTheWay = dir.path() / "taken.json";
    std::filesystem::create_directory(directoryInTheWay);
    EXPECT_THROW(plot::writeJson(directoryInTheWay, payload(1)), std::runtime_error);
    EXPECT_THROW(plot::writeJson(dir.path() / "missing" / "x.json", payload(1)),
                 std::runtime_error);
}

// A band without flux values gets no file; the files that are written name the recording.
TEST(PlotFiles, FluxBandFilesSkipEmptyBandsAndNameTheirSource) {
    testing::TemporaryDirectory dir;
    const std::vector<std::vector<float>> history{{1.0f, 2.0f}, {}, {3.0f}};
    const plot::FluxGeometry geometry{22050.0f, 256, 2048, 100.0f, 6850.0f, 3};
    testing::CapturedStdout output;
    plot::writeFluxBandFiles(dir.path(), 1, history, geometry, nullptr, "song.mp3");
    plot::writeFluxBandFiles(dir.path(), 2, history, geometry, nullptr);
    EXPECT_NE(output.text().find("Flux set 1: 1 of 3 bands hold no values; no files for them\n"),
              std::string::npos);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "flux_set1_band00_100-2350Hz.json", "flux_set1_band02_4600-6850Hz.json",
                         "flux_set2_band00_100-2350Hz.json", "flux_set2_band02_4600-6850Hz.json"}));
    const auto named =
        nlohmann::json::parse(contentsOf(dir.path() / "flux_set1_band02_4600-6850Hz.json"));
    EXPECT_EQ(named["metadata"]["audioFileName"], "song.mp3");
    EXPECT_EQ(named["fluxValues"], nlohmann::json::array({3.0}));
    const auto unnamed =
        nlohmann::json::parse(contentsOf(dir.path() / "flux_set2_band00_100-2350Hz.json"));
    EXPECT_FALSE(unnamed["metadata"].contains("audioFileName"));
}

TEST(PlotFiles, AKilledWriterLeavesOnlyWholeFiles) {
    // A writer killed at random moments: most kills land while it builds the text, some
    // while it writes the file. A writer that wrote a named temporary leaves one behind
    // in most runs of this test; one that names its file only when complete never can.
    // Each writer is killed only after it has finished one file, so that the check
    // below always has whole files to look at.
    testing::TemporaryDirectory dir;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> delayMs(10, 150);
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const auto content = payload(400000);
            for (int i = 0;; ++i) {
                // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
                // `"literal" + std::string` temporaries.
                std::string name = std::to_string(round);
                name += '-';
                name += std::to_string(i);
                name += ".json";
                plot::writeJson(dir.path() / name, content);
                if (i == 0) {
                    const char done = 1;
                    (void)!::write(ready[1], &done, 1);
                }
            }
        }
        ::close(ready[1]);
        char done = 0;
        const ssize_t got = ::read(ready[0], &done, 1);
        ::close(ready[0]);
        EXPECT_EQ(got, 1) << "the writer ended before its first file";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    int whole = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << name;
        EXPECT_EQ(nlohmann::json::parse(contentsOf(entry.path()), nullptr, false), payload(400000))
            << "not whole: " << name;
        ++whole;
    }
    EXPECT_GE(whole, rounds);
}

// Replacing goes only over a regular file its user may write: a FIFO, a device or a
// protected file in the way is refused and stays as it was.
TEST(PlotFiles, ReplacesOnlyRegularFilesTheUserMayWrite) {
    testing::TemporaryDirectory dir;
    const auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto protectedFile = dir.path() / "protected.json";
    std::ofstream(protectedFile) << "keep";
    std::filesystem::permissions(protectedFile, std::filesystem::perms::owner_read);
    for (const auto& target : {fifo, protectedFile}) {
        SCOPED_TRACE(target.filename().string());
        EXPECT_THROW(plot::writeFileAtomically(target, "new"), std::runtime_error);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(contentsOf(protectedFile), "keep");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u) << "a temporary was left behind";
}

}  // namespace
}  // namespace kadro
