#include "diagnostics/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

class LoggingTest : public ::testing::Test {
  protected:
    void TearDown() override {
        DebugConfig::setEnableDebugLogging(false);
        ::unsetenv("DEBUG_LOGGING");
    }
};

TEST_F(LoggingTest, DebugBuildsItsMessageOnlyWhenPrinted) {
    int built = 0;
    auto message = [&] {
        built++;
        return std::string("costly");
    };
    testing::CapturedStdout out;
    DebugConfig::setEnableDebugLogging(false);
    KadroLogger::debug(message);
    EXPECT_EQ(built, 0);
    KadroLogger::debug(message, /*force=*/true);
    EXPECT_EQ(built, 1);
    DebugConfig::setEnableDebugLogging(true);
    KadroLogger::debug(message);
    EXPECT_EQ(built, 2);
    KadroLogger::error([] { return std::string("always"); });
    DebugConfig::setEnableDebugLogging(false);
    KadroLogger::error("plain error");
    DebugConfig::log("hidden");
    EXPECT_EQ(out.text(), "costly\ncostly\nalways\nplain error\n");
}

TEST_F(LoggingTest, DebugItemsJoinValuesWithSeparatorAndTerminator) {
    testing::CapturedStdout out;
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
        std::thread([] { writeLine("another thread"); }).join();
        { const RepeatedNotesDropped nested; }
        writeLine("still repeated");
    }
    writeLine("last");
    EXPECT_EQ(out.text(), "first\nan error\na debug line\nanother thread\nlast\n");
}

TEST_F(LoggingTest, DlogPrintsOnlyWhenTheVariableIsExactlyOne) {
    struct Case {
        const char* value;
        bool prints;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"true", false},
                          Case{"01", false}, Case{"1", true}}) {
        if (c.value != nullptr) {
            ::setenv("DEBUG_LOGGING", c.value, 1);
        } else {
            ::unsetenv("DEBUG_LOGGING");
        }
        DebugConfig::setEnableDebugLogging(true);  // has no influence on dlog
        testing::CapturedStdout out;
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
