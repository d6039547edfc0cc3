/*
 * Checks KadroFFT against an independently written O(n^2) DFT and against values that can be
 * worked out by hand. The tests share one sequence: construct with a size and sample rate, choose
 * windowType, run fftForward, then read magnitudes or derive bands from them. Later tests pin down
 * what state survives between calls, such as the cached window and the band results, and how band
 * edges and frequency queries map to bins. The last test fixes which exception type answers which
 * misuse.
 */
#include "spectral/kadro_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "testing/test_support.h"

namespace kadro {
namespace {

// 4 |X[k]|^2 of the windowed frame, with DC and Nyquist sharing slot 0.
std::vector<double> naivePackedPower(const std::vector<float>& frame, KadroFFTWindowType window) {
    const std::size_t n = frame.size();
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n rather than n - 1 gives the periodic form of the window, so the sample
        // that would close the cycle is left out. The transform has to use the same form to match.
        const double c =
            std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        double w = 1.0;
        if (window == KadroFFTWindowType::hanning) {
            // The factor brings the window's mean square to about 1: (1 - c)^2 averages 1.5 over a
            // period, and 0.8165^2 * 1.5 = 1.0. The Hamming branch has no such correction; its
            // mean square is about 0.397.
            w = 0.8165 * (1.0 - c);
        } else if (window == KadroFFTWindowType::hamming) {
            w = 0.54 - 0.46 * c;
        }
        x[i] = frame[i] * w;
    }
    auto dft = [&](std::size_t k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i) {
            // Reducing k * i modulo n keeps the angle within one turn, so cos and sin lose no
            // precision to large arguments. With n = 8, k = 3 and i = 5 the index 15 becomes 7,
            // which is the same phase.
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(k * i % n) / static_cast<double>(n);
            sum += x[i] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        return sum;
    };
    std::vector<double> power(n / 2);
    // A real frame of n samples has n / 2 + 1 distinct bins but the result has n / 2 slots. For n
    // = 8, bins 0 and 4 add their powers in slot 0 and bins 1 to 3 keep their own slots.
    power[0] = 4.0 * (std::norm(dft(0)) + std::norm(dft(n / 2)));
    for (std::size_t k = 1; k < n / 2; ++k) {
        power[k] = 4.0 * std::norm(dft(k));
    }
    return power;
}

TEST(KadroFFT, AgreesWithANaiveDFTOnRandomFrames) {
    for (int64_t size : {8, 64, 512, 2048}) {
        for (auto window :
             {KadroFFTWindowType::none, KadroFFTWindowType::hanning, KadroFFTWindowType::hamming}) {
            const auto frame = testing::whiteNoise(static_cast<std::size_t>(size), 1.0f,
                                                   static_cast<unsigned>(size));
            KadroFFT fft(size, 22050.0f);
            fft.windowType = window;
            fft.fftForward(frame);
            const auto expected = naivePackedPower(frame, window);
            ASSERT_EQ(fft.magnitudes().size(), expected.size());
            // The tolerance scales with the strongest bin because single-precision rounding error
            // spreads over the whole spectrum. A tolerance relative to each bin would fail on bins
            // that happen to be nearly empty.
            double peak = 0.0;
            for (double v : expected) {
                peak = std::max(peak, v);
            }
            for (std::size_t k = 0; k < expected.size(); ++k) {
                EXPECT_NEAR(fft.magnitudes()[k], expected[k], 1e-5 * peak)
                    << "size " << size << " window " << rawValue(window) << " bin " << k;
            }
        }
    }
}

TEST(KadroFFT, SineAtABinAndConstantFrameGiveThePackedScale) {
    constexpr int64_t n = 1024;
    KadroFFT fft(n, 22050.0f);
    fft.windowType = KadroFFTWindowType::none;
    std::vector<float> frame(n);
    for (int64_t i = 0; i < n; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<float>(
            std::sin(2.0 * std::numbers::pi * 37.0 * static_cast<double>(i) / n));
    }
    fft.fftForward(frame);
    // A unit sine centred on a bin has |X| = n / 2, so 4 |X|^2 = n^2 = 1048576. Exactly 37 cycles
    // fit the unwindowed frame, which is why the neighbouring bin stays near zero.
    EXPECT_NEAR(fft.magnitudes()[37], static_cast<float>(n * n), 1e-3 * n * n);
    EXPECT_LT(fft.magnitudes()[36], 1e-3f);

    std::vector<float> constant(n, 0.5f);
    fft.fftForward(constant);
    // All the energy of a constant lands in DC: the sum is 1024 * 0.5 = 512, and 4 * 512^2 =
    // 1048576.
    EXPECT_NEAR(fft.magnitudes()[0], 4.0f * (n * 0.5f) * (n * 0.5f), 1.0f);
    EXPECT_LT(fft.magnitudes()[1], 1e-3f);

    std::vector<float> zeros(n, 0.0f);
    fft.fftForward(zeros);
    fft.calculateLinearBands(0, 11025, 4);
    // Silence must give exactly 0 here, since the band means carry no floor of their own.
    for (float v : *fft.bandMagnitudes()) {
        EXPECT_EQ(v, 0.0f);
    }
}

TEST(KadroFFT, DerivedValuesOfA1024PointTransform) {
    KadroFFT fft(1024, 22050.0f);
    EXPECT_EQ(fft.nyquistFrequency(), 11025.0f);
    // Bandwidth is infinite until a transform has run. Afterwards it is the Nyquist frequency over
    // the number of magnitudes: 11025 / 512 = 21.533 Hz, which puts index 10 at 215.33 Hz.
    EXPECT_TRUE(std::isinf(fft.bandwidth()));
    EXPECT_EQ(fft.windowType, KadroFFTWindowType::hamming);
    fft.fftForward(std::vector<float>(1024, 0.1f));
    EXPECT_EQ(fft.magnitudes().size(), 512u);
    EXPECT_NEAR(fft.bandwidth(), 21.533f, 1e-3f);
    EXPECT_NEAR(fft.frequencyAtMagIndex(10), 215.33f, 1e-2f);
}

TEST(KadroFFT, WindowIsCachedUntilReset) {
    const auto frame = testing::whiteNoise(256, 1.0f, 3);
    // Builds a fresh transform per call, so the reference can't inherit a cached window. Both
    // sides then run the same arithmetic, which allows exact comparison.
    auto powerWith = [&](KadroFFTWindowType w) {
        KadroFFT reference(256, 8000.0f);
        reference.windowType = w;
        reference.fftForward(frame);
        return reference.magnitudes();
    };
    KadroFFT fft(256, 8000.0f);
    fft.fftForward(frame);
    // Changing from one window shape to another has no effect while a window is cached, whereas
    // switching to none takes effect on the next frame.
    fft.windowType = KadroFFTWindowType::hanning;
    fft.fftForward(frame);
    EXPECT_EQ(fft.magnitudes(), powerWith(KadroFFTWindowType::hamming));  // cached Hamming
    fft.windowType = KadroFFTWindowType::none;
    fft.fftForward(frame);
    EXPECT_EQ(fft.magnitudes(), powerWith(KadroFFTWindowType::none));  // off at once
    fft.windowType = KadroFFTWindowType::hanning;
    // The reset drops the magnitudes, the bands and the cached window but keeps windowType, so the
    // Hann window chosen just before it is the one built for the next frame.
    fft.resetState();
    EXPECT_TRUE(fft.magnitudes().empty());
    EXPECT_FALSE(fft.bandMagnitudes().has_value());
    fft.fftForward(frame);
    EXPECT_EQ(fft.magnitudes(), powerWith(KadroFFTWindowType::hanning));
}

KadroFFT zeroSpectrum() {
    KadroFFT fft(16, 1600.0f);  // 8 bins of 100 Hz
    fft.windowType = KadroFFTWindowType::none;
    fft.fftForward(std::vector<float>(16, 0.0f));
    return fft;
}

TEST(KadroFFT, LinearBandsRoundingAndClamping) {
    KadroFFT fft(1024, 22050.0f);
    fft.windowType = KadroFFTWindowType::none;
    const auto frame = testing::whiteNoise(1024, 1.0f, 5);
    fft.fftForward(frame);
    // No further fftForward runs in this test, so m describes the spectrum behind all the bands
    // below.
    const auto& m = fft.magnitudes();

    fft.calculateLinearBands(0, 11025, 4);  // 511 bins in steps of 127.75
    ASSERT_EQ(fft.numberOfBands(), 4);
    auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += m[i];
        return static_cast<float>(sum / static_cast<double>(to - from));
    };
    EXPECT_FLOAT_EQ(fft.magnitudeAtBand(0), mean(0, 128));    // floor(0) .. ceil(127.75)
    EXPECT_FLOAT_EQ(fft.magnitudeAtBand(1), mean(127, 256));  // boundary bin counts twice
    // The last band runs from floor(383.25) to ceil(511). The end is exclusive, so bin 511 is not
    // part of it even though the range was asked for up to Nyquist.
    EXPECT_FLOAT_EQ(fft.magnitudeAtBand(3), mean(383, 511));
    // A band's frequency is its centre in fractional bins, before rounding to whole bins: 127.75 /
    // 2 = 63.875. The reported minimum and maximum are the centres of the first and last band, not
    // the limits passed in.
    EXPECT_NEAR(fft.frequencyAtBand(0), 63.875f * fft.bandwidth(), 1e-3f);
    EXPECT_EQ(*fft.bandMinFreq(), fft.frequencyAtBand(0));
    EXPECT_EQ(*fft.bandMaxFreq(), fft.frequencyAtBand(3));

