// Whisper graphs on tiny shapes against a double-precision host implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_reference.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace wh = ravlin::whisper;

namespace {

using Mat = std::vector<double>;  // row-major [rows][cols]

struct Geometry {
    // E must divide evenly by H, since attention() takes 8 / 2 = 4 values per head. The 12 mel
    // frames become F / 2 = 6 encoder positions, which fills the Ps rows of the positional table
    // exactly.
    int M = 4, E = 8, H = 2, F = 12, Ps = 6, Pt = 8, V = 11, FF = 16, Le = 2, Ld = 2;
};

// Weights on the CPU backend, with host copies of their values.
class TinyWhisper {
public:
    // `stacked`: the attentions' projections stacked as a loaded model has them.
    explicit TinyWhisper(const Geometry& g, uint32_t seed = 3, bool stacked = false) : g_(g), rng_(seed) {
        // The last field is no_alloc: this context holds metadata for up to 512 tensors, and their
        // data gets memory only from ggml_backend_alloc_ctx_tensors below.
        ggml_init_params p{512 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
        // The sizes are set by hand because no model file is read. Encoder and decoder share one
        // width, so encoder output can feed cross-attention directly.
        hp.enc_d_model = hp.dec_d_model = g.E;
        hp.enc_n_heads = hp.dec_n_heads = g.H;
        hp.num_mel_bins = hp.fe.num_mels = g.M;
        hp.fe.n_fft = 2 * g.M;
        hp.max_source_positions = g.Ps;
        hp.max_target_positions = g.Pt;
        hp.vocab_size = g.V;
        hp.enc_n_layers = g.Le;
        hp.dec_n_layers = g.Ld;
        hp.enc_ffn_dim = hp.dec_ffn_dim = g.FF;
        // The family's own tensor table: every weight at the geometry, random values by kind.
        using ravlin::weights::Fill;
        ravlin::weights::make_tensors(
            wh::whisper_tensor_table(), hp, w,
            [&](const auto& spec, const std::string& name, const std::vector<int64_t>& ne, int) -> ggml_tensor* {
                ggml_tensor* x = nullptr;
                switch (spec.fill) {
                    // Returning before t() runs keeps these entries out of both values_ and
                    // by_name_, so v() would throw for them.
                    case Fill::given: return nullptr;  // front-end tables: not part of the graphs
                    case Fill::matrix: x = t(ne, 0.5); break;
                    case Fill::kernel: x = t(ne, 0.35); break;
                    // Centred on 1.0, so the values fall between 0.8 and 1.2; the other kinds are
                    // centred on zero.
                    case Fill::ones: x = t(ne, 0.2, 1.0); break;
                    case Fill::zeros:
                    case Fill::bias: x = t(ne, 0.1); break;
                    case Fill::table: x = t(ne, 0.5); break;
                }
                // values_.back() is this tensor only because each case that reaches this line has
                // just called t(). The copy under its name is what the reference encoder reads.
                by_name_[name].assign(values_.back().second.begin(), values_.back().second.end());
                return x;
            });
        backend = ggml_backend_cpu_init();
        // One buffer is allocated for the tensors the context holds at this moment, so this has to
        // follow make_tensors and come before any upload.
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        for (auto& [tensor, values] : values_) {
            // The narrowing loses nothing, because t() has already rounded each value to float.
            std::vector<float> f(values.begin(), values.end());
            ggml_backend_tensor_set(tensor, f.data(), 0, f.size() * sizeof(float));
        }
        // Stacking follows the upload, so the projections already hold their values. The host
        // decoder keeps looking up q_w, k_w and the rest by pointer in values_, so those pointers
        // in w have to survive the stacking.
        if (stacked) {
            EXPECT_EQ(wh::stack_attention_projections(w, backend, stacked_), RAVLIN_OK);
        }
    }
    ~TinyWhisper() {
        // Tensor memory is released before the backend it was allocated from, and the context with
        // the tensor metadata goes last.
        stacked_.free();
        ggml_backend_buffer_free(buf_);
        ggml_backend_free(backend);
        ggml_free(ctx_);
    }
    // Looks the tensor up by pointer in a linear scan, which is fast enough for these sizes. A
    // null pointer or a tensor not created by t() throws, so a wrong weight stops the test instead
    // of yielding zeros.
    const std::vector<double>& v(ggml_tensor* x) const {
        for (const auto& [tensor, values] : values_)
            if (tensor == x) return values;
        throw std::logic_error("unknown tensor");
    }

    // ---- host reference ------------------------------------------------
    // x: [n][in]; W ggml [in, out].
    Mat lin(const Mat& x, int n, ggml_tensor* W, ggml_tensor* b) const {
        // ne[0] is the fastest dimension in ggml, so the weight from input i to output o sits at o
        // * in + i. A null b means no bias, as for the key projection.
        const int in = static_cast<int>(W->ne[0]), out = static_cast<int>(W->ne[1]);
        Mat y(static_cast<size_t>(n) * out, 0.0);
        const auto& wv = v(W);
        for (int r = 0; r < n; ++r)
            for (int o = 0; o < out; ++o) {
                double s = b ? v(b)[o] : 0.0;
                for (int i = 0; i < in; ++i) s += wv[static_cast<size_t>(o) * in + i] * x[static_cast<size_t>(r) * in + i];
                y[static_cast<size_t>(r) * out + o] = s;
            }
        return y;
    }
    // Layer norm over each row on its own. The variance divides by d rather than d - 1 and the
    // epsilon sits inside the square root; changing either moves the reference away from the
    // graphs.
    Mat norm(const Mat& x, int n, ggml_tensor* w8, ggml_tensor* b8) const {
        const int d = g_.E;
        Mat y(x.size());
        for (int r = 0; r < n; ++r) {
            double mean = 0, var = 0;
            for (int i = 0; i < d; ++i) mean += x[r * d + i];
            mean /= d;
            for (int i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
            var /= d;
            for (int i = 0; i < d; ++i)
                y[r * d + i] = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * v(w8)[i] + v(b8)[i];
        }
        return y;
    }
    // The exact erf form, not the tanh approximation, whose error could exceed the tightest
    // tolerance used below.
    static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
    Mat ffn(const Mat& x, int n, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) const {
        Mat h = lin(x, n, w1, b1);
        for (auto& e : h) e = gelu(e);
        return lin(h, n, w2, b2);
    }
    // q [n][D], k,v [m][D]; causal: query i sees keys <= i.
    Mat attention(const Mat& q, int n, const Mat& k, const Mat& vv, int m, bool causal) const {
        // Head h owns columns h * dh to h * dh + dh - 1 of every row. With E = 8 and H = 2, head 1
        // covers columns 4 to 7.
        const int d = g_.E, dh = d / g_.H;
        Mat o(static_cast<size_t>(n) * d, 0.0);
        for (int h = 0; h < g_.H; ++h)
            for (int i = 0; i < n; ++i) {
                std::vector<double> s(m);
                // Starts below any real score. Subtracting the row's maximum makes the largest
                // exponent 0, so exp cannot overflow and z is at least 1.
                double mx = -1e300;
                // With causal set, query 0 sees key 0 alone and query 2 sees keys 0 to 2. Scores
                // from lim on are never read, so hidden keys need no minus infinity here.
                const int lim = causal ? i + 1 : m;
                for (int j = 0; j < lim; ++j) {
                    double dot = 0;
                    for (int c = 0; c < dh; ++c) dot += q[i * d + h * dh + c] * k[j * d + h * dh + c];
                    s[j] = dot / std::sqrt(static_cast<double>(dh));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Overwrites each score with its exponential while summing, so the next loop only
                // has to divide by z to get the softmax weight.
                for (int j = 0; j < lim; ++j) z += (s[j] = std::exp(s[j] - mx));
                for (int j = 0; j < lim; ++j)
                    for (int c = 0; c < dh; ++c) o[i * d + h * dh + c] += s[j] / z * vv[j * d + h * dh + c];
            }
        return o;
    }
    // Queries come from x, keys and values from y. Self-attention passes the same matrix twice,
    // cross-attention passes the encoder output as y.
    Mat mha(const Mat& x, int n, const Mat& y, int m, const wh::WhisperAttn& a, bool causal) const {
        return lin(attention(lin(x, n, a.q_w, a.q_b), n, lin(y, m, a.k_w, nullptr), lin(y, m, a.v_w, a.v_b), m, causal),
                   n, a.out_w, a.out_b);
    }
    static void add(Mat& x, const Mat& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    // mel: ggml [M, F] (mel fastest). Returns [T][E].
    Mat encoder(const std::vector<float>& mel) const { return wh::reference::encoder(by_name_, hp, mel, g_.F); }
    // Raw logits [n][V] of a token sequence over an encoder output [T][E].
    Mat decoder(const std::vector<int>& tokens, const Mat& enc, int t) const {
        const int n = static_cast<int>(tokens.size()), d = g_.E;
        Mat x(static_cast<size_t>(n) * d);
        // Token i always takes positional row i, so the reference runs the whole sequence from
        // position 0 and keeps no cache. That makes it an independent check on the cached graphs.
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < d; ++c) x[i * d + c] = v(w.token_embd)[tokens[i] * d + c] + v(w.dec_pos_emb)[i * d + c];
        for (const auto& b : w.dec_blocks) {
            // Each sublayer normalises its input and adds its result to the unnormalised x.
            // Self-attention uses h for queries, keys and values, while cross-attention normalises
            // only the queries and takes enc as it is.
            Mat h = norm(x, n, b.norm_self_w, b.norm_self_b);
            add(x, mha(h, n, h, n, b.self_attn, true));
            add(x, mha(norm(x, n, b.norm_cross_w, b.norm_cross_b), n, enc, t, b.cross_attn, false));
            add(x, ffn(norm(x, n, b.norm_ffn_w, b.norm_ffn_b), n, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
        }
        x = norm(x, n, w.dec_final_norm_w, w.dec_final_norm_b);
        // The output layer is the token embedding itself: each logit is the dot product of the
        // final state with that token's embedding row.
        Mat logits(static_cast<size_t>(n) * g_.V, 0.0);
        for (int i = 0; i < n; ++i)
            for (int tok = 0; tok < g_.V; ++tok)
                for (int c = 0; c < d; ++c) logits[i * g_.V + tok] += v(w.token_embd)[tok * d + c] * x[i * d + c];
        return logits;
    }

    wh::WhisperHParams hp;
    wh::WhisperWeights w;
    // Shared with every Runner and cache in a test. A Runner is declared after its TinyWhisper, so
    // it is destroyed before the backend is freed.
    ggml_backend_t backend = nullptr;

private:
    // Creates only the tensor's metadata and its host values; the constructor uploads them once
    // the buffer exists.
    ggml_tensor* t(std::vector<int64_t> ne, double scale, double offset = 0.0) {
        ggml_tensor* x = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        std::uniform_real_distribution<double> u(-scale, scale);
        std::vector<double> vals(static_cast<size_t>(ggml_nelements(x)));
        // Rounded to float before being kept as double, so host and graph compute from identical
        // weights and any difference comes from the arithmetic alone.
        for (auto& e : vals) e = static_cast<float>(offset + u(rng_));
        values_.emplace_back(x, std::move(vals));
        return x;
    }
    Geometry g_;
    // One generator serves all tensors in creation order, so a seed gives the same weights with
    // and without stacking.
    std::mt19937 rng_;
    wh::reference::Tensors by_name_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    wh::WhisperStacked stacked_;
    // Filled only during construction, which keeps the references handed out by v() valid for the
    // life of the object.
    std::vector<std::pair<ggml_tensor*, std::vector<double>>> values_;
};

// A graph-building context plus an allocator, computed on the CPU backend.
class Runner {
public:
    explicit Runner(ggml_backend_t backend) : backend_(backend) {
        // Room for the metadata of 16384 tensors and one graph of that many nodes, again without
        // data. Graphs built in the same Runner add up in this context until it is freed.
        ggml_init_params p{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
        ctx = ggml_init(p);
        alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    }
    ~Runner() {
        ggml_gallocr_free(alloc_);
        ggml_free(ctx);
    }
    // Graph inputs have no memory before this call, so every set() must come after it. gtest's
    // ASSERT macros return from the enclosing function, which is why these helpers are void.
    void alloc(ggml_cgraph* g) { ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc_, g)); }
    void compute(ggml_cgraph* g) { ASSERT_EQ(ggml_backend_graph_compute(backend_, g), GGML_STATUS_SUCCESS); }
    ggml_context* ctx = nullptr;

private:
    // Borrowed from the TinyWhisper, so the destructor leaves it alone.
    ggml_backend_t backend_;
    ggml_gallocr_t alloc_;
};

template <typename T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    // Comparing bytes rather than elements also catches a wrong element type: two int32_t values
    // are 8 bytes, but two int64 indices need 16.
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Meant for F32 tensors: the vector is sized by element count but filled by byte count, and the
// two agree only at four bytes per element.
std::vector<float> get(ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// The tolerance is absolute near zero and relative for large values: with tol 2e-4, a wanted 0
// allows 2e-4 and a wanted 3 allows 8e-4. The first mismatch ends the check and prints its index.
void expect_close(const std::vector<float>& got, const Mat& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " @" << i;
}

// Half precision can represent infinity, so the minus infinity entries of a mask survive the
// conversion.
std::vector<ggml_fp16_t> f16(const std::vector<float>& v) {
    std::vector<ggml_fp16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp32_to_fp16(v[i]);
    return out;
}

// Masks are added to the attention scores before the softmax: 0 leaves a key visible, and minus
// infinity gives it a weight of exactly zero.
constexpr float kInf = INFINITY;

// A fixed formula rather than random numbers, so the host and graph sides can each call this and
// get the same 48 values.
std::vector<float> mel_input(const Geometry& g) {
    std::vector<float> mel(static_cast<size_t>(g.M) * g.F);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)));
    return mel;
}

std::vector<float> encode(TinyWhisper& m, const Geometry& g, bool flash) {
    Runner r(m.backend);
    auto eg = wh::build_encoder_graph(r.ctx, m.w, m.hp, g.F, flash);
    // EXPECT is used because this function returns a value and ASSERT would not compile. The empty
    // result then fails the size check in expect_close.
    EXPECT_NE(eg.graph, nullptr);
    if (!eg.graph) return {};
    r.alloc(eg.graph);
    set(eg.mel_in, mel_input(g));
    r.compute(eg.graph);
    // The output is copied out before r is destroyed, since its memory belongs to the Runner's
    // allocator.
    return get(eg.output);
}

}  // namespace

TEST(WhisperGraph, EncoderMatchesHostWithAndWithoutFlash) {
    Geometry g;
    for (bool stacked : {false, true}) {
        SCOPED_TRACE(stacked ? "stacked projections" : "separate projections");
        TinyWhisper m(g, 3, stacked);
        // Proves that the flag took effect; otherwise both passes could run the separate
        // projections and still succeed.
        EXPECT_EQ(m.w.enc_blocks[0].attn.qkv_w != nullptr, stacked);
        const Mat want = m.encoder(mel_input(g));
        expect_close(encode(m, g, false), want, 2e-4, "encoder");
        // The flash path is allowed ten times the error of the plain one.
        expect_close(encode(m, g, true), want, 2e-3, "encoder flash");
    }
}

TEST(WhisperGraph, EncoderRefusesBadFrameCounts) {
    Geometry g;
    TinyWhisper m(g);
    Runner r(m.backend);
    // The frame count must be even, since two frames make one encoder position; 11 is refused. The
    // next call asks for 14 frames, or 7 positions, where the table has 6 rows. The third has no
    // context to build in.
    EXPECT_EQ(wh::build_encoder_graph(r.ctx, m.w, m.hp, 11, true).graph, nullptr);
    EXPECT_EQ(wh::build_encoder_graph(r.ctx, m.w, m.hp, 2 * g.Ps + 2, true).graph, nullptr);
    EXPECT_EQ(wh::build_encoder_graph(nullptr, m.w, m.hp, 12, true).graph, nullptr);
    // A window shorter than the positional table uses its first rows.
    EXPECT_NE(wh::build_encoder_graph(r.ctx, m.w, m.hp, 8, true).graph, nullptr);
}

TEST(WhisperGraph, UncachedDecoderMatchesHost) {
    Geometry g;
    TinyWhisper m(g);
    const int t = g.F / 2;
    // The decoder is fed the host encoder's output, not the graph's, so an encoder error cannot
    // show up here.
    const Mat enc = m.encoder(mel_input(g));
    const std::vector<int> tokens = {3, 7, 1};
    const Mat logits = m.decoder(tokens, enc, t);
    for (bool flash : {false, true}) {
        Runner r(m.backend);
        auto dg = wh::build_decoder_prefill_graph(r.ctx, m.w, m.hp, 3, t, flash);
        ASSERT_NE(dg.graph, nullptr);
        ASSERT_NE(dg.causal_mask, nullptr);
        r.alloc(dg.graph);
        set(dg.token_ids, std::vector<int32_t>(tokens.begin(), tokens.end()));
        set(dg.encoder_out, std::vector<float>(enc.begin(), enc.end()));
        // Row i is the query and column j the key. Everything above the diagonal is hidden, so row
        // 0 sees only itself and row 2 sees all three tokens.
        std::vector<float> mask(9, 0.0f);
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j) mask[i * 3 + j] = -kInf;
        set(dg.causal_mask, mask);
        r.compute(dg.graph);
        // The output is the log-softmax of the raw logits (intermediates are not kept).
        Mat want(logits.size());
        // Each token's row is normalised on its own over the 11 vocabulary entries.
        for (int i = 0; i < 3; ++i) {
            double z = 0;
            for (int v = 0; v < g.V; ++v) z += std::exp(logits[i * g.V + v]);
            for (int v = 0; v < g.V; ++v) want[i * g.V + v] = logits[i * g.V + v] - std::log(z);
        }
        expect_close(get(dg.output), want, flash ? 3e-3 : 2e-4, "prefill log-probabilities");
    }
    Runner r(m.backend);
    // A single token has no later position to hide, so no mask input is created. The next call
    // asks for 9 tokens where the positional table has 8 rows.
    EXPECT_EQ(wh::build_decoder_prefill_graph(r.ctx, m.w, m.hp, 1, t, true).causal_mask, nullptr);
    EXPECT_EQ(wh::build_decoder_prefill_graph(r.ctx, m.w, m.hp, g.Pt + 1, t, true).graph, nullptr);
}

TEST(WhisperGraph, CachedPrefillAndStepsMatchHost) {
    Geometry g;
    const int t = g.F / 2;
    const std::vector<int> tokens = {3, 7, 1, 9};
    for (int kv_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        // Bit 0 of variant turns on flash and bit 1 the stacked projections, so 0 to 3 cover all
        // four combinations.
        for (int variant = 0; variant < 4; ++variant) {
            const bool flash = variant & 1, stacked = variant & 2;
            SCOPED_TRACE(::testing::Message() << "kv type " << kv_type << (flash ? ", flash" : "")
                                              << (stacked ? ", stacked projections" : ""));
            TinyWhisper m(g, 3, stacked);
            const Mat enc = m.encoder(mel_input(g));
            // Holds raw logits for all four positions. The two prompt passes are compared with
            // rows 0 and 1, the steps with rows 2 and 3.
            const Mat want = m.decoder(tokens, enc, t);
            // The F16 cache rounds the stored keys and values, so its wider tolerance applies
            // whether or not flash is on.
            const double tol = kv_type == GGML_TYPE_F16 ? 2e-2 : (flash ? 3e-3 : 2e-4);
            wh::WhisperKvCache kv;
            ASSERT_TRUE(wh::kv_cache_init(kv, m.backend, g.Pt, t, g.E, g.Ld, kv_type));
            // The 6 encoder positions are padded to a stride of 256, which leaves 250 slots the
            // cross mask has to hide.
            ASSERT_EQ(kv.enc_stride, 256);
            wh::WhisperEncOut eo;
            ASSERT_TRUE(wh::enc_out_init(eo, m.backend, g.E, t));
            set(eo.tensor, std::vector<float>(enc.begin(), enc.end()));
            {
                // Cross-attention keys and values are computed once into kv. They outlive this
                // Runner, and every decoder graph below reads them from there.
                Runner r(m.backend);
                auto cg = wh::build_cross_kv_graph(r.ctx, m.w, m.hp, kv, eo.tensor, t);
                ASSERT_NE(cg.graph, nullptr);
                r.alloc(cg.graph);
                r.compute(cg.graph);
            }
            // One query's cross mask: 0 for the 6 real positions and minus infinity for the
            // padding up to 256.
            std::vector<float> cross(256, -kInf);
            std::fill(cross.begin(), cross.begin() + t, 0.0f);
            {
                // Prompt of two tokens through the cached decoder.
                Runner r(m.backend);
                // Two tokens starting at position 0, with the self-attention window padded to a
                // multiple of 1, so the causal mask is 2 by 2. This run also leaves the prompt's
                // keys and values in kv.
                auto dg = wh::build_decoder_graph_kv(r.ctx, m.w, m.hp, kv, 2, 0, t, 1, true, flash);
                ASSERT_NE(dg.graph, nullptr);
                ASSERT_NE(dg.cross_mask, nullptr);
                r.alloc(dg.graph);
                set(dg.token_ids, std::vector<int32_t>{3, 7});
                set(dg.pos_ids, std::vector<int32_t>{0, 1});
                set(dg.causal_mask, std::vector<float>{0, -kInf, 0, 0});
                // The cross mask needs one row for each of the two queries, 512 entries in all.
                std::vector<float> cm(cross);
                cm.insert(cm.end(), cross.begin(), cross.end());
                set(dg.cross_mask, cm);
                r.compute(dg.graph);
                expect_close(get(dg.output), Mat(want.begin(), want.begin() + 2 * g.V), tol, "cached prefill");
            }
            {
                // A self-attention window padded past the prompt (as on Metal) masks the tail: same result.
                Runner r(m.backend);
                // Runs the same prompt from position 0 again, so it rewrites the same two cache
                // slots and the steps below still follow a two-token prompt.
                auto dg = wh::build_decoder_graph_kv(r.ctx, m.w, m.hp, kv, 2, 0, t, 4, true, flash);
                ASSERT_NE(dg.causal_mask, nullptr);
                // Padding to a multiple of 4 widens the window from 2 keys to 4, and both rows
                // hide the last two.
                ASSERT_EQ(dg.causal_mask->ne[0], 4);
                r.alloc(dg.graph);
                set(dg.token_ids, std::vector<int32_t>{3, 7});
                set(dg.pos_ids, std::vector<int32_t>{0, 1});
                set(dg.causal_mask, std::vector<float>{0, -kInf, -kInf, -kInf, 0, 0, -kInf, -kInf});
                std::vector<float> cm(cross);
                cm.insert(cm.end(), cross.begin(), cross.end());
                set(dg.cross_mask, cm);
                r.compute(dg.graph);
                expect_close(get(dg.output), Mat(want.begin(), want.begin() + 2 * g.V), tol, "padded prefill");
            }
            // Then two steps through one reusable step graph.
            Runner r(m.backend);
            const int w_len = 4;
            // Built and allocated once, then computed for each position; only the inputs change.
            // All of them are set again each time, since the allocator may reuse an input's memory
            // for later results.
            auto sg = wh::build_step_graph(r.ctx, m.w, m.hp, kv, w_len, t, flash);
            ASSERT_NE(sg.graph, nullptr);
            r.alloc(sg.graph);
            for (int pos = 2; pos < 4; ++pos) {
                set(sg.token_ids, std::vector<int32_t>{tokens[pos]});
                set(sg.pos_ids, std::vector<int32_t>{pos});
                set(sg.kv_idx, std::vector<int64_t>{pos});
                // At position 2 the mask is 0, 0, 0, minus infinity. The current position is
                // visible because the step stores its own keys and values at kv_idx and attends to
                // them too. This mask is F16, while the cross mask is passed as F32.
                std::vector<float> mask(w_len, -kInf);
                for (int j = 0; j <= pos; ++j) mask[j] = 0.0f;
                set(sg.self_mask, f16(mask));
                set(sg.cross_mask, cross);
                r.compute(sg.graph);
                // Row pos of the reference: for position 2, entries 22 to 32.
                expect_close(get(sg.logits), Mat(want.begin() + pos * g.V, want.begin() + (pos + 1) * g.V), tol,
                             "step");
            }
        }
    }
}

TEST(WhisperGraph, BatchedStepsMatchSingleSequences) {
    Geometry g;
    for (bool stacked : {false, true}) {
    SCOPED_TRACE(stacked ? "stacked projections" : "separate projections");
    TinyWhisper m(g, 3, stacked);
    const int t = g.F / 2, rows = 2, w_len = 3;
    const Mat enc = m.encoder(mel_input(g));
    // Different tokens over the same audio, so rows that leaked into each other would give wrong
    // logits.
    const std::vector<std::vector<int>> seqs = {{3, 7, 1}, {5, 2, 8}};
    wh::WhisperKvCache kv;
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, m.backend, g.Pt, t, g.E, g.Ld, rows, GGML_TYPE_F32));
    // With more than one row the encoder length is not padded, so the cross masks below are 6
    // entries per row, all zero.
    EXPECT_EQ(kv.enc_stride, t);
    {
        Runner r(m.backend);
        auto cg = wh::build_cross_kv_graph_batched(r.ctx, m.w, m.hp, kv, t, rows);
        ASSERT_NE(cg.graph, nullptr);
        r.alloc(cg.graph);
        // The encoder output once per row, 2 * 6 * 8 = 96 floats. Inside this block the name hides
        // the loop flag.
        std::vector<float> stacked(enc.begin(), enc.end());
        stacked.insert(stacked.end(), enc.begin(), enc.end());
        set(cg.encoder_out, stacked);
        r.compute(cg.graph);
    }
    Runner r(m.backend);
    auto sg = wh::build_step_graph_batched(r.ctx, m.w, m.hp, kv, w_len, t, rows, true);
    ASSERT_NE(sg.graph, nullptr);
    r.alloc(sg.graph);
    // There is no prefill here: even the first token goes through the step graph, with both rows
    // at the same position.
    for (int pos = 0; pos < 3; ++pos) {
        set(sg.token_ids, std::vector<int32_t>{seqs[0][pos], seqs[1][pos]});
        set(sg.pos_ids, std::vector<int32_t>{pos, pos});
        set(sg.kv_idx, std::vector<int64_t>{pos, pos});
        // Row b's part starts at b * w_len. At position 1 both rows read 0, 0, minus infinity.
        std::vector<float> mask(static_cast<size_t>(w_len) * rows, -kInf);
        for (int b = 0; b < rows; ++b)
            for (int j = 0; j <= pos; ++j) mask[b * w_len + j] = 0.0f;
        set(sg.self_mask, f16(mask));
        set(sg.cross_mask, f16(std::vector<float>(static_cast<size_t>(t) * rows, 0.0f)));
        r.compute(sg.graph);
        const auto got = get(sg.logits);
        for (int b = 0; b < rows; ++b) {
            // The reference reruns the row's whole prefix, so only its last row of logits belongs
            // to this step.
            const Mat want = m.decoder(std::vector<int>(seqs[b].begin(), seqs[b].begin() + pos + 1), enc, t);
            expect_close(std::vector<float>(got.begin() + b * g.V, got.begin() + (b + 1) * g.V),
                         Mat(want.begin() + pos * g.V, want.end()), 3e-3, "batched step");
        }
    }
    Runner r2(m.backend);
    // Only the final argument differs in meaning from the call above, and without flash the
    // batched builder returns no graph.
    EXPECT_EQ(wh::build_step_graph_batched(r2.ctx, m.w, m.hp, kv, w_len, t, rows, false).graph, nullptr);
    }
}

