// Test support for the graph blocks: random tensors with host copies, graph
// runs on the CPU and double-precision reference pieces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace ravlin::block_test {

using Vec = std::vector<double>;

// Tensors in one ggml context: on host memory (computed with ggml's CPU
// graph runner), or, with `on_backend`, without data until upload() places
// them in one CPU backend buffer (for scheduler runs).
class Tensors {
public:
    explicit Tensors(size_t megabytes = 256, bool on_backend = false, unsigned seed = 7)
        : on_backend_(on_backend), rng_(seed) {
        ggml_init_params p{};
        p.mem_size = megabytes << 20;
        p.no_alloc = on_backend;
        ctx = ggml_init(p);
    }
    ~Tensors() {
        if (buffer_) ggml_backend_buffer_free(buffer_);
        if (backend_) ggml_backend_free(backend_);
        ggml_free(ctx);
    }
    Tensors(const Tensors&) = delete;
    Tensors& operator=(const Tensors&) = delete;

    // Uniform values in [-scale, scale]; the host copy holds the stored values.
    ggml_tensor* rand(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32, float scale = 1.0f) {
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<float> v(static_cast<size_t>(count(ne)));
        for (float& x : v) x = u(rng_);
        return input(std::move(ne), v, type);
    }
    // A tensor holding `values` (F32 or F16), or I32 / I64 from the rounded values.
    ggml_tensor* input(std::vector<int64_t> ne, std::vector<float> values, ggml_type type = GGML_TYPE_F32) {
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t));
        values.resize(static_cast<size_t>(ggml_nelements(t)));
        if (type == GGML_TYPE_F16) {
            for (float& x : values) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
        }
        host_[t] = values;
        if (!on_backend_) write(t, values);
        return t;
    }
    const std::vector<float>& host(const ggml_tensor* t) const { return host_.at(t); }
    const std::vector<float>* host_opt(const ggml_tensor* t) const { return t ? &host_.at(t) : nullptr; }

    // Places every tensor in one CPU buffer and writes the host values.
    ggml_backend_t upload() {
        backend_ = ggml_backend_cpu_init();
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx, backend_);
        for (auto& [t, v] : host_) write(const_cast<ggml_tensor*>(t), v);
        return backend_;
    }

    // Computes `out` (and what `extra` holds) on the CPU; returns out as floats.
    std::vector<float> compute(ggml_tensor* out, int threads = 2, ggml_cgraph* extra = nullptr) {
        ggml_cgraph* gf = extra ? extra : ggml_new_graph_custom(ctx, 16384, false);
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
        return read(out);
    }

    static std::vector<float> read(const ggml_tensor* t) {
        std::vector<float> r(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
            std::memcpy(r.data(), t->data, r.size() * sizeof(float));
        } else {
            EXPECT_EQ(t->type, GGML_TYPE_F32);
            EXPECT_TRUE(ggml_is_contiguous(t));
        }
        return r;
    }

    ggml_context* ctx = nullptr;

private:
    static int64_t count(std::vector<int64_t> ne) {
        int64_t n = 1;
        for (int64_t v : ne) n *= v;
        return n;
    }
    static void write(ggml_tensor* t, const std::vector<float>& v) {
        const size_t n = v.size();
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        switch (t->type) {
            case GGML_TYPE_F32:
                std::memcpy(bytes.data(), v.data(), n * sizeof(float));
                break;
            case GGML_TYPE_F16:
                ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), static_cast<int64_t>(n));
                break;
            case GGML_TYPE_I32:
                for (size_t i = 0; i < n; ++i) reinterpret_cast<int32_t*>(bytes.data())[i] = std::lround(v[i]);
                break;
            case GGML_TYPE_I64:
                for (size_t i = 0; i < n; ++i) reinterpret_cast<int64_t*>(bytes.data())[i] = std::llround(v[i]);
                break;
            default:
                ADD_FAILURE() << "unsupported test tensor type";
                return;
        }
        if (t->buffer) {
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        } else {
            std::memcpy(t->data, bytes.data(), bytes.size());
        }
    }

    bool on_backend_;
    std::mt19937 rng_;
    std::map<const ggml_tensor*, std::vector<float>> host_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

inline void expect_close(const std::vector<float>& got, const Vec& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
}

inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol) {
    expect_close(got, Vec(want.begin(), want.end()), tol);
}

inline Vec to_vec(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }

// y = W·x (+ b) for each row of x; W [in, out] in ggml order.
inline Vec linear(const Vec& x, int in, const std::vector<float>& W, int out, const std::vector<float>* b) {
    const size_t rows = x.size() / static_cast<size_t>(in);
    Vec y(rows * static_cast<size_t>(out));
    for (size_t r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i) s += double(W[size_t(o) * in + i]) * x[r * in + i];
            y[r * out + o] = s;
        }
    return y;
}

// (x - mean) / sqrt(var + eps) · w (+ b) over rows of D.
inline Vec layer_norm(const Vec& x, int D, const std::vector<float>& w, const std::vector<float>* b, double eps) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / D; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < D; ++i) mean += x[r * D + i] / D;
        for (int i = 0; i < D; ++i) var += (x[r * D + i] - mean) * (x[r * D + i] - mean) / D;
        for (int i = 0; i < D; ++i)
            y[r * D + i] = (x[r * D + i] - mean) / std::sqrt(var + eps) * w[i] + (b ? (*b)[i] : 0.0);
    }
    return y;
}