    // A copy is needed because the calls below recompute the bands held by fft.
    const std::vector<float> nominal = *fft.bandMagnitudes();
    fft.calculateLinearBands(-10, 11025, 4);
    EXPECT_EQ(*fft.bandMagnitudes(), nominal);
    fft.calculateLinearBands(0, 50000, 4);
    EXPECT_EQ(*fft.bandMagnitudes(), nominal);

    // Three bins spread over six bands: bands narrower than a bin take the bin they start in.
    fft.calculateLinearBands(100.5f * fft.bandwidth(), 103.5f * fft.bandwidth(), 6);
    const auto& narrow = *fft.bandMagnitudes();
    EXPECT_EQ(narrow[0], m[100]);
    EXPECT_EQ(narrow[1], m[100]);
    EXPECT_EQ(narrow[2], m[101]);
    EXPECT_EQ(narrow[4], m[102]);
}

TEST(KadroFFT, LogarithmicBandsFollowOctaveEdges) {
    KadroFFT fft(2048, 22050.0f);
    fft.fftForward(testing::whiteNoise(2048, 1.0f, 9));
    // The edges come from halving the top frequency until the bottom one is reached: 11025 / 2^9 =
    // 21.533 is the first at or below 30 Hz, which makes nine octaves of one band.
    fft.calculateLogarithmicBands(30, 11025, 1);
    ASSERT_EQ(fft.numberOfBands(), 9);  // ten edges from 21.533203125 up to 11025
    // Centre of the top octave, 5512.5 ... 11025 Hz: half its bin span above 5512.5 Hz.
    const float bw = fft.bandwidth();
    // Here bw is 10.767 Hz, so the octave covers bins 512 to 1024 and n is 512. The centre is 256
    // * 10.767 + 5512.5 = 8268.75 Hz.
    const float n = std::min(std::ceil(11025.0f / bw), 1024.0f) - std::floor(5512.5f / bw);
    EXPECT_NEAR(fft.frequencyAtBand(8), n * 0.5f * bw + 5512.5f, 1e-2f);

    fft.calculateLogarithmicBands(6000, 11025, 3);
    EXPECT_EQ(fft.numberOfBands(), 3);  // bottom >= top / 2: exactly one octave

    // Zero bands per octave is accepted, unlike zero linear bands, and leaves an engaged but empty
    // result. With no band centres to report, the frequency range falls back to the requested
    // limits, the lower one raised to at least 1 Hz.
    fft.calculateLogarithmicBands(30, 11025, 0);
    EXPECT_EQ(fft.numberOfBands(), 0);
    EXPECT_TRUE(fft.bandMagnitudes().has_value());
    EXPECT_TRUE(fft.bandMagnitudes()->empty());
    EXPECT_EQ(*fft.bandMinFreq(), 30.0f);
    EXPECT_EQ(*fft.bandMaxFreq(), 11025.0f);

    fft.calculateLogarithmicBands(0.25f, 11025, 0);
    EXPECT_EQ(*fft.bandMinFreq(), 1.0f);
}

