#pragma once
// A FIFO where the tests want something that is no regular file. A reader that opens a
// FIFO for reading waits until a writer comes; the helper can play that writer, so that a
// reader stuck there makes its test fail rather than hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

namespace kadro::plugin::testing {

class Fifo {
  public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~Fifo() {
        releaseReaders();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    bool made() const { return made_; }
    const std::filesystem::path& path() const { return path_; }

    // Opens and closes the writing end, which frees every reader waiting in open() and
    // ends the reads of those that got in. True when there was a reader to free: opening
    // a FIFO's writing end without blocking succeeds only while it has one.
    bool releaseReaders() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    }

  private:
    std::filesystem::path path_;
    bool made_ = false;
};

// Runs `call` on a thread of its own and gives its result. A call still running at the
// deadline (a bound for a broken build, not a measurement) fails the test; it is then
// freed from the FIFO it waits on, so that the test ends.
template <typename Call>
auto resultUnblockedBy(const Fifo& fifo, Call call,
                       std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto result = std::async(std::launch::async, std::move(call));
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the FIFO " << fifo.path();
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            fifo.releaseReaders();
        }
    }
    return result.get();
}

}  // namespace kadro::plugin::testing
