#include "shared_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QLockFile>
#include <QSaveFile>

#include <cmath>
#include <optional>

namespace kadro::host {

QString sharedSettingsPath(const QString& appGroup) {
    if (const auto path = schema::filePath(appGroup.toStdString()))
        return QDir::cleanPath(QString::fromStdString(path->string()));
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.config/") + appGroup +
                           QStringLiteral(".ini"));
}

namespace {

// INI files keep no types: every value is text, which must parse as the key's type or
// the key reads as its default.
std::optional<bool> parseBool(const QString& text) {
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

std::optional<int64_t> parseInt(const QString& text) {
    bool ok = false;
    const qlonglong parsed = text.toLongLong(&ok);
    return ok ? std::optional<int64_t>(parsed) : std::nullopt;
}

std::optional<double> parseDouble(const QString& text) {
    bool ok = false;
    const double parsed = text.toDouble(&ok);
    return ok && std::isfinite(parsed) ? std::optional<double>(parsed) : std::nullopt;
}

using GeneralValues = QHash<QString, QString>;

// The host shows a stored number as typed, in range or not (its fields do not clamp);
// the plug-in reads one outside the schema's range as the default.
template <typename T, typename Parse>
T readKey(const GeneralValues& values, const schema::Setting<T>& setting, Parse parse) {
    const auto stored = values.constFind(QLatin1String(setting.key));
    if (stored == values.cend())
        return setting.fallback;
    return parse(*stored).value_or(setting.fallback);
}

bool isSection(const QByteArray& line) {
    return line.startsWith('[') && line.endsWith(']');
}

bool isComment(const QByteArray& line) {
    return line.startsWith(';') || line.startsWith('#');
}

bool isGeneral(const QByteArray& sectionLine) {
    return sectionLine == "[General]";
}

// The key of a "key=value" line, trimmed; empty for any other line.
QByteArray keyOf(const QByteArray& line) {
    const qsizetype equals = line.indexOf('=');
    if (isComment(line) || equals < 0)
        return {};
    return line.left(equals).trimmed();
}

// The lines of INI text, line ends dropped (a CR before them stays, and is trimmed where
// it matters).
QByteArrayList linesOf(const QByteArray& text) {
    QByteArrayList lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The [General] values, as QSettings writes them for the keys of no group; the keys of
// other groups are not ours. Values may stand in quotes, which QSettings writes around a
// value with blanks at either end.
GeneralValues generalValues(const QByteArray& text) {
    GeneralValues values;
    bool inGeneral = false;
    for (const QByteArray& raw : linesOf(text)) {
        const QByteArray line = raw.trimmed();
        if (isSection(line)) {
            inGeneral = isGeneral(line);
            continue;
        }
        const QByteArray key = keyOf(line);
        if (!inGeneral || key.isEmpty())
            continue;
        QByteArray value = line.mid(line.indexOf('=') + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        values.insert(QString::fromUtf8(key), QString::fromUtf8(value));
    }
    return values;
}

// `text` with `key` set to `value` in [General], every other line as it was: the store
// may hold what a newer version or the user put there.
QByteArray withGeneralValue(const QByteArray& text, const char* key, const QString& value) {
    const QByteArray entry = QByteArray(key) + '=' + value.toUtf8();
    QByteArrayList lines = linesOf(text);
    bool inGeneral = false;
    qsizetype insertAt = -1;  // after the last entry of the first [General]
    bool firstGeneral = false;
    bool replaced = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (isSection(line)) {
            inGeneral = isGeneral(line);
            firstGeneral = inGeneral && insertAt < 0;
            if (firstGeneral)
                insertAt = i + 1;
            continue;
        }
        if (!inGeneral || line.isEmpty())
            continue;
        if (firstGeneral)
            insertAt = i + 1;
        if (keyOf(line) == key) {
            lines[i] = entry;
            replaced = true;
        }
    }
    if (replaced)
        return lines.join('\n') + '\n';
    if (insertAt >= 0) {
        lines.insert(insertAt, entry);
    } else {
        if (!lines.isEmpty())
            lines.prepend(QByteArray());
        lines.prepend(entry);
        lines.prepend("[General]");
    }
    return lines.join('\n') + '\n';
}

}  // namespace

SharedSettings::SharedSettings(QObject* parent) : SharedSettings(sharedSettingsPath(), parent) {}

SharedSettings::SharedSettings(const QString& fileName, QObject* parent)
    : QObject(parent), fileName_(fileName) {
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SharedSettings::follow);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SharedSettings::follow);
    open();
}

SharedSettings::~SharedSettings() = default;

void SharedSettings::setFileName(const QString& fileName) {
    if (fileName == fileName_)
        return;
    fileName_ = fileName;
    open();
    emit fileNameChanged();
}

void SharedSettings::open() {
    haveRead_ = false;
    armWatcher();
    reload();
}

void SharedSettings::follow() {
    armWatcher();
    reload();
}

namespace {

// The folder may not exist before the first save; until it does, the nearest folder
// above it that exists is watched, and the watch moves down as folders appear.
QString nearestFolder(const QString& fileName) {
    QString dir = QFileInfo(fileName).absolutePath();
    while (!QFileInfo(dir).isDir()) {
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            return {};
        dir = parent;
    }
    return dir;
}

}  // namespace

