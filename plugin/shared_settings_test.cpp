/*
 * Checks the way from a settings file on disk to a SharedSettings value: where the file is looked
 * for, how its text is parsed, how a change to it is noticed and which kinds of file are read. The
 * parser cases work on strings alone, the path cases change the process environment and put it
 * back, and the rest use real files in a temporary directory. The file-kind cases write
 * midiCCNumber=7 where the default is 102, so a value that was read cannot be mistaken for a
 * fallback.
 */
#include "shared_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "testing/fifo.h"
#include "testing/test_support.h"

namespace kadro::plugin {
namespace {

// `expected` is filled by position: controller number, value offset, warm-up seconds, enabled
// flag. Reordering the fields of SharedSettings would change what the rows mean.
struct IniCase {
    const char* text;
    SharedSettings expected;
};

class ParseSharedSettings : public ::testing::TestWithParam<IniCase> {};

TEST_P(ParseSharedSettings, ReadsWhatTheHostWritesAndDefaultsTheRest) {
    EXPECT_EQ(parseSharedSettings(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSharedSettings,
    ::testing::Values(
        IniCase{"", {102, 50, 2.5, false}},
        IniCase{"[General]\nhasAcceptedTerms=true\nmidiCCNumber=7\nmidiCCValueOffset=0\n"
                "warmUpTime=4.5\nmidiEnabled=true\n",
                {7, 0, 4.5, true}},
        // CRLF line ends, blanks around '=', a quoted value, integral double.
        IniCase{"[General]\r\nmidiCCNumber = 12\r\nwarmUpTime=\"3\"\r\n", {12, 50, 3.0, false}},
        // Out of range or unparsable: the default.
        IniCase{
            "[General]\nmidiCCNumber=128\nmidiCCValueOffset=-1\nwarmUpTime=0.4\nmidiEnabled=yes\n",
            {102, 50, 2.5, false}},
        IniCase{"[General]\nmidiCCNumber=1x\nmidiCCValueOffset=\nwarmUpTime=nan\nmidiEnabled=1\n",
                {102, 50, 2.5, false}},
        IniCase{"[General]\nwarmUpTime=2,5\nmidiCCNumber=12.0\n", {102, 50, 2.5, false}},
        IniCase{"[General]\nwarmUpTime=10\n", {102, 50, 10.0, false}},
        IniCase{"[General]\nwarmUpTime=10.5\n", {102, 50, 2.5, false}},
        // Keys of another group are not ours; the last value of a key wins.
        IniCase{"[Other]\nmidiEnabled=true\n[General]\nmidiCCNumber=1\nmidiCCNumber=2\n",
                {2, 50, 2.5, false}},
        IniCase{"midiEnabled=true\n", {102, 50, 2.5, false}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The environment belongs to the whole process, so both variables are saved before a test changes
// them and restored afterwards; otherwise later tests would see the made-up directories.
class SharedSettingsPath : public ::testing::Test {
  protected:
    void SetUp() override {
        saveEnv("XDG_CONFIG_HOME", xdg_);
        saveEnv("HOME", home_);
    }
    void TearDown() override {
        restoreEnv("XDG_CONFIG_HOME", xdg_);
        restoreEnv("HOME", home_);
    }
    // Copies the value, because the pointer from getenv may go stale at the next setenv. An unset
    // variable leaves `into` empty.
    static void saveEnv(const char* name, std::optional<std::string>& into) {
        if (const char* v = std::getenv(name)) {
            into = v;
        }
    }
    // An empty optional means the variable was unset, which differs from being set to an empty
    // string, so it is removed.
    static void restoreEnv(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::optional<std::string> xdg_, home_;
};

TEST_F(SharedSettingsPath, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "/tmp/conf", 1);
    EXPECT_EQ(sharedSettingsPath("group.a"), std::filesystem::path("/tmp/conf/group.a.ini"));
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
    EXPECT_EQ(sharedSettingsPath("group.a"),
              std::filesystem::path("/home/someone/.config/group.a.ini"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(sharedSettingsPath("group.a"),
              std::filesystem::path("/home/someone/.config/group.a.ini"));
    ::unsetenv("HOME");
    // With neither variable there is no path at all; SharedSettingsMonitor accepts that nullopt
    // and stays on the defaults.
    EXPECT_EQ(sharedSettingsPath("group.a"), std::nullopt);
}

// A call to changed() compares with what the previous call saw and so moves the baseline: the
// order of these checks matters.
TEST(FileChangeWatch, SeesCreationRewriteByRenameAndRemoval) {
    kadro::testing::TemporaryDirectory dir;
    const auto file = dir.path() / "s.ini";
    FileChangeWatch watch(file);
    EXPECT_TRUE(watch.changed());  // first look
    EXPECT_FALSE(watch.changed());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next look.
    std::ofstream(file) << "[General]\nmidiEnabled=true\n";
    EXPECT_TRUE(watch.changed());
    EXPECT_TRUE(readSharedSettings(file).settings.midiEnabled);
    EXPECT_FALSE(watch.changed());
    // Same length, written elsewhere and renamed over it: a new inode.
    std::ofstream(dir.path() / "t.ini") << "[General]\nmidiEnabled=fals\n";
    std::filesystem::rename(dir.path() / "t.ini", file);
    EXPECT_TRUE(watch.changed());
    std::filesystem::remove(file);
    EXPECT_TRUE(watch.changed());
    EXPECT_EQ(readSharedSettings(file).settings, SharedSettings{});
}

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// "[General]\nmidiCCNumber=7\n" and comment lines, `size` bytes in all.
std::string settingsOfSize(std::size_t size) {
    // These two lines are 25 bytes, so a smaller `size`, such as 0, still gives a complete file.
    // For 65536 the loop adds 818 lines of 80 bytes and a last one of 71.
    std::string text = "[General]\nmidiCCNumber=7\n";
    while (text.size() < size) {
        const std::size_t line = std::min<std::size_t>(size - text.size(), 80);
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
        // `"literal" + std::string` temporaries.
        text += ';';
        text.append(line - 1, 'x');
        // The newline replaces the last character instead of following it, which keeps the line at
        // exactly `line` bytes; a line of one byte becomes a bare newline.
        text.back() = '\n';
    }
    return text;
}

// What may stand where the file should be. Only a regular file of at most 64 KiB, or a
// link to one, is read; anything else reads as the defaults, with a note that says why.
struct FileKindCase {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> make;
    // 7 shows that the file was read, 102 that the defaults were used.
    int64_t midiCCNumber;
    const char* note;  // a part of the note, or "" for none
};

TEST(ReadSharedSettings, ReadsOnlyARegularFileOfAtMost64KiB) {
    const FileKindCase cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, 102, ""},
        {"regular file",
         [](const fs::path&, const fs::path& file) { writeText(file, settingsOfSize(0)); }, 7, ""},
        {"link to a regular file",
         [](const fs::path& dir, const fs::path& file) {
             writeText(dir / "elsewhere.ini", settingsOfSize(0));
             fs::create_symlink(dir / "elsewhere.ini", file);
         },
         7, ""},
        {"exactly 64 KiB",
         [](const fs::path&, const fs::path& file) { writeText(file, settingsOfSize(65536)); }, 7,
         ""},
        {"one byte more",
         [](const fs::path&, const fs::path& file) { writeText(file, settingsOfSize(65537)); }, 102,
         "is larger than 64 KiB; the default settings apply"},
        {"a folder", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, 102,
         "is not a regular file; the default settings apply"},
        {"link to a device",
         [](const fs::path&, const fs::path& file) { fs::create_symlink("/dev/null", file); }, 102,
         "is not a regular file; the default settings apply"},
    };
    for (const FileKindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no file or link of an earlier one stands in the
        // way.
        kadro::testing::TemporaryDirectory dir;
        const fs::path file = dir.path() / "s.ini";
        c.make(dir.path(), file);
        const SharedSettingsRead read = readSharedSettings(file);
        EXPECT_EQ(read.settings.midiCCNumber, c.midiCCNumber);
        if (*c.note == '\0') {
            EXPECT_EQ(read.note, "");
        } else {
            EXPECT_EQ(read.note, file.string() + " " + c.note);
        }
    }
}

// A FIFO would keep a reader waiting in open() until some writer comes along.
TEST(ReadSharedSettings, NeverOpensAFifoInTheFilesPlace) {
    kadro::testing::TemporaryDirectory dir;
    const testing::Fifo fifo(dir.path() / "s.ini");
    ASSERT_TRUE(fifo.made());
    const SharedSettingsRead read =
        testing::resultUnblockedBy(fifo, [&] { return readSharedSettings(fifo.path()); });
    EXPECT_EQ(read.settings, SharedSettings{});
    EXPECT_EQ(read.note,
              fifo.path().string() + " is not a regular file; the default settings apply");
    // Asked after the read has returned: correct settings and a correct note alone would not show
    // a reader still blocked on the FIFO.
    EXPECT_FALSE(fifo.releaseReaders()) << "no reader is left holding it";
}

}  // namespace
}  // namespace kadro::plugin