TEST(KadroFFT, FrequencyQueries) {
    KadroFFT fft = zeroSpectrum();
    // All-zero spectrum: queries still answer and clamp their bins.
    EXPECT_EQ(fft.magnitudeAtFrequency(-50.0f), fft.magnitudes().front());
    EXPECT_EQ(fft.magnitudeAtFrequency(99999.0f), fft.magnitudes().back());
    EXPECT_EQ(fft.averageMagnitude(800.0f, 900.0f), 0.0f);  // at the Nyquist frequency
    EXPECT_EQ(fft.sumMagnitudes(500.0f, 400.0f, false), 0.0f);
    EXPECT_EQ(fft.sumMagnitudes(0.0f, 300.0f, true), 0.0f);  // -120 dB clipped at 0

    KadroFFT tone(64, 6400.0f);  // 32 bins of 100 Hz
    tone.windowType = KadroFFTWindowType::none;
    std::vector<float> frame(64);
    for (int i = 0; i < 64; ++i) {
        frame[static_cast<std::size_t>(i)] =
            static_cast<float>(std::cos(2.0 * std::numbers::pi * 5.0 * i / 64.0));
    }
    tone.fftForward(frame);
    // The cosine fills bin 5 alone, with a power of about 4 * 32^2 = 4096. 550 Hz is 5.5 bins and
    // still reads bin 5, so a frequency is rounded down to its bin.
    const float peak = tone.magnitudes()[5];
    EXPECT_NEAR(tone.magnitudeAtFrequency(550.0f), peak, 1e-3f);
    EXPECT_NEAR(tone.sumMagnitudes(300.0f, 700.0f, false), peak, 1e-2f);  // 5 bins sampled
    EXPECT_NEAR(tone.averageMagnitude(300.0f, 700.0f), peak / 5.0f, 1e-2f);
    // Equal limits still sample one bin. In decibels that is 10 log10(4096), about 36.1.
    EXPECT_NEAR(tone.sumMagnitudes(500.0f, 500.0f, true), KadroFFT::toDB(peak), 1e-3f);
}

