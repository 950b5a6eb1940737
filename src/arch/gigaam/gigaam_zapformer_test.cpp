// The Zapformer encoder graph against a double-precision host encoder written
// from the model's definition, on random weights at tiny sizes: stage padding
// and regrouping, stages without a convolution module, FiLM and the language
// fusion, both activations; the rotation tables on their own.
#include <gtest/gtest.h>

#include "arch/gigaam/gigaam.h"
#include "fixtures/gigaam_fixture.h"
#include "graph/block_test_support.h"
#include "graph/table_test_support.h"

namespace gg = ravlin::gigaam;
namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
namespace wt = ravlin::weights;
using bt::Vec;

namespace {

// Products scaled by their fan-in, norm scales around 1, small biases.
constexpr float k_product = 1.5f, k_other = 0.3f;

// Draws the model-wide tensors from one table, then each stage's tensors from a second table keyed
// by that stage's parameters and the model width, because stages differ in their own sizes.
gg::GigaamWeights random_weights(bt::Tensors& t, const gg::GigaamHParams& hp) {
    gg::GigaamWeights w = bt::random_table_weights(t, gg::gigaam_tensor_table(), hp, k_product, k_other);
    // The graph builder rejects weights whose stage count differs from the parameters, so the
    // vector must be sized before the stages are filled.
    w.stages.resize(hp.stages.size());
    for (size_t i = 0; i < hp.stages.size(); ++i)
        w.stages[i] = bt::random_table_weights(t, gg::zapformer_stage_table(),
                                               gg::ZapformerStageKey{&hp.stages[i], hp.d_model}, k_product, k_other);
    return w;
}

// Rounds through half precision and back. The graph's rotation tables store cosines and sines
// rounded this way, so the host must do the same to match them.
double f16(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v))); }

// The host reference, rows a frame each.
struct Reference {
    // Held by reference: the tensors, weights and parameters must outlive the reference encoder.
    bt::Tensors& t;
    const gg::GigaamWeights& w;
    const gg::GigaamHParams& hp;

    // The outer activation, with the same fitted constants as the graph's. They are written out
    // again here, so a changed fit must be changed in both places or the swish case diverges.
    double act(double v) const {
        return hp.swish ? bt::silu(0.683202863 * v - 0.316020012) - 0.0128980065 * v + 0.133248582 : bt::silu(v);
    }
    double act_inner(double v) const {
        return hp.swish ? bt::silu(0.639521599 * v - 2.08704066) - 0.0210072529 * v + 0.230331644 : bt::silu(v);
    }
    // Must hand out the same vector on repeated calls for one tensor, since encode() builds a
    // range from two separate calls.
    const std::vector<float>& h(const ggml_tensor* x) const { return t.host(x); }

