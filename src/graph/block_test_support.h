// Test support for the graph blocks: random tensors with host copies, graph
// runs on the CPU and double-precision reference pieces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace ravlin::block_test {

using Vec = std::vector<double>;

// Host copies of tensors' values, as the reference pieces read them.
class HostValues {
public:
    virtual ~HostValues() = default;
    virtual const std::vector<float>& host(const ggml_tensor* t) const = 0;
    const std::vector<float>* host_opt(const ggml_tensor* t) const { return t ? &host(t) : nullptr; }
};

// Host copies of backend tensors (F32 or F16), read once each.
class BackendValues : public block_test::HostValues {
public:
    const std::vector<float>& host(const ggml_tensor* t) const override {
        auto it = cache_.find(t);
        if (it != cache_.end()) return it->second;
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
            ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
        } else {
            ADD_FAILURE() << "unsupported weight type of " << ggml_get_name(t);
        }
        return cache_.emplace(t, std::move(v)).first->second;
    }

private:
    mutable std::map<const ggml_tensor*, std::vector<float>> cache_;
};

// Tensors in one ggml context: on host memory (computed with ggml's CPU
// graph runner), or, with `on_backend`, without data until upload() places
// them in one CPU backend buffer (for scheduler runs).
class Tensors : public HostValues {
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
    const std::vector<float>& host(const ggml_tensor* t) const override { return host_.at(t); }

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

// Multi-head attention of q rows [Tq][H·d] over k, v rows [Tk][G·d] (query head
// h reads key head h / (H / G)); `allowed(i, j)` says whether query i sees key j.
template <class Allowed>
inline Vec attention(const Vec& q, int Tq, const Vec& k, const Vec& v, int Tk, int H, int G, int d, double scale,
                     Allowed&& allowed) {
    Vec o(static_cast<size_t>(Tq) * H * d, 0.0);
    for (int h = 0; h < H; ++h) {
        const int g = h / (H / G);
        for (int i = 0; i < Tq; ++i) {
            std::vector<double> s(static_cast<size_t>(Tk));
            for (int j = 0; j < Tk; ++j) {
                if (!allowed(i, j)) {
                    s[j] = -INFINITY;
                    continue;
                }
                double dot = 0;
                for (int c = 0; c < d; ++c) dot += q[(size_t(i) * H + h) * d + c] * k[(size_t(j) * G + g) * d + c];
                s[j] = dot * scale;
            }
            softmax(s);
            for (int j = 0; j < Tk; ++j)
                for (int c = 0; c < d; ++c) o[(size_t(i) * H + h) * d + c] += s[j] * v[(size_t(j) * G + g) * d + c];
        }
    }
    return o;
}

// Multi-head attention of queries q [Tq x d] over keys k and values v [Tk x d]
// with H heads of d / H, scale 1/sqrt(d / H); visible(i, j) says whether query i sees key j.
template <class Visible>
inline Vec attention_rows(const Vec& q, const Vec& k, const Vec& v, int Tq, int Tk, int d, int H, Visible visible) {
    return attention(q, Tq, k, v, Tk, H, H, d / H, 1.0 / std::sqrt(double(d / H)), visible);
}

inline double silu(double v) { return v / (1.0 + std::exp(-v)); }
inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
inline double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }
inline double leaky_relu(double v, double slope) { return v < 0 ? v * slope : v; }

inline Vec add(Vec a, const Vec& b, double scale = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += scale * b[i];
    return a;
}

// 1-D convolution of x [T][C_in] (a row per frame) with a ggml kernel
// [K, C_in, C_out]: `pad_left` zero frames before the start, none after, then
// every full window at `stride`; plus the bias. Result [T'][C_out].
inline Vec conv1d(const Vec& x, int c_in, const std::vector<float>& W, int k, int c_out, int stride, int pad_left,
                  const std::vector<float>* b) {
    const int t_in = static_cast<int>(x.size()) / c_in + pad_left;
    const int t_out = t_in < k ? 0 : (t_in - k) / stride + 1;
    Vec y(static_cast<size_t>(t_out) * c_out);
    for (int t = 0; t < t_out; ++t)
        for (int o = 0; o < c_out; ++o) {
            double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int c = 0; c < c_in; ++c)
                for (int j = 0; j < k; ++j) {
                    const int src = t * stride + j - pad_left;
                    if (src < 0) continue;
                    s += double(W[(static_cast<size_t>(o) * c_in + c) * k + j]) * x[static_cast<size_t>(src) * c_in + c];
                }
            y[static_cast<size_t>(t) * c_out + o] = s;
        }
    return y;
}

