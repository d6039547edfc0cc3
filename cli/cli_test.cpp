// The kadro command as users run it: real files in, lines and exit statuses out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/media/media_asset.h"
#include "platform/media/mono_block_reader.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/jack_server.h"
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

// Runs kadro with standard input from `input` and the environment variables of
// `environment` ("NAME=value ...", each value already quoted) set.
CommandRun kadro(const std::vector<std::string>& arguments, const testing::TemporaryDirectory& dir,
                 const std::string& input = "/dev/null", const std::string& environment = "") {
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about
    // `"literal" + std::string` temporaries.
    std::string command = environment;
    command += ' ';
    command += quoted(KADRO_BINARY);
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
    command += " <";
    command += quoted(input);
    const int raw = std::system(command.c_str());
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// Reverses how kadro prints file names and error texts: every \xHH, from left to right,
// stands for the byte HH.
std::string unescaped(const std::string& printed) {
    std::string bytes;
    for (std::size_t i = 0; i < printed.size();) {
        if (printed.compare(i, 2, "\\x") == 0 && i + 4 <= printed.size() &&
            std::isxdigit(static_cast<unsigned char>(printed[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(printed[i + 3]))) {
            bytes += static_cast<char>(std::stoi(printed.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else {
            bytes += printed[i++];
        }
    }
    return bytes;
}

// Files that are no audio a decoder can read, each with what the loader says about it.
struct UnreadableFile {
    std::filesystem::path path;
    std::string error;
};

std::vector<UnreadableFile> makeUnreadableFiles(const std::filesystem::path& dir) {
    std::vector<UnreadableFile> files;
    // A header that claims 1 or 7 samples a second: resampled, a few kilobytes would
    // become hours of audio.
    for (const int rate : {1, 7}) {
        const auto path = dir / (std::to_string(rate) + "-hz.wav");
        mt::writeWav(path, {std::vector<float>(4096, 0.25f)}, rate);
        files.push_back({path, "The file \"" + path.filename().string() +
                                   "\" has an unsupported sample rate of " + std::to_string(rate) +
                                   " Hz (supported: 1000 to 768000 Hz)"});
    }
    const auto noise = dir / "noise.flac";
    std::mt19937 random(7);
    std::string bytes(64 * 1024, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    std::ofstream(noise, std::ios::binary) << bytes;
    files.push_back({noise,
                     "The file \"noise.flac\" could not be opened as media: its content is not in "
                     "a format this system can read"});
    const auto pipe = dir / "pipe.mp3";
    if (::mkfifo(pipe.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make a named pipe";
    }
    files.push_back({pipe,
                     "The file \"pipe.mp3\" could not be opened as media: it is a named pipe, not "
                     "a regular file"});
    const auto loop = dir / "loop.wav";
    std::filesystem::create_symlink("loop-back.wav", loop);
    std::filesystem::create_symlink("loop.wav", dir / "loop-back.wav");
    files.push_back({loop, "Too many levels of symbolic links"});
    return files;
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
    std::vector<Expect> expected{
        {clicks, {}},
        {dir.path() / "missing.wav", "Audio file not found"},
        {dir.path(), std::nullopt},  // a directory: some loader error, checked below
        {empty, std::nullopt},
        {text, std::nullopt},
        {truncated, {}},
        {shortClip, "Audio too short: 3.0 seconds (minimum 8.5 seconds required)."},
        {silence, "No tempo detected in audio."},
    };
    for (const UnreadableFile& unreadable : makeUnreadableFiles(dir.path())) {
        expected.push_back({unreadable.path, unreadable.error});
    }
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

// --method picks how bpm and validate estimate: the tempogram estimator keeps a 160 BPM
// loop at 160, which the windowed analysis reads at two thirds; an unknown name is a usage error
// that lists the known ones.
TEST(KadroCommand, MethodChoosesTheEstimator) {
    testing::TemporaryDirectory dir;
    const auto loop = dir.path() / "loop [bpm=160].wav";
    mt::writeWav(loop, {testing::drumLoop(160, 15, 22050.0f)}, 22050);

    const struct {
        const char* method;
        const char* tempo;
    } tempos[] = {{"windowed", "\t106\\.[0-9]+ BPM"}, {"tempogram", "\t(159|160)\\.[0-9]+ BPM"}};
    for (const auto& t : tempos) {
        const CommandRun run = kadro({"bpm", "--method", t.method, loop.string()}, dir);
        EXPECT_EQ(run.status, 0) << t.method << run.err;
        EXPECT_TRUE(std::regex_search(run.out, std::regex(t.tempo))) << t.method << ": " << run.out;
    }

    const CommandRun validated =
        kadro({"validate", "--method", "tempogram", "--file", loop.string()}, dir);
    EXPECT_EQ(validated.status, 0) << validated.err;
    EXPECT_NE(validated.out.find("[singleFile] accuracy: 100.0% ("), std::string::npos)
        << validated.out;

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"bpm", "--method", "fourier", loop.string()},
          std::vector<std::string>{"validate", "--method", "", "--file", loop.string()}}) {
        const CommandRun run = kadro(arguments, dir);
        EXPECT_EQ(run.status, 2) << arguments[0];
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--method"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("{windowed,tempogram}"), std::string::npos) << run.err;
    }
}

// kadro sync: state changes, triggers (early by the click's latency) and a summary per
// file; a bad file is one error and the batch goes on; --click writes the recording
// with the clicks in.
TEST(KadroCommand, SyncPlaysFilesThroughTheLivePath) {
    testing::TemporaryDirectory dir;
    const auto loop = dir.path() / "loop.wav";
    mt::writeWav(loop, {testing::drumLoop(120.0, 20.0, 22050.0f)}, 22050);
    const std::string missing = (dir.path() / "missing.wav").string();

    const CommandRun json =
        kadro({"sync", "--json", "--latency", "50", missing, loop.string()}, dir);
    EXPECT_EQ(json.status, 1);
    const auto lines = testing::splitLines(json.out);
    ASSERT_GE(lines.size(), 4u) << json.out;
    EXPECT_TRUE(lines.front().starts_with("{\"error\":")) << lines.front();
    EXPECT_TRUE(lines[1].starts_with("{\"confidence\":")) << lines[1];
    EXPECT_NE(lines[1].find("\"state\":\"synced\""), std::string::npos) << lines[1];
    int triggers = 0;
    for (const auto& line : lines) {
        if (line.starts_with("{\"latencyMs\":50.0,\"trigger\":")) {
            ++triggers;
        }
    }
    EXPECT_GE(triggers, 15);
    EXPECT_TRUE(lines.back().starts_with("{\"duration\":20")) << lines.back();
    EXPECT_NE(lines.back().find("\"triggers\":" + std::to_string(triggers)), std::string::npos);
    EXPECT_EQ(testing::splitLines(json.err).size(), 1u) << json.err;

    const auto clicked = dir.path() / "clicked.wav";
    const CommandRun plain = kadro({"sync", "--click", clicked.string(), loop.string()}, dir);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(": locked at "), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find(" synced "), std::string::npos) << plain.out;
    // 20 s of 32-bit float mono at 22050 Hz after a 58-byte header.
    EXPECT_EQ(std::filesystem::file_size(clicked), 58u + 20u * 22050u * 4u);
    EXPECT_EQ(
        kadro({"sync", "--click", clicked.string(), loop.string(), loop.string()}, dir).status, 2);
}

// Usage errors say in a few words what is wrong, and exit 2.
TEST(KadroCommand, UsageErrorsSayWhatIsWrong) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    std::filesystem::create_directory(dir.path() / "empty");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"bmp", clicks.string()}, "kadro: unknown command 'bmp'. Did you mean 'bpm'?\n"},
        {{"sycn", clicks.string()}, "Did you mean 'sync'?"},
        {{"bpm", "-j", "0", clicks.string()}, "--jobs: 0 is below the least value, 1\n"},
        {{"beats", "--bpm", "abc", clicks.string()}, "--bpm: abc is not a number\n"},
        {{"beats", "--max-bpm", "900", clicks.string()},
         "--max-bpm: 900 is above the greatest value, 400\n"},
        {{"validate", "--media", dir.path().string(), "--dir", "missing"}, "kadro: no clips in "},
        {{"validate", "--media", dir.path().string(), "--dir", "empty"}, "kadro: no clips in "},
        // A built-in set whose clips are not there reports nothing, so it is refused.
        {{"validate", "--media", dir.path().string(), "--set", "small"},
         "kadro: none of the clips of the set \"small\" is in "},
        {{"validate", "--media", dir.path().string(), "--set", "ballroom"},
         "kadro: none of the clips of the set \"ballroom\" is in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        const CommandRun run = kadro(c.arguments, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// Between two tempo reports the stream prints nothing: "no beat" only shows once the
// reports have stopped, and the warm-up holds until the first report (the detector's
// "no beat" from the end of its warm-up to its first analysis is no change).
TEST(KadroCommand, StreamPrintsReportsAndRealStatusChanges) {
    testing::TemporaryDirectory dir;
    const auto loop = dir.path() / "loop.wav";
    auto samples = testing::drumLoop(120.0, 20.0, 22050.0f);
    samples.resize(samples.size() + 6 * 22050, 0.0f);  // then six seconds of silence
    mt::writeWav(loop, {samples}, 22050);
    const CommandRun run = kadro({"stream", "--json", loop.string()}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> statuses;
    for (const auto& line : testing::splitLines(run.out)) {
        const auto at = line.find("\"status\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        statuses.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    const auto firstReport = std::find(statuses.begin(), statuses.end(), "normal");
    ASSERT_NE(firstReport, statuses.end()) << run.out;
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), firstReport),
              std::vector<std::string>{"warmingUp"})
        << run.out;
    const auto lastReport = std::find(statuses.rbegin(), statuses.rend(), "normal").base();
    EXPECT_GE(std::count(firstReport, lastReport, "normal"), 8);
    EXPECT_EQ(std::count(firstReport, lastReport, "normal"), lastReport - firstReport) << run.out;
    EXPECT_NE(std::find(lastReport, statuses.end(), "silence"), statuses.end()) << run.out;
}

// With --method tempogram each report is the tempo of the newest seconds: it follows a
// change of tempo within four seconds, where the windowed analysis averages its reports.
// A range is searched by the live estimator as well.
TEST(KadroCommand, StreamWithTheTempogramMethodFollowsAChangeOfTempo) {
    testing::TemporaryDirectory dir;
    const auto loop = dir.path() / "change.wav";
    std::vector<float> samples = testing::barSong(120.0, 4, 10, 22050.0f);
    samples.resize(20 * 22050, 0.0f);
    const std::vector<float> after = testing::barSong(90.0, 4, 6, 22050.0f);
    samples.insert(samples.end(), after.begin(), after.end());
    mt::writeWav(loop, {samples}, 22050);
    struct Case {
        std::vector<std::string> range;
        double before;
        double after;
    };
    const Case cases[] = {{{}, 120.0, 90.0}, {{"--range", "150-300"}, 240.0, 180.0}};
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"stream", "--json", "--method", "tempogram"};
        arguments.insert(arguments.end(), c.range.begin(), c.range.end());
        arguments.push_back(loop.string());
        const CommandRun run = kadro(arguments, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        int before = 0;
        int after = 0;
        for (const auto& line : testing::splitLines(run.out)) {
            const auto j = nlohmann::json::parse(line);
            if (!j.contains("bpm")) {
                continue;
            }
            const double time = j.at("time").get<double>();
            const double bpm = j.at("bpm").get<double>();
            if (time < 20.0) {
                EXPECT_NEAR(bpm, c.before, c.before * 0.02) << line;
                ++before;
            } else if (time >= 24.0) {
                EXPECT_NEAR(bpm, c.after, c.after * 0.02) << line;
                ++after;
            }
        }
        EXPECT_GE(before, 10) << run.out;
        EXPECT_GE(after, 5) << run.out;
    }
    // The beat-sync engine gets the same reports: synced at 120, then at 90 within 4 s.
    const CommandRun sync = kadro({"sync", "--json", "--method", "tempogram", loop.string()}, dir);
    ASSERT_EQ(sync.status, 0) << sync.err;
    std::vector<std::pair<double, double>> states;  // time, tempo
    for (const auto& line : testing::splitLines(sync.out)) {
        const auto j = nlohmann::json::parse(line);
        if (j.contains("state") && j.at("state") == "synced") {
            states.emplace_back(j.at("time").get<double>(), j.at("tempo").get<double>());
        }
    }
    ASSERT_GE(states.size(), 2u) << sync.out;
    EXPECT_NEAR(states.front().second, 120.0, 2.4) << sync.out;
    EXPECT_LT(states.front().first, 10.0) << sync.out;
    EXPECT_NEAR(states.back().second, 90.0, 1.8) << sync.out;
    EXPECT_GT(states.back().first, 20.0) << sync.out;
    EXPECT_LT(states.back().first, 24.0) << sync.out;
}

// kadro sync --method: the live beat tracker (the default) locks within seconds and
// reads a metronome's tempo to the hundredth; the windowed detection still serves when
// asked for; an unknown name is a usage error that lists the known ones.
TEST(KadroCommand, SyncMethods) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120.0, 24.0, 22050.0f)}, 22050);
    struct Case {
        std::vector<std::string> method;
        double latestLock;  // seconds
        double tempoTolerance;
    };
    const Case cases[] = {
        {{}, 4.0, 0.01},
        {{"--method", "tracker"}, 4.0, 0.01},
        {{"--method", "windowed"}, 10.0, 2.4},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"sync", "--json"};
        arguments.insert(arguments.end(), c.method.begin(), c.method.end());
        arguments.push_back(clicks.string());
        const CommandRun run = kadro(arguments, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto summary = nlohmann::json::parse(testing::splitLines(run.out).back());
        ASSERT_TRUE(summary.contains("lockTime")) << run.out;
        EXPECT_LE(summary.at("lockTime").get<double>(), c.latestLock) << run.out;
        EXPECT_NEAR(summary.at("tempo").get<double>(), 120.0, c.tempoTolerance) << run.out;
    }
    const CommandRun unknown = kadro({"sync", "--method", "psychic", clicks.string()}, dir);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("tracker"), std::string::npos) << unknown.err;
}

