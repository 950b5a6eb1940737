// Direct double-precision references for the front-end tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace ravlin::test_ref {

// X[k] = sum_j x[j] exp(-2 pi i jk/n), k < bins.
inline std::vector<std::complex<double>> dft(const std::vector<std::complex<double>>& x, size_t bins) {
    const size_t n = x.size();
    std::vector<std::complex<double>> X(bins);
    for (size_t k = 0; k < bins; ++k) {
        std::complex<double> s = 0;
        for (size_t j = 0; j < n; ++j) {
            const double a = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
            s += x[j] * std::complex<double>(std::cos(a), std::sin(a));
        }
        X[k] = s;
    }
    return X;
}

// |X[k]|^2 of a real frame, k = 0 .. n/2.
inline std::vector<double> power(const std::vector<double>& frame) {
    std::vector<std::complex<double>> x(frame.begin(), frame.end());
    const auto X = dft(x, frame.size() / 2 + 1);
    std::vector<double> p(X.size());
    for (size_t k = 0; k < X.size(); ++k) p[k] = std::norm(X[k]);
    return p;
}

// Noise with a slow drift and a DC offset: every band carries energy.
inline std::vector<float> test_signal(size_t n, uint32_t seed, float scale = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = scale * (0.05f + g(rng) + 0.5f * static_cast<float>(std::sin(0.013 * static_cast<double>(i))));
    return x;
}

}  // namespace ravlin::test_ref
