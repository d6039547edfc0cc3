/*
 * Reading goes by path first, then by descriptor: stat() turns away what should not be opened,
 * open() follows, and fstat() looks at what was really opened, so a successful result carries the
 * stamp of the file its bytes came from. The size limit is checked before opening and again after
 * reading. System errors become outcomes in one helper, which keeps a missing path apart from an
 * unreadable one.
 */
#include "small_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kadro::host {

namespace {

// Seconds are widened to 64 bits before the product, so a narrower time type cannot overflow: 2 s
// and 5 ns give 2'000'000'005.
FileStamp stampOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
            static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool absent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

SmallFileRead failure(int error, std::optional<FileStamp> stamp = std::nullopt) {
    // A file that vanishes between stat() and open() ends here too: the result is absent and the
    // stamp passed in is dropped.
    if (absent(error))
        return {};
    return {.outcome = SmallFileRead::Outcome::unreadable,
            .stamp = stamp,
            .systemError = qt_error_string(error)};
}

}  // namespace

std::optional<FileStamp> fileStamp(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return stampOf(info);
}

SmallFileRead readSmallFile(const QString& path, int64_t maximumSize) {
    using Outcome = SmallFileRead::Outcome;
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened, so that a FIFO or a device is never opened at all ...
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return failure(errno);
    if (!S_ISREG(info.st_mode))
        return {.outcome = Outcome::notRegular, .stamp = stampOf(info)};
    if (info.st_size > maximumSize)
        return {.outcome = Outcome::tooLarge, .stamp = stampOf(info)};
    // O_NONBLOCK keeps open() from waiting should a FIFO have taken the path since the stat().
    const FileDescriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return failure(errno, stampOf(info));
    // ... and what was opened is looked at again: the file may have been replaced since.
    if (::fstat(fd.get(), &info) != 0)
        return failure(errno);
    if (!S_ISREG(info.st_mode))
        return {.outcome = Outcome::notRegular, .stamp = stampOf(info)};
    // The extra byte tells a file that just fits from one that grew: with a limit of 10, a length
    // of 11 means too large.
    QByteArray bytes(maximumSize + 1, Qt::Uninitialized);
    qsizetype length = 0;
    while (length < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(errno, stampOf(info));
        if (got == 0)
            break;
        length += got;
    }
    if (length > maximumSize)  // it grew since it was looked at
        return {.outcome = Outcome::tooLarge, .stamp = stampOf(info)};
    bytes.truncate(length);
    return {.outcome = Outcome::read, .bytes = bytes, .stamp = stampOf(info)};
}

}  // namespace kadro::host