// Commands that read their file through the streaming reader or the loader refuse
// what they cannot read with one line, before any decoding and without waiting.
TEST(KadroCommand, UnreadableFilesFailWithOneLine) {
    testing::TemporaryDirectory dir;
    for (const UnreadableFile& unreadable : makeUnreadableFiles(dir.path())) {
        for (const char* command : {"stream", "onsets", "sync"}) {
            SCOPED_TRACE(std::string(command) + " " + unreadable.path.filename().string());
            const CommandRun run = kadro({command, unreadable.path.string()}, dir);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            // The streaming reader names the file before the system's reason.
            EXPECT_TRUE(run.err.starts_with("kadro: " + unreadable.path.string() + ": ") &&
                        run.err.ends_with(unreadable.error + "\n"))
                << run.err;
            EXPECT_EQ(testing::splitLines(run.err).size(), 1u);
        }
    }
}

// A file that decodes to no samples at all leaves the real-time path nothing to report;
// stream and sync say so, as bpm does. Ten samples are enough for a first status line.
TEST(KadroCommand, StreamOfAFileWithoutSamplesSaysSo) {
    testing::TemporaryDirectory dir;
    const auto empty = dir.path() / "empty.wav";
    mt::writeWav(empty, {std::vector<float>{}}, 22050);
    for (const char* command : {"stream", "sync"}) {
        SCOPED_TRACE(command);
        const CommandRun none = kadro({command, empty.string()}, dir);
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err,
                  "kadro: " + empty.string() + ": Insufficient audio samples for analysis.\n");
    }
    // Nothing to play is said as such, before any device is opened, and blames no
    // --from that was not given.
    const CommandRun played = kadro({"play", empty.string()}, dir);
    EXPECT_EQ(played.status, 1);
    EXPECT_EQ(played.err, "kadro: " + empty.string() + ": the file holds no samples to play\n");
    const auto tiny = dir.path() / "tiny.wav";
    mt::writeWav(tiny, {std::vector<float>(10, 0.1f)}, 22050);
    const CommandRun some = kadro({"stream", "--json", tiny.string()}, dir);
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_NE(some.out.find("\"status\":\"warmingUp\""), std::string::npos) << some.out;
}

// File names are bytes. Wherever a command prints one, in JSON or in plain lines, it
// prints valid UTF-8 from which the exact bytes come back, and a name that is not UTF-8
// never ends the batch.
TEST(KadroCommand, FileNamesThatAreNotUtf8ArePrintedLosslessly) {
    testing::TemporaryDirectory dir;
    const auto good = dir.path() / "clicks \xFF\xFE.wav";
    mt::writeWav(good, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto backslash = dir.path() / "clicks \\x41 \xC3\xA9.wav";  // valid UTF-8
    std::filesystem::copy_file(good, backslash);
    const auto missing = dir.path() / "missing \xC3 \xED\xA0\x80.mp3";  // cut short; a surrogate
    const auto plots = dir.path() / "plots \xFF";
    const std::string directory = dir.path().string();
    const std::string printedGood = directory + "/clicks \\xFF\\xFE.wav";
    const std::string printedBackslash = directory + "/clicks \\x5Cx41 \xC3\xA9.wav";
    const std::string printedMissing = directory + "/missing \\xC3 \\xED\\xA0\\x80.mp3";

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> printed;  // parts of standard output or error
    };
    const std::string notFound = "kadro: " + printedMissing + ": Audio file not found\n";
    const std::vector<Case> cases{
        {{"bpm", "--json", good, backslash, missing}, 1, {notFound}},
        {{"bpm", good}, 0, {printedGood + "\t12"}},
        {{"beats", good}, 0, {"# " + printedGood + ": "}},
        {{"beats", "--json", missing}, 1, {notFound}},
        {{"onsets", "--json", missing}, 1, {notFound}},
        {{"stream", missing},
         1,
         {"kadro: " + printedMissing +
          ": The file \"missing \\xC3 \\xED\\xA0\\x80.mp3\" could not " +
          "be opened as media: No such file or directory\n"}},
        {{"plot", good, "--out", plots},
         0,
         {printedGood + "\t12", "beats\tplot data in " + directory + "/plots \\xFF\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
        const CommandRun run = kadro(c.arguments, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& part : c.printed) {
            EXPECT_NE((run.out + run.err).find(part), std::string::npos) << run.out << run.err;
        }
        // Valid UTF-8 in the results and in the command's own error lines (the JSON library
        // refuses anything else).
        EXPECT_NO_THROW(nlohmann::json(run.out).dump());
        for (const std::string& line : testing::splitLines(run.err)) {
            if (line.starts_with("kadro: ")) {
                EXPECT_NO_THROW(nlohmann::json(line).dump());
            }
        }
        for (const std::string& line : testing::splitLines(run.out)) {
            if (!line.starts_with("{")) {
                continue;
            }
            const auto json = nlohmann::json::parse(line);
            if (json.contains("file")) {
                const std::string file = unescaped(json.at("file").template get<std::string>());
                EXPECT_NE(std::find(c.arguments.begin(), c.arguments.end(), file),
                          c.arguments.end())
                    << line;
            }
        }
    }
    // The batch went on past the name it could not find and kept every name apart.
    const auto batch = testing::splitLines(kadro(cases.front().arguments, dir).out);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(unescaped(nlohmann::json::parse(batch[0]).at("file")), good.string());
    EXPECT_EQ(unescaped(nlohmann::json::parse(batch[1]).at("file")), backslash.string());
    EXPECT_EQ(unescaped(nlohmann::json::parse(batch[2]).at("file")), missing.string());
}

TEST(KadroCommand, NumbersThatAreNotFiniteAreUsageErrors) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const std::vector<std::vector<std::string>> cases{
        {"beats", "--bpm", "nan", clicks},          {"beats", "--bpm", "-NaN", clicks},
        {"beats", "--bpm", "inf", clicks},          {"beats", "--bpm", "1e999", clicks},
        {"bpm", "--jobs", "nan", clicks},           {"bpm", "--jobs", "inf", clicks},
        {"stream", "--buffer-size", "nan", clicks}, {"validate", "--set", "mini", "--jobs", "-inf"},
    };
    for (const auto& arguments : cases) {
        const std::string& value = arguments[arguments.size() - 2 + (arguments[0] == "validate")];
        SCOPED_TRACE(arguments[0] + " " + value);
        const CommandRun run = kadro(arguments, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(": Value " + value + " is not a finite number\n"), std::string::npos)
            << run.err;
    }
}

TEST(KadroCommand, MissingTestMediaDirectoryIsAUsageError) {
    testing::TemporaryDirectory dir;
    const auto media = dir.path() / "no such media";
    const CommandRun run = kadro({"validate", "--set", "mini", "--media", media.string()}, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kadro: test-media directory does not exist: " + media.string() + "\n");
}

// A plot-data directory that takes no files is one error line naming it, not a line per
// file and a success.
TEST(KadroCommand, PlotIntoAnUnwritableDirectoryFails) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto readOnly = dir.path() / "read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(
        readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // /proc takes no new files from anyone; the read-only directory stops only users
    // without the privilege to write past permissions.
    std::vector<std::filesystem::path> directories{"/proc"};
    if (::access(readOnly.c_str(), W_OK) != 0) {
        directories.push_back(readOnly);
    }
    for (const auto& directory : directories) {
        SCOPED_TRACE(directory.string());
        const CommandRun run = kadro({"plot", clicks.string(), "--out", directory.string()}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string start = "kadro: cannot write plot data in " + directory.string() + ": ";
        EXPECT_TRUE(run.err.starts_with(start)) << run.err;
        EXPECT_EQ(testing::splitLines(run.err).size(), 1u) << run.err;
    }
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

// A file that cannot be written among others that can: the export still fails.
TEST(KadroCommand, PlotWithOneFileThatCannotBeWrittenFails) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto out = dir.path() / "plots";
    std::filesystem::create_directories(out / "beat_detection.json");  // a directory in the way
    const CommandRun run = kadro({"plot", clicks.string(), "--out", out.string()}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("kadro: cannot write plot data in " + out.string() + ": 1 of "),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::exists(out / "onset_detection.json"));
}

// What an XML parser would refuse in a document, or nothing: unbalanced or crossed tags,
// attributes that are unquoted or given twice, a bare & or <, characters XML does not
// allow, bytes that are no UTF-8, and anything but one root element.
std::optional<std::string> xmlProblem(const std::string& document) {
    for (std::size_t i = 0; i < document.size();) {
        const auto byte = static_cast<unsigned char>(document[i]);
        if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') {
            return "control character at " + std::to_string(i);
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        if (length == 0 || byte > 0xF4 || i + length > document.size()) {
            return "no UTF-8 at " + std::to_string(i);
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(document[i + k]) & 0xC0) != 0x80) {
                return "no UTF-8 at " + std::to_string(i);
            }
        }
        i += length;
    }
    const std::regex entity("^&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9A-Fa-f]+);");
    const auto badAmpersand = [&](std::size_t at) {
        return !std::regex_search(document.begin() + static_cast<std::ptrdiff_t>(at),
                                  document.end(), entity);
    };
    const auto isNameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
               c == '.';
    };
    std::vector<std::string> open;
    int roots = 0;
    std::size_t i = 0;
    if (document.starts_with("<?xml")) {
        i = document.find("?>");
        if (i == std::string::npos) {
            return "unfinished declaration";
        }
        i += 2;
    }
    while (i < document.size()) {
        const char c = document[i];
        if (c == '&' && badAmpersand(i)) {
            return "bare & at " + std::to_string(i);
        }
        if (c != '<') {
            if (open.empty() && !std::isspace(static_cast<unsigned char>(c))) {
                return "text outside the root at " + std::to_string(i);
            }
            ++i;
            continue;
        }
        if (document.compare(i, 4, "<!--") == 0) {
            const std::size_t end = document.find("-->", i + 4);
            if (end == std::string::npos) {
                return "unfinished comment";
            }
            i = end + 3;
            continue;
        }
        const bool closing = document.compare(i, 2, "</") == 0;
        std::size_t j = i + (closing ? 2 : 1);
        const std::size_t nameStart = j;
        while (j < document.size() && isNameChar(document[j])) {
            ++j;
        }
        const std::string name = document.substr(nameStart, j - nameStart);
        if (name.empty()) {
            return "bare < at " + std::to_string(i);
        }
        if (closing) {
            if (open.empty() || open.back() != name || j >= document.size() || document[j] != '>') {
                return "</" + name + "> does not close the open element";
            }
            open.pop_back();
            i = j + 1;
            continue;
        }
        std::set<std::string> attributes;
        while (true) {
            const std::size_t spaceStart = j;
            while (j < document.size() && std::isspace(static_cast<unsigned char>(document[j]))) {
                ++j;
            }
            if (j >= document.size()) {
                return "unfinished tag <" + name;
            }
            if (document[j] == '>' || document.compare(j, 2, "/>") == 0) {
                break;
            }
            const std::size_t attributeStart = j;
            while (j < document.size() && isNameChar(document[j])) {
                ++j;
            }
            const std::string attribute = document.substr(attributeStart, j - attributeStart);
            if (j == spaceStart || attribute.empty() || j + 1 >= document.size() ||
                document[j] != '=' || (document[j + 1] != '"' && document[j + 1] != '\'')) {
                return "malformed attribute in <" + name;
            }
            if (!attributes.insert(attribute).second) {
                return "attribute " + attribute + " twice in <" + name;
            }
            const char quote = document[j + 1];
            const std::size_t end = document.find(quote, j + 2);
            if (end == std::string::npos) {
                return "unfinished attribute in <" + name;
            }
            for (std::size_t k = j + 2; k < end; ++k) {
                if (document[k] == '<' || (document[k] == '&' && badAmpersand(k))) {
                    return "bare < or & in an attribute of <" + name;
                }
            }
            j = end + 1;
        }
        if (open.empty() && roots++ > 0) {
            return "a second root element <" + name;
        }
        if (document[j] == '>') {
            open.push_back(name);
            i = j + 1;
        } else {
            i = j + 2;
        }
    }
    if (!open.empty()) {
        return "<" + open.back() + "> is never closed";
    }
    return roots == 1 ? std::nullopt : std::optional<std::string>("no root element");
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The x positions a path's subpaths start at ("M x y..."), and the path's element found
// by its id.
std::vector<double> subpathStarts(const std::string& document, const std::string& id) {
    const std::regex element("<path d=\"([^\"]*)\" id=\"" + id + "\"");
    std::smatch match;
    if (!std::regex_search(document, match, element)) {
        return {};
    }
    std::vector<double> xs;
    const std::string data = match[1];
    const std::regex move("M(-?[0-9.]+)");
    for (auto it = std::sregex_iterator(data.begin(), data.end(), move);
         it != std::sregex_iterator(); ++it) {
        xs.push_back(std::stod((*it)[1]));
    }
    return xs;
}

