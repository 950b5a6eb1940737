/*
 * Computes forward, unscaled discrete Fourier transforms in several forms that trade setup for
 * speed or generality. Power-of-two lengths use an in-place radix-2 scheme, which either works out
 * its twiddles as it goes or reads them from a plan built once. The real power spectrum packs n
 * samples into a complex transform of half the length and then separates the result. The
 * mixed-radix functions halve an even length recursively and sum the odd remainder directly,
 * reading one caller-supplied trigonometric table at all depths. Working memory comes from the
 * caller, so buffer sizes and layouts are part of the contract.
 */
#include "frontend/fft.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace ravlin {

// n & (n - 1) clears the lowest set bit, so only a single-bit value leaves 0: 8 & 7 = 0, but 12 &
// 11 = 8. The n > 0 test excludes zero, which would pass the bit test.
bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

namespace {

// Index pairs (i, j), i < j, that the bit-reversal permutation swaps.
template <typename F>
void for_each_bit_reversal_swap(int n, F&& f) {
    // j tracks the bit reversal of i by adding 1 from the top bit down: the inner loop clears the
    // carried ones, then the next bit is set. For n = 8, j runs 4, 2, 6, 1, 5, 3, 7. Requiring i <
    // j reports each pair once, here (1, 4) and (3, 6); a second swap would undo the first.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) f(i, j);
    }
}

// Butterflies of one block: a = re/im + i, b = a + half.
inline void block(double* __restrict ar, double* __restrict ai, double* __restrict br, double* __restrict bi, int half,
                  const double* __restrict wc, const double* __restrict ws) {
    // The four arrays must not overlap, as __restrict promises. b is written before a changes,
    // because both outputs need the old a.
    for (int k = 0; k < half; ++k) {
        const double tr = br[k] * wc[k] - bi[k] * ws[k];
        const double ti = br[k] * ws[k] + bi[k] * wc[k];
        br[k] = ar[k] - tr;
        bi[k] = ai[k] - ti;
        ar[k] += tr;
        ai[k] += ti;
    }
}

}  // namespace

// n must be a power of two and is not checked here. Both arrays are overwritten with the result in
// natural order.
void fft_radix2(double* re, double* im, int n) {
    for_each_bit_reversal_swap(n, [&](int i, int j) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len >> 1;
        const double ang = -2.0 * M_PI / len;
        const double wl_re = std::cos(ang), wl_im = std::sin(ang);
        for (int i = 0; i < n; i += len) {
            // The twiddle restarts at 1 in each block, so rounding from the repeated
            // multiplication does not carry over from one block to the next.
            double w_re = 1.0, w_im = 0.0;
            for (int k = 0; k < half; ++k) {
                const int a = i + k, b = i + k + half;
                const double tr = re[b] * w_re - im[b] * w_im;
                const double ti = re[b] * w_im + im[b] * w_re;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
                // The new real part waits in nr because the imaginary part still needs the old
                // one.
                const double nr = w_re * wl_re - w_im * wl_im;
                w_im = w_re * wl_im + w_im * wl_re;
                w_re = nr;
            }
        }
    }
}

Radix2Plan::Radix2Plan(int n) : n_(n) {
    if (!is_power_of_two(n)) throw std::invalid_argument("Radix2Plan: length must be a power of two");
    for_each_bit_reversal_swap(n, [&](int i, int j) {
        swaps_.push_back(i);
        swaps_.push_back(j);
    });
    // Block lengths 2, 4, ..., n need 1 + 2 + ... + n/2 = n - 1 twiddles. For n = 8, length 2 uses
    // index 0, length 4 indices 1 to 2 and length 8 indices 3 to 6.
    cos_.resize(n > 1 ? n - 1 : 0);
    sin_.resize(cos_.size());
    for (int len = 2; len <= n; len <<= 1)
        for (int k = 0; k < len / 2; ++k) {
            // Each angle comes straight from k, so rounding does not build up along a block as it
            // does with a running twiddle.
            const double a = -2.0 * M_PI * k / len;
            cos_[len / 2 - 1 + k] = std::cos(a);
            sin_[len / 2 - 1 + k] = std::sin(a);
        }
}

