// Fourier transforms of the audio front-ends. All are forward and unscaled:
// X[k] = sum_j x[j] * exp(-2*pi*i*j*k/n).
#pragma once

#include <cstdint>
#include <vector>

namespace ravlin {

// Ceilings of the front ends' sizes, far above any model's: an FFT of at most
// 2^16 points and a filterbank of at most 2^22 weights (num_mels x bins).
inline constexpr int k_max_fft_points = 1 << 16;
inline constexpr int64_t k_max_filterbank_weights = int64_t{1} << 22;

bool is_power_of_two(int64_t n);

// In-place complex FFT of n values (n a power of two, n >= 1): bit-reversal
// permutation, then radix-2 butterflies for block lengths 2, 4, ..., n with a
// running twiddle advanced by multiplication within each block.
void fft_radix2(double* re, double* im, int n);

// The same transform with its permutation and twiddles tabulated once, for
// many transforms of one length. Immutable; `transform` may run on many
// threads at once.
class Radix2Plan {
public:
    explicit Radix2Plan(int n);
    int size() const { return n_; }
    void transform(double* re, double* im) const;

private:
    int n_;
    std::vector<int32_t> swaps_;      // index pairs of the bit-reversal permutation
    std::vector<double> cos_, sin_;  // per block length len: exp(-2*pi*i*k/len), k < len/2, from offset len/2 - 1
};

// Power spectrum of a real signal of power-of-two length n through one
// complex transform of length n/2. Immutable after construction; `power`
// only touches the caller's scratch, so one object serves many threads.
class RealFftPower {
public:
    explicit RealFftPower(int n);

    int size() const { return n_; }
    // Doubles the caller must provide as scratch for `power`.
    int scratch_size() const { return n_ < 2 ? 2 : n_; }

    // P[k] = |X[k]|^2 for k = 0 .. n/2 (n/2 + 1 values, the Nyquist bin
    // included) of the n samples in x.
    void power(const double* x, double* scratch, float* out) const;

private:
    int n_;
    Radix2Plan half_;
    std::vector<double> tw_cos_, tw_sin_;  // exp(-2*pi*i*k/n), k < n/2
};

// Forward DFT of n real samples into n interleaved complex values (re, im),
// halving the length until it is odd and transforming the odd remainder
// directly. `cos_table`/`sin_table` hold cos and sin of 2*pi*i/table_len for
// i < table_len, and n must divide table_len. `in` holds 2n floats (the frame
// in the first n, the rest is scratch); `out` holds 8n floats (the result in
// the first 2n, the rest is scratch).
void mixed_radix_fft_f32(float* in, int n, const float* cos_table, const float* sin_table, int table_len, float* out);

// The same halving recursion in double precision on the real samples x[0],
// x[stride], ..., x[(n-1)*stride], with the parts in `re` and `im` (n values
// each). `cos_table` holds cos(2*pi*i/table_len) and `nsin_table`
// -sin(2*pi*i/table_len) for i < table_len; n must divide table_len.
// `scratch` holds 2n doubles; x may not overlap re, im or scratch.
void mixed_radix_fft_f64(const double* x, int n, int stride, const double* cos_table, const double* nsin_table,
                         int table_len, double* re, double* im, double* scratch);

}  // namespace ravlin