TEST(WhisperGraph, CacheShapesAndRefusals) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    wh::WhisperKvCache kv;
    // A quantised cache type is refused before anything is allocated, so the same object can be
    // initialised again right away.
    EXPECT_FALSE(wh::kv_cache_init(kv, cpu, 448, 1500, 8, 2, GGML_TYPE_Q8_0));
    EXPECT_EQ(kv.buffer, nullptr);
    ASSERT_TRUE(wh::kv_cache_init(kv, cpu, 448, 1500, 8, 2, GGML_TYPE_F16));
    // 1500 is rounded up to the next multiple of 256, 6 * 256 = 1536. The cross cache then holds
    // stride times width times layers.
    EXPECT_EQ(kv.enc_stride, 1536);
    EXPECT_EQ(ggml_nelements(kv.k_cross), 1536 * 8 * 2);
    EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
    kv.free();
    // A batched cache of one row keeps the single-sequence layout, with the same tensor name and
    // the same padded stride.
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, cpu, 448, 1500, 8, 2, 1, GGML_TYPE_F16));
    EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
    EXPECT_EQ(kv.enc_stride, 1536);
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, cpu, 448, 1500, 8, 2, 3, GGML_TYPE_F32));
    // More than one row changes the name and drops the padding, and the element count gains the
    // row count as a factor.
    EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k_batched");
    EXPECT_EQ(kv.enc_stride, 1500);
    EXPECT_EQ(kv.n_rows, 3);
    EXPECT_EQ(ggml_nelements(kv.k_cross), 1500 * 8 * 2 * 3);
    kv.free();
    // free() also resets the fields, so a released cache cannot be taken for a live one. It comes
    // before the backend is freed.
    EXPECT_EQ(kv.n_rows, 0);
    EXPECT_EQ(kv.k, nullptr);
    ggml_backend_free(cpu);
}
