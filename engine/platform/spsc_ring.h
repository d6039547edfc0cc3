#pragma once
// A single-producer, single-consumer ring of floats: a device thread pushes, one
// consumer thread pops. Both sides are wait-free and allocate nothing after
// construction, so the device side can push from a real-time callback.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace kadro {

class SpscFloatRing {
  public:
    // Holds at least `capacity` samples (rounded up to a power of two).
    explicit SpscFloatRing(std::size_t capacity) : storage_(roundUp(capacity)) {}

    SpscFloatRing(const SpscFloatRing&) = delete;
    SpscFloatRing& operator=(const SpscFloatRing&) = delete;

    // Producer: copies as many samples as fit and returns how many; the rest are lost
    // (the consumer fell behind), which the producer counts as an overflow.
    std::size_t push(std::span<const float> samples) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t room = storage_.size() - (head - tail);
        const std::size_t count = std::min(room, samples.size());
        for (std::size_t i = 0; i < count; ++i) {
            storage_[(head + i) & mask()] = samples[i];
        }
        head_.store(head + count, std::memory_order_release);
        return count;
    }

    // Consumer: moves up to out.size() samples into `out`, oldest first.
    std::size_t pop(std::span<float> out) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t count = std::min(head - tail, out.size());
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = storage_[(tail + i) & mask()];
        }
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }

    std::size_t available() const noexcept {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    std::size_t capacity() const noexcept { return storage_.size(); }

  private:
    static std::size_t roundUp(std::size_t n) {
        std::size_t size = 1;
        while (size < n) {
            size <<= 1;
        }
        return size;
    }
    std::size_t mask() const noexcept { return storage_.size() - 1; }

    std::vector<float> storage_;
    std::atomic<std::size_t> head_{0};  // written by the producer only
    std::atomic<std::size_t> tail_{0};  // written by the consumer only
};

}  // namespace kadro
