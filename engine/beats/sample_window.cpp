/*
 * Keeps the newest part of a sample stream in a ring of fixed length, described by the index of
 * its oldest sample and a count. Appending writes behind the newest sample, wraps to the front
 * and, once the ring is full, moves the start past what was overwritten; the copying methods
 * unwrap it again. A change of capacity fills a second window from this one and swaps the two.
 */
#include "beats/sample_window.h"

#include <algorithm>

namespace kadro {

SampleWindow::SampleWindow(std::size_t capacity) : storage_(capacity, 0.0f) {}

void SampleWindow::append(std::span<const float> samples) noexcept {
    const std::size_t cap = storage_.size();
    if (cap == 0) {
        return;
    }
    if (samples.size() >= cap) {  // only the newest `cap` samples can stay
        samples = samples.last(cap);
        std::copy(samples.begin(), samples.end(), storage_.begin());
        start_ = 0;
        size_ = cap;
        return;
    }
    // With capacity 8, start 0 and 6 samples held, appending 4 writes two at index 6 and two at
    // index 0. The total of 10 is 2 too many, so the oldest sample is then at index 2.
    std::size_t end = (start_ + size_) % cap;
    const std::size_t first = std::min(samples.size(), cap - end);
    std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(),
              storage_.begin());
    const std::size_t total = size_ + samples.size();
    if (total > cap) {
        start_ = (start_ + (total - cap)) % cap;
        size_ = cap;
    } else {
        size_ = total;
    }
}

void SampleWindow::copyTo(std::vector<float>& out) const {
    out.resize(size_);
    const std::size_t cap = storage_.size();
    if (size_ == 0) {
        return;
    }
    const std::size_t first = std::min(size_, cap - start_);
    const auto begin = storage_.begin() + static_cast<std::ptrdiff_t>(start_);
    std::copy_n(begin, first, out.begin());
    std::copy_n(storage_.begin(), size_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
}

std::size_t SampleWindow::copyNewest(std::span<float> out) const noexcept {
    const std::size_t count = std::min(out.size(), size_);
    const std::size_t cap = storage_.size();
    if (count == 0) {
        return 0;
    }
    const std::size_t from = (start_ + size_ - count) % cap;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = storage_[(from + i) % cap];
    }
    return count;
}

void SampleWindow::clear() noexcept {
    start_ = 0;
    size_ = 0;
}

void SampleWindow::takeNewestOf(const SampleWindow& other) noexcept {
    const std::size_t cap = storage_.size();
    const std::size_t count = std::min(cap, other.size_);
    const std::size_t otherCap = other.storage_.size();
    // The newest `count` of the other's samples, oldest first, from its ring.
    const std::size_t from = otherCap == 0 ? 0 : (other.start_ + other.size_ - count) % otherCap;
    // If the other window has no capacity, count is 0 and the modulo by otherCap is never reached.
    for (std::size_t i = 0; i < count; ++i) {
        storage_[i] = other.storage_[(from + i) % otherCap];
    }
    start_ = 0;
    size_ = count;
}

void SampleWindow::swap(SampleWindow& other) noexcept {
    storage_.swap(other.storage_);
    std::swap(start_, other.start_);
    std::swap(size_, other.size_);
}

void SampleWindow::setCapacity(std::size_t capacity) {
    if (capacity == storage_.size()) {
        return;
    }
    // The allocation comes before this window is touched, so if it throws, the samples held are
    // unchanged.
    SampleWindow resized(capacity);
    resized.takeNewestOf(*this);
    swap(resized);
}

}  // namespace kadro
