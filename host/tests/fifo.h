#pragma once
// A FIFO where the tests want something that is no regular file. Whoever opens a FIFO
// for reading waits until a writer comes; the helpers can play that writer, so that a
// reader stuck there makes its test fail rather than hang.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kadro::host::testing {

class Fifo {
  public:
    explicit Fifo(const QString& path) : path_(path) {
        made_ = ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0;
    }
    ~Fifo() { releaseReaders(); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    bool made() const { return made_; }
    const QString& path() const { return path_; }

    // Opens and closes the writing end, which frees every reader waiting in open() and
    // ends the reads of those that got in. True when there was a reader to free: opening
    // a FIFO's writing end without blocking succeeds only while it has one.
    bool releaseReaders() const {
        const int fd =
            ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

  private:
    QString path_;
    bool made_ = false;
};

// While it lives, frees the FIFO's readers once a deadline has passed (a bound for a
// broken build, not a measurement) and remembers that it had to.
class FifoWatchdog {
  public:
    explicit FifoWatchdog(const Fifo& fifo,
                          std::chrono::seconds deadline = std::chrono::seconds(60))
        : thread_([this, &fifo, deadline] {
              std::unique_lock lock(mutex_);
              if (done_.wait_for(lock, deadline, [this] { return finished_; }))
                  return;
              fired_ = true;
              while (!done_.wait_for(lock, std::chrono::milliseconds(10),
                                     [this] { return finished_; }))
                  fifo.releaseReaders();
          }) {}
    ~FifoWatchdog() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    bool fired() {
        const std::lock_guard lock(mutex_);
        return fired_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace kadro::host::testing
