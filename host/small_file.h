#pragma once
// Reads small files that someone else may have replaced by anything at all: only a
// regular file (or a symbolic link to one) is read, opening it never waits (a FIFO in its
// place would wait for a writer), and no more is read than the caller can use.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kadro::host {

// What stat() says of a file, enough to tell it from another file or a later version.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what the path names, links followed; absent when it names nothing.
std::optional<FileStamp> fileStamp(const QString& path);

struct SmallFileRead {
    enum class Outcome { read, absent, notRegular, tooLarge, unreadable };
    Outcome outcome = Outcome::absent;
    QByteArray bytes;                // what was read
    std::optional<FileStamp> stamp;  // of what was looked at, when anything was there
    QString systemError;             // the system's words, when unreadable
};

// The bytes of the regular file at `path`, if it holds at most `maximumSize` of them.
SmallFileRead readSmallFile(const QString& path, int64_t maximumSize);

}  // namespace kadro::host