// Seconds to x as the time axis' tick labels say (labels in seconds).
struct TimeScale {
    double x0 = 0;
    double pixelsPerSecond = 0;
};
std::optional<TimeScale> timeScale(const std::string& document) {
    const std::regex tick(
        "<text x=\"([0-9.]+)\" y=\"[0-9.]+\" class=\"time-tick\"[^>]*>([0-9.]+)<");
    std::vector<std::pair<double, double>> ticks;  // (seconds, x)
    for (auto it = std::sregex_iterator(document.begin(), document.end(), tick);
         it != std::sregex_iterator(); ++it) {
        ticks.emplace_back(std::stod((*it)[2]), std::stod((*it)[1]));
    }
    if (ticks.size() < 2 || ticks.back().first <= ticks.front().first) {
        return std::nullopt;
    }
    const double scale =
        (ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
    return TimeScale{ticks.front().second - ticks.front().first * scale, scale};
}

// kadro plot --svg and --out: what is written, what is refused, and in one line each.
TEST(KadroPlot, PictureAndPlotDataInvocations) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto aFile = dir.path() / "a-file";
    std::ofstream(aFile) << "not a directory\n";
    const std::string d = dir.path().string();

    struct Case {
        std::vector<std::string> arguments;
        std::string environment;
        int status;
        std::string out;                 // a part of standard output; empty: none at all
        std::string err;                 // the one line on standard error; empty: none
        std::vector<std::string> files;  // written; absent when the run fails
    };
    const std::vector<Case> cases{
        {{"plot", clicks, "--svg", d + "/clicks.svg"},
         "",
         0,
         "\tpicture in " + d + "/clicks.svg\n",
         "",
         {d + "/clicks.svg"}},
        {{"plot", clicks, "--svg", d + "/both.svg", "--out", d + "/made/for/data"},
         "",
         0,
         "plot data in " + d + "/made/for/data\n",
         "",
         {d + "/both.svg", d + "/made/for/data/beat_detection.json"}},
        // The default plot-data directory is made when missing, parents and all.
        {{"plot", clicks},
         "KADRO_PLOT_DATA=" + quoted(d + "/default/__PlotData"),
         0,
         "plot data in " + d + "/default/__PlotData\n",
         "",
         {d + "/default/__PlotData/onset_detection.json"}},
        {{"plot", clicks},
         "KADRO_PLOT_DATA=" + quoted(d + "/a-file/__PlotData"),
         1,
         "",
         "kadro: cannot create " + d + "/a-file/__PlotData: Not a directory",
         {}},
        {{"plot", clicks, "--svg", "/proc/clicks.svg"},
         "",
         1,
         "",
         "kadro: cannot write /proc/clicks.svg: ",
         {}},
        {{"plot", clicks, "--svg", d + "/no/such/clicks.svg"},
         "",
         1,
         "",
         "kadro: cannot write " + d + "/no/such/clicks.svg: its directory " + d +
             "/no/such does not exist",
         {}},
        {{"plot", clicks, "--svg", d},
         "",
         1,
         "",
         "kadro: cannot write " + d + ": it is a directory",
         {}},
        // The file plotted is not replaced by its picture, whatever the path says.
        {{"plot", clicks, "--svg", d + "/./clicks.wav"},
         "",
         1,
         "",
         "kadro: cannot write " + d + "/./clicks.wav: it is the audio file",
         {}},
        {{"plot", d + "/missing.wav", "--svg", d + "/missing.svg"},
         "",
         1,
         "",
         "kadro: " + d + "/missing.wav: Audio file not found",
         {d + "/missing.svg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.empty() ? c.arguments.back() : c.environment);
        const CommandRun run = kadro(c.arguments, dir, "/dev/null", c.environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
            EXPECT_EQ(testing::splitLines(run.err).size(), 1u) << run.err;
        }
        for (const std::string& file : c.files) {
            EXPECT_EQ(std::filesystem::exists(file), c.status == 0) << file;
        }
    }
    // Nothing half-written or left over beside the pictures.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find("write-check"), std::string::npos) << name;
    }
    // Every plot file names the recording it shows, and every flux file holds values.
    int fluxFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(d + "/made/for/data")) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        const auto json = nlohmann::json::parse(fileText(entry.path()));
        EXPECT_EQ(json.at("metadata").value("audioFileName", ""), "clicks.wav");
        if (json.contains("fluxValues")) {
            ++fluxFiles;
            EXPECT_FALSE(json.at("fluxValues").empty());
        }
    }
    EXPECT_GT(fluxFiles, 0);
}

// The files that `plot --svg` and `sync --click` write are checked before any work: an
// input under another name, a device or FIFO, a protected file or a missing folder is
// refused in one line, and whatever was there stays as it was.
TEST(KadroOutputTargets, RefusedBeforeTheWorkAndLeftAsTheyWere) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 8, 22050.0f)}, 22050);
    const std::string original = fileText(clicks);
    const auto linked = dir.path() / "same-take.wav";
    std::filesystem::create_hard_link(clicks, linked);
    const auto fifo = dir.path() / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto protectedFile = dir.path() / "protected.wav";
    std::ofstream(protectedFile) << "keep me";
    std::filesystem::permissions(protectedFile, std::filesystem::perms::owner_read);
    struct Case {
        std::filesystem::path target;
        std::string reason;
    };
    const std::vector<Case> cases{
        {linked, "it is the audio file"},
        {fifo, "it is not a regular file"},
        {protectedFile, "permission denied"},
        {dir.path() / "missing" / "out.wav",
         "its directory " + (dir.path() / "missing").string() + " does not exist"},
    };
    for (const char* flag : {"--svg", "--click"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(flag) + " " + c.target.string());
            const std::vector<std::string> arguments =
                std::string(flag) == "--svg"
                    ? std::vector<std::string>{"plot", clicks, "--svg", c.target}
                    : std::vector<std::string>{"sync", "--click", c.target, clicks};
            const CommandRun run = kadro(arguments, dir);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "kadro: cannot write " + c.target.string() + ": " + c.reason + "\n");
        }
        EXPECT_EQ(fileText(clicks), original);
        EXPECT_TRUE(std::filesystem::is_fifo(fifo));
        EXPECT_EQ(fileText(protectedFile), "keep me");
    }
}

// The picture of a click track: well-formed, every panel, and the beats where the time
// axis says they are.
TEST(KadroPlot, PictureShowsTheBeatsWhereTheClicksAre) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    constexpr double first = 0.25;
    constexpr double spacing = 0.5;
    mt::writeWav(clicks, {testing::clickTrack(120, 20, 22050.0f, first)}, 22050);
    const auto svg = dir.path() / "clicks.svg";
    const CommandRun run = kadro({"plot", clicks.string(), "--svg", svg.string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string document = fileText(svg);
    EXPECT_EQ(xmlProblem(document), std::nullopt);
    for (const char* id : {"waveform", "onsets", "beats", "tempo"}) {
        EXPECT_NE(document.find(std::string("<g id=\"") + id + "\">"), std::string::npos) << id;
    }
    EXPECT_NE(document.find("<title>clicks.wav"), std::string::npos);
    EXPECT_NE(document.find(">Time (s)<"), std::string::npos);
    EXPECT_NE(document.find(">Tempo (BPM)<"), std::string::npos);
    EXPECT_GE(subpathStarts(document, "onset-peaks").size(), 35u);
    EXPECT_GE(subpathStarts(document, "tempo-reports").size(), 5u);

    // The lines stand where `kadro beats` puts the beats, read off the time axis to within
    // a pixel (each 13 ms here), and each near a click.
    const auto scale = timeScale(document);
    ASSERT_TRUE(scale);
    const std::vector<double> lines = subpathStarts(document, "beat-marks");
    const CommandRun tracked = kadro({"beats", clicks.string()}, dir);
    ASSERT_EQ(tracked.status, 0) << tracked.err;
    const auto beats = testing::splitLines(tracked.out);
    EXPECT_GE(beats.size(), 36u);
    ASSERT_EQ(lines.size(), beats.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const double beat = std::stod(beats[i]);
        const double seconds = (lines[i] - scale->x0) / scale->pixelsPerSecond;
        EXPECT_NEAR(seconds, beat, 1 / scale->pixelsPerSecond) << "beat " << i;
        EXPECT_LT(std::abs(std::remainder(seconds - first, spacing)), 0.05)
            << "a beat line at " << seconds << " s";
    }
}

// The lines of a picture's beat panel, beats and bar starts, in time order.
std::vector<double> beatPanelLines(const std::string& document) {
    std::vector<double> lines = subpathStarts(document, "beat-marks");
    const std::vector<double> bars = subpathStarts(document, "bar-marks");
    lines.insert(lines.end(), bars.begin(), bars.end());
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A long song stays readable: where beats would crowd (under 4 pixels apart) the picture
// draws the bar lines alone, or every so many bars or beats; never two lines closer than
// 4 pixels. A stretch (--from/--to) draws each beat again, with its bar lines.
TEST(KadroPlot, LongSongsAndStretchesKeepTheirLinesApart) {
    testing::TemporaryDirectory dir;
    // 120 bars of 4 at 180 BPM: 480 beats in 160 s, about 3.2 pixels apart in the
    // 1516-pixel plot; the same beats as plain clicks have no bars.
    const auto song = dir.path() / "song.wav";
    mt::writeWav(song, {testing::barSong(180, 4, 120, 22050.0f)}, 22050);
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(180, 160, 22050.0f)}, 22050);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> range;
        bool bars;                 // bar lines drawn
        bool beats;                // lines of beats that start no bar drawn
        const char* legend;        // in the beats' legend entry
        double first, last;        // seconds the lines lie within
        std::size_t fewest, most;  // lines drawn
    };
    const Case cases[] = {
        {"whole song", song.string(), {}, true, false, "; bar lines only)", 0, 161, 110, 121},
        {"whole click track",
         clicks.string(),
         {},
         false,
         true,
         "; a line every 2 beats)",
         0,
         161,
         220,
         241},
        {"a stretch",
         song.string(),
         {"--from", "60", "--to", "70"},
         true,
         true,
         "beats (4",
         60,
         70,
         28,
         31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto svg = dir.path() / (std::string(c.name) + ".svg");
        std::vector<std::string> arguments{"plot", c.file, "--svg", svg.string()};
        arguments.insert(arguments.end(), c.range.begin(), c.range.end());
        const CommandRun run = kadro(arguments, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string document = fileText(svg);
        EXPECT_EQ(xmlProblem(document), std::nullopt);
        EXPECT_EQ(!subpathStarts(document, "bar-marks").empty(), c.bars);
        EXPECT_EQ(!subpathStarts(document, "beat-marks").empty(), c.beats);
        EXPECT_NE(document.find(c.legend), std::string::npos);
        const std::vector<double> lines = beatPanelLines(document);
        EXPECT_GE(lines.size(), c.fewest);
        EXPECT_LE(lines.size(), c.most);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GE(lines[i] - lines[i - 1], 4.0 - 0.15) << "lines " << i - 1 << " and " << i;
        }
        const auto scale = timeScale(document);
        if (scale) {
            for (const double x : lines) {
                const double seconds = (x - scale->x0) / scale->pixelsPerSecond;
                EXPECT_GE(seconds, c.first - 0.1);
                EXPECT_LE(seconds, c.last + 0.1);
            }
        }
    }
    // In the stretch every fourth beat is a bar line, 4/3 s apart, on the time axis of
    // 60 ... 70 s.
    const std::string stretch = fileText(dir.path() / "a stretch.svg");
    EXPECT_NE(stretch.find("<title>song.wav \u2014 1:00 to 1:10 of 2:40"), std::string::npos);
    const auto scale = timeScale(stretch);
    ASSERT_TRUE(scale);
    const std::vector<double> bars = subpathStarts(stretch, "bar-marks");
    ASSERT_GE(bars.size(), 7u);
    for (std::size_t i = 1; i < bars.size(); ++i) {
        EXPECT_NEAR((bars[i] - bars[i - 1]) / scale->pixelsPerSecond, 4.0 / 3.0, 0.05);
    }
}

