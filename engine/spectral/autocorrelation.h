#pragma once
// Autocorrelation of a series, the measure of periodicity that the tempo analysis
// reads lags from, and its normalisation by the series' energy.

#include <span>
#include <vector>

namespace kadro {

// One-sided linear autocorrelation R[k] = sum_p x[p+k] x[p]; with normalize, divided by
// sum x^2 (R[0] = 1). Computed in double precision and rounded once per value.
std::vector<float> kadro_autocorr(std::span<const float> x, bool normalize);
// a[i] /= sum b[j]^2.
void kadro_normalize(std::vector<float>& a, std::span<const float> b);

}  // namespace kadro