TEST(KadroFFT, ToDB) {
    // The floor keeps zero power finite. The scale is 10 log10, as for powers, so 100 gives 20.
    EXPECT_EQ(KadroFFT::toDB(0.0f), -120.0f);
    EXPECT_EQ(KadroFFT::toDB(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(KadroFFT::toDB(100.0f), 20.0f);
}

TEST(KadroFFT, BrokenPreconditionsAreRejected) {
    EXPECT_THROW(KadroFFT(1000, 22050.0f), std::invalid_argument);
    // 1 is a power of two but is rejected all the same; the smallest usable size is larger.
    EXPECT_THROW(KadroFFT(1, 22050.0f), std::invalid_argument);
    EXPECT_THROW(KadroFFT(0, 22050.0f), std::invalid_argument);
    EXPECT_THROW(KadroFFT(1024, 0.0f), std::invalid_argument);

    KadroFFT fft(64, 8000.0f);
    // A call made too early is a logic_error, a bad argument is an invalid_argument, and a band
    // index outside the current bands is an out_of_range.
    EXPECT_THROW(fft.calculateLinearBands(0, 4000, 3), std::logic_error);  // no transform yet
    EXPECT_THROW(fft.magnitudeAtFrequency(100), std::logic_error);
    EXPECT_THROW(fft.fftForward(std::vector<float>(63)), std::invalid_argument);
    fft.fftForward(std::vector<float>(64, 0.0f));
    EXPECT_THROW(fft.calculateLinearBands(0, 4000, 0), std::invalid_argument);
    EXPECT_THROW(fft.magnitudeAtBand(0), std::out_of_range);  // no bands yet
    fft.calculateLinearBands(0, 4000, 3);
    EXPECT_THROW(fft.magnitudeAtBand(3), std::out_of_range);
    EXPECT_THROW(fft.frequencyAtBand(-1), std::out_of_range);
    EXPECT_THROW(fft.sumMagnitudes(0, INFINITY, false), std::invalid_argument);
    // At 1e30 neighbouring floats lie about 7.6e22 apart, so adding a 125 Hz step leaves the
    // frequency unchanged and a stepping loop could not advance.
    EXPECT_THROW(fft.sumMagnitudes(0, 1e30f, false), std::invalid_argument);  // would never end

    EXPECT_EQ(windowTypeFromRawValue(1), KadroFFTWindowType::hanning);
    EXPECT_FALSE(windowTypeFromRawValue(3).has_value());
}

}  // namespace
}  // namespace kadro