// A stretch must lie in the recording and run forwards.
TEST(KadroPlot, StretchOutsideTheRecordingIsRefused) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 5, 22050.0f)}, 22050);
    const std::string svg = (dir.path() / "x.svg").string();
    struct Case {
        std::vector<std::string> range;
        int status;
        const char* err;
    } const cases[] = {
        {{"--from", "9"}, 2, "lies past the end (5.000 s)"},
        {{"--from", "3", "--to", "2"}, 2, "kadro: --to 2.000 must lie after --from 3.000\n"},
        {{"--from", "-1"}, 2, "--from"},
        {{"--to", "2"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.back());
        std::vector<std::string> arguments{"plot", clicks.string(), "--svg", svg};
        arguments.insert(arguments.end(), c.range.begin(), c.range.end());
        const CommandRun run = kadro(arguments, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    const CommandRun without = kadro({"plot", clicks.string(), "--from", "1"}, dir);
    EXPECT_EQ(without.status, 2) << "--from draws a picture: it needs --svg";
}

// A file name is outside text: in the picture it is escaped, and bytes that are no UTF-8
// or no XML character keep their \xHH form.
TEST(KadroPlot, HostileFileNamesAreEscaped) {
    testing::TemporaryDirectory dir;
    const auto hostile = dir.path() / "a&b <c> \"d\" 'e' \x01 \xFF ]]> &amp;.wav";
    mt::writeWav(hostile, {testing::clickTrack(120, 10, 22050.0f)}, 22050);
    const auto svg = dir.path() / "hostile.svg";
    const CommandRun run = kadro({"plot", hostile.string(), "--svg", svg.string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string document = fileText(svg);
    EXPECT_EQ(xmlProblem(document), std::nullopt);
    EXPECT_NE(document.find("<title>a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; \\x01 \\xFF "
                            "]]&gt; &amp;amp;.wav"),
              std::string::npos);
}

// An hour at most costs what a few minutes cost: every series is drawn per pixel column,
// never per sample, onset or beat.
TEST(KadroPlot, PictureSizeDoesNotGrowWithTheRecording) {
    testing::TemporaryDirectory dir;
    std::vector<std::uintmax_t> sizes;
    for (const double seconds : {20.0, 240.0}) {
        const auto audio = dir.path() / "clicks.wav";
        mt::writeWav(audio, {testing::clickTrack(190, seconds, 22050.0f)}, 22050);
        const auto svg = dir.path() / "clicks.svg";
        const CommandRun run = kadro({"plot", audio.string(), "--svg", svg.string()}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        sizes.push_back(std::filesystem::file_size(svg));
    }
    EXPECT_LT(sizes[1], 2 * sizes[0]) << sizes[0] << " then " << sizes[1];
    EXPECT_LT(sizes[1], 200u * 1024u);
}

// The commands on audio devices, with the user's documents folder and Kadro's data
// folder in temporary places.
class LiveCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_DOCUMENTS_DIR", docs_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::path recordings() const { return data_.path() / "kadro" / "recordings"; }
    // The takes in Kadro's recordings folder.
    std::vector<std::filesystem::path> takes() const {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(recordings(), error)) {
            if (entry.is_regular_file()) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    testing::TemporaryDirectory docs_;
    testing::TemporaryDirectory data_;
    testing::TemporaryDirectory dir_;
};

// kadro started in the background, its output in `outDir`, as a user's shell runs it.
class BackgroundKadro {
  public:
    BackgroundKadro(const std::vector<std::string>& arguments, std::filesystem::path outDir)
        : outDir_(std::move(outDir)) {
        std::vector<std::string> all{KADRO_BINARY};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string out = (outDir_ / "stdout.txt").string();
        const std::string err = (outDir_ / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~BackgroundKadro() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int number) const { ::kill(pid_, number); }
    // Waits for the command to end.
    CommandRun finish() {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        auto slurp = [](const std::filesystem::path& p) {
            std::ifstream in(p);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(outDir_ / "stdout.txt"),
                slurp(outDir_ / "stderr.txt")};
    }

  private:
    std::filesystem::path outDir_;
    pid_t pid_ = -1;
};

// Polls until `done` or the deadline; what `done` says last.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// Samples a file decodes to at 22050 Hz; -1 when it does not open.
int64_t decodedFrames(const std::filesystem::path& file) {
    auto reader = media::MonoBlockReader::open(file, 22050.0);
    if (!reader) {
        return -1;
    }
    int64_t frames = 0;
    while (auto block = reader->nextBlock()) {
        frames += static_cast<int64_t>(block->size());
    }
    return frames;
}

int64_t declaredFrames(const std::filesystem::path& file) {
    auto asset = media::probeMediaAsset(file);
    if (!asset || asset->audioTracks.empty()) {
        return -1;
    }
    return asset->audioTracks.front().declaredFrameCount().value_or(-1);
}

TEST_F(LiveCommands, WithoutADeviceEachSaysSoInOneLine) {
    setenv("JACK_DEFAULT_SERVER", ("kadro-no-server-" + std::to_string(getpid())).c_str(), 1);
    const auto example = dir_.path() / "tone.wav";
    mt::writeWav(example, {mt::sineWave(440.0, 1.0, 22050, 0.5f)}, 22050);
    const auto out = dir_.path() / "take.m4a";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"listen", {"listen", "--api", "jack", "--seconds", "1"}},
        {"listen --record",
         {"listen", "--api", "jack", "--seconds", "1", "--record", out.string()}},
        {"record", {"record", out.string(), "--api", "jack", "--seconds", "1"}},
        {"record --float", {"record", out.string(), "--api", "jack", "--seconds", "1", "--float"}},
        {"play", {"play", example.string(), "--api", "jack"}},
        {"sync --play", {"sync", example.string(), "--play", "--api", "jack"}},
        {"latency", {"listen", "--measure-latency", "--api", "jack"}},
    };
    for (const auto& c : cases) {
        const auto run = kadro(c.arguments, dir_);
        EXPECT_EQ(run.status, 1) << c.name;
        const auto lines = testing::splitLines(run.err);
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << run.err;
        EXPECT_NE(lines[0].find("JACK"), std::string::npos) << c.name << ": " << lines[0];
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
    unsetenv("JACK_DEFAULT_SERVER");
}

// Where a take is to go is checked before any device is opened or anything recorded.
TEST_F(LiveCommands, ARecordingsTargetIsCheckedFirst) {
    setenv("JACK_DEFAULT_SERVER", ("kadro-no-server-" + std::to_string(getpid())).c_str(), 1);
    const auto fifo = dir_.path() / "fifo.m4a";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto missing = dir_.path() / "missing" / "take.m4a";
    for (const auto& [target, reason] : std::vector<std::pair<std::filesystem::path, std::string>>{
             {missing, "its directory " + missing.parent_path().string() + " does not exist"},
             {fifo, "it is not a regular file"},
             {dir_.path(), "it is a directory"}}) {
        for (const auto& arguments : std::vector<std::vector<std::string>>{
                 {"record", target.string(), "--api", "jack", "--seconds", "1"},
                 {"listen", "--api", "jack", "--seconds", "1", "--record", target.string()}}) {
            SCOPED_TRACE(arguments[0] + " " + target.string());
            const auto run = kadro(arguments, dir_);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "kadro: cannot write " + target.string() + ": " + reason + "\n");
        }
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    unsetenv("JACK_DEFAULT_SERVER");
}

// A JACK server on its dummy driver with a client that plays a 120 BPM drum loop.
class LiveCommandsOnJack : public LiveCommands {
  protected:
    void SetUp() override {
        LiveCommands::SetUp();
        std::string why;
        server_ = testing::JackDummyServer::start(22050, 256, why);
        if (!server_) {
            if (std::getenv("KADRO_REQUIRE_JACK") != nullptr) {
                FAIL() << "no JACK server: " << why;
            }
            GTEST_SKIP() << "no JACK dummy server can start here (" << why << ")";
        }
        loop_ = testing::JackLoopPlayer::start("kadro-test-loop",
                                               testing::drumLoop(120.0, 8.0, 22050.0f), why);
        ASSERT_TRUE(loop_) << why;
    }
    void TearDown() override {
        loop_.reset();
        server_.reset();
        LiveCommands::TearDown();
    }
    std::unique_ptr<testing::JackDummyServer> server_;
    std::unique_ptr<testing::JackLoopPlayer> loop_;
};

TEST_F(LiveCommandsOnJack, ListenReportsTheLoopsTempoAndRecordsIt) {
    const auto take = dir_.path() / "listened.m4a";
    const auto run = kadro({"listen", "--device", "kadro-test-loop", "--seconds", "14", "--json",
                            "--record", take.string()},
                           dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    int reports = 0;
    for (const auto& line : testing::splitLines(run.out)) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("status", "") == "normal") {
            ++reports;
            EXPECT_NEAR(j.at("bpm").get<double>(), 120.0, 1.0) << line;
        }
    }
    EXPECT_GE(reports, 2) << run.out;
    // Every analysed sample, lossless, at the analysis rate: as long as the command says.
    const auto said = run.err.find("recorded ");
    ASSERT_NE(said, std::string::npos) << run.err;
    const double seconds = std::stod(run.err.substr(said + 9));
    EXPECT_GT(seconds, 0.0);
    EXPECT_NEAR(static_cast<double>(declaredFrames(take)) / 22050.0, seconds, 0.001);
    EXPECT_NE(run.err.find("\"kadro-test-loop\" (JACK)"), std::string::npos) << run.err;
}

TEST_F(LiveCommandsOnJack, RecordThenPlay) {
    for (const bool lossless : {false, true}) {
        const auto take = dir_.path() / (lossless ? "take-float.m4a" : "take.m4a");
        std::vector<std::string> arguments = {"record",          take.string(), "--device",
                                              "kadro-test-loop", "--seconds",   "2"};
        if (lossless) {
            arguments.push_back("--float");
        }
        const auto recorded = kadro(arguments, dir_);
        ASSERT_EQ(recorded.status, 0) << recorded.err;
        // As long as the command says (it may take in what the device still held at the stop).
        const auto said = recorded.err.rfind("kadro record: ");
        ASSERT_NE(said, std::string::npos) << recorded.err;
        const double seconds = std::stod(recorded.err.substr(said + 14));
        EXPECT_GT(seconds, 1.0) << recorded.err;
        EXPECT_NEAR(static_cast<double>(declaredFrames(take)) / 22050.0, seconds, 0.1) << lossless;
        const auto codec = media::probeMediaAsset(take)->audioTracks.front().codecName;
        EXPECT_EQ(codec, lossless ? "pcm_f32le" : "aac");
        // Nothing is left behind anywhere: the recording went to `take`.
        EXPECT_TRUE(std::filesystem::is_empty(docs_.path()));
        EXPECT_TRUE(takes().empty());
        EXPECT_FALSE(std::filesystem::exists(take.string() + ".part"));

        const auto played = kadro({"play", take.string(), "--from", "1.5"}, dir_);
        EXPECT_EQ(played.status, 0) << played.err;
        EXPECT_NE(played.err.find("from 1.500 s"), std::string::npos) << played.err;
    }
    const auto late = kadro({"play", (dir_.path() / "take.m4a").string(), "--from", "9"}, dir_);
    EXPECT_EQ(late.status, 2) << late.err;
}

// The recording and the clicks sound on the server's output while the grid locks, in
// real time.
TEST_F(LiveCommandsOnJack, SyncPlaysTheRecordingAndItsClicks) {
    const auto loop = dir_.path() / "loop.wav";
    mt::writeWav(loop, {testing::drumLoop(120.0, 11.0, 22050.0f)}, 22050);
    const auto run = kadro({"sync", loop.string(), "--play", "--json"}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("(JACK)"), std::string::npos) << run.err;
    const auto lines = testing::splitLines(run.out);
    ASSERT_FALSE(lines.empty());
    const auto summary = nlohmann::json::parse(lines.back());
    ASSERT_FALSE(summary.at("lockTime").is_null()) << run.out;
    EXPECT_NEAR(summary.at("tempo").get<double>(), 120.0, 2.0);
    EXPECT_GE(summary.at("triggers").get<int>(), 2);
    // Real time: the file took its own length to play.
    EXPECT_NEAR(summary.at("duration").get<double>(), 11.0, 0.05);
}

TEST_F(LiveCommandsOnJack, MeasuresTheRoundTripInsideTheServer) {
    const auto run = kadro({"listen", "--measure-latency", "--seconds", "2", "--json"}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_GE(j.at("clicks").get<int>(), 2);
    // A click is paired with the first return heard before the next click (every half
    // second), so a measured round trip lies within that, however loaded the machine.
    EXPECT_GE(j.at("roundTrip").get<double>(), 0.0);
    EXPECT_LT(j.at("roundTrip").get<double>(), 0.5);
}

// The user's own files, whatever their names, are never removed; unnamed takes replace
// one another in Kadro's recordings folder only, and a named take stays where it is put.
TEST_F(LiveCommandsOnJack, RecordNeverRemovesTheUsersFiles) {
    const std::vector<std::string> mine{"recording-wedding.m4a", "recording-2023.caf"};
    for (const auto& name : mine) {
        std::ofstream(docs_.path() / name) << "the user's own";
    }
    std::filesystem::create_directories(recordings());
    std::ofstream(recordings() / "recording-1.m4a") << "an old take";
    const std::vector<std::string> unnamed{"record", "--device", "kadro-test-loop", "--seconds",
                                           "0.5"};
    auto usersFilesAreThere = [&] {
        for (const auto& name : mine) {
            EXPECT_EQ(fileText(docs_.path() / name), "the user's own") << name;
        }
    };
    const auto first = kadro(unnamed, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    usersFilesAreThere();
    const auto firstTakes = takes();
    ASSERT_EQ(firstTakes.size(), 1u);
    EXPECT_GT(decodedFrames(firstTakes[0]), 0);
    EXPECT_NE(first.err.find(firstTakes[0].string()), std::string::npos) << first.err;

    const auto second = kadro(unnamed, dir_);
    ASSERT_EQ(second.status, 0) << second.err;
    usersFilesAreThere();
    const auto secondTakes = takes();
    ASSERT_EQ(secondTakes.size(), 1u);
    EXPECT_NE(secondTakes[0], firstTakes[0]) << "an unnamed take replaces the one before";

    const auto named = docs_.path() / "take1.m4a";
    const auto third =
        kadro({"record", named.string(), "--device", "kadro-test-loop", "--seconds", "0.5"}, dir_);
    ASSERT_EQ(third.status, 0) << third.err;
    usersFilesAreThere();
    EXPECT_GT(decodedFrames(named), 0);
    EXPECT_EQ(takes(), secondTakes) << "a named take cleans nothing up";

    // A take of nothing is an error and leaves no file.
    const auto nothing = kadro({"record", (docs_.path() / "empty.m4a").string(), "--device",
                                "kadro-test-loop", "--seconds", "1e-9"},
                               dir_);
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("nothing was recorded"), std::string::npos) << nothing.err;
    EXPECT_FALSE(std::filesystem::exists(docs_.path() / "empty.m4a"));
    EXPECT_FALSE(std::filesystem::exists(docs_.path() / "empty.m4a.part"));
    usersFilesAreThere();
}

// A second recording while the first is still being written leaves the first alone.
TEST_F(LiveCommandsOnJack, TwoRecordingsAtOnceKeepBothTakes) {
    testing::TemporaryDirectory out;
    BackgroundKadro first({"record", "--float", "--device", "kadro-test-loop", "--seconds", "3"},
                          out.path());
    ASSERT_TRUE(eventually([&] { return !takes().empty() && sizeOf(takes()[0]) > 0; },
                           std::chrono::seconds(20)));
    const auto firstTake = takes()[0];
    const auto second = kadro({"record", "--device", "kadro-test-loop", "--seconds", "0.5"}, dir_);
    ASSERT_EQ(second.status, 0) << second.err;
    const auto firstRun = first.finish();
    ASSERT_EQ(firstRun.status, 0) << firstRun.err;
    const auto both = takes();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(std::find(both.begin(), both.end(), firstTake) != both.end());
    for (const auto& take : both) {
        EXPECT_GT(decodedFrames(take), 0) << take;
    }
}

// SIGHUP (the terminal closed) ends a take as Ctrl-C does; a kill that nothing can
// catch still leaves the take playable up to about its last second.
TEST_F(LiveCommandsOnJack, SignalsEndARecordingOrLeaveItPlayable) {
    struct Case {
        int signal;
        bool finished;  // the take has its own name, else it is still OUT.part
    } cases[] = {{SIGHUP, true}, {SIGINT, true}, {SIGKILL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        const auto take = dir_.path() / ("take-" + std::to_string(c.signal) + ".m4a");
        const auto partial = std::filesystem::path(take.string() + ".part");
        testing::TemporaryDirectory out;
        BackgroundKadro recording(
            {"record", take.string(), "--float", "--device", "kadro-test-loop", "--seconds", "60"},
            out.path());
        // More than a second of float samples has reached the file.
        ASSERT_TRUE(eventually([&] { return sizeOf(partial) > 100000; }, std::chrono::seconds(30)));
        recording.signal(c.signal);
        const auto run = recording.finish();
        if (c.finished) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_GT(decodedFrames(take), 22050);
            EXPECT_FALSE(std::filesystem::exists(partial));
        } else {
            EXPECT_GT(decodedFrames(partial), 0) << "a killed take plays";
        }
    }
}

// A file that cannot grow (a full disk, a file size limit) ends the take with exit 1,
// and what is left either plays or is gone.
TEST_F(LiveCommandsOnJack, AWriteFailureEndsTheTake) {
    const auto take = dir_.path() / "limited.m4a";
    // A limit of 400 blocks (200 KB in the shell's 512-byte blocks), with the signal a
    // process gets past it ignored, so that writing fails as on a full disk.
    const auto run = kadro(
        {"record", take.string(), "--float", "--device", "kadro-test-loop", "--seconds", "30"},
        dir_, "/dev/null", "ulimit -f 400; trap '' XFSZ;");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(take));
    const auto partial = std::filesystem::path(take.string() + ".part");
    if (std::filesystem::exists(partial)) {
        EXPECT_GT(decodedFrames(partial), 0);
    }
}

// A server that goes away ends the commands on its devices with one line of ours and
// exit 1; a recording in progress is finished and plays.
TEST_F(LiveCommandsOnJack, ALostServerEndsTheCommand) {
    const auto take = dir_.path() / "lost.m4a";
    const auto partial = std::filesystem::path(take.string() + ".part");
    testing::TemporaryDirectory out;
    BackgroundKadro recording(
        {"record", take.string(), "--float", "--device", "kadro-test-loop", "--seconds", "60"},
        out.path());
    ASSERT_TRUE(eventually([&] { return sizeOf(partial) > 100000; }, std::chrono::seconds(30)));
    loop_.reset();
    server_.reset();
    const auto run = recording.finish();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("the audio input went away"), std::string::npos) << run.err;
    EXPECT_GT(decodedFrames(take), 22050);

    std::string why;
    server_ = testing::JackDummyServer::start(22050, 256, why);
    ASSERT_TRUE(server_) << why;
    const auto minute = dir_.path() / "minute.wav";
    mt::writeWav(minute, {mt::sineWave(440.0, 60.0, 22050, 0.25f)}, 22050);
    testing::TemporaryDirectory playOut;
    BackgroundKadro playing({"play", minute.string(), "--api", "jack"}, playOut.path());
    ASSERT_TRUE(eventually(
        [&] { return fileText(playOut.path() / "stderr.txt").find(" on \"") != std::string::npos; },
        std::chrono::seconds(30)));
    server_.reset();
    const auto played = playing.finish();
    EXPECT_EQ(played.status, 1) << played.err;
    EXPECT_NE(played.err.find("the audio output went away"), std::string::npos) << played.err;
}

}  // namespace
}  // namespace kadro

namespace kadro {
namespace {

namespace mt = media::testing;

double jsonTempo(const std::string& line, const char* field) {
    return nlohmann::json::parse(line).at(field).get<double>();
}

// A range steers the octave: the answer is folded into it, or the tracker searches in it.
TEST(KadroTempoRange, FoldsTheAnswerIntoTheRange) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 20, 22050.0f)}, 22050);
    struct Case {
        std::vector<std::string> arguments;
        double tempo;
    };
    const Case cases[] = {
        {{"bpm", "--json"}, 120.0},
        {{"bpm", "--json", "--range", "150-300"}, 240.0},
        {{"bpm", "--json", "--min-bpm", "130"}, 240.0},
        {{"bpm", "--json", "--max-bpm", "100"}, 60.0},
        {{"bpm", "--json", "--range", "40-80"}, 60.0},
        {{"bpm", "--json", "--method", "tempogram", "--range", "150-300"}, 240.0},
        {{"beats", "--json", "--summary", "--range", "150-300"}, 240.0},
        {{"sync", "--json", "--range", "40-80"}, 60.0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(clicks.string());
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const CommandRun run = kadro(arguments, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = testing::splitLines(run.out);
        ASSERT_FALSE(lines.empty());
        // bpm prints one line; beats its summary first; sync its summary last.
        const std::string& line = c.arguments[0] == "sync" ? lines.back() : lines.front();
        // The tracker's tempo is a whole number of envelope frames a beat: within 2 %.
        EXPECT_NEAR(jsonTempo(line, c.arguments[0] == "sync" ? "tempo" : "bpm"), c.tempo,
                    c.tempo / 50.0)
            << line;
    }
    // validate judges each estimate folded into the range: 240 BPM, still right at half.
    const auto tagged = dir.path() / "clicks [bpm=120].wav";
    mt::writeWav(tagged, {testing::clickTrack(120, 20, 22050.0f)}, 22050);
    const CommandRun validated =
        kadro({"validate", "--file", tagged.string(), "--range", "150-300", "--debug"}, dir);
    ASSERT_EQ(validated.status, 0) << validated.err;
    const std::string report = validated.out + validated.err;
    EXPECT_NE(report.find("getEstimatedBPM returned: 240."), std::string::npos) << report;
    EXPECT_EQ(report.find("getEstimatedBPM returned: 120."), std::string::npos) << report;
    EXPECT_NE(report.find("accuracy: 100.0% ("), std::string::npos) << report;

    // Every tempo report of the stream lies in the range.
    const CommandRun stream = kadro({"stream", "--json", "--range", "150-300", clicks}, dir);
    ASSERT_EQ(stream.status, 0) << stream.err;
    int reports = 0;
    for (const auto& line : testing::splitLines(stream.out)) {
        const auto j = nlohmann::json::parse(line);
        if (j.contains("bpm")) {
            ++reports;
            EXPECT_NEAR(j.at("bpm").get<double>(), 240.0, 3.0) << line;
        }
    }
    EXPECT_GT(reports, 3);
}

TEST(KadroTempoRange, RangesThatCannotHoldAFoldAreUsageErrors) {
    testing::TemporaryDirectory dir;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"bpm", "--range", "160-80"}, "the tempo range 160-80 is inverted or empty"},
        {{"bpm", "--min-bpm", "100", "--max-bpm", "100"}, "is inverted or empty"},
        {{"bpm", "--range", "100-150"}, "the tempo range 100-150 is narrower than an octave"},
        {{"stream", "--range", "100-199"}, "narrower than an octave"},
        {{"sync", "--min-bpm", "90", "--max-bpm", "120"}, "narrower than an octave"},
        // The tracker's default top, 200, is less than twice 150.
        {{"beats", "--min-bpm", "150"}, "the tempo range 150-200 is narrower than an octave"},
        {{"bpm", "--range", "fast"}, "--range: fast is not a range such as 80-160"},
        {{"bpm", "--range", "10-100"}, "--range: 10-100 is not within 20 .. 400"},
        {{"bpm", "--range", "80-160", "--min-bpm", "90"}, "excludes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(clicks.string());
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2]);
        const CommandRun run = kadro(arguments, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const CommandRun validate =
        kadro({"validate", "--file", clicks.string(), "--range", "150-200"}, dir);
    EXPECT_EQ(validate.status, 2);
    EXPECT_NE(validate.err.find("narrower than an octave"), std::string::npos) << validate.err;
    // An octave exactly is enough.
    EXPECT_EQ(kadro({"bpm", "--range", "60-120", clicks.string()}, dir).status, 0);
}

