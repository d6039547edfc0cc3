#include "shared_settings.h"
#include "tests/lv2_bundles.h"
#include "tests/wait.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace kadro::host {
namespace {

class SharedStore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString file() const { return dir_.path() + QStringLiteral("/group.test.ini"); }
    QByteArray contents() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void writeText(const QByteArray& text) const { ASSERT_TRUE(testing::writeFile(file(), text)); }

    QTemporaryDir dir_;
};

TEST(SharedSettingsPath, FollowsXdgConfigHomeWhenAbsolute) {
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/someone");
    qputenv("XDG_CONFIG_HOME", "/etc/xdg-user");
    EXPECT_EQ(sharedSettingsPath(QStringLiteral("group.dev.kadro.bpm")),
              QStringLiteral("/etc/xdg-user/group.dev.kadro.bpm.ini"));
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(sharedSettingsPath(QStringLiteral("g")),
              QStringLiteral("/home/someone/.config/g.ini"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(sharedSettingsPath(QStringLiteral("g")),
              QStringLiteral("/home/someone/.config/g.ini"));
    EXPECT_TRUE(sharedSettingsPath().endsWith(QStringLiteral("/" KADRO_APP_GROUP ".ini")));
    qputenv("HOME", savedHome);
    if (savedConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

TEST_F(SharedStore, FreshStoreReadsDefaultsAndWritesNothing) {
    SharedSettings settings(file());
    EXPECT_FALSE(settings.hasAcceptedTerms());
    EXPECT_EQ(settings.midiCCNumber(), 102);
    EXPECT_EQ(settings.midiCCValueOffset(), 50);
    EXPECT_EQ(settings.warmUpTime(), 2.5);
    EXPECT_FALSE(settings.midiEnabled());
    // Setting what is already read is no change, so it is not written either.
    settings.setMidiCCNumber(102);
    settings.setWarmUpTime(2.5);
    settings.setHasAcceptedTerms(false);
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(SharedStore, WritesOnlyTheChangedKeyInTheSharedFormat) {
    {
        SharedSettings settings(file());
        settings.setMidiEnabled(true);
    }
    EXPECT_EQ(contents(), QByteArray("[General]\nmidiEnabled=true\n"));
    {
        SharedSettings settings(file());
        EXPECT_TRUE(settings.midiEnabled());
        settings.setWarmUpTime(3.5);
        settings.setMidiCCNumber(7);
        settings.setHasAcceptedTerms(true);
    }
    const QByteArray text = contents();
    EXPECT_TRUE(text.contains("warmUpTime=3.5\n")) << text.constData();
    EXPECT_TRUE(text.contains("midiCCNumber=7\n")) << text.constData();
    EXPECT_TRUE(text.contains("hasAcceptedTerms=true\n")) << text.constData();
    EXPECT_FALSE(text.contains("midiCCValueOffset")) << text.constData();
}

// The fields do not clamp: out-of-range numbers are stored and read back as typed.
TEST_F(SharedStore, StoresOutOfRangeNumbersAsTyped) {
    {
        SharedSettings settings(file());
        settings.setMidiCCNumber(200);
        settings.setMidiCCValueOffset(-3);
        settings.setWarmUpTime(12.25);
    }
    SharedSettings settings(file());
    EXPECT_EQ(settings.midiCCNumber(), 200);
    EXPECT_EQ(settings.midiCCValueOffset(), -3);
    EXPECT_EQ(settings.warmUpTime(), 12.25);
}

TEST_F(SharedStore, RefusesNonFiniteWarmUpTimes) {
    SharedSettings settings(file());
    settings.setWarmUpTime(std::numeric_limits<double>::quiet_NaN());
    settings.setWarmUpTime(std::numeric_limits<double>::infinity());
    EXPECT_EQ(settings.warmUpTime(), 2.5);
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(SharedStore, UnparsableValuesReadAsDefaults) {
    writeText(
        "[General]\nhasAcceptedTerms=yes please\nmidiCCNumber=abc\nmidiCCValueOffset=12.5\n"
        "warmUpTime=nan\nmidiEnabled=1\n");
    SharedSettings settings(file());
    EXPECT_FALSE(settings.hasAcceptedTerms());
    EXPECT_EQ(settings.midiCCNumber(), 102);
    EXPECT_EQ(settings.midiCCValueOffset(), 50);
    EXPECT_EQ(settings.warmUpTime(), 2.5);
    EXPECT_FALSE(settings.midiEnabled());

    writeText(
        "[General]\nhasAcceptedTerms=true\nmidiCCNumber= 64 \nmidiCCValueOffset=0\n"
        "warmUpTime=0.5\nmidiEnabled=TRUE\n");
    settings.reload();
    EXPECT_TRUE(settings.hasAcceptedTerms());
    EXPECT_EQ(settings.midiCCNumber(), 64);
    EXPECT_EQ(settings.midiCCValueOffset(), 0);
    EXPECT_EQ(settings.warmUpTime(), 0.5);
    EXPECT_TRUE(settings.midiEnabled());
}

// The folder may not exist yet: the first save creates it, and a reader that opened
// the store before then still sees the change.
TEST_F(SharedStore, ReaderSeesAStoreCreatedLater) {
    const QString nested = dir_.path() + QStringLiteral("/not/yet/group.ini");
    SharedSettings reader(nested);
    QSignalSpy changed(&reader, &SharedSettings::midiCCValueOffsetChanged);
    SharedSettings writer(nested);
    writer.setMidiCCValueOffset(77);
    EXPECT_TRUE(testing::waitUntil([&] { return reader.midiCCValueOffset() == 77; }));
    EXPECT_EQ(changed.count(), 1);
}

// Another process writes; this one's view follows without being told.
TEST_F(SharedStore, SeesAChangeWrittenByAnotherProcess) {
    SharedSettings settings(file());
    QSignalSpy enabled(&settings, &SharedSettings::midiEnabledChanged);
    QSignalSpy number(&settings, &SharedSettings::midiCCNumberChanged);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--settings-child"), QStringLiteral("write"), file()});
    ASSERT_TRUE(child.waitForFinished(10000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().constData();
    EXPECT_TRUE(testing::waitUntil(
        [&] { return settings.midiEnabled() && settings.midiCCNumber() == 64; }));
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_EQ(number.count(), 1);
    EXPECT_TRUE(settings.midiEnabled());
    EXPECT_EQ(settings.midiCCNumber(), 64);
}

// This process writes; another one, started afterwards, reads what it wrote.
TEST_F(SharedStore, AnotherProcessReadsWhatThisOneWrote) {
    SharedSettings settings(file());
    settings.setWarmUpTime(4.5);
    settings.setHasAcceptedTerms(true);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--settings-child"), QStringLiteral("read"), file()});
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.readAllStandardOutput(), QByteArray("true 102 50 4.5 false\n"));
}

}  // namespace

// The other process of the tests above: writes two values, or prints all five.
int settingsChild(const QString& mode, const QString& file) {
    SharedSettings settings(file);
    if (mode == QLatin1String("write")) {
        settings.setMidiCCNumber(64);
        settings.setMidiEnabled(true);
        return 0;
    }
    std::printf("%s %d %d %g %s\n", settings.hasAcceptedTerms() ? "true" : "false",
                settings.midiCCNumber(), settings.midiCCValueOffset(), settings.warmUpTime(),
                settings.midiEnabled() ? "true" : "false");
    return 0;
}

}  // namespace kadro::host
