/*
 * Folds samples into one running minimum and maximum per stretch and halves the list each time it
 * fills up. The fill count carries over between calls to append, so the outline is the same
 * however the samples are split into blocks.
 */
#include "diagnostics/waveform_outline.h"

#include <algorithm>
#include <cmath>

namespace kadro {

void ValueRange::add(float value) {
    // NaN and infinities still count as samples but leave the range untouched.
    if (std::isfinite(value)) {
        low = std::min(low, value);
        high = std::max(high, value);
    }
}

void ValueRange::add(const ValueRange& other) {
    low = std::min(low, other.low);
    high = std::max(high, other.high);
}

void WaveformOutline::append(std::span<const float> samples) {
    for (const float value : samples) {
        if (filled_ == 0) {
            stretches_.emplace_back();
        }
        stretches_.back().add(value);
        ++count_;
        if (++filled_ == length_) {
            filled_ = 0;
            // Checked only once the last stretch is full, so both halves of each pair are
            // complete.
            if (stretches_.size() == maxStretches) {
                // Each pair of stretches becomes one twice as long.
                for (std::size_t i = 0; i < maxStretches / 2; ++i) {
                    ValueRange merged = stretches_[2 * i];
                    merged.add(stretches_[2 * i + 1]);
                    stretches_[i] = merged;
                }
                stretches_.resize(maxStretches / 2);
                length_ *= 2;
            }
        }
    }
}

void WaveformOutline::reset() {
    *this = WaveformOutline();
}

}  // namespace kadro