// The engine's notes show only with --verbose (before or after the command), each
// naming its file; --quiet leaves errors only.
TEST(KadroVerbosity, EngineNotesOnlyWhenAskedAndEachNamesItsFile) {
    testing::TemporaryDirectory dir;
    const auto mp3 = dir.path() / "clicks.mp3";
    mt::writeEncoded(mp3, {testing::clickTrack(120, 12, 44100.0f, 0.5)}, 44100, "libmp3lame");
    const auto plots = dir.path() / "plots";
    const std::string missing = (dir.path() / "missing.wav").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string note;  // a part of every line on standard error; empty: no line at all
    };
    const std::string mp3Note = "kadro: " + mp3.string() + ": ";
    const Case cases[] = {
        {{"bpm", mp3}, 0, ""},
        {{"beats", "-q", mp3}, 0, ""},
        {{"onsets", "-q", mp3}, 0, ""},
        {{"plot", mp3, "--out", plots}, 0, ""},
        {{"bpm", "--verbose", mp3}, 0, mp3Note},
        {{"-v", "bpm", mp3}, 0, mp3Note},
        {{"onsets", mp3, "-v", "--summary"}, 0, mp3Note},
        {{"plot", "-v", mp3, "--out", plots}, 0, mp3Note},
        {{"-q", "bpm", mp3, missing}, 1, "kadro: " + missing + ": Audio file not found"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const CommandRun run = kadro(c.arguments, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_FALSE(run.out.empty());
        const auto lines = testing::splitLines(run.err);
        if (c.note.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_FALSE(lines.empty());
        }
        for (const auto& line : lines) {
            EXPECT_TRUE(line.starts_with(c.note)) << line;
        }
    }
    EXPECT_NE(kadro({"bpm", "-v", mp3}, dir).err.find("Trimming"), std::string::npos);
    // beats reads the file a second time for the bars, without noting its trim again.
    const std::string beatsNotes = kadro({"beats", "-v", mp3}, dir).err;
    const auto trimmed = beatsNotes.find("Final trimmed audio");
    ASSERT_NE(trimmed, std::string::npos) << beatsNotes;
    EXPECT_EQ(beatsNotes.find("Final trimmed audio", trimmed + 1), std::string::npos) << beatsNotes;
    EXPECT_NE(kadro({"plot", "-v", mp3, "--out", plots}, dir).err.find(": Saved "),
              std::string::npos);
    // --debug after the command: the engine's debug lines as well, still naming the file.
    // (Its sample dump goes to the temporary directory.)
    const CommandRun debug =
        kadro({"bpm", mp3, "--debug"}, dir, "/dev/null", "TMPDIR=" + quoted(dir.path().string()));
    EXPECT_EQ(debug.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "kadrobeattracker_audio_samples.txt"));
    EXPECT_GT(testing::splitLines(debug.err).size(),
              testing::splitLines(kadro({"bpm", mp3, "-v"}, dir).err).size());
    EXPECT_EQ(kadro({"bpm", "-q", "-v", mp3}, dir).status, 2);
}

