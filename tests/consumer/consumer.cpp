// Estimates the tempo of a generated click track through the installed engine and
// prints it; exits 1 unless it is 120 BPM.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <kadro/detector/bpm_detector.h>

int main() {
    constexpr float rate = 22050.0f;
    std::vector<float> clicks(static_cast<std::size_t>(12 * rate), 0.0f);
    for (std::size_t beat = 0; beat < clicks.size(); beat += static_cast<std::size_t>(rate / 2)) {
        for (std::size_t i = 0; i < 64 && beat + i < clicks.size(); ++i) {
            clicks[beat + i] = 1.0f - static_cast<float>(i) / 64.0f;
        }
    }
    auto detector = std::make_shared<kadro::KadroBPMDetector>();
    const auto metrics = detector->getEstimatedBPM(clicks).get();
    std::printf("consumer: %.2f BPM\n", static_cast<double>(metrics.bpm));
    return std::fabs(metrics.bpm - 120.0f) < 1.0f ? 0 : 1;
}
