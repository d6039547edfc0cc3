#pragma once
// A single-producer, single-consumer ring of trivially copyable values: the hand-over
// between a real-time thread (a device callback, a plug-in's run) and one other thread.
// Both ends only load and store atomics and copy; neither allocates, locks nor waits.
// The storage is allocated once, by the constructor, and the two ends' positions sit on
// cache lines of their own, so that the producer's and the consumer's writes do not
// contend for one line.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace kadro {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    // Holds exactly `capacity` values.
    explicit SpscRing(std::size_t capacity) : storage_(capacity + 1) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const noexcept { return storage_.size() - 1; }

    // Producer: copies as many values as fit; returns how many.
    std::size_t push(std::span<const T> values) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t size = storage_.size();
        const std::size_t free = (tail + size - head - 1) % size;
        const std::size_t count = std::min(free, values.size());
        const std::size_t first = std::min(count, size - head);
        std::copy_n(values.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(head));
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), count - first,
                    storage_.begin());
        head_.store((head + count) % size, std::memory_order_release);
        return count;
    }
    bool push(const T& value) noexcept { return push(std::span<const T>(&value, 1)) == 1; }

    // Consumer: moves up to out.size() values into out; returns how many.
    std::size_t pop(std::span<T> out) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t size = storage_.size();
        const std::size_t available = (head + size - tail) % size;
        const std::size_t count = std::min(available, out.size());
        const std::size_t first = std::min(count, size - tail);
        std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(tail), first, out.begin());
        std::copy_n(storage_.begin(), count - first,
                    out.begin() + static_cast<std::ptrdiff_t>(first));
        tail_.store((tail + count) % size, std::memory_order_release);
        return count;
    }
    bool pop(T& value) noexcept { return pop(std::span<T>(&value, 1)) == 1; }

    // Values waiting; exact on the consumer's side, a lower bound on the producer's.
    std::size_t available() const noexcept {
        const std::size_t size = storage_.size();
        return (head_.load(std::memory_order_acquire) + size -
                tail_.load(std::memory_order_acquire)) %
               size;
    }

    // Consumer: whether anything waits.
    bool empty() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed);
    }

  private:
    std::vector<T> storage_;
    alignas(64) std::atomic<std::size_t> head_{0};  // next slot the producer writes
    alignas(64) std::atomic<std::size_t> tail_{0};  // next slot the consumer reads
};

}  // namespace kadro
