/*
 * Checks the order of precedence for both directories by changing process-wide state: environment
 * variables, put back by a scoped guard, and the program's override, which the test clears itself.
 * The getters look everything up on each call, so one test can step through the whole order.
 */
#include "diagnostics/data_directories.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kadro {
namespace {

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied, because the pointer from getenv may not survive the setenv or unsetenv
            // below.
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    // Not a copy: the name must outlive the object, as string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDirectories, ProgramSettingBeatsEnvironmentWhichBeatsDefault) {
    struct Setting {
        const char* variable;
        std::filesystem::path (*get)();
        void (*set)(const std::optional<std::filesystem::path>&);
        const char* defaultName;
    };
    const Setting settings[] = {
        {"KADRO_PLOT_DATA", plotDataDirectory, setPlotDataDirectory, "__PlotData"},
        {"KADRO_TEST_MEDIA", testMediaDirectory, setTestMediaDirectory, "_TestMedia"},
    };
    for (const auto& s : settings) {
        {
            ScopedEnvironment unset(s.variable, std::nullopt);
            // Every test-media candidate ends in the same name, so this holds whichever one
            // exists.
            EXPECT_EQ(s.get().filename(), s.defaultName) << s.variable;
            // Guards nest: this one is destroyed first and restores the unset state, then the
            // outer one restores the original value.
            ScopedEnvironment empty(s.variable, "");
            EXPECT_EQ(s.get().filename(), s.defaultName) << s.variable << " set but empty";
        }
        ScopedEnvironment environment(s.variable, "/from/environment");
        EXPECT_EQ(s.get(), "/from/environment") << s.variable;
        s.set(std::filesystem::path("/from/program"));
        EXPECT_EQ(s.get(), "/from/program") << s.variable;
        s.set(std::nullopt);
        EXPECT_EQ(s.get(), "/from/environment") << s.variable;
    }
}

TEST(DataDirectories, PlotDataDefaultsToTheWorkingDirectory) {
    ScopedEnvironment unset("KADRO_PLOT_DATA", std::nullopt);
    EXPECT_EQ(plotDataDirectory(), std::filesystem::current_path() / "__PlotData");
}

}  // namespace
}  // namespace kadro