// Rotary embedding of adjacent component pairs (ggml's mode 0) over the first
// n_rot components of every head of x [n][heads * d_h]; row i at position pos[i].
inline void rope_pairs(Vec& x, int heads, int d_h, int n_rot, double base, const std::vector<int>& pos) {
    const size_t width = static_cast<size_t>(heads) * d_h;
    for (size_t i = 0; i < pos.size(); ++i)
        for (int h = 0; h < heads; ++h)
            for (int j = 0; j + 1 < n_rot; j += 2) {
                const double theta = pos[i] * std::pow(base, -double(j) / n_rot);
                double& a = x[i * width + static_cast<size_t>(h) * d_h + j];
                double& b = x[i * width + static_cast<size_t>(h) * d_h + j + 1];
                const double a0 = a, b0 = b;
                a = a0 * std::cos(theta) - b0 * std::sin(theta);
                b = a0 * std::sin(theta) + b0 * std::cos(theta);
            }
}

// Multi-head attention of q [n][heads * d_h] over k, v [m][heads * d_h],
// scale 1/sqrt(d_h); query i sees key j when visible(i, j) (all when null).
inline Vec attention(const Vec& q, const Vec& k, const Vec& v, int heads, int d_h,
                     const std::function<bool(int, int)>& visible = nullptr) {
    const size_t width = static_cast<size_t>(heads) * d_h;
    const int n = static_cast<int>(q.size() / width), m = static_cast<int>(k.size() / width);
    return attention(q, n, k, v, m, heads, heads, d_h, 1.0 / std::sqrt(double(d_h)),
                     [&](int i, int j) { return !visible || visible(i, j); });
}


