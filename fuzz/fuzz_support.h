#pragma once
// What several fuzzers share: the float values that break arithmetic (NaN, infinities,
// the largest and the subnormal numbers) read from the input. (The engine's diagnostic
// lines need no silencing: without a sink installed they go nowhere.)

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <limits>


namespace kadro::fuzzing {

// One of the values that arithmetic on samples trips over.
inline float specialValue(FuzzedDataProvider& input) {
    static constexpr float values[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::lowest(),
                                       std::numeric_limits<float>::denorm_min(),
                                       -std::numeric_limits<float>::min(),
                                       0.0f,
                                       1.0f,
                                       -1.0f,
                                       1e30f,
                                       -1e-30f};
    return input.PickValueInArray(values);
}

// Any float at all, from four bytes.
inline float rawFloat(FuzzedDataProvider& input) {
    const auto bits = input.ConsumeIntegral<uint32_t>();
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Audio in the usual range, a special value or any float.
inline float sample(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return static_cast<float>(input.ConsumeIntegral<int16_t>()) / 32768.0f;
        case 1:
            return specialValue(input);
        default:
            return rawFloat(input);
    }
}

}  // namespace kadro::fuzzing
