#include "frontend/fft.h"

#include <cmath>
#include <stdexcept>

namespace ravlin {

bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

namespace {

inline void butterfly(double* __restrict re, double* __restrict im, int a, int b, double w_re, double w_im) {
    const double tr = re[b] * w_re - im[b] * w_im;
    const double ti = re[b] * w_im + im[b] * w_re;
    re[b] = re[a] - tr;
    im[b] = im[a] - ti;
    re[a] += tr;
    im[a] += ti;
}

template <bool Table>
void radix2(double* __restrict re, double* __restrict im, int n, const double* tw_cos, const double* tw_sin) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len >> 1;
        if constexpr (Table) {
            const int step = n / len;
            for (int i = 0; i < n; i += len)
                for (int k = 0; k < half; ++k) butterfly(re, im, i + k, i + k + half, tw_cos[k * step], tw_sin[k * step]);
        } else {
            const double ang = -2.0 * M_PI / len;
            const double wl_re = std::cos(ang), wl_im = std::sin(ang);
            for (int i = 0; i < n; i += len) {
                double w_re = 1.0, w_im = 0.0;
                for (int k = 0; k < half; ++k) {
                    butterfly(re, im, i + k, i + k + half, w_re, w_im);
                    const double nr = w_re * wl_re - w_im * wl_im;
                    w_im = w_re * wl_im + w_im * wl_re;
                    w_re = nr;
                }
            }
        }
    }
}

}  // namespace

void fft_radix2(double* re, double* im, int n, const double* tw_cos, const double* tw_sin) {
    if (tw_cos)
        radix2<true>(re, im, n, tw_cos, tw_sin);
    else
        radix2<false>(re, im, n, nullptr, nullptr);
}

RealFftPower::RealFftPower(int n) : n_(n) {
    if (!is_power_of_two(n)) throw std::invalid_argument("RealFftPower: length must be a power of two");
    const int h = n / 2;
    tw_cos_.resize(h);
    tw_sin_.resize(h);
    for (int k = 0; k < h; ++k) {
        const double a = 2.0 * M_PI * k / n;
        tw_cos_[k] = std::cos(a);
        tw_sin_[k] = -std::sin(a);
    }
    half_cos_.resize(h / 2);
    half_sin_.resize(h / 2);
    for (int k = 0; k < h / 2; ++k) {
        half_cos_[k] = tw_cos_[2 * k];
        half_sin_[k] = tw_sin_[2 * k];
    }
}

void RealFftPower::power(const double* x, double* scratch, float* out) const {
    if (n_ == 1) {
        out[0] = static_cast<float>(x[0] * x[0]);
        return;
    }
    // Even samples as the real part, odd ones as the imaginary part.
    const int h = n_ / 2;
    double* re = scratch;
    double* im = scratch + h;
    for (int j = 0; j < h; ++j) {
        re[j] = x[2 * j];
        im[j] = x[2 * j + 1];
    }
    fft_radix2(re, im, h, half_cos_.data(), half_sin_.data());
    out[0] = static_cast<float>((re[0] + im[0]) * (re[0] + im[0]));
    out[h] = static_cast<float>((re[0] - im[0]) * (re[0] - im[0]));
    for (int k = 1; k < h; ++k) {
        const double a = re[k], b = im[k], c = re[h - k], d = im[h - k];
        const double er = 0.5 * (a + c), ei = 0.5 * (b - d);
        const double orr = 0.5 * (b + d), oi = -0.5 * (a - c);
        const double wc = tw_cos_[k], ws = tw_sin_[k];
        const double xr = er + wc * orr - ws * oi;
        const double xi = ei + wc * oi + ws * orr;
        out[k] = static_cast<float>(xr * xr + xi * xi);
    }
}

void mixed_radix_fft_f32(float* in, int n, const float* cos_table, const float* sin_table, int table_len, float* out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    const int64_t stride = table_len / n;
    if (n % 2 == 1) {
        // Direct DFT; the input is real, so X[n-k] = conj(X[k]).
        for (int k = 0; k <= n / 2; ++k) {
            const int64_t step = (static_cast<int64_t>(k) * stride) % table_len;
            int64_t idx = 0;
            float sr = 0.0f, si = 0.0f;
            for (int j = 0; j < n; ++j) {
                sr += in[j] * cos_table[idx];
                si -= in[j] * sin_table[idx];
                idx += step;
                if (idx >= table_len) idx -= table_len;
            }
            out[2 * k] = sr;
            out[2 * k + 1] = si;
            if (k > 0) {
                out[2 * (n - k)] = sr;
                out[2 * (n - k) + 1] = -si;
            }
        }
        return;
    }
    const int h = n / 2;
    float* sub_in = in + n;  // 2 * h floats of scratch for the half-length input
    float* even = out + 2 * n;
    float* odd = out + 4 * n;
    for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j];
    mixed_radix_fft_f32(sub_in, h, cos_table, sin_table, table_len, even);
    for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j + 1];
    mixed_radix_fft_f32(sub_in, h, cos_table, sin_table, table_len, odd);
    for (int k = 0; k < h; ++k) {
        const float wc = cos_table[k * stride], ws = -sin_table[k * stride];
        const float er = even[2 * k], ei = even[2 * k + 1];
        const float orr = odd[2 * k], oi = odd[2 * k + 1];
        const float tr = wc * orr - ws * oi;
        const float ti = wc * oi + ws * orr;
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[2 * (k + h)] = er - tr;
        out[2 * (k + h) + 1] = ei - ti;
    }
}

}  // namespace ravlin