// max |got - want| over max |want|: the error relative to the output's scale.
inline double relative_error(const std::vector<float>& got, const Vec& want) {
    double err = 0, scale = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        err = std::max(err, std::fabs(double(got[i]) - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return scale > 0 ? err / scale : err;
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

namespace ravlin::block_test {

// 2-D convolution of x [C][H][W] (channel-major) with a kernel in ggml order
// [KW, KH, C / groups, OC], stride and padding on both axes; [OC][OH][OW].
inline Vec conv2d(const Vec& x, int C, int H, int W, const std::vector<float>& w, int OC, int KH, int KW, int groups,
                  int stride, int pad, const std::vector<float>* b, int& OH, int& OW) {
    OH = (H + 2 * pad - KH) / stride + 1;
    OW = (W + 2 * pad - KW) / stride + 1;
    const int cg = C / groups, og = OC / groups;
    Vec y(static_cast<size_t>(OC) * OH * OW);
    for (int oc = 0; oc < OC; ++oc)
        for (int oh = 0; oh < OH; ++oh)
            for (int ow = 0; ow < OW; ++ow) {
                double s = b ? (*b)[static_cast<size_t>(oc)] : 0.0;
                for (int ic = 0; ic < cg; ++ic) {
                    const int c = (oc / og) * cg + ic;
                    for (int kh = 0; kh < KH; ++kh)
                        for (int kw = 0; kw < KW; ++kw) {
                            const int h = oh * stride - pad + kh, ww = ow * stride - pad + kw;
                            if (h < 0 || h >= H || ww < 0 || ww >= W) continue;
                            s += double(w[((size_t(oc) * cg + ic) * KH + kh) * KW + kw]) *
                                 x[(size_t(c) * H + h) * W + ww];
                        }
                }
                y[(size_t(oc) * OH + oh) * OW + ow] = s;
            }
    return y;
}

// The same without groups, with the output extents: x [c_in][h][w], kernel
// [kw, kh, c_in, c_out] in ggml order; result [c_out][oh][ow].
struct Conv2d {
    Vec y;
    int oh = 0, ow = 0;
};
inline Conv2d conv2d(const Vec& x, int c_in, int h, int w, const std::vector<float>& k, int c_out, int kh, int kw,
                     int stride, int pad, const std::vector<float>* b) {
    Conv2d r;
    r.y = conv2d(x, c_in, h, w, k, c_out, kh, kw, 1, stride, pad, b, r.oh, r.ow);
    return r;
}

// 1-D convolution over rows x [T][Cin] with a kernel in ggml order [K, Cin,
// Cout], zero padding `pad` at both ends, dilation `dil`, stride `stride`; [T'][Cout].
inline Vec conv1d(const Vec& x, int T, int Cin, const std::vector<float>& w, int K, int Cout, int pad, int dil,
                  const std::vector<float>* b, int stride = 1) {
    const int T_out = (T + 2 * pad - dil * (K - 1) - 1) / stride + 1;
    Vec y(static_cast<size_t>(T_out) * Cout);
    for (int t = 0; t < T_out; ++t)
        for (int o = 0; o < Cout; ++o) {
            double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int k = 0; k < K; ++k) {
                const int src = t * stride + k * dil - pad;
                if (src < 0 || src >= T) continue;
                for (int i = 0; i < Cin; ++i)
                    s += double(w[(size_t(o) * Cin + i) * K + k]) * x[size_t(src) * Cin + i];
            }
            y[size_t(t) * Cout + o] = s;
        }
    return y;
}

// (x - mean) / sqrt(var + eps) over all values at once (one group).
inline Vec group_norm_all(const Vec& x, double eps) {
    double mean = 0, var = 0;
    for (double v : x) mean += v / double(x.size());
    for (double v : x) var += (v - mean) * (v - mean) / double(x.size());
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps);
    return y;
}

// silu(gate) * up, elementwise.
inline Vec swiglu(const Vec& gate, const Vec& up) {
    Vec y(gate.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = silu(gate[i]) * up[i];
    return y;
}

// Rotates each row of d values in place by the "rotate half" rule: row r of
// position pos(r), angle pos * theta^(-2i/d) for the pair (i, i + d/2).
template <class Pos>
inline void rope_half(Vec& x, int d, double theta, Pos&& pos) {
    const int half = d / 2;
    for (size_t r = 0; r < x.size() / d; ++r) {
        double* row = &x[r * d];
        const double p = pos(r);
        for (int i = 0; i < half; ++i) {
            const double a = p * std::pow(theta, -2.0 * i / d), c = std::cos(a), s = std::sin(a);
            const double lo = row[i], hi = row[i + half];
            row[i] = lo * c - hi * s;
            row[i + half] = hi * c + lo * s;
        }
    }
}

// The "rotate half" rule per head of D / H on x [T][D] at positions 0 .. T-1.
inline Vec rope_half_split(const Vec& x, int D, int H, double base) {
    Vec y = x;
    rope_half(y, D / H, base, [H](size_t r) { return static_cast<double>(r / static_cast<size_t>(H)); });
    return y;
}


// One pre-LayerNorm transformer block on rows x [T][D] from the tensors
// "<b>norm_attn.*", "<b>attn.{q,k,v,out}.*", "<b>norm_ffn.*" and
// "<b>ffn.fc{1,2}.*" that `t` finds (null: absent, e.g. a bias-free key
// projection): x + out(attn(norm x)), then + fc2(gelu(fc1(norm x))) (ReLU with `relu`).
inline Vec prenorm_block(const Vec& x, int D, int heads, int ffn,
                         const std::function<const std::vector<float>*(const std::string&)>& t, const std::string& b,
                         double eps = 1e-5, bool relu = false) {
    const auto w = [&](const std::string& n) -> const std::vector<float>& { return *t(b + n); };
    Vec h = layer_norm(x, D, w("norm_attn.weight"), t(b + "norm_attn.bias"), eps);
    const Vec q = linear(h, D, w("attn.q.weight"), D, t(b + "attn.q.bias"));
    const Vec k = linear(h, D, w("attn.k.weight"), D, t(b + "attn.k.bias"));
    const Vec v = linear(h, D, w("attn.v.weight"), D, t(b + "attn.v.bias"));
    Vec y = add(x, linear(attention(q, k, v, heads, D / heads), D, w("attn.out.weight"), D, t(b + "attn.out.bias")));
    h = layer_norm(y, D, w("norm_ffn.weight"), t(b + "norm_ffn.bias"), eps);
    Vec f = linear(h, D, w("ffn.fc1.weight"), ffn, t(b + "ffn.fc1.bias"));
    for (double& z : f) z = relu ? std::max(z, 0.0) : gelu_erf(z);
    return add(y, linear(f, ffn, w("ffn.fc2.weight"), D, t(b + "ffn.fc2.bias")));
}

}  // namespace ravlin::block_test