    // x [C][H][W] with zero rows and columns added around.
    static Vec pad(const Vec& x, int C, int H, int W, int top, int bottom, int side) {
        // With top 2, bottom 0 and side 1, row i moves to row i + 2 and column j to j + 1. A 3-row
        // kernel then sees rows i-2 to i of the input and nothing later, which makes it causal.
        const int H2 = H + top + bottom, W2 = W + 2 * side;
        Vec y(static_cast<size_t>(C) * H2 * W2, 0.0);
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < H; ++i)
                for (int j = 0; j < W; ++j) y[(size_t(c) * H2 + i + top) * W2 + j + side] = x[(size_t(c) * H + i) * W + j];
        return y;
    }

    // Features [T][d] of the front end; mel [T, M] in ggml order.
    Vec front_end(const Vec& mel, int T, int& n) const {
        const int M = hp.num_mels, C0 = hp.frontend_channels[0], C1 = hp.frontend_channels[1];
        const int C2 = hp.frontend_channels[2], d = hp.d_model;
        // The mel input runs fastest along time; the image needs one row a frame, so element (tt,
        // m) is read from m * T + tt.
        Vec img(static_cast<size_t>(T) * M);
        for (int tt = 0; tt < T; ++tt)
            for (int m = 0; m < M; ++m) img[size_t(tt) * M + m] = mel[size_t(m) * T + tt];
        int H = T, W = M, oh = 0, ow = 0;
        // Padding in front only keeps the frame count: 9 frames become 11 rows, and a 3-row kernel
        // at stride 1 gives 9 again.
        Vec x = bt::conv2d(pad(img, 1, H, W, 2, 0, 1), 1, H + 2, W + 2, h(w.fe_conv_w[0]), C0, 3, 3, 1, 1, 0,
                           &h(w.fe_conv_b[0]), oh, ow);
        for (double& v : x) v = act(v);
        int C = C0;
        H = oh, W = ow;
        for (int i = 1; i < 3; ++i) {
            const int OC = i == 1 ? C1 : C2;
            // Here time is padded on both sides and frequency not at all, at stride 2. Nine frames
            // go to 5 and then 3, while 12 mel bins go to 5 and then 2.
            x = bt::conv2d(pad(x, C, H, W, 1, 1, 0), C, H + 2, W, h(w.fe_conv_w[i]), OC, 3, 3, 1, 2, 0,
                           &h(w.fe_conv_b[i]), oh, ow);
            for (double& v : x) v = act(v);
            C = OC, H = oh, W = ow;
        }
        n = H;
        const int Fp = W;
        // One group a channel makes this depthwise. The result goes into its own variable because
        // x is still needed as the residual below.
        const Vec dw = bt::conv2d(pad(x, C2, H, W, 2, 0, 1), C2, H + 2, W + 2, h(w.cnx_dw_w), C2, 3, 3, C2, 1, 0,
                                  &h(w.cnx_dw_b), oh, ow);
        Vec flat(static_cast<size_t>(n) * C2 * Fp);
        for (int tt = 0; tt < n; ++tt)
            for (int f = 0; f < Fp; ++f) {
                // The pointwise steps mix channels only, so the channels of one (frame, frequency)
                // position are gathered, widened to three times as many and brought back.
                Vec ch(static_cast<size_t>(C2));
                for (int c = 0; c < C2; ++c) ch[size_t(c)] = dw[(size_t(c) * n + tt) * Fp + f];
                Vec up = bt::linear(ch, C2, h(w.cnx_pw1_w), 3 * C2, &h(w.cnx_pw1_b));
                for (double& v : up) v = act_inner(v);
                const Vec down = bt::linear(up, 3 * C2, h(w.cnx_pw2_w), C2, &h(w.cnx_pw2_b));
                for (int c = 0; c < C2; ++c)
                    flat[(size_t(tt) * C2 + c) * Fp + f] = down[size_t(c)] + x[(size_t(c) * n + tt) * Fp + f];
            }
        // Within a frame, frequency runs fastest and channels slowest. The projection weights
        // depend on that order, so flat must be laid out exactly as the graph flattens it.
        return bt::linear(flat, C2 * Fp, h(w.fe_out_w), d, &h(w.fe_out_b));
    }

    Vec ff(const Vec& y, int D, int X, const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2,
           const ggml_tensor* b2) const {
        Vec u = bt::linear(y, D, h(w1), X, &h(b1));
        for (double& v : u) v = act(v);
        return bt::add(y, bt::linear(u, X, h(w2), D, &h(b2)));
    }

    // One layer over Ts frames; `n` the encoder frames before padding.
    Vec layer(const gg::ZapformerLayerWeights& lw, const gg::ZapformerFilmWeights* film, const gg::ZapformerStageHParams& st,
              const Vec& y, int Ts, int n, const Vec* e) const {
        const int D = st.dim, X = st.ff_mult * D, Q = st.qdim, V = st.vdim, H = st.heads;
        // Only a factor-1 stage sees padded frames one by one and can mask them. In a regrouped
        // stage a group may mix real and zero frames, so all its groups take part.
        const bool masked = st.downsampling == 1 && n < Ts;
        const Vec y1 = ff(y, D, X, lw.ff1_in_w, lw.ff1_in_b, lw.ff1_out_w, lw.ff1_out_b);
        // Queries and keys come from the layer input y, whereas values and gates come from y1, the
        // output of the first feed-forward.
        const Vec nrm = bt::rms_norm(y, D, h(lw.attn_in_norm), 1e-6);
        // Each frame holds 2H vectors of width Q, the H queries first and then the H keys. The
        // bias is already added here, before the rotation, as in the graph.
        Vec qk = bt::linear(nrm, D, h(lw.qk_w), 2 * Q * H, &h(lw.qk_b));
        for (int tt = 0; tt < Ts; ++tt)
            for (int vec = 0; vec < 2 * H; ++vec)
                for (int i = 0; i < Q / 2; ++i) {
                    // The angle grows with the stage's own frame index. Queries and keys turn
                    // alike, so their product depends on the distance between two frames, up to
                    // the half-precision rounding.
                    const double theta = tt * std::pow(double(hp.rope_base), -2.0 * i / (2.0 * (Q / 2)));
                    const double c = f16(std::cos(theta)), s = f16(std::sin(theta));
                    double* p = &qk[(size_t(tt) * 2 * H + vec) * Q + 2 * i];
                    const double a = p[0], b = p[1];
                    p[0] = a * c - b * s;
                    p[1] = a * s + b * c;
                }
        // Three blocks of V·H a frame: the values, the gates on the values, and the gates on the
        // attention output.
        const Vec vg = bt::linear(y1, D, h(lw.vg_w), 3 * V * H, &h(lw.vg_b));
        Vec o(static_cast<size_t>(Ts) * V * H, 0.0);
        for (int hd = 0; hd < H; ++hd)
            for (int i = 0; i < Ts; ++i) {
                std::vector<double> s(static_cast<size_t>(Ts));
                for (int j = 0; j < Ts; ++j) {
                    double dot = 0;
                    for (int c = 0; c < Q; ++c)
                        dot += qk[(size_t(i) * 2 * H + hd) * Q + c] * qk[(size_t(j) * 2 * H + H + hd) * Q + c];
                    // Minus infinity gives padded keys zero weight after the softmax. At least one
                    // real frame remains, so no row consists of masked scores alone, even for a
                    // query on a padded frame.
                    s[size_t(j)] = masked && j >= n ? -INFINITY : dot / std::sqrt(double(Q));
                }
                bt::softmax(s);
                for (int j = 0; j < Ts; ++j)
                    for (int c = 0; c < V; ++c) {
                        // Points at the value; its gate lies V·H further on.
                        const size_t k = size_t(j) * 3 * V * H + size_t(hd) * V + c;
                        o[(size_t(i) * H + hd) * V + c] += s[size_t(j)] * vg[k] * bt::sigmoid(vg[k + size_t(V) * H]);
                    }
                for (int c = 0; c < V; ++c)
                    o[(size_t(i) * H + hd) * V + c] *= bt::sigmoid(vg[size_t(i) * 3 * V * H + 2 * V * H + hd * V + c]);
            }
        // Without a convolution module this sum is already the final y4, and the second
        // feed-forward is skipped along with the convolution.
        Vec y4 = bt::add(y1, bt::linear(o, V * H, h(lw.attn_out_w), D, &h(lw.attn_out_b)));
        if (st.conv_kernel > 0) {
            const Vec g = bt::linear(y4, D, h(lw.conv_in_w), 2 * D, &h(lw.conv_in_b));
            Vec a(static_cast<size_t>(Ts) * D), mean(static_cast<size_t>(D), 0.0);
            // The mean counts real frames only at factor 1: with 3 frames padded to 4, the sum is
            // divided by 3. Other stages divide by their number of groups.
            const int count = st.downsampling == 1 ? n : Ts;
            for (int tt = 0; tt < Ts; ++tt)
                for (int c = 0; c < D; ++c) {
                    // Zeroed before both the mean and the convolution; otherwise the kernel would
                    // carry padded values into the last real frames.
                    const double v = masked && tt >= n ? 0.0 : g[size_t(tt) * 2 * D + c];
                    a[size_t(tt) * D + c] = v;
                    mean[size_t(c)] += v / count;
                }
            Vec cv = bt::depthwise_conv1d(a, Ts, D, h(lw.dw_w), st.conv_kernel, (st.conv_kernel - 1) / 2, &h(lw.dw_b));
            for (int tt = 0; tt < Ts; ++tt)
                for (int c = 0; c < D; ++c) {
                    double& v = cv[size_t(tt) * D + c];
                    // The order matters: the weighted mean joins the convolution output before the
                    // sigmoid gate, and the activation follows the gate.
                    v += mean[size_t(c)] * h(lw.weighted_mean)[size_t(c)];
                    v = act(v * bt::sigmoid(g[size_t(tt) * 2 * D + D + c]));
                }
            const Vec y3 = bt::add(y4, bt::linear(cv, D, h(lw.conv_out_w), D, &h(lw.conv_out_b)));
            y4 = ff(y3, D, X, lw.ff2_in_w, lw.ff2_in_b, lw.ff2_out_w, lw.ff2_out_b);
        }
        // Moves a quarter of the way from the layer input to y4: 1 and 5 give 2.
        Vec z = bt::add(y, bt::add(y4, y, -1.0), 0.25);
        z = bt::rms_norm(z, D, h(lw.out_norm), 1e-6);
        if (film && film->w && e) {
            const Vec f = bt::linear(*e, hp.language_embedding_dim, h(film->w), 2 * D, &h(film->b));
            for (int tt = 0; tt < Ts; ++tt)
                for (int c = 0; c < D; ++c) {
                    double& v = z[size_t(tt) * D + c];
                    // The scale is an offset from one, so zero FiLM outputs leave the layer
                    // unchanged.
                    v = v * (1.0 + f[size_t(c)]) + f[size_t(D + c)];
                }
        }
        return z;
    }

    // The encoder output [T_enc][d].
    Vec encode(const Vec& mel, int T, int slot) const {
        const int d = hp.d_model;
        int n = 0;
        Vec x = front_end(mel, T, n);
        // The outer remainder turns a full step into no padding: for L = 2, 3 frames become 4 and
        // 10 stay 10.
        const int L = hp.max_stage_downsampling, Tp = n + (L - n % L) % L;
        x.resize(static_cast<size_t>(Tp) * d, 0.0);
        Vec e;
        if (w.lang_embed) {
            const int E = hp.language_embedding_dim;
            e.assign(h(w.lang_embed).begin() + size_t(slot) * E, h(w.lang_embed).begin() + size_t(slot + 1) * E);
        }
        // Counts layers across all stages, because the FiLM weights form one list for the whole
        // encoder.
        int g = 0;
        for (size_t s = 0; s < hp.stages.size(); ++s) {
            const gg::ZapformerStageHParams& st = hp.stages[s];
            const int S = st.downsampling, Ts = Tp / S, D = st.dim;
            Vec xin = x;  // [Tp][d] is [Ts][S·d]
            // Earlier stages may have written into the padded frames, so they are cleared again
            // before each regrouping. The cleared copy is also what the stage output is added to.
            if (S >= 2) std::fill(xin.begin() + size_t(n) * d, xin.end(), 0.0);
            const Vec hh = bt::linear(xin, S * d, h(w.stages[s].proj), D, nullptr);
            // Adding to zeros serves as a plain scaling. Entry 0 of the residual scales belongs to
            // the projected input and entry l + 1 to layer l.
            Vec acc = bt::add(Vec(hh.size(), 0.0), hh, st.residual_scales[0]);
            Vec y = bt::add(Vec(hh.size(), 0.0), hh, st.input_scale);
            for (int l = 0; l < st.layers; ++l, ++g) {
                const gg::ZapformerFilmWeights* film = size_t(g) < w.film.size() ? &w.film[size_t(g)] : nullptr;
                y = layer(w.stages[s].layers[size_t(l)], film, st, y, Ts, n, e.empty() ? nullptr : &e);
                acc = bt::add(acc, y, st.residual_scales[size_t(l) + 1]);
            }
            x = bt::add(xin, bt::linear(acc, D, h(w.stages[s].proj_out), S * d, nullptr));
        }
        x.resize(static_cast<size_t>(n) * d);
        const std::vector<float> ones(static_cast<size_t>(d), 1.0f);
        const double eps = hp.out_norm_eps;
        // The squared epsilon is rounded to float because the graph computes it in float.
        x = bt::rms_norm(x, d, ones, double(float(eps * eps)));
        for (double& v : x) v *= hp.out_norm_scale;
        if (!e.empty()) {
            const int E = hp.language_embedding_dim, Hf = hp.fusion_hidden;
            const Vec u = bt::linear(e, E, h(w.fusion0_emb), Hf, &h(w.fusion0_b));
            Vec hid = bt::linear(x, d, h(w.fusion0_w), Hf, nullptr);
            // The language vector has one value a hidden unit and repeats for every frame, hence
            // the remainder.
            for (size_t i = 0; i < hid.size(); ++i) hid[i] = std::max(0.0, hid[i] + u[i % size_t(Hf)]);
            x = bt::add(x, bt::linear(hid, Hf, h(w.fusion1_w), d, &h(w.fusion1_b)));
        }
        return x;
    }
};

