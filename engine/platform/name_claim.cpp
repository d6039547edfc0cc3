#include "platform/name_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace kadro {

namespace {

constexpr const char* claimsFolderName = ".claims";

// Locks the marker at `path` without waiting; the descriptor, or -1 when another holder
// has it or it cannot be opened. `create` makes a missing marker. A marker that was
// replaced or removed between opening and locking is not the one the path names, so
// the lock would guard nothing: that counts as held by someone else.
int lockMarker(const std::filesystem::path& path, bool create) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 ||
        !S_ISREG(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

NameClaim::NameClaim(int fd, std::filesystem::path marker, std::string name)
    : fd_(fd), marker_(std::move(marker)), name_(std::move(name)) {}

NameClaim::NameClaim(NameClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      marker_(std::move(other.marker_)),
      name_(std::move(other.name_)) {}

NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        marker_ = std::move(other.marker_);
        name_ = std::move(other.name_);
    }
    return *this;
}

NameClaim::~NameClaim() {
    release();
}

void NameClaim::release() {
    if (fd_ < 0) {
        return;
    }
    // The marker goes while it is still locked, so nobody can lock the old one after it.
    ::unlink(marker_.c_str());
    ::close(fd_);
    fd_ = -1;
}

std::optional<NameClaim> NameClaim::tryClaim(const std::filesystem::path& folder,
                                             const std::string& name) {
    const auto claims = folder / claimsFolderName;
    std::error_code error;
    std::filesystem::create_directory(claims, error);
    const auto marker = claims / name;
    const int fd = lockMarker(marker, true);
    if (fd < 0) {
        return std::nullopt;
    }
    return NameClaim(fd, marker, name);
}

bool NameClaim::removeUnlessClaimed(const std::filesystem::path& folder, const std::string& name) {
    // Removing takes the claim itself, so nobody can claim the name and start writing
    // between the check and the removal.
    const auto claim = tryClaim(folder, name);
    if (!claim) {
        return false;
    }
    std::error_code error;
    std::filesystem::remove(folder / name, error);
    return !error;
}

}  // namespace kadro