// re and im each hold size() values and must not overlap, since block() relies on that.
void Radix2Plan::transform(double* re, double* im) const {
    const int n = n_;
    for (size_t s = 0; s < swaps_.size(); s += 2) {
        std::swap(re[swaps_[s]], re[swaps_[s + 1]]);
        std::swap(im[swaps_[s]], im[swaps_[s + 1]]);
    }
    if (n >= 2)  // block length 2: the twiddle is 1
        for (int i = 0; i < n; i += 2) {
            const double r = re[i + 1], m = im[i + 1];
            re[i + 1] = re[i] - r;
            im[i + 1] = im[i] - m;
            re[i] += r;
            im[i] += m;
        }
    // Starts at 4 because the loop above has done length 2. The offset half - 1 matches the layout
    // laid down by the constructor.
    for (int len = 4; len <= n; len <<= 1) {
        const int half = len >> 1;
        const double* wc = cos_.data() + half - 1;
        const double* ws = sin_.data() + half - 1;
        for (int i = 0; i < n; i += len) block(re + i, im + i, re + i + half, im + i + half, half, wc, ws);
    }
}

// half_ is built before the check in the body. With n = 6 its own check rejects 3 first, while n =
// 5 gives a valid half of 2 and is rejected here. Lengths below 2 use a plan of length 1, so zero
// and negative values also reach this check.
RealFftPower::RealFftPower(int n) : n_(n), half_(n >= 2 ? n / 2 : 1) {
    if (!is_power_of_two(n)) throw std::invalid_argument("RealFftPower: length must be a power of two");
    const int h = n / 2;
    tw_cos_.resize(h);
    tw_sin_.resize(h);
    for (int k = 0; k < h; ++k) {
        const double a = 2.0 * M_PI * k / n;
        tw_cos_[k] = std::cos(a);
        tw_sin_[k] = -std::sin(a);
    }
}

void RealFftPower::power(const double* x, double* scratch, float* out) const {
    if (n_ == 1) {
        out[0] = static_cast<float>(x[0] * x[0]);
        return;
    }
    // Even samples as the real part, odd ones as the imaginary part.
    const int h = n_ / 2;
    // The two halves of scratch take n/2 doubles each, and the transform overwrites them; x is
    // left as it was.
    double* re = scratch;
    double* im = scratch + h;
    for (int j = 0; j < h; ++j) {
        re[j] = x[2 * j];
        im[j] = x[2 * j + 1];
    }
    half_.transform(re, im);
    // Bins 0 and n/2 are real: the sum and the difference of the even and odd totals. For x = {1,
    // 2, 3, 4} the half transform starts with 4 + 6i, giving 100 and 4. They are set apart because
    // k = 0 has no partner at h - k inside the array.
    out[0] = static_cast<float>((re[0] + im[0]) * (re[0] + im[0]));
    out[h] = static_cast<float>((re[0] - im[0]) * (re[0] - im[0]));
    for (int k = 1; k < h; ++k) {
        const double a = re[k], b = im[k], c = re[h - k], d = im[h - k];
        // Z[k] and conj(Z[h-k]) give the spectrum E of the even samples as half their sum, and O
        // of the odd samples as half their difference divided by i. The bin is then E +
        // exp(-2*pi*i*k/n) * O.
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
    // The table serves all depths: halving n doubles the stride. With a table of 400, length 400
    // steps by 1 and the odd remainder 25 by 16.
    const int64_t stride = table_len / n;
    if (n % 2 == 1) {
        // Direct DFT of real input, so X[n-k] = conj(X[k]). The bins are
        // accumulated side by side (j outer) to keep the sums independent;
        // each bin still sums its terms in the order j = 0 .. n-1.
        const int kmax = n / 2;
        for (int k = 0; k <= kmax; ++k) out[2 * k] = out[2 * k + 1] = 0.0f;
        for (int j = 0; j < n; ++j) {
            const float x = in[j];
            // step is below table_len, so one subtraction is enough to keep idx in range in the
            // loop below.
            const int64_t step = (static_cast<int64_t>(j) * stride) % table_len;
            int64_t idx = 0;
            for (int k = 0; k <= kmax; ++k) {
                out[2 * k] += x * cos_table[idx];
                out[2 * k + 1] -= x * sin_table[idx];
                idx += step;
                if (idx >= table_len) idx -= table_len;
            }
        }
        for (int k = 1; k <= kmax; ++k) {
            out[2 * (n - k)] = out[2 * k];
            out[2 * (n - k) + 1] = -out[2 * k + 1];
        }
        return;
    }
    const int h = n / 2;
    float* sub_in = in + n;  // 2 * h floats of scratch for the half-length input
    // Each half-length call may use 4n floats from its output pointer. The even call's scratch
    // therefore reaches into the odd area, while the odd call leaves the even result at out + 2n
    // alone. The even half must run first.
    float* even = out + 2 * n;
    float* odd = out + 4 * n;
    for (int j = 0; j < h; ++j) sub_in[j] = in[2 * j];
    mixed_radix_fft_f32(sub_in, h, cos_table, sin_table, table_len, even);
    // The same scratch is refilled for the odd samples, which works because the recursion leaves
    // the first n floats of in untouched.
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
        // The twiddle half a turn further on is the negative of this one, so the upper half reuses
        // the product with its sign changed.
        out[2 * (k + h)] = er - tr;
        out[2 * (k + h) + 1] = ei - ti;
    }
}