gg::GigaamHParams zap(const fx::GigaamGeometry& g) {
    gg::GigaamHParams hp = fx::gigaam_hparams(g);
    return hp;
}

fx::GigaamGeometry small(fx::GigaamGeometry g) {
    g.num_mels = g.feat_in = 12;
    return g;
}

}  // namespace

TEST(GigaamZapformerGraph, MatchesTheDoubleReference) {
    struct Case {
        const char* what;
        fx::GigaamGeometry g;
        int T;       // mel frames
        int T_enc;   // encoder frames
        int slot;    // language slot
        bool padded; // T_enc is not a multiple of the largest factor
    };
    fx::GigaamGeometry base = small(fx::GigaamGeometry::tiny_zapformer());  // factors 1 and 2
    fx::GigaamGeometry lang = small(fx::GigaamGeometry::tiny_zapformer_languages());
    fx::GigaamGeometry swish = base;
    swish.activation = "swish";
    fx::GigaamGeometry mixed = base;  // queries and values of other widths, a 3-wide kernel
    mixed.stages[0].qdim = 6;
    mixed.stages[0].vdim = 4;
    // Set for both stages: the graph sizes its single rotation table from the first stage's qdim
    // and every stage views that table.
    mixed.stages[1].qdim = 6;
    mixed.stages[0].conv_kernel = 3;
    fx::GigaamGeometry single = base;  // one stage at factor 1: no padding ever
    single.stages = {single.stages[0]};
    single.n_layers = 1;
    // Frame counts halve twice, rounding up: 37 gives 19 and then 10, 17 gives 9 and then 5.
    const std::vector<Case> cases = {
        {"odd T_enc pads one frame", base, 9, 3, 0, true},
        {"even T_enc", base, 37, 10, 0, false},
        {"one frame", base, 1, 1, 0, true},
        {"FiLM and fusion", lang, 21, 6, 2, false},
        {"FiLM and fusion, padded", lang, 17, 5, 1, true},
        {"swish", swish, 9, 3, 0, true},
        {"other widths", mixed, 13, 4, 0, false},
        {"one stage", single, 9, 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const gg::GigaamHParams hp = zap(c.g);
        bt::Tensors t(64);
        const gg::GigaamWeights w = random_weights(t, hp);
        const gg::EncoderBuild b = gg::build_encoder_graph(t.ctx, w, hp, c.T, "CPU", 1, false);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b.valid_mask != nullptr, c.padded);
        EXPECT_EQ(b.attn_mask != nullptr, c.padded);
        EXPECT_EQ(b.language_slot != nullptr, !hp.language_codes.empty());
        EXPECT_EQ(b.positions, nullptr);
        EXPECT_EQ(b.stage_outs.size(), hp.stages.size());
        ASSERT_EQ(b.encoded->ne[0], hp.d_model);
        ASSERT_EQ(b.encoded->ne[1], c.T_enc);
        const std::vector<float> mel = t.host(t.rand({c.T, hp.num_mels}));
        std::memcpy(b.mel_in->data, mel.data(), mel.size() * sizeof(float));
        // Must follow the build and precede the compute. Inputs the graph did not create are
        // skipped, so the slot has no effect in cases without languages.
        gg::fill_zapformer_inputs(b, hp, c.slot);
        const std::vector<float> got = t.compute(b.encoded, 2, b.graph);
        const Reference ref{t, w, hp};
        bt::expect_close(got, ref.encode(bt::to_vec(mel), c.T, c.slot), 2e-3);
    }
}

