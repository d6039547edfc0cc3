#pragma once
// SampleWindow: the newest `capacity` samples of a stream in a ring buffer. Appending
// copies into storage allocated up front, so it never allocates; copying out yields the
// samples oldest first. Not synchronised: its owner guards it.

#include <cstddef>
#include <span>
#include <vector>

namespace kadro {

class SampleWindow {
  public:
    explicit SampleWindow(std::size_t capacity = 0);

    // Keeps the newest samples; the oldest are overwritten once the window is full.
    void append(std::span<const float> samples) noexcept;
    // Copies the window into `out`, oldest first (out's storage is reused).
    void copyTo(std::vector<float>& out) const;
    // Copies the newest min(out.size(), size()) samples into the front of `out`, oldest
    // first, and returns how many; never allocates.
    std::size_t copyNewest(std::span<float> out) const noexcept;
    void clear() noexcept;
    // Changes the capacity (allocates), keeping the newest samples that still fit.
    void setCapacity(std::size_t capacity);
    // Holds the newest samples of `other` that fit in this window's capacity, and no
    // others; never allocates. With swap(), a window made beforehand replaces a guarded
    // one without allocating while the guard is held.
    void takeNewestOf(const SampleWindow& other) noexcept;
    void swap(SampleWindow& other) noexcept;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return storage_.size(); }

  private:
    std::vector<float> storage_;
    std::size_t start_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
};

}  // namespace kadro
