/*
 * Checks the logging helpers by comparing what reaches captured standard output or a recording
 * sink with the exact expected lines. The tests work on state shared by the whole process: the
 * debug switch, the DEBUG_LOGGING variable and the installed sink. The fixture resets the first
 * two after each test, while the sink is handled inside the tests that replace it.
 */
#include "diagnostics/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

class LoggingTest : public ::testing::Test {
  protected:
    // Runs even after a failed assertion, so a switch or variable that one test leaves set cannot
    // change what the next one prints.
    void TearDown() override {
        DebugConfig::setEnableDebugLogging(false);
        ::unsetenv("DEBUG_LOGGING");
    }
};

TEST_F(LoggingTest, DebugBuildsItsMessageOnlyWhenPrinted) {
    // Counts the runs of the closure, since the output alone cannot tell a message that was built
    // and discarded from one that was never built.
    int built = 0;
    auto message = [&] {
        built++;
        return std::string("costly");
    };
    testing::CapturedStdout out;
    DebugConfig::setEnableDebugLogging(false);
    KadroLogger::debug(message);
    EXPECT_EQ(built, 0);
    // The switch is still off here, so force alone makes the closure run.
    KadroLogger::debug(message, /*force=*/true);
    EXPECT_EQ(built, 1);
    DebugConfig::setEnableDebugLogging(true);
    KadroLogger::debug(message);
    EXPECT_EQ(built, 2);
    KadroLogger::error([] { return std::string("always"); });
    DebugConfig::setEnableDebugLogging(false);
    // The switch is off again: errors ignore it, and "hidden" is the one text absent from the
    // expected output.
    KadroLogger::error("plain error");
    DebugConfig::log("hidden");
    EXPECT_EQ(out.text(), "costly\ncostly\nalways\nplain error\n");
}

TEST_F(LoggingTest, DebugItemsJoinValuesWithSeparatorAndTerminator) {
    testing::CapturedStdout out;
    // Covers the branches of detail::describe: "bpm" is taken as text, the numbers go through a
    // classic-locale stream, and true has its own branch because a stream would write it as 1.
    KadroLogger::debug(std::tuple{"bpm", 120, 1.5, true}, ", ", "!\n", true);
    KadroLogger::debug(std::tuple{"not printed"}, " ", "\n", false);
    EXPECT_EQ(out.text(), "bpm, 120, 1.5, true!\n");
}

TEST_F(LoggingTest, TestLogPrefixesEveryMessage) {
    testing::CapturedStdout out;
    KadroLogger::testLog("Accuracy: 90%");
    EXPECT_EQ(out.text(), "[Tests] Accuracy: 90%\n");
}

// Notes repeated on a thread are dropped there while asked; errors and debug lines
// print, and other threads print their notes.
TEST_F(LoggingTest, RepeatedNotesAreDroppedOnTheirThreadOnly) {
    testing::CapturedStdout out;
    writeLine("first");
    {
        const RepeatedNotesDropped quiet;
        writeLine("repeated");
        writeLine(DiagnosticLevel::error, "an error");
        KadroLogger::debug("a debug line", /*force=*/true);
        // Joining inside the guard's scope makes the other thread write while this thread's flag
        // is set, and fixes the place of its line in the output.
        std::thread([] { writeLine("another thread"); }).join();
        { const RepeatedNotesDropped nested; }
        writeLine("still repeated");
    }
    writeLine("last");
    EXPECT_EQ(out.text(), "first\nan error\na debug line\nanother thread\nlast\n");
}

// Without a sink every line is dropped and a message that nobody would receive is not
// built; a sink gets each line with its level and terminator.
TEST_F(LoggingTest, LinesGoToTheInstalledSinkOnly) {
    int built = 0;
    auto message = [&] {
        ++built;
        return std::string("built");
    };
    DebugConfig::setEnableDebugLogging(true);
    {
        // The empty sink leaves none installed; the old one is kept so that it can be put back
        // before the block ends.
        const DiagnosticSink previous = setDiagnosticSink({});
        testing::CapturedStdout out(testing::CapturedStdout::EngineLines::leftAlone);
        testing::CapturedStderr errors;
        EXPECT_FALSE(diagnosticSinkInstalled());
        KadroLogger::error(message);
        KadroLogger::debug(message);
        writeLine("a note");
        KadroLogger::testLog("a test line");
        setDiagnosticSink(previous);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(errors.text(), "");
    }
    // The debug switch was on throughout, so the missing sink is what kept both closures from
    // running.
    EXPECT_EQ(built, 0);

    testing::RecordedDiagnostics recorded;
    EXPECT_TRUE(diagnosticSinkInstalled());
    KadroLogger::error(message);
    KadroLogger::debug(message);
    writeLine("a note", "");
    using Line = testing::RecordedDiagnostics::Line;
    EXPECT_EQ(recorded.lines(), (std::vector<Line>{{DiagnosticLevel::error, "built", "\n"},
                                                   {DiagnosticLevel::debug, "built", "\n"},
                                                   {DiagnosticLevel::note, "a note", ""}}));
    EXPECT_EQ(built, 2);
}

