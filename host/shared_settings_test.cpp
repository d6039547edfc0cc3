#include "shared_settings.h"
#include "tests/fifo.h"
#include "tests/lv2_bundles.h"
#include "tests/qt_printers.h"
#include "tests/wait.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

namespace kadro::host {
namespace {

// Collects the warnings Qt passes on while it lives.
class WarningLog {
  public:
    WarningLog() : previous_(qInstallMessageHandler(&WarningLog::handle)) { current_ = this; }
    ~WarningLog() {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;

    QStringList lines;

  private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && current_)
            current_->lines << text;
    }
    static inline WarningLog* current_ = nullptr;
    QtMessageHandler previous_;
};

// "[General]\nmidiCCNumber=7\n" and comment lines, `size` bytes in all.
QByteArray settingsOfSize(qsizetype size) {
    QByteArray text = "[General]\nmidiCCNumber=7\n";
    while (text.size() < size) {
        const qsizetype line = std::min<qsizetype>(size - text.size(), 80);
        text += ';' + QByteArray(line - 1, 'x');
        text.back() = '\n';
    }
    return text;
}

bool isFifo(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

class SharedStore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString file() const { return dir_.path() + QStringLiteral("/group.test.ini"); }
    QByteArray contents() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Into the file as it is, as an editor may write it.
    void writeText(const QByteArray& text) const { ASSERT_TRUE(testing::writeFile(file(), text)); }
    // Into a new file renamed over the old one, as a save does.
    void replaceText(const QByteArray& text) const {
        QSaveFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        ASSERT_TRUE(out.commit());
    }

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

// A save changes its own line and leaves every other line of the store as it was.
TEST_F(SharedStore, SavingKeepsEverythingElseInTheStore) {
    struct Case {
        QByteArray before;
        std::function<void(SharedSettings&)> change;
        QByteArray after;
    };
    const Case cases[] = {
        {"[General]\nfutureKey=1\nmidiCCNumber=3\n\n[Other]\nmidiCCNumber=9\n",
         [](SharedSettings& s) { s.setMidiCCNumber(4); },
         "[General]\nfutureKey=1\nmidiCCNumber=4\n\n[Other]\nmidiCCNumber=9\n"},
        {"[General]\nfutureKey=1\n\n[Other]\nmidiCCNumber=9\n",
         [](SharedSettings& s) { s.setMidiEnabled(true); },
         "[General]\nfutureKey=1\nmidiEnabled=true\n\n[Other]\nmidiCCNumber=9\n"},
        {"[Other]\nx=1\n", [](SharedSettings& s) { s.setWarmUpTime(0.1); },
         "[General]\nwarmUpTime=0.1\n\n[Other]\nx=1\n"},
        {"; written by hand\r\n[General]\r\nmidiCCValueOffset = 3\r\n",
         [](SharedSettings& s) { s.setMidiCCValueOffset(5); },
         "; written by hand\r\n[General]\r\nmidiCCValueOffset=5\n"},
    };
    for (const Case& c : cases) {
        replaceText(c.before);
        SharedSettings settings(file());
        c.change(settings);
        EXPECT_EQ(contents(), c.after) << c.before.constData();
    }
}

// An editor writes into the file itself, which shows on the file and not on its folder;
// after a save has replaced the file, the new one is followed in turn.
TEST_F(SharedStore, SeesChangesWrittenInPlaceAndBySaving) {
    writeText("[General]\nmidiCCNumber=1\n");
    SharedSettings settings(file());
    ASSERT_EQ(settings.midiCCNumber(), 1);
    struct Step {
        bool inPlace;
        QByteArray text;
        int midiCCNumber;
    };
    // Every step changes the file's size, so that what stat() says tells it apart.
    const Step steps[] = {
        {true, "[General]\nmidiCCNumber=22\n", 22},
        {false, "[General]\nmidiCCNumber=333\n", 333},
        {true, "[General]\nmidiCCNumber=4444\n", 4444},
        {true, "[General]\nmidiCCNumber=55555\n", 55555},
    };
    for (const Step& step : steps) {
        if (step.inPlace)
            writeText(step.text);
        else
            replaceText(step.text);
        EXPECT_TRUE(testing::waitUntil([&] {
            return settings.midiCCNumber() == step.midiCCNumber;
        })) << step.text.constData();
    }
}

// Only a regular file of at most 64 KiB, or a link to one, is read. Anything else reads
// as no store, with one warning that stays one however often the store is read again
// while nothing changes.
TEST_F(SharedStore, ReadsOnlyARegularFileOfAtMost64KiB) {
    struct Case {
        const char* name;
        std::function<void(const QString& dir, const QString& file)> make;
        int midiCCNumber;
        const char* warning;  // after the file's name, or "" for none
    };
    const Case cases[] = {
        {"link to a regular file",
         [](const QString& dir, const QString& file) {
             ASSERT_TRUE(testing::writeFile(dir + QStringLiteral("/elsewhere"), settingsOfSize(0)));
             ASSERT_TRUE(QFile::link(dir + QStringLiteral("/elsewhere"), file));
         },
         7, ""},
        {"exactly 64 KiB",
         [](const QString&, const QString& file) {
             ASSERT_TRUE(testing::writeFile(file, settingsOfSize(64 * 1024)));
         },
         7, ""},
        {"one byte more",
         [](const QString&, const QString& file) {
             ASSERT_TRUE(testing::writeFile(file, settingsOfSize(64 * 1024 + 1)));
         },
         102, " is larger than 64 KiB; the settings are the defaults"},
        {"a folder", [](const QString&, const QString& file) { ASSERT_TRUE(QDir().mkdir(file)); },
         102, " is not a regular file; the settings are the defaults"},
        {"link to a device",
         [](const QString&, const QString& file) {
             ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), file));
         },
         102, " is not a regular file; the settings are the defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/store.ini");
        c.make(dir.path(), file);
        WarningLog log;
        SharedSettings settings(file);
        settings.reload();
        settings.reload();
        EXPECT_EQ(settings.midiCCNumber(), c.midiCCNumber);
        if (*c.warning == '\0')
            EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
        else
            EXPECT_EQ(log.lines, QStringList{QStringLiteral("kadro-host: ") + file +
                                             QLatin1String(c.warning)});
    }
}