void mixed_radix_fft_f64(const double* x, int n, int stride, const double* cos_table, const double* nsin_table,
                         int table_len, double* re, double* im, double* scratch) {
    // stride walks the samples and step walks the table. Doubling the stride picks out even or odd
    // samples without copying them, unlike the float version.
    const int64_t step = table_len / n;  // table index of one twiddle step at this length
    if (n % 2 == 1) {
        // Direct transform; real input gives X[n-k] = conj(X[k]). Bins are
        // summed `nb` at a time (independent sums in flight), each over
        // j = 0 .. n-1 in order.
        const auto bins = [&](int k0, auto width) {
            // The width arrives as a type, so nb is a compile-time constant and can size the
            // arrays.
            constexpr int nb = decltype(width)::value;
            double sr[nb] = {}, si[nb] = {};
            int64_t idx[nb] = {}, inc[nb];  // idx: step * (j*k mod n)
            for (int b = 0; b < nb; ++b) inc[b] = (k0 + b) * step;
            for (int j = 0; j < n; ++j) {
                const double v = x[static_cast<int64_t>(j) * stride];
                for (int b = 0; b < nb; ++b) {
                    sr[b] += v * cos_table[idx[b]];
                    si[b] += v * nsin_table[idx[b]];
                    idx[b] += inc[b];
                    // Both idx and inc are below table_len, so a single subtraction wraps the
                    // index.
                    idx[b] = idx[b] >= table_len ? idx[b] - table_len : idx[b];
                }
            }
            for (int b = 0; b < nb; ++b) {
                re[k0 + b] = sr[b];
                im[k0 + b] = si[b];
            }
        };
        int k = 0;
        // For n = 25 there are 13 bins to sum: 0 to 11 in three groups of four, then bin 12 alone.
        // Bins 13 to 24 are mirrored from 12 down to 1.
        for (; k + 4 <= n / 2 + 1; k += 4) bins(k, std::integral_constant<int, 4>{});
        for (; k <= n / 2; ++k) bins(k, std::integral_constant<int, 1>{});
        for (int k = n / 2 + 1; k < n; ++k) {
            re[k] = re[n - k];
            im[k] = -im[n - k];
        }
        return;
    }
    const int h = n / 2;
    // The four half-length results fill the 2n scratch doubles exactly. re is free to lend to the
    // recursive calls because its final values are written only after both have returned.
    double* er = scratch;
    double* ei = scratch + h;
    double* orr = scratch + n;
    double* oi = scratch + n + h;
    // Each half-length call uses this call's `re` (n doubles) as its scratch.
    mixed_radix_fft_f64(x, h, 2 * stride, cos_table, nsin_table, table_len, er, ei, re);
    mixed_radix_fft_f64(x + stride, h, 2 * stride, cos_table, nsin_table, table_len, orr, oi, re);
    for (int k = 0; k < h; ++k) {
        const double c = cos_table[k * step], s = nsin_table[k * step];
        const double tr = c * orr[k] - s * oi[k];
        const double ti = c * oi[k] + s * orr[k];
        re[k] = er[k] + tr;
        im[k] = ei[k] + ti;
        re[k + h] = er[k] - tr;
        im[k + h] = ei[k] - ti;
    }
}

}  // namespace ravlin
