#include "audio/decode_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kadro {

namespace {

// Unwinds the source when the consumer has gone.
struct Abandoned {};

struct Item {
    bool restart = false;
    std::vector<float> samples;
};

// The bounded hand-over between the source's thread and the consumer. Emptied sample
// vectors come back to be refilled, so a long file does not allocate per block.
class Channel {
  public:
    explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Source side: false when the consumer has gone.
    bool push(Item item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return items_.size() < capacity_ || abandoned_; });
        if (abandoned_) {
            return false;
        }
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    std::vector<float> spare() {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) {
            return {};
        }
        std::vector<float> out = std::move(spares_.back());
        spares_.pop_back();
        return out;
    }

    void end(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        error_ = std::move(error);
        changed_.notify_all();
    }

    // Consumer side: the next item, or nothing once the source has ended and all its
    // items are taken.
    std::optional<Item> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !items_.empty() || ended_; });
        if (items_.empty()) {
            return std::nullopt;
        }
        Item item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    void recycle(std::vector<float> samples) {
        std::lock_guard lock(mutex_);
        if (spares_.size() <= capacity_) {
            spares_.push_back(std::move(samples));
        }
    }

    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

    std::exception_ptr error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::vector<std::vector<float>> spares_;
    bool ended_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
};

}  // namespace

void DecodeAhead::run(const std::function<void(const AudioSink&)>& source, const AudioSink& sink,
                      std::size_t blocksAhead) {
    Channel channel(blocksAhead);
    std::thread producer([&] {
        // Small blocks are joined up to joinedBlockSamples before they are handed over:
        // a decoder delivers a few hundred samples at a time, and waking the consumer for
        // each costs more than the copy.
        std::vector<float> pending = channel.spare();
        pending.clear();
        const auto handOver = [&] {
            if (pending.empty()) {
                return;
            }
            if (!channel.push(Item{.samples = std::move(pending)})) {
                throw Abandoned{};
            }
            pending = channel.spare();
            pending.clear();
        };
        std::exception_ptr error;
        try {
            try {
                source(AudioSink{.samples =
                                     [&](std::span<const float> samples) {
                                         pending.insert(pending.end(), samples.begin(),
                                                        samples.end());
                                         if (pending.size() >= joinedBlockSamples) {
                                             handOver();
                                         }
                                     },
                                 .restart =
                                     [&] {
                                         handOver();
                                         if (!channel.push(Item{.restart = true})) {
                                             throw Abandoned{};
                                         }
                                     }});
            } catch (const Abandoned&) {
                throw;
            } catch (...) {
                // Everything sent before the error reaches the consumer first.
                error = std::current_exception();
            }
            handOver();
        } catch (const Abandoned&) {
        }
        channel.end(std::move(error));
    });
    try {
        while (auto item = channel.pop()) {
            if (item->restart) {
                sink.restart();
            } else {
                sink.samples(item->samples);
                channel.recycle(std::move(item->samples));
            }
        }
    } catch (...) {
        channel.abandon();
        producer.join();
        throw;
    }
    producer.join();
    if (const std::exception_ptr error = channel.error()) {
        std::rethrow_exception(error);
    }
}

namespace {
std::atomic<bool> enabled{true};
}  // namespace

bool DecodeAhead::worthwhile(std::size_t busyThreads) {
    return enabled.load(std::memory_order_relaxed) &&
           busyThreads < std::thread::hardware_concurrency();
}

void DecodeAhead::setEnabled(bool on) {
    enabled.store(on, std::memory_order_relaxed);
}

}  // namespace kadro