// Opening a FIFO for reading would wait for a writer: at start-up, and at every look.
TEST_F(SharedStore, NeverWaitsOnAFifoInTheFilesPlace) {
    const testing::Fifo fifo(file());
    ASSERT_TRUE(fifo.made());
    WarningLog log;
    {
        testing::FifoWatchdog watchdog(fifo);
        SharedSettings settings(file());
        settings.reload();
        EXPECT_EQ(settings.midiCCNumber(), 102);
        EXPECT_FALSE(watchdog.fired()) << "the store waited on the FIFO";
    }
    EXPECT_FALSE(fifo.releaseReaders()) << "no reader is left holding it";
    EXPECT_EQ(log.lines,
              QStringList{QStringLiteral("kadro-host: ") + file() +
                          QStringLiteral(" is not a regular file; the settings are the defaults")});
}

// What the store cannot read, it does not write over either: a save would throw away
// what is there, or write through a link into whatever it names.
TEST_F(SharedStore, NeverSavesOverWhatItCannotRead) {
    const testing::Fifo fifo(dir_.path() + QStringLiteral("/fifo"));
    ASSERT_TRUE(fifo.made());
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool()> unchanged;
        const char* why;
    };
    const Case cases[] = {
        {"larger than 64 KiB",
         [&] { ASSERT_TRUE(testing::writeFile(file(), settingsOfSize(64 * 1024 + 1))); },
         [&] { return QFileInfo(file()).size() == 64 * 1024 + 1; }, "it is larger than 64 KiB"},
        {"link to a FIFO", [&] { ASSERT_TRUE(QFile::link(fifo.path(), file())); },
         [&] { return QFileInfo(file()).isSymLink() && isFifo(file()); },
         "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file());
        c.make();
        testing::FifoWatchdog watchdog(fifo);
        SharedSettings settings(file());
        WarningLog log;
        settings.setMidiCCNumber(5);
        EXPECT_EQ(settings.midiCCNumber(), 102);
        EXPECT_TRUE(c.unchanged());
        EXPECT_EQ(log.lines,
                  QStringList{QStringLiteral("kadro-host: could not save midiCCNumber to ") +
                              file() + QStringLiteral(": ") + QLatin1String(c.why)});
        EXPECT_FALSE(watchdog.fired());
    }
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
