#include "spectral/audible_rise.h"

#include <cmath>

namespace kadro {

namespace {

// Powers below this count as silence, so that sound after digital silence rises from a
// finite level.
constexpr double silentPower = 1e-12;

}  // namespace

bool AudibleRiseCounter::next(double power) noexcept {
    static const double audibleRatio =
        std::pow(10.0, static_cast<double>(kAudibleLevelRiseDB) / 10.0);
    const double level = power > silentPower && std::isfinite(power) ? power : silentPower;
    const bool rose = !first_ && level >= previous_ * audibleRatio;
    if (rose && !rising_) {
        ++rises_;
    }
    rising_ = rose;
    previous_ = level;
    first_ = false;
    return rose;
}

void AudibleRiseCounter::reset() noexcept {
    *this = AudibleRiseCounter();
}

}  // namespace kadro