// The second build differs only in its batch count, which shows that the count alone causes the
// refusal.
TEST(GigaamZapformerGraph, RefusesABatch) {
    const gg::GigaamHParams hp = zap(small(fx::GigaamGeometry::tiny_zapformer()));
    bt::Tensors t(16);
    const gg::GigaamWeights w = random_weights(t, hp);
    EXPECT_FALSE(gg::build_encoder_graph(t.ctx, w, hp, 9, "CPU", 2, false).ok());
    EXPECT_TRUE(gg::build_encoder_graph(t.ctx, w, hp, 9, "CPU", 1, false).ok());
}

TEST(GigaamZapformerGraph, RotationTablesTurnAdjacentPairsWithHalfPrecisionAngles) {
    const int Q = 4, n = 3;
    const float base = 100.0f;
    const std::vector<float> v = gg::zapformer_rope_values(Q, n, base);
    ASSERT_EQ(v.size(), size_t(Q * Q * n));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < Q / 2; ++i) {
            // With Q = 4 and base 100 the pairs turn by 1 and 0.1 radians a frame, so position 2
            // has angles 2 and 0.2. Both sides round to half precision, which allows exact
            // comparison.
            const double theta = j * std::pow(double(base), -2.0 * i / Q);
            const float* m = v.data() + size_t(j) * Q * Q;
            const auto at = [&](int r, int c) { return m[size_t(c) * Q + r]; };  // first index contiguous
            EXPECT_EQ(at(2 * i, 2 * i), float(f16(std::cos(theta))));
            EXPECT_EQ(at(2 * i + 1, 2 * i + 1), float(f16(std::cos(theta))));
            EXPECT_EQ(at(2 * i + 1, 2 * i), -float(f16(std::sin(theta))));
            EXPECT_EQ(at(2 * i, 2 * i + 1), float(f16(std::sin(theta))));
            EXPECT_EQ(at(2 * i, (2 * i + 2) % Q), 0.0f);  // nothing across pairs
        }
    // Position 0 is the identity.
    for (int r = 0; r < Q; ++r)
        for (int c = 0; c < Q; ++c) EXPECT_EQ(v[size_t(c) * Q + r], r == c ? 1.0f : 0.0f);
}