// The formats carry the same fields under the same names; beats and onsets take many
// files and keep them in order whatever the jobs.
TEST(KadroFormats, SameFieldsInEveryFormat) {
    testing::TemporaryDirectory dir;
    const auto a = dir.path() / "a, \"quoted\".wav";
    mt::writeWav(a, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto b = dir.path() / "b.wav";
    mt::writeWav(b, {testing::drumLoop(100, 12, 22050.0f)}, 22050);
    const std::string csvA = "\"" + dir.path().string() + "/a, \"\"quoted\"\".wav\"";

    const CommandRun tsv = kadro({"bpm", "--format", "tsv", "--header", a, b}, dir);
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    auto lines = testing::splitLines(tsv.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "file\tbpm\tcorr\tsd\terror");
    EXPECT_TRUE(lines[1].starts_with(a.string() + "\t12")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(b.string() + "\t")) << lines[2];
    EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), '\t'), 4);

    const CommandRun csv = kadro({"bpm", "--format", "csv", a}, dir);
    EXPECT_TRUE(csv.out.starts_with(csvA + ",12")) << csv.out;

    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const CommandRun beats = kadro({"beats", "--json", "-j", jobs, a, b}, dir);
        ASSERT_EQ(beats.status, 0) << beats.err;
        std::vector<std::string> files;
        for (const auto& line : testing::splitLines(beats.out)) {
            const auto j = nlohmann::json::parse(line);
            EXPECT_TRUE(j.contains("time") && j.contains("confidence") && j.contains("magnitude"));
            if (files.empty() || files.back() != j.at("file")) {
                files.push_back(j.at("file"));
            }
        }
        EXPECT_EQ(files, (std::vector<std::string>{a.string(), b.string()}));
        // The summaries went to standard error, in order.
        const auto err = testing::splitLines(beats.err);
        ASSERT_EQ(err.size(), 2u) << beats.err;
        EXPECT_TRUE(err[0].starts_with("# " + a.string() + ": ")) << err[0];
        EXPECT_TRUE(err[1].starts_with("# " + b.string() + ": ")) << err[1];
    }
    const CommandRun summary = kadro({"beats", "--summary", "-q", b}, dir);
    EXPECT_TRUE(summary.out.starts_with("# " + b.string() + ": ")) << summary.out;
    EXPECT_EQ(summary.err, "");

    const CommandRun onsets =
        kadro({"onsets", "--format", "csv", "--header", b, (dir.path() / "none.wav")}, dir);
    EXPECT_EQ(onsets.status, 1);
    lines = testing::splitLines(onsets.out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], "file,index,time,magnitude,error");
    EXPECT_TRUE(lines[1].starts_with(b.string() + ",")) << lines[1];
    EXPECT_NE(onsets.err.find("none.wav: Audio file not found"), std::string::npos);
    // Each file's onsets follow a summary line that names it, so that plain lines of
    // several files can be told apart: on standard error, or in the output with --summary.
    // The missing file keeps its row, last, with the error.
    EXPECT_EQ(lines.back(), (dir.path() / "none.wav").string() + ",,,,Audio file not found");
    const std::string onsetsOfB =
        "# " + b.string() + ": " + std::to_string(lines.size() - 2) + " onsets";
    EXPECT_EQ(testing::splitLines(onsets.err).front(), onsetsOfB);
    const CommandRun plainOnsets = kadro({"onsets", "--summary", "-j", "2", a, b}, dir);
    ASSERT_EQ(plainOnsets.status, 0) << plainOnsets.err;
    lines = testing::splitLines(plainOnsets.out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("# " + a.string() + ": ")) << lines[0];
    const auto second = std::find(lines.begin(), lines.end(), onsetsOfB);
    ASSERT_NE(second, lines.end()) << plainOnsets.out;
    EXPECT_EQ(std::stoul(lines[0].substr(lines[0].rfind(": ") + 2)),
              static_cast<std::size_t>(second - lines.begin()) - 1);
    EXPECT_EQ(plainOnsets.err, "");

    // sync: a row per state change and per trigger, the summary on standard error.
    const CommandRun sync = kadro({"sync", "--format", "tsv", "--header", a}, dir);
    ASSERT_EQ(sync.status, 0) << sync.err;
    lines = testing::splitLines(sync.out);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "file\tevent\ttime\tstate\ttempo\tconfidence\tlatencyMs\terror");
    std::map<std::string, int> events;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(a.string() + "\t")) << lines[i];
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 7) << lines[i];
        ++events[lines[i].substr(a.string().size() + 1, lines[i].find('\t', a.string().size() + 1) -
                                                            a.string().size() - 1)];
    }
    EXPECT_GT(events["state"], 0);
    EXPECT_GT(events["trigger"], 4);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(sync.err.starts_with("# " + a.string() + ": locked at")) << sync.err;

    struct Usage {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Usage usage[] = {
        {{"bpm", "--json", "--format", "csv", a}, "excludes"},
        {{"beats", "--header", a}, "--header goes with --format tsv or csv"},
        {{"onsets", "--format", "xml", a}, "--format: xml not in"},
        {{"sync", "--json", "--format", "tsv", a}, "excludes"},
        {{"bpm", "-", "-"}, "standard input (-) can be read only once"},
    };
    for (const Usage& u : usage) {
        SCOPED_TRACE(u.arguments[1]);
        const CommandRun run = kadro(u.arguments, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(u.message), std::string::npos) << run.err;
    }
    // Each command says what its numbers mean.
    const std::pair<const char*, std::vector<const char*>> help[] = {
        {"bpm", {"corr (", "sd (", "70-140"}},
        {"stream", {"corr (", "sd ("}},
        {"beats", {"confidence (", "magnitude (", "Default: 60-200"}},
        {"sync", {"confidence ("}},
    };
    for (const auto& [command, parts] : help) {
        const CommandRun run = kadro({command, "--help"}, dir);
        for (const char* part : parts) {
            EXPECT_NE(run.out.find(part), std::string::npos) << command << ": " << part;
        }
    }
}

// beats marks the first beat of each bar when the music shows bars, and says when not.
TEST(KadroBeats, MarksBarStartsWhenTheMusicShowsThem) {
    testing::TemporaryDirectory dir;
    const auto waltz = dir.path() / "waltz.wav";
    mt::writeWav(waltz, {testing::barSong(150, 3, 16, 22050.0f)}, 22050);
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 20, 22050.0f)}, 22050);

    const CommandRun song = kadro({"beats", "--json", "--summary", "--bpm", "150", waltz}, dir);
    ASSERT_EQ(song.status, 0) << song.err;
    auto lines = testing::splitLines(song.out);
    ASSERT_GT(lines.size(), 40u);
    EXPECT_EQ(nlohmann::json::parse(lines[0]).at("beatsPerBar"), 3) << lines[0];
    int bars = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto beat = nlohmann::json::parse(lines[i]);
        if (beat.at("downbeat").get<bool>()) {
            ++bars;
            // Bars start every 1.2 s.
            const double at = beat.at("time").get<double>() / 1.2;
            EXPECT_NEAR(at, std::round(at), 0.05) << lines[i];
        }
    }
    EXPECT_GE(bars, 14);

    const CommandRun plain = kadro({"beats", "--summary", clicks}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    lines = testing::splitLines(plain.out);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_NE(lines[0].find("beats at 12"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", no bars inferred"), std::string::npos) << lines[0];
    // Without bars a plain line keeps its three fields and the tables leave the column empty.
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), '\t'), 2) << lines[1];
    const CommandRun tsv = kadro({"beats", "--format", "tsv", "--header", clicks}, dir);
    lines = testing::splitLines(tsv.out);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "file\ttime\tconfidence\tmagnitude\tdownbeat\terror");
    EXPECT_TRUE(lines[1].ends_with("\t\t")) << lines[1];
}

