// The kadro command as users run it: real files in, lines and exit statuses out.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

namespace mt = media::testing;

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

CommandRun kadro(const std::vector<std::string>& arguments,
                 const testing::TemporaryDirectory& dir) {
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
    // `"literal" + std::string` temporaries.
    std::string command = quoted(KADRO_BINARY);
    for (const auto& a : arguments) {
        command += ' ';
        command += quoted(a);
    }
    const auto out = dir.path() / "stdout.txt";
    const auto err = dir.path() / "stderr.txt";
    command += " >";
    command += quoted(out.string());
    command += " 2>";
    command += quoted(err.string());
    command += " </dev/null";
    const int raw = std::system(command.c_str());
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(KadroCommand, BpmJsonOnGoodAndBadFiles) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 20, 44100.0f)}, 44100);
    const auto shortClip = dir.path() / "short.wav";
    mt::writeWav(shortClip, {testing::clickTrack(120, 3, 22050.0f)}, 22050);
    const auto silence = dir.path() / "silence.wav";
    mt::writeWav(silence, {std::vector<float>(20 * 22050, 0.0f)}, 22050);
    const auto empty = dir.path() / "empty.mp3";
    std::ofstream(empty).close();
    const auto text = dir.path() / "notes.mp3";
    std::ofstream(text) << "these are not sounds\n";
    const auto truncated = dir.path() / "truncated.mp3";
    mt::writeEncoded(dir.path() / "full.mp3", {testing::clickTrack(120, 20, 44100.0f)}, 44100,
                     "libmp3lame");
    {
        std::ifstream in(dir.path() / "full.mp3", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }

    struct Expect {
        std::filesystem::path file;
        std::optional<std::string> error;  // absent: a tempo near 120 (or 60 for the half file)
    };
    const std::vector<Expect> expected{
        {clicks, {}},
        {dir.path() / "missing.wav", "Audio file not found"},
        {dir.path(), std::nullopt},  // a directory: some loader error, checked below
        {empty, std::nullopt},
        {text, std::nullopt},
        {truncated, {}},
        {shortClip, "Audio too short: 3.0 seconds (minimum 8.5 seconds required)."},
        {silence, "No tempo detected in audio."},
    };
    std::vector<std::string> arguments{"bpm", "--json", "--jobs", "2"};
    for (const auto& e : expected)
        arguments.push_back(e.file.string());
    const CommandRun run = kadro(arguments, dir);
    EXPECT_EQ(run.status, 1);
    const auto lines = testing::splitLines(run.out);
    ASSERT_EQ(lines.size(), expected.size()) << run.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto json = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(json["file"], expected[i].file.string());
        const bool shouldWork = i == 0 || i == 5;
        if (shouldWork) {
            ASSERT_TRUE(json.contains("bpm")) << lines[i];
            EXPECT_NEAR(json.at("bpm").template get<double>(), 120.0, 1.5);
            EXPECT_TRUE(json.contains("corr") && json.contains("sd"));
        } else {
            ASSERT_TRUE(json.contains("error")) << lines[i];
            if (expected[i].error) {
                EXPECT_EQ(json["error"], *expected[i].error);
            }
            // One line on standard error naming the file and the reason.
            const std::string line = "kadro: " + expected[i].file.string() + ": " +
                                     json.at("error").template get<std::string>();
            EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
        }
    }
}

TEST(KadroCommand, ExitStatusesAndPlainOutput) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks 120.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const CommandRun ok = kadro({"bpm", clicks.string()}, dir);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out.rfind(clicks.string() + "\t12", 0), 0u) << ok.out;
    EXPECT_NE(ok.out.find(" BPM\tcorr "), std::string::npos);
    EXPECT_EQ(kadro({"bpm"}, dir).status, 2);
    EXPECT_EQ(kadro({"bpm", "--jobs", "0", clicks.string()}, dir).status, 2);
    EXPECT_EQ(kadro({"frobnicate"}, dir).status, 2);
    EXPECT_EQ(kadro({"--help"}, dir).status, 0);
    const CommandRun version = kadro({"--version"}, dir);
    EXPECT_EQ(version.out.rfind("kadro ", 0), 0u);
}

}  // namespace
}  // namespace kadro