// x / sqrt(mean(x²) + eps) · w over rows of D.
inline Vec rms_norm(const Vec& x, int D, const std::vector<float>& w, double eps) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / D; ++r) {
        double ms = 0;
        for (int i = 0; i < D; ++i) ms += x[r * D + i] * x[r * D + i] / D;
        for (int i = 0; i < D; ++i) y[r * D + i] = x[r * D + i] / std::sqrt(ms + eps) * w[i];
    }
    return y;
}

// Softmax of one row in place; -inf entries get 0.
inline void softmax(std::vector<double>& row) {
    double mx = -INFINITY;
    for (double v : row) mx = std::max(mx, v);
    double sum = 0;
    for (double& v : row) {
        v = std::isinf(v) && v < 0 ? 0.0 : std::exp(v - mx);
        sum += v;
    }
    for (double& v : row) v /= sum;
}

inline double silu(double v) { return v / (1.0 + std::exp(-v)); }
inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
inline double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }
inline double leaky_relu(double v, double slope) { return v < 0 ? v * slope : v; }

inline Vec add(Vec a, const Vec& b, double scale = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += scale * b[i];
    return a;
}

// Scaled dot-product attention of q [n][D] over k, v [m][D] with H heads of
// D / H (scale 1/sqrt(D / H)); causal: query i sees keys 0 .. i.
inline Vec attention(const Vec& q, int n, const Vec& k, const Vec& v, int m, int D, int H, bool causal = false) {
    const int dh = D / H;
    Vec o(static_cast<size_t>(n) * D, 0.0);
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < n; ++i) {
            const int seen = causal ? std::min(i + 1, m) : m;
            std::vector<double> p(static_cast<size_t>(seen));
            for (int j = 0; j < seen; ++j) {
                double dot = 0;
                for (int c = 0; c < dh; ++c) dot += q[size_t(i) * D + h * dh + c] * k[size_t(j) * D + h * dh + c];
                p[size_t(j)] = dot / std::sqrt(static_cast<double>(dh));
            }
            softmax(p);
            for (int j = 0; j < seen; ++j)
                for (int c = 0; c < dh; ++c) o[size_t(i) * D + h * dh + c] += p[size_t(j)] * v[size_t(j) * D + h * dh + c];
        }
    return o;
}

// 1-D convolution of x [T][C] (frame-major) with a kernel [K, C, O] in ggml
// order, stride s and zero padding p on both sides: [T'][O].
inline Vec conv1d(const Vec& x, int T, int C, const std::vector<float>& k, int K, int O, int s, int p,
                  const std::vector<float>* b) {
    const int T_out = (T + 2 * p - K) / s + 1;
    Vec y(static_cast<size_t>(T_out) * O);
    for (int t = 0; t < T_out; ++t)
        for (int o = 0; o < O; ++o) {
            double acc = b ? (*b)[size_t(o)] : 0.0;
            for (int c = 0; c < C; ++c)
                for (int j = 0; j < K; ++j) {
                    const int src = t * s + j - p;
                    if (src >= 0 && src < T) acc += double(k[(size_t(o) * C + c) * K + j]) * x[size_t(src) * C + c];
                }
            y[size_t(t) * O + o] = acc;
        }
    return y;
}

// Depthwise 1-D convolution of x [T][C] with a kernel [K, 1, C], stride 1,
// zero padding p on both sides: [T + 2p - K + 1][C].
inline Vec depthwise_conv1d(const Vec& x, int T, int C, const std::vector<float>& k, int K, int p,
                            const std::vector<float>* b) {
    const int T_out = T + 2 * p - K + 1;
    Vec y(static_cast<size_t>(T_out) * C);
    for (int t = 0; t < T_out; ++t)
        for (int c = 0; c < C; ++c) {
            double acc = b ? (*b)[size_t(c)] : 0.0;
            for (int j = 0; j < K; ++j) {
                const int src = t + j - p;
                if (src >= 0 && src < T) acc += double(k[size_t(c) * K + j]) * x[size_t(src) * C + c];
            }
            y[size_t(t) * C + c] = acc;
        }
    return y;
}

// Rotary embedding of x [T][D] per head of D / H at positions 0 .. T-1, the
// pair layout that rotates element i with i + D/(2H): angle t · base^(-2i/(D/H)).
inline Vec rope_half_split(const Vec& x, int T, int D, int H, double base) {
    const int hd = D / H, half = hd / 2;
    Vec y = x;
    for (int t = 0; t < T; ++t)
        for (int h = 0; h < H; ++h)
            for (int i = 0; i < half; ++i) {
                const double a = t * std::pow(base, -2.0 * i / hd), c = std::cos(a), sn = std::sin(a);
                const size_t at = size_t(t) * D + size_t(h) * hd + i;
                const double u = x[at], v = x[at + half];
                y[at] = u * c - v * sn;
                y[at + half] = u * sn + v * c;
            }
    return y;
}

}  // namespace ravlin::block_test

#include <cstdlib>
#include <string>

namespace ravlin::block_test {

// Sets (or, with null, clears) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// Nodes of a graph with the given operation.
inline std::vector<ggml_tensor*> nodes_of(ggml_cgraph* gf, ggml_op op) {
    std::vector<ggml_tensor*> r;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i)
        if (ggml_graph_node(gf, i)->op == op) r.push_back(ggml_graph_node(gf, i));
    return r;
}

}  // namespace ravlin::block_test