// A steady tone has no tempo, no beats and no onsets in any command, however regularly
// its spectrum ripples; the drum loop beside it shows that the same invocations work.
TEST(KadroSteadySound, NoTempoBeatsOrOnsets) {
    testing::TemporaryDirectory dir;
    const std::string tone = (dir.path() / "tone.wav").string();
    mt::writeWav(tone, {testing::sine(440, 20, 22050.0f, 0.5f)}, 22050);
    const std::string loop = (dir.path() / "loop.wav").string();
    mt::writeWav(loop, {testing::drumLoop(120, 20, 22050.0f)}, 22050);
    const nlohmann::json noBeats{
        {"file", tone}, {"bpm", nullptr}, {"beats", 0}, {"beatsPerBar", nullptr}};
    const struct {
        std::vector<std::string> arguments;
        int toneStatus;
        std::string toneOut;  // all of standard output for the tone
        std::string toneErr;  // found in standard error for the tone
    } cases[] = {
        {{"bpm"}, 1, "", tone + ": No tempo detected in audio."},
        {{"bpm", "--method", "tempogram"}, 1, "", tone + ": No tempo detected in audio."},
        {{"beats", "--summary"}, 0, "# " + tone + ": no beats found\n", ""},
        {{"beats", "--summary", "--json"}, 0, noBeats.dump() + "\n", ""},
        {{"onsets"}, 0, "", "# " + tone + ": no onsets found"},
        {{"onsets", "--summary", "--json"},
         0,
         nlohmann::json{{"file", tone}, {"onsets", 0}}.dump() + "\n",
         ""},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.arguments) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(tone);
        const CommandRun onTone = kadro(arguments, dir);
        EXPECT_EQ(onTone.status, c.toneStatus) << onTone.err;
        EXPECT_EQ(onTone.out, c.toneOut);
        EXPECT_NE(onTone.err.find(c.toneErr), std::string::npos) << onTone.err;
        arguments.back() = loop;
        const CommandRun onLoop = kadro(arguments, dir);
        EXPECT_EQ(onLoop.status, 0) << onLoop.err;
        EXPECT_FALSE(onLoop.out.empty());
    }
}