// The watches are set again after every change: a save replaces the file, and a watch
// on the file follows the file it was set on, not the name. Whatever changes between
// here and the read that follows is in that read.
void SharedSettings::armWatcher() {
    QString dir;
    do {
        dir = nearestFolder(fileName_);
        if (watcher_.directories() != QStringList{dir}) {
            if (!watcher_.directories().isEmpty())
                watcher_.removePaths(watcher_.directories());
            if (!dir.isEmpty())
                watcher_.addPath(dir);
        }
    } while (nearestFolder(fileName_) != dir);  // a folder appeared meanwhile
    // Only a regular file changes in place in a way that matters; the folder's watch sees
    // anything else replaced.
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
    if (QFileInfo(fileName_).isFile())
        watcher_.addPath(fileName_);
}

void SharedSettings::reload() {
    if (haveRead_ && fileStamp(fileName_) == readStamp_)
        return;
    read();
}

void SharedSettings::read() {
    using Outcome = SmallFileRead::Outcome;
    const SmallFileRead file = readSmallFile(fileName_, maximumFileSize);
    haveRead_ = true;
    readStamp_ = file.stamp;
    if (file.outcome == Outcome::notRegular)
        qWarning("kadro-host: %s is not a regular file; the settings are the defaults",
                 qPrintable(fileName_));
    else if (file.outcome == Outcome::tooLarge)
        qWarning("kadro-host: %s is larger than %lld KiB; the settings are the defaults",
                 qPrintable(fileName_), static_cast<long long>(maximumFileSize / 1024));
    else if (file.outcome == Outcome::unreadable)
        qWarning("kadro-host: could not read %s (%s); the settings are the defaults",
                 qPrintable(fileName_), qPrintable(file.systemError));

    const GeneralValues stored = generalValues(file.bytes);
    Values v;
    v.hasAcceptedTerms = readKey(stored, schema::hasAcceptedTerms, parseBool);
    v.midiCCNumber = static_cast<int>(readKey(stored, schema::midiCCNumber, parseInt));
    v.midiCCValueOffset = static_cast<int>(readKey(stored, schema::midiCCValueOffset, parseInt));
    v.warmUpTime = readKey(stored, schema::warmUpTime, parseDouble);
    v.midiEnabled = readKey(stored, schema::midiEnabled, parseBool);

    const Values old = values_;
    values_ = v;
    if (old.hasAcceptedTerms != values_.hasAcceptedTerms)
        emit hasAcceptedTermsChanged();
    if (old.midiCCNumber != values_.midiCCNumber)
        emit midiCCNumberChanged();
    if (old.midiCCValueOffset != values_.midiCCValueOffset)
        emit midiCCValueOffsetChanged();
    if (old.warmUpTime != values_.warmUpTime)
        emit warmUpTimeChanged();
    if (old.midiEnabled != values_.midiEnabled)
        emit midiEnabledChanged();
}

// As QSettings saves: under its lock file, into a new file renamed over the old one, so
// that a reader sees either the old store or the new one and never half of it.
void SharedSettings::write(const char* key, const QString& value) {
    using Outcome = SmallFileRead::Outcome;
    const auto refuse = [&](const QString& why) {
        qWarning("kadro-host: could not save %s to %s: %s", key, qPrintable(fileName_),
                 qPrintable(why));
    };
    if (!QDir().mkpath(QFileInfo(fileName_).absolutePath()))
        return refuse(QStringLiteral("its folder cannot be made"));
    QLockFile lock(fileName_ + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        return refuse(QStringLiteral("another program holds its lock file"));
    const SmallFileRead current = readSmallFile(fileName_, maximumFileSize);
    if (current.outcome == Outcome::notRegular)
        return refuse(QStringLiteral("it is not a regular file"));
    if (current.outcome == Outcome::tooLarge)
        return refuse(QStringLiteral("it is larger than %1 KiB").arg(maximumFileSize / 1024));
    if (current.outcome == Outcome::unreadable)
        return refuse(current.systemError);
    QSaveFile out(fileName_);
    if (!out.open(QIODevice::WriteOnly))
        return refuse(out.errorString());
    out.write(withGeneralValue(current.bytes, key, value));
    if (!out.commit())
        return refuse(out.errorString());
    lock.unlock();
    follow();
}

void SharedSettings::setHasAcceptedTerms(bool value) {
    if (value != values_.hasAcceptedTerms)
        write(schema::hasAcceptedTerms.key,
              value ? QStringLiteral("true") : QStringLiteral("false"));
}

void SharedSettings::setMidiCCNumber(int value) {
    if (value != values_.midiCCNumber)
        write(schema::midiCCNumber.key, QString::number(value));
}

void SharedSettings::setMidiCCValueOffset(int value) {
    if (value != values_.midiCCValueOffset)
        write(schema::midiCCValueOffset.key, QString::number(value));
}

void SharedSettings::setWarmUpTime(double value) {
    if (std::isfinite(value) && value != values_.warmUpTime)
        write(schema::warmUpTime.key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

void SharedSettings::setMidiEnabled(bool value) {
    if (value != values_.midiEnabled)
        write(schema::midiEnabled.key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace kadro::host