// The sink may be replaced while other threads write: each line reaches whole the sink
// that was installed when it was written, or none, and the call hands back the sink it
// replaced.
TEST_F(LoggingTest, SinkCanBeReplacedWhileThreadsWrite) {
    testing::RecordedDiagnostics first;
    testing::RecordedDiagnostics second;  // installed
    constexpr int writers = 4;
    constexpr int linesEach = 500;
    std::atomic<int> running{writers};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([t, &running] {
            for (int i = 0; i < linesEach; ++i) {
                writeLine(std::to_string(t) + ":" + std::to_string(i));
            }
            --running;
        });
    }
    // Cycles through first, none and second while writers run. How many lines each recorder gets
    // differs from run to run, so the checks below use bounds instead of exact counts.
    for (int swap = 0; running.load() > 0; ++swap) {
        switch (swap % 3) {
            case 0:
                setDiagnosticSink(first.sink());
                break;
            case 1:
                setDiagnosticSink({});
                break;
            default:
                setDiagnosticSink(second.sink());
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The loop may stop on any of its three cases; this fixes the installed sink, so that the next
    // call has to return second's.
    setDiagnosticSink(second.sink());
    const DiagnosticSink replaced = setDiagnosticSink(first.sink());
    // Calls the returned sink directly while first is installed, so the text has to land in
    // second.
    replaced(DiagnosticLevel::note, "through the returned sink", "\n");

    std::set<std::string> seen;
    std::size_t received = 0;
    for (const auto* recorder : {&first, &second}) {
        for (const auto& line : recorder->lines()) {
            if (line.text == "through the returned sink") {
                continue;
            }
            ++received;
            EXPECT_EQ(line.level, DiagnosticLevel::note);
            EXPECT_EQ(line.terminator, "\n");
            // A whole line such as "2:137" splits into writer 2 and index 137, both below their
            // limits; a torn or mixed one would fail here or in the parsing.
            const auto colon = line.text.find(':');
            ASSERT_NE(colon, std::string::npos) << line.text;
            EXPECT_LT(std::stoi(line.text.substr(0, colon)), writers) << line.text;
            EXPECT_LT(std::stoi(line.text.substr(colon + 1)), linesEach) << line.text;
            seen.insert(line.text);
        }
    }
    // Thread and index make each text unique, so a line delivered twice would leave the set
    // smaller than the count.
    EXPECT_EQ(seen.size(), received) << "no line arrives twice";
    // At most 4 * 500 = 2000 lines; those written while no sink was installed are lost.
    EXPECT_LE(received, static_cast<std::size_t>(writers * linesEach));
    ASSERT_FALSE(second.lines().empty());
    EXPECT_EQ(second.lines().back().text, "through the returned sink");
}

TEST_F(LoggingTest, DlogPrintsOnlyWhenTheVariableIsExactlyOne) {
    struct Case {
        const char* value;
        bool prints;
    };
    // "01" shows that the value is compared as text: read as a number it would equal 1.
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"true", false},
                          Case{"01", false}, Case{"1", true}}) {
        if (c.value != nullptr) {
            ::setenv("DEBUG_LOGGING", c.value, 1);
        } else {
            ::unsetenv("DEBUG_LOGGING");
        }
        DebugConfig::setEnableDebugLogging(true);  // has no influence on dlog
        testing::CapturedStdout out;
        // Without further arguments the template is ruled out, so this call takes the string_view
        // overload and the next one the printf path.
        dlog("plain");
        dlog("value %d of %.1f", 3, 2.5);
        EXPECT_EQ(out.text(), c.prints ? "plain\nvalue 3 of 2.5\n" : "")
            << "DEBUG_LOGGING=" << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LoggingTest, FixedDigitsFollowTheLocale) {
    EXPECT_EQ(formatFixed(3.14159, 2, std::locale::classic()), "3.14");
    EXPECT_EQ(formatFixed(2.25, 1, std::locale::classic()),
              "2.2");  // binary 2.25 is exact: ties to even
    // Rounding to zero keeps the minus sign.
    EXPECT_EQ(formatFixed(-0.0004, 3, std::locale::classic()), "-0.000");
    try {
        const std::locale german("de_DE.UTF-8");
        EXPECT_EQ(formatFixed(3.14159, 2, german), "3,14");
        EXPECT_EQ(formatFixed(1234.5, 1, german), "1.234,5");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps.sh adds it)";
    }
}

TEST_F(LoggingTest, ShortFormattersRoundToTheirDigitsInTheUserLocale) {
    // Read from the locale the formatters use, so the test holds in whatever environment it runs.
    const char point = std::use_facet<std::numpunct<char>>(userLocale()).decimal_point();
    EXPECT_EQ(f1(120.04f), std::string("120") + point + "0");
    EXPECT_EQ(f2(3.14159), std::string("3") + point + "14");
    EXPECT_EQ(f3(0.5), std::string("0") + point + "500");
    EXPECT_EQ(f2(-2.005), std::string("-2") + point + "00");  // -2.00499999... in binary
}

TEST_F(LoggingTest, DumpArrayPrintsOnlyWithDebugLogging) {
    const std::vector<float> values{1.0f, 2.5f};
    testing::CapturedStdout out;
    kadro_dump_array(values);
    DebugConfig::setEnableDebugLogging(true);
    kadro_dump_array(values);
    DebugConfig::setEnableDebugLogging(false);
    EXPECT_EQ(out.text(), "1.000\n2.500\n");
}

}  // namespace
}  // namespace kadro
