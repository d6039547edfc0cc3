#pragma once
// The settings store that the host application shares with the plug-in: one INI file
// named after the application group in the user's configuration folder, in the form
// QSettings::IniFormat writes. The host writes the values the user changes; the plug-in,
// another process, only reads them.

#include <QtQml/qqmlregistration.h>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <optional>

#include "shared_settings_schema.h"
#include "small_file.h"

namespace kadro::host {

// Keys and defaults of the shared store come from its schema, which the plug-in reads by
// too: an absent key, or one whose text does not parse as its type, reads as its default.
namespace schema = ::kadro::shared_settings_schema;

// `<config dir>/<appGroup>.ini`, as the schema places it (the configuration folder is
// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config), or under
// the home folder Qt finds when the environment names neither.
QString sharedSettingsPath(const QString& appGroup = QStringLiteral(KADRO_APP_GROUP));

// One view of the shared store. Every instance, in this process or another, sees a
// change within about a second: both the file and the folder holding it are watched (a
// save writes a new file and renames it over the old one, which a watch on the file alone
// would stop following, while a change written into the file in place shows only on the
// file itself).
//
// The store is read only when it is a regular file (or a link to one) of at most
// maximumFileSize bytes; anything else in its place reads as no store, with a warning, and
// is never written over. Opening it never waits, whatever it is.
class SharedSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY fileNameChanged)
    Q_PROPERTY(bool hasAcceptedTerms READ hasAcceptedTerms WRITE setHasAcceptedTerms NOTIFY
                   hasAcceptedTermsChanged)
    Q_PROPERTY(int midiCCNumber READ midiCCNumber WRITE setMidiCCNumber NOTIFY midiCCNumberChanged)
    Q_PROPERTY(int midiCCValueOffset READ midiCCValueOffset WRITE setMidiCCValueOffset NOTIFY
                   midiCCValueOffsetChanged)
    Q_PROPERTY(double warmUpTime READ warmUpTime WRITE setWarmUpTime NOTIFY warmUpTimeChanged)
    Q_PROPERTY(bool midiEnabled READ midiEnabled WRITE setMidiEnabled NOTIFY midiEnabledChanged)

  public:
    // The plug-in reads no more than this either.
    static constexpr int64_t maximumFileSize = schema::maximumFileSize;

    explicit SharedSettings(QObject* parent = nullptr);
    explicit SharedSettings(const QString& fileName, QObject* parent = nullptr);
    ~SharedSettings() override;

    QString fileName() const { return fileName_; }
    void setFileName(const QString& fileName);

    bool hasAcceptedTerms() const { return values_.hasAcceptedTerms; }
    int midiCCNumber() const { return values_.midiCCNumber; }
    int midiCCValueOffset() const { return values_.midiCCValueOffset; }
    double warmUpTime() const { return values_.warmUpTime; }
    bool midiEnabled() const { return values_.midiEnabled; }

    // A setter writes only a value that differs from what is read now, so that the store
    // holds nothing but the values the user actually changed. Non-finite warm-up times
    // are refused: no reader could make sense of them.
    void setHasAcceptedTerms(bool value);
    void setMidiCCNumber(int value);
    void setMidiCCValueOffset(int value);
    void setWarmUpTime(double value);
    void setMidiEnabled(bool value);

    // Reads the file again if it changed since it was last read (what stat() says of it
    // differs); the watches call it on every change they see.
    Q_INVOKABLE void reload();

  signals:
    void fileNameChanged();
    void hasAcceptedTermsChanged();
    void midiCCNumberChanged();
    void midiCCValueOffsetChanged();
    void warmUpTimeChanged();
    void midiEnabledChanged();

  private:
    struct Values {
        bool hasAcceptedTerms = schema::hasAcceptedTerms.fallback;
        int midiCCNumber = schema::midiCCNumber.fallback;
        int midiCCValueOffset = schema::midiCCValueOffset.fallback;
        double warmUpTime = schema::warmUpTime.fallback;
        bool midiEnabled = schema::midiEnabled.fallback;
    };

    void open();
    void read();
    void write(const char* key, const QString& value);
    void armWatcher();
    void follow();

    QString fileName_;
    QFileSystemWatcher watcher_;
    bool haveRead_ = false;
    std::optional<FileStamp> readStamp_;  // of the file as last read; absent: there was none
    Values values_;
};

}  // namespace kadro::host