// A glitching recording (a sample in every thousand that is not a number) has its tempo,
// onsets, beats and live sync in every command: such samples count as silence.
TEST(KadroNonFiniteSamples, EveryCommandStillFindsTheBeat) {
    testing::TemporaryDirectory dir;
    const std::string glitched = (dir.path() / "glitched.wav").string();
    mt::writeWav(glitched, {testing::withEvery(testing::drumLoop(120, 20, 22050.0f), 1000, NAN)},
                 22050);
    const struct {
        std::vector<std::string> arguments;
        std::string pattern;  // found in standard output
    } cases[] = {
        {{"bpm"}, "\\t1(19\\.[5-9]|20\\.[0-4])[0-9] BPM\\t"},
        {{"onsets", "--summary"}, ": ([4-9][0-9]) onsets\\n"},
        {{"beats", "--summary"}, ": (3[6-9]|4[0-4]) beats at 1(19\\.[5-9]|20\\.[0-4])[0-9] BPM"},
        {{"sync"}, ": locked at [0-9.]+ s, [0-9]+ triggers, 1(19\\.[5-9]|20\\.[0-4])[0-9] BPM"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(glitched);
        const CommandRun run = kadro(arguments, dir);
        EXPECT_EQ(run.status, 0) << arguments.front() << ": " << run.err;
        EXPECT_TRUE(std::regex_search(run.out, std::regex(c.pattern)))
            << arguments.front() << ": " << run.out.substr(0, 300);
    }
}

// "-" reads the audio from standard input, through a temporary file that is removed.
TEST(KadroStandardInput, ReadsAudioFromAPipe) {
    testing::TemporaryDirectory dir;
    testing::TemporaryDirectory spool;
    const auto clicks = dir.path() / "clicks.wav";
    mt::writeWav(clicks, {testing::clickTrack(120, 12, 22050.0f)}, 22050);
    const auto notAudio = dir.path() / "notes.txt";
    std::ofstream(notAudio) << "these are not sounds\n";
    const std::string environment = "TMPDIR=" + quoted(spool.path().string());
    struct Case {
        std::vector<std::string> arguments;
        std::filesystem::path input;
        int status;
        std::string printed;
    };
    const Case cases[] = {
        {{"bpm", "-"}, clicks, 0, "-\t12"},
        {{"bpm", "--json", clicks.string(), "-"}, clicks, 0, "{\"bpm\":12"},
        {{"onsets", "--json", "-"}, clicks, 0, "\"file\":\"-\""},
        {{"stream", "-"}, clicks, 0, " normal "},
        {{"bpm", "-"}, notAudio, 1, "kadro: -: "},
        {{"bpm", "-"}, "/dev/null", 1, "kadro: -: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " < " + c.input.string());
        const CommandRun run = kadro(c.arguments, dir, c.input.string(), environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.printed), std::string::npos) << run.out << run.err;
        // The temporary file is gone and never named.
        EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
        EXPECT_EQ(run.err.find("kadro-input-"), std::string::npos) << run.err;
    }
}

// A loop shorter than the analysis needs is refused; --loop analyses it repeated and
// tells its bars.
TEST(KadroLoop, ShortLoopsFindTheirTempoAndBars) {
    testing::TemporaryDirectory dir;
    const double bar = 4.0 * 60.0 / 127.0;
    const auto fourBars = dir.path() / "four-bars.wav";
    mt::writeWav(fourBars, {testing::drumLoop(127.0, 4.0 * bar, 22050.0f)}, 22050);
    const auto twoBars = dir.path() / "two-bars.wav";
    mt::writeWav(twoBars, {testing::drumLoop(127.0, 2.0 * bar, 22050.0f)}, 22050);
    // A beat short of four bars: no whole number of bars.
    const auto ragged = dir.path() / "ragged.wav";
    mt::writeWav(ragged, {testing::drumLoop(127.0, 3.75 * bar, 22050.0f)}, 22050);

    const CommandRun refused = kadro({"bpm", fourBars.string()}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Audio too short: 7.6 seconds"), std::string::npos) << refused.err;

    const CommandRun plain = kadro({"bpm", "--loop", fourBars.string()}, dir);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out.ends_with("\t4 bars\n")) << plain.out;

    const CommandRun json = kadro(
        {"bpm", "--loop", "--json", fourBars.string(), twoBars.string(), ragged.string()}, dir);
    EXPECT_EQ(json.status, 0) << json.err;
    const auto lines = testing::splitLines(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    const std::optional<int> bars[] = {4, 2, std::nullopt};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_NEAR(j.at("bpm").get<double>(), 127.0, 1.0) << lines[i];
        if (bars[i]) {
            EXPECT_EQ(j.at("bars"), *bars[i]) << lines[i];
        } else {
            EXPECT_TRUE(j.at("bars").is_null()) << lines[i];
        }
    }
}

// --candidates lists the answer first, then its relatives and the other peaks of the
// evidence with their scores, and the confidence; without it nothing changes.
TEST(KadroCandidates, AnswerFirstThenItsAlternatives) {
    testing::TemporaryDirectory dir;
    const auto clicks = (dir.path() / "clicks.wav").string();
    mt::writeWav(clicks, {testing::clickTrack(120, 14, 22050.0f)}, 22050);
    // The windowed analysis reads this loop at two thirds of its tempo.
    const auto loop = (dir.path() / "loop.wav").string();
    mt::writeWav(loop, {testing::drumLoop(160, 15, 22050.0f)}, 22050);
    struct Case {
        std::vector<std::string> options;
        std::string file;
        double answer;
        std::vector<std::string> relations;  // each must be among the candidates
        std::size_t most;
    };
    const Case cases[] = {
        {{"--candidates", "3"}, clicks, 120.0, {"1"}, 3},
        {{"--candidates", "10", "--method", "tempogram"}, clicks, 120.0, {"1"}, 10},
        {{"--candidates", "10", "--range", "150-300"}, clicks, 240.0, {"1", "1/2"}, 10},
        {{"--candidates", "4"}, loop, 106.7, {"1", "3/2"}, 4},
        {{"--candidates", "1"}, loop, 106.7, {"1"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"bpm", "--json"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(c.file);
        SCOPED_TRACE(c.options[1] + " " + c.file);
        const CommandRun run = kadro(arguments, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto j = nlohmann::json::parse(run.out);
        EXPECT_NEAR(j.at("bpm").get<double>(), c.answer, c.answer * 0.02) << run.out;
        const double confidence = j.at("confidence").get<double>();
        EXPECT_TRUE(confidence >= 0.0 && confidence <= 1.0) << run.out;
        const auto& list = j.at("alternatives");
        ASSERT_TRUE(list.is_array() && !list.empty()) << run.out;
        EXPECT_LE(list.size(), c.most) << run.out;
        EXPECT_EQ(list[0].at("bpm"), j.at("bpm"));
        std::vector<std::string> relations;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const double score = list[i].at("score").get<double>();
            EXPECT_TRUE(score >= 0.0 && score <= 1.0) << run.out;
            // Strongest first after the answer.
            if (i > 1) {
                EXPECT_LE(score, list[i - 1].at("score").get<double>()) << run.out;
            }
            if (list[i].contains("relation")) {
                relations.push_back(list[i].at("relation"));
            }
        }
        for (const std::string& r : c.relations) {
            EXPECT_NE(std::find(relations.begin(), relations.end(), r), relations.end())
                << r << ": " << run.out;
        }
        // A click track has fewer candidates than ten: the list is not padded.
        if (c.file == clicks && c.most == 10) {
            EXPECT_LT(list.size(), c.most) << run.out;
        }
        // A click track's octave is offered whenever there is room for it.
        if (c.file == clicks && c.most > 1) {
            EXPECT_TRUE(std::count(relations.begin(), relations.end(), "2") +
                            std::count(relations.begin(), relations.end(), "1/2") >
                        0)
                << run.out;
        }
    }

    // The same in the other formats; without the option the report is as it was.
    const CommandRun before = kadro({"bpm", clicks}, dir);
    const CommandRun plain = kadro({"bpm", "--candidates", "3", clicks}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto lines = testing::splitLines(plain.out);
    ASSERT_GE(lines.size(), 3u) << plain.out;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(std::regex_replace(testing::splitLines(before.out).at(0),
                                                std::regex(R"([.\[\]()])"), R"(\$&)") +
                             "\tconfidence [01]\\.[0-9][0-9]")))
        << before.out << plain.out;
    EXPECT_TRUE(lines[1].starts_with("   1. ") && lines[1].ends_with("the answer")) << plain.out;
    EXPECT_TRUE(lines[2].starts_with("   2. ")) << plain.out;
    const auto json = nlohmann::json::parse(kadro({"bpm", "--json", clicks}, dir).out);
    EXPECT_FALSE(json.contains("confidence") || json.contains("alternatives"));

    const CommandRun tsv =
        kadro({"bpm", "--format", "tsv", "--header", "--candidates", "2", clicks, loop}, dir);
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    const auto rows = testing::splitLines(tsv.out);
    ASSERT_EQ(rows.size(), 3u) << tsv.out;
    EXPECT_EQ(rows[0],
              "file\tbpm\tcorr\tsd\tconfidence\tcandidate1_bpm\tcandidate1_score\t"
              "candidate1_relation\tcandidate2_bpm\tcandidate2_score\tcandidate2_relation\terror");
    for (const auto& row : rows) {
        EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 11) << row;
    }

    for (const char* bad : {"0", "11", "-1", "2.5", "many", "nan"}) {
        SCOPED_TRACE(bad);
        const CommandRun run = kadro({"bpm", "--candidates", bad, clicks}, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--candidates"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// The first things a newcomer types: the version (with the licence), a file without a
// command, CLI11's own errors (prefixed like every other line), ranges in help.
TEST(KadroFirstSteps, VersionMissingCommandAndUsageLines) {
    testing::TemporaryDirectory dir;
    const auto song = dir.path() / "song.wav";
    mt::writeWav(song, {std::vector<float>(22050, 0.0f)}, 22050);
    const auto spaced = dir.path() / "my song.wav";
    mt::writeWav(spaced, {std::vector<float>(22050, 0.0f)}, 22050);
    const std::string folder = dir.path().string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // a part of standard output, empty: none
        std::string err;  // the start of standard error, empty: none
    };
    const Case cases[] = {
        {{"--version"}, 0, "\nLicense GPL-3.0-or-later: ", ""},
        {{song.string()}, 2, "", "kadro: did you mean \"kadro bpm " + song.string() + "\"?\n"},
        {{song.string(), spaced.string()},
         2,
         "",
         "kadro: did you mean \"kadro bpm " + song.string() + " '" + spaced.string() + "'\"?\n"},
        // Not there yet, but named as audio is.
        {{"take 2.flac"}, 2, "", "kadro: did you mean \"kadro bpm 'take 2.flac'\"?\n"},
        {{folder}, 2, "", "kadro: did you mean \"kadro bpm -r " + folder + "\"?\n"},
        // The options that set what is printed may come first, and stay in the hint.
        {{"-q", song.string()},
         2,
         "",
         "kadro: did you mean \"kadro bpm -q " + song.string() + "\"?\n"},
        {{"--verbose", "bmp", song.string()},
         2,
         "",
         "kadro: unknown command 'bmp'. Did you mean 'bpm'?\n"},
        {{"--bogus"}, 2, "", "kadro: The following argument was not expected: --bogus\n"},
        {{"notes"}, 2, "", "kadro: The following argument was not expected: notes\n"},
        {{"bpm", "-j", "0", song.string()},
         2,
         "",
         "kadro: --jobs: 0 is below the least value, 1\n"},
        {{"stream", "--buffer-size", "2000000", song.string()},
         2,
         "",
         "kadro: --buffer-size: 2000000 is above the greatest value, 1048576\n"},
        {{"stream", "--help"}, 0, "NUMBER in 1 .. 1048576", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const CommandRun run = kadro(c.arguments, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        }
        EXPECT_EQ(run.out.find("e+0"), std::string::npos) << run.out;
    }
    // The version line stays first, as scripts read it.
    const CommandRun version = kadro({"--version"}, dir);
    EXPECT_TRUE(std::regex_search(version.out, std::regex("^kadro [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

// A file without results keeps its row in tsv and csv, with the error in the last
// column, as JSON keeps it with an "error" field; the rows that worked leave it empty.
TEST(KadroFormats, FailedFilesKeepTheirRowWithTheError) {
    testing::TemporaryDirectory dir;
    const auto good = dir.path() / "good.wav";
    mt::writeWav(good, {testing::clickTrack(120, 10, 22050.0f)}, 22050);
    const std::string missing = (dir.path() / "missing.wav").string();
    const std::string folder = (dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    struct Command {
        std::string name;
        std::size_t columns;
    };
    const Command commands[] = {{"bpm", 5}, {"beats", 6}, {"onsets", 5}, {"sync", 8}};
    for (const Command& command : commands) {
        for (const std::string format : {"tsv", "csv", "json"}) {
            SCOPED_TRACE(command.name + " " + format);
            std::vector<std::string> arguments{command.name, "--format", format};
            if (format != "json") {
                arguments.push_back("--header");
            }
            for (const std::string& file : {missing, good.string(), folder}) {
                arguments.push_back(file);
            }
            const CommandRun run = kadro(arguments, dir);
            EXPECT_EQ(run.status, 1);
            // The error each file has, from its line on standard error.
            std::map<std::string, std::string> errors;
            for (const std::string& line : testing::splitLines(run.err)) {
                for (const std::string& file : {missing, folder}) {
                    if (line.starts_with("kadro: " + file + ": ")) {
                        errors[file] = line.substr(file.size() + 9);
                    }
                }
            }
            ASSERT_EQ(errors.size(), 2u) << run.err;
            EXPECT_EQ(errors[folder], "Is a directory (-r reads the audio files in it)");
            std::vector<std::pair<std::string, std::string>> rows;  // file, error
            auto lines = testing::splitLines(run.out);
            if (format == "json") {
                for (const std::string& line : lines) {
                    const auto record = nlohmann::json::parse(line);
                    if (record.contains("file")) {
                        rows.emplace_back(record["file"], record.value("error", ""));
                    }
                }
            } else {
                const char separator = format == "tsv" ? '\t' : ',';
                ASSERT_FALSE(lines.empty());
                EXPECT_TRUE(lines.front().ends_with(std::string(1, separator) + "error"))
                    << lines.front();
                for (const std::string& line : lines) {
                    // A csv field in double quotes holds separators, and "" for a quote.
                    std::vector<std::string> fields{""};
                    bool quotedField = false;
                    for (std::size_t i = 0; i < line.size(); ++i) {
                        const char c = line[i];
                        if (separator == ',' && c == '"') {
                            if (quotedField && i + 1 < line.size() && line[i + 1] == '"') {
                                fields.back() += c;
                                ++i;
                            } else {
                                quotedField = !quotedField;
                            }
                        } else if (c == separator && !quotedField) {
                            fields.emplace_back();
                        } else {
                            fields.back() += c;
                        }
                    }
                    ASSERT_EQ(fields.size(), command.columns) << line;
                    rows.emplace_back(fields.front(), fields.back());
                }
                rows.erase(rows.begin());  // the header
            }
            ASSERT_GT(rows.size(), 2u) << run.out;
            EXPECT_EQ(rows.front(), (std::pair{missing, errors[missing]}));
            EXPECT_EQ(rows.back(), (std::pair{folder, errors[folder]}));
            for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
                EXPECT_EQ(rows[i], (std::pair{good.string(), std::string()}));
            }
        }
    }
}

// A directory with -r gives its audio files below it in order of their paths (hidden
// ones and other files left alone); a playlist its entries, relative to itself, with
// comments skipped; what names nothing is an error in its place. Every batch command
// reads them alike.
TEST(KadroInputs, DirectoriesAndPlaylistsNameTheirFiles) {
    testing::TemporaryDirectory dir;
    const auto music = dir.path() / "music";
    std::filesystem::create_directories(music / "live");
    std::filesystem::create_directories(music / ".trash");
    std::filesystem::create_directories(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "lists");
    const auto clip = testing::clickTrack(120, 9, 22050.0f);
    for (const auto& name : {"b.wav", "a.WAV", "live/c.wav"}) {
        mt::writeWav(music / name, {clip}, 22050);
    }
    // Files that would fail if they were read.
    for (const auto& name : {"notes.txt", "cover.jpg", ".b.wav", ".trash/d.wav"}) {
        std::ofstream(music / name) << "not audio";
    }
    const std::string a = (music / "a.WAV").string();
    const std::string b = (music / "b.wav").string();
    const std::string c = (music / "live/c.wav").string();
    const auto lists = dir.path() / "lists";
    std::ofstream(lists / "set.m3u8") << "\xEF\xBB\xBF#EXTM3U\n#EXTINF:10,B\n../music/b.wav\r\n\n"
                                      << "  " << a << "  \n../music/gone.wav\n"
                                      << "../music/live\nhttp://radio.example/stream\n";
    std::ofstream(lists / "outer.m3u") << "set.m3u8\n";
    std::ofstream(lists / "loop.m3u") << "# lists itself\nloop.m3u\n";
    std::ofstream(lists / "blank.m3u") << "#EXTM3U\n\n";
    const std::string listed = (lists / "../music/b.wav").string();

    using Expected = std::vector<std::pair<std::string, std::string>>;  // file, error
    const std::string notWalked = "Is a directory (-r reads the audio files in it)";
    struct Case {
        std::vector<std::string> arguments;
        Expected files;
    };
    const Case cases[] = {
        {{"-r", music.string()}, {{a, ""}, {b, ""}, {c, ""}}},
        {{music.string()}, {{music.string(), notWalked}}},
        {{"--recursive", (dir.path() / "empty").string()},
         {{(dir.path() / "empty").string(), "No audio files in this directory"}}},
        {{(lists / "set.m3u8").string()},
         {{listed, ""},
          {a, ""},
          {(lists / "../music/gone.wav").string(), "Audio file not found"},
          {(lists / "../music/live").string(), notWalked},
          {"http://radio.example/stream", "Not a file name (only files are read)"}}},
        {{"-r", (lists / "outer.m3u").string()},
         {{listed, ""},
          {a, ""},
          {(lists / "../music/gone.wav").string(), "Audio file not found"},
          {(lists / "../music/live/c.wav").string(), ""},
          {"http://radio.example/stream", "Not a file name (only files are read)"}}},
        {{(lists / "loop.m3u").string()},
         {{(lists / "loop.m3u").string(), "Playlists nested too deeply (does one list itself?)"}}},
        {{(lists / "blank.m3u").string()},
         {{(lists / "blank.m3u").string(), "The playlist names no files"}}},
    };
    for (const char* command : {"bpm", "beats", "onsets", "sync"}) {
        for (const Case& t : cases) {
            SCOPED_TRACE(std::string(command) + " " + t.arguments.back());
            std::vector<std::string> arguments{command, "--json"};
            arguments.insert(arguments.end(), t.arguments.begin(), t.arguments.end());
            const CommandRun run = kadro(arguments, dir);
            const bool anyError = std::any_of(t.files.begin(), t.files.end(),
                                              [](const auto& f) { return !f.second.empty(); });
            EXPECT_EQ(run.status, anyError ? 1 : 0) << run.err;
            Expected files;  // each file once, in the order its records come
            for (const std::string& line : testing::splitLines(run.out)) {
                const auto record = nlohmann::json::parse(line);
                if (!record.contains("file")) {
                    continue;
                }
                const std::pair<std::string, std::string> file{record["file"],
                                                               record.value("error", "")};
                if (files.empty() || files.back().first != file.first) {
                    files.push_back(file);
                }
            }
            // The loader's own words for a missing file differ between commands.
            for (std::size_t i = 0; i < files.size() && i < t.files.size(); ++i) {
                if (t.files[i].second == "Audio file not found" && !files[i].second.empty()) {
                    files[i].second = t.files[i].second;
                }
            }
            EXPECT_EQ(files, t.files) << run.out;
        }
    }
}

// Runs kadro with standard error (and output) on a terminal of its own; all it wrote.
std::string kadroOnATerminal(const std::vector<std::string>& arguments) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(KADRO_BINARY)};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(KADRO_BINARY, argv.data());
        ::_exit(127);
    }
    std::string written;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0) {
            written.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has closed its side
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    return written;
}

// On a terminal every batch command shows how far it is; in a file or quiet, none do,
// and the results are the same lines.
TEST(KadroProgress, BatchCommandsShowHowFarTheyAre) {
    testing::TemporaryDirectory dir;
    std::filesystem::create_directory(dir.path() / "clips");
    const auto first = dir.path() / "clips" / "first [bpm=120].wav";
    const auto second = dir.path() / "clips" / "second [bpm=120].wav";
    for (const auto& file : {first, second}) {
        mt::writeWav(file, {testing::clickTrack(120, 10, 22050.0f)}, 22050);
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string progress;
    };
    const Case cases[] = {
        {{"bpm", first, second}, "/2 files analysed"},
        {{"beats", first, second}, "/2 files analysed"},
        {{"onsets", first, second}, "/2 files analysed"},
        {{"sync", first, second}, "/2 files analysed"},
        {{"validate", "--media", dir.path().string(), "--dir", "clips"}, "/2 clips analysed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const std::string shown = kadroOnATerminal(c.arguments);
        // Drawn at least once, each time drawn over or wiped before anything else is
        // written, and wiped at the end.
        std::size_t last = std::string::npos;
        for (auto at = shown.find(c.progress); at != std::string::npos;
             at = shown.find(c.progress, at + 1)) {
            last = at;
            EXPECT_EQ(shown.compare(at - 2, 1, "\r"), 0) << shown;
            EXPECT_EQ(shown.compare(at + c.progress.size(), 1, "\r"), 0) << shown;
        }
        ASSERT_NE(last, std::string::npos) << shown;
        EXPECT_EQ(shown.compare(last + c.progress.size(), 4, "\r\033[K"), 0) << shown;
        const CommandRun toFiles = kadro(c.arguments, dir);
        EXPECT_EQ(toFiles.status, 0) << toFiles.err;
        EXPECT_EQ(toFiles.err.find("analysed"), std::string::npos) << toFiles.err;
        std::vector<std::string> quiet{"-q"};
        quiet.insert(quiet.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(kadroOnATerminal(quiet).find("analysed"), std::string::npos);
        if (c.arguments.front() == "validate") {
            EXPECT_NE(toFiles.out.find("[clips] accuracy: 100.0% (4/4)\n"), std::string::npos)
                << toFiles.out;
            EXPECT_TRUE(toFiles.out.ends_with(
                "\nCounts are estimation windows, not clips (2 clips here): each clip is "
                "estimated on its first 9 s of audio, then 10 s, 11 s ... to its end, and each "
                "estimate is judged.\n"))
                << toFiles.out;
        }
    }
}

// Where the clips of a set or a directory should be but are not, validate says where
// it looked in one line and exits 2.
TEST(KadroCommand, ValidateWithoutItsClipsNamesWhereItLooked) {
    testing::TemporaryDirectory dir;
    const auto nowhere = dir.path() / "no media";
    const std::string environment = "KADRO_TEST_MEDIA=" + quoted(nowhere.string());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"validate", "--set", "small"},
          std::vector<std::string>{"validate", "--set", "ballroom"},
          std::vector<std::string>{"validate", "--dir", "Drums"}}) {
        SCOPED_TRACE(arguments[2]);
        const CommandRun run = kadro(arguments, dir, "/dev/null", environment);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "kadro: test-media directory does not exist: " + nowhere.string() + "\n");
    }
}

}  // namespace
}  // namespace kadro
