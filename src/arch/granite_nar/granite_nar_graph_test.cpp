// Granite Speech NAR graphs against a double-precision host implementation
// (encoder with its taps and pooled BPE head, projector with a padded window,
// decoder pass with and without fused attention), and runs through the C
// interface: empty hypotheses, the context check, a whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/granite/granite_reference.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/granite_nar/granite_nar_test_support.h"
#include "ggml-backend.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace nar = ravlin::granite_nar;
namespace ref = ravlin::block_test;
namespace gct = ravlin::granite_conformer::test;
using nar::test::Loaded;
using nar::test::with;
using ref::Vec;

namespace {

// Builds a graph in the session's runner, fills its inputs and reads it.
void compute(nar::GraniteNarSession& s, const nar::GraniteNarModel& m, int n_nodes,
             const std::function<ggml_cgraph*(ggml_context*)>& build, const std::function<void()>& inputs,
             const std::function<void()>& read) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with its
    // result vectors unfilled.
    ASSERT_EQ(s.runner.ensure(m.plan.backends, 2, "test"), RAVLIN_OK);
    ravlin::graph::GraphRunner::Pass p;
    p.n_nodes = n_nodes;
    p.build = build;
    p.inputs = inputs;
    // Results are copied to host vectors inside this callback; the tests compare the copies once
    // the run is over.
    p.read = read;
    ASSERT_EQ(s.runner.run(p), RAVLIN_OK);
}

// Fits F32 tensors with contiguous data only: the vector is sized by element count, but the copy
// is sized by ggml_nbytes.
std::vector<float> get(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Joins the chunks in order, so entry k belongs to column k of the head's input. An empty list
// gives an empty vector, which the decoder test relies on when it asks for logits.
std::vector<int32_t> get_ids(const std::vector<ggml_tensor*>& ts) {
    std::vector<int32_t> out;
    for (const ggml_tensor* t : ts) {
        std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Uniform values in [-1, 1) from a fixed seed, so a failing comparison can be repeated with the
// same input.
std::vector<float> random_rows(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// The strict comparison keeps the lowest index on a tie. The row must hold at least one value.
int argmax(const double* row, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return best;
}

// The family's tensor names in the reference's Granite spelling.
gct::TensorOf granite_names(const Loaded& l) {
    // Holds `l` by reference, so the Loaded object has to outlive the returned function. The
    // spelled-out return type keeps the lambda from copying a whole tensor on each lookup.
    return [&l](const std::string& name) -> const std::vector<float>& {
        std::string n = name;
        const std::pair<const char*, const char*> map[] = {
            {"attn.q.", "attn_q."},
            {"attn.kv.", "attn_kv."},
            {"attn.rel_pos_emb.", "attn_rel_pos_emb."},
            {"attn.out.", "attn_out."},
            {"conv.pointwise1.", "conv_pointwise1."},
            {"conv.pointwise2.", "conv_pointwise2."},
            {"conv.depthwise.", "conv_depthwise."},
            {"conv.bn.", "conv_bn."},
        };
        // Replaces the first match of each pattern: "enc.blocks.0.attn.q.weight" becomes
        // "enc.blocks.0.attn_q.weight". A name that has no match, such as
        // "enc.input_linear.weight", is looked up unchanged.
        for (const auto& [from, to] : map)
            if (const size_t at = n.find(from); at != std::string::npos) n.replace(at, std::string(from).size(), to);
        return l.t(n);
    };
}

// Host results, flattened in the element order of the graph's output tensors so that they can be
// compared one to one.
struct EncoderRef {
    Vec cat;             // [T][H x taps]
    Vec ctc_logits;      // [T][V]
    Vec blank;           // [T]
    Vec masses;          // [W]
    std::vector<int32_t> window_ids;
};

// Recomputes the encoder in doubles, block by block, from the same loaded weights. Taps, mid-stack
// outputs and pooled windows are collected along the way in the order in which the graph takes
// them.
EncoderRef encoder_reference(const Loaded& l, const std::vector<float>& rows, int T) {
    const nar::GraniteNarHParams& hp = l.m().hp;
    const auto& e = hp.encoder;
    const gct::TensorOf t = granite_names(l);
    const int H = e.hidden, F = H * e.feedforward_mult, C = H * e.conv_expansion, V = e.output_dim;
    const gct::BlockShape shape{H, e.n_heads, e.head_dim, e.context_size, e.max_pos_emb};
    EncoderRef r;
    Vec x = ref::linear(ref::to_vec(rows), e.input_dim, t("enc.input_linear.weight"), H, &t("enc.input_linear.bias"));
    std::vector<Vec> slots(e.layer_indices.size());
    const int L = e.n_layers;
    // Half feed-forward, attention, convolution, half feed-forward, closing norm: x is replaced at
    // each step, so the order is part of the result.
    for (int i = 0; i < L; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        x = gct::half_ff(t, b + "norm_ff1", b + "ff1_up", b + "ff1_down", x, H, F);
        x = ref::add(x, gct::shaw_attention(t, b, x, T, T, shape));
        x = ref::add(x, gct::conv_module(t, b, x, T, H, C, e.conv_kernel_size, 1));
        x = gct::half_ff(t, b + "norm_ff2", b + "ff2_up", b + "ff2_down", x, H, F);
        x = ref::layer_norm(x, H, t(b + "norm_post.weight"), &t(b + "norm_post.bias"), 1e-5);
        // The same block the graph conditions on. Logits and blank probabilities are read before
        // self_condition changes x.
        if (i == L / 2 - 1) {
            r.ctc_logits = ref::linear(x, H, t("enc.ctc_proj.weight"), V, &t("enc.ctc_proj.bias"));
            for (int f = 0; f < T; ++f) {
                // The softmax overwrites its argument, so it runs on a copy of the frame's row and
                // ctc_logits stay unnormalised. Class 0 is the blank.
                std::vector<double> row(r.ctc_logits.begin() + f * V, r.ctc_logits.begin() + (f + 1) * V);
                ref::softmax(row);
                r.blank.push_back(row[0]);
            }
            x = gct::self_condition(t, x, T, H, V);
        }
        // Comes after the conditioning step, so a tap on that block holds the state with the
        // bypass added.
        for (size_t k = 0; k < slots.size(); ++k)
            if (nar::tap_block(e.layer_indices[k], L) == i) slots[k] = x;
    }
    // Frame by frame, with all slots of a frame side by side, which matches the graph's
    // concatenation along the feature dimension.
    for (int f = 0; f < T; ++f)
        for (const Vec& s : slots) r.cat.insert(r.cat.end(), s.begin() + f * H, s.begin() + (f + 1) * H);
    // Windows pooled by importance, then the BPE head per window.
    const int w = e.bpe_pool_window, W = (T + w - 1) / w, Vb = e.bpe_output_dim;
    // No padding here: the frame loops stop at T instead. With T = 10 and w = 4 the last window
    // covers frames 8 and 9 alone, which equals the graph's padding with zero importance.
    for (int k = 0; k < W; ++k) {
        double mass = 0;
        Vec pooled(static_cast<size_t>(H), 0.0);
        for (int f = k * w; f < std::min(T, k * w + w); ++f) mass += 1.0 - r.blank[size_t(f)];
        // A window with a mass below 1e-9 keeps a zero vector, so its logits are just the bias of
        // the head.
        for (int f = k * w; f < std::min(T, k * w + w) && mass >= 1e-9; ++f)
            for (int c = 0; c < H; ++c) pooled[size_t(c)] += (1.0 - r.blank[size_t(f)]) / mass * x[size_t(f) * H + c];
        r.masses.push_back(mass);
        const Vec logits = ref::linear(pooled, H, t("enc.ctc_bpe.weight"), Vb, &t("enc.ctc_bpe.bias"));
        r.window_ids.push_back(argmax(logits.data(), Vb));
    }
    return r;
}

// The tanh approximation of GELU, the form ggml_gelu follows; the exact erf form would add a
// difference of its own. For v = 1 it gives about 0.841.
double gelu_tanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

// The projector over the tap concatenation [T][E x L]: [q x W][llm_dim].
Vec projector_reference(const Loaded& l, const std::vector<float>& in, int T) {
    const auto& p = l.m().hp.projector;
    const int P = p.hidden, E = p.encoder_dim, L = p.num_encoder_layers, B = p.block_size, r = p.downsample_rate;
    const int q = B / r, W = (T + B - 1) / B, I = P * p.mlp_ratio;
    const double eps = p.layernorm_eps;
    const auto& t = [&l](const std::string& n) -> const std::vector<float>& { return l.t(n); };
    Vec x;
    for (int f = 0; f < T; ++f)
        for (int k = 0; k < L; ++k) {
            // Frame f holds its L taps one after another, so tap k begins at (f * L + k) * E. Each
            // tap has a norm of its own.
            const Vec slice(in.begin() + (size_t(f) * L + k) * E, in.begin() + (size_t(f) * L + k + 1) * E);
            const std::string n = "prj.layer_norms." + std::to_string(k);
            const Vec y = ref::layer_norm(slice, E, t(n + ".weight"), &t(n + ".bias"), eps);
            x.insert(x.end(), y.begin(), y.end());
        }
    Vec y = ref::linear(x, E * L, t("prj.layer_projector.weight"), P, &t("prj.layer_projector.bias"));
    for (double& v : y) v = gelu_tanh(v);
    // Appends the zero frames after the GELU, at the point where the graph joins its padding
    // input: for T = 46 and B = 15 the rows grow from 46 to 60.
    y.resize(size_t(W) * B * P, 0.0);
    const std::vector<float>& pos = t("prj.window_positions");
    const std::vector<float>& query = t("prj.query");
    Vec out;
    for (int win = 0; win < W; ++win) {
        const Vec frames(y.begin() + size_t(win) * B * P, y.begin() + size_t(win + 1) * B * P);
        // Positions go into this copy only; `frames` stays as it is for the query means below.
        Vec src = frames;
        for (size_t i = 0; i < src.size(); ++i) src[i] += pos[i];
        Vec xq(size_t(q) * P, 0.0);
        for (int j = 0; j < q; ++j)
            for (int c = 0; c < P; ++c) {
                // Builds the mean by adding frame / r. Query j covers frames j * r to j * r + r -
                // 1, so with r = 5 query 1 averages frames 5 to 9.
                for (int f = 0; f < r; ++f) xq[size_t(j) * P + c] += frames[size_t(j * r + f) * P + c] / r;
                xq[size_t(j) * P + c] += query[size_t(j) * P + c];
            }
        // Both steps of a block normalise their input first and add their output to xq. Keys and
        // values are projected from the unchanged src in each block.
        for (int blk = 0; blk < p.n_layers; ++blk) {
            const std::string b = "prj.blocks." + std::to_string(blk) + ".";
            const Vec a = ref::layer_norm(xq, P, t(b + "norm_attn.weight"), &t(b + "norm_attn.bias"), eps);
            const Vec Q = ref::linear(a, P, t(b + "cross_attn_q.weight"), P, &t(b + "cross_attn_q.bias"));
            const Vec K = ref::linear(src, P, t(b + "cross_attn_k.weight"), P, &t(b + "cross_attn_k.bias"));
            const Vec Vv = ref::linear(src, P, t(b + "cross_attn_v.weight"), P, &t(b + "cross_attn_v.bias"));
            // Every query may see all B frames of the window, zero padding included, because the
            // graph does not mask padding either.
            const Vec o = ref::attention_rows(Q, K, Vv, q, B, P, p.n_heads, [](int, int) { return true; });
            xq = ref::add(xq, ref::linear(o, P, t(b + "cross_attn_o.weight"), P, &t(b + "cross_attn_o.bias")));
            Vec f = ref::layer_norm(xq, P, t(b + "norm_ffn.weight"), &t(b + "norm_ffn.bias"), eps);
            f = ref::linear(f, P, t(b + "ffn_fc1.weight"), I, &t(b + "ffn_fc1.bias"));
            for (double& v : f) v = ref::silu(v);
            xq = ref::add(xq, ref::linear(f, I, t(b + "ffn_fc2.weight"), P, &t(b + "ffn_fc2.bias")));
        }
        const Vec n = ref::layer_norm(xq, P, t("prj.out_norm.weight"), &t("prj.out_norm.bias"), eps);
        const Vec o = ref::linear(n, P, t("prj.out_linear.weight"), p.llm_dim, &t("prj.out_linear.bias"));
        // Appending whole windows puts the rows in the order of the graph's output, q rows per
        // window.
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

// The decoder pass over audio rows [n_audio][D] and ids: the text positions' logits [n_text][vocab].
Vec decoder_reference(const Loaded& l, const std::vector<float>& audio, int n_audio, const std::vector<int32_t>& ids) {
    const auto& d = l.m().hp.text;
    const int D = d.hidden, H = d.n_heads, G = d.n_kv_heads, hd = d.head_dim, I = d.intermediate, Vn = d.vocab_size;
    const int N = n_audio + static_cast<int>(ids.size());
    const auto& t = [&l](const std::string& n) -> const std::vector<float>& { return l.t(n); };
    const std::vector<float>& emb = t("dec.token_embd.weight");
    Vec x(audio.begin(), audio.end());
    for (int32_t id : ids) x.insert(x.end(), emb.begin() + size_t(id) * D, emb.begin() + size_t(id + 1) * D);
    // Applied to audio and text rows together, as the graph does after joining them.
    for (double& v : x) v *= d.embedding_multiplier;
    const double eps = d.rms_norm_eps;
    for (int blk = 0; blk < d.n_layers; ++blk) {
        const std::string b = "dec.blocks." + std::to_string(blk) + ".";
        const Vec h = ref::rms_norm(x, D, t(b + "norm_attn.weight"), eps);
        Vec q = ref::linear(h, D, t(b + "attn.q.weight"), H * hd, nullptr);
        Vec k = ref::linear(h, D, t(b + "attn.k.weight"), G * hd, nullptr);
        const Vec v = ref::linear(h, D, t(b + "attn.v.weight"), G * hd, nullptr);
        // The vector holds H rows of width hd per position, so row r belongs to position r / H:
        // with 2 heads, rows 2 and 3 are both at position 1.
        ref::rope_half(q, hd, d.rope_theta, [H](size_t r) { return static_cast<double>(r / size_t(H)); });
        // Keys have G heads instead of H, so the divisor differs; using H here would give keys
        // wrong positions whenever the two counts differ.
        ref::rope_half(k, hd, d.rope_theta, [G](size_t r) { return static_cast<double>(r / size_t(G)); });
        // The predicate admits every pair, later positions included, which makes this the
        // bidirectional pass and not a causal one.
        const Vec o = ref::attention(q, N, k, v, N, H, G, hd, d.attention_multiplier, [](int, int) { return true; });
        x = ref::add(x, ref::linear(o, H * hd, t(b + "attn.o.weight"), D, nullptr), d.residual_multiplier);
        const Vec f = ref::rms_norm(x, D, t(b + "norm_ffn.weight"), eps);
        const Vec s = ref::swiglu(ref::linear(f, D, t(b + "ffn.gate.weight"), I, nullptr),
                                  ref::linear(f, D, t(b + "ffn.up.weight"), I, nullptr));
        x = ref::add(x, ref::linear(s, I, t(b + "ffn.down.weight"), D, nullptr), d.residual_multiplier);
    }
    const Vec m = ref::rms_norm(x, D, t("dec.output_norm.weight"), eps);
    // Keeps the rows after the audio, so the first row of the result is the first text position.
    const Vec text(m.begin() + size_t(n_audio) * D, m.end());
    // The embedding matrix serves as the output projection too, without a bias.
    Vec logits = ref::linear(text, D, emb, Vn, nullptr);
    for (double& v : logits) v /= d.logits_scaling;
    return logits;
}

}  // namespace

// Taps in entry order (an entry repeated fills two slots, the self-conditioning
// block tapped after its bypass), the mid-stack logits and blank
// probabilities, and the pooled BPE head over lengths that leave a partial
// last attention block and a partial last window.
TEST(GraniteNarGraph, EncoderMatchesTheHostReference) {
    // Windows hold 4 frames, so 10, 8, 13 and 5 frames make 3, 2, 4 and 2 windows. Only 8 fills
    // its last window completely.
    const struct {
        std::vector<int32_t> taps;
        int T;
    } cases[] = {{{2, -1}, 10}, {{-1, 1}, 8}, {{-1}, 13}, {{1, 1}, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.taps) + " T=" + std::to_string(c.T));
        Loaded l(with([&](auto& g) { g.layer_indices = c.taps; }));
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        const nar::GraniteNarHParams& hp = l.m().hp;
        const std::vector<float> rows = random_rows(size_t(c.T) * hp.encoder.input_dim, 7);
        // Declared outside the callbacks because they share it: build fills it, the inputs
        // callback writes through its tensors, and the expectations still read its name and window
        // count after the run.
        nar::EncoderBuild b;
        std::vector<float> cat, logits, blank, mass;
        std::vector<int32_t> ids;
        compute(
            l.s(), l.m(), 16384,
            [&](ggml_context* ctx) {
                b = nar::build_encoder_graph(ctx, l.m().w, hp, c.T);
                return b.graph;
            },
            [&] { nar::set_encoder_inputs(b, hp, rows.data()); },
            [&] {
                // The tap concatenation, logits, blanks and masses are F32, as get() requires; the
                // ids are I32 and go through get_ids().
                cat = get(b.cat_out), logits = get(b.ctc_logits), blank = get(b.blank_probs), mass = get(b.bpe_mass);
                ids = get_ids(b.bpe_argmax);
            });
        EXPECT_STREQ(ggml_get_name(b.cat_out), "enc.cat_out");
        const EncoderRef want = encoder_reference(l, rows, c.T);
        EXPECT_LT(ref::relative_error(cat, want.cat), 1e-4);
        EXPECT_LT(ref::relative_error(logits, want.ctc_logits), 1e-4);
        EXPECT_LT(ref::relative_error(blank, want.blank), 1e-4);
        EXPECT_LT(ref::relative_error(mass, want.masses), 1e-4);
        EXPECT_EQ(b.n_windows, (c.T + 3) / 4);
        // Ids are compared exactly, so in these cases the winning class must not depend on float
        // rounding.
        EXPECT_EQ(ids, want.window_ids);
    }
}

// 300 windows reach the head in two argmax tensors of 256 and 44; a window
// whose frames are all blank has mass 0 and the bias's argmax.
TEST(GraniteNarGraph, BpeHeadChunksAndZeroMassWindows) {
    fx::GraniteNarTensors t;
    t.change = [](fx::FixtureTensor& f) {
        // With zero weights the logits equal the bias for any input. The other classes then get
        // about e^-60 of the blank's probability, far below float resolution near 1, so blank is
        // exactly 1 and 1 - blank exactly 0.
        if (f.name == "enc.ctc_proj.weight") std::fill(f.values.begin(), f.values.end(), 0.0f);
        if (f.name == "enc.ctc_proj.bias") std::fill(f.values.begin(), f.values.end(), 0.0f), f.values[0] = 60.0f;
        // The weights of this head may stay as they are: a zero pooled vector cancels them, and
        // only the bias picks class 5.
        if (f.name == "enc.ctc_bpe.bias") f.values[5] = 100.0f;
        return true;
    };
    // One frame per window turns 300 frames into 300 windows, enough to pass the chunk limit of
    // 256.
    Loaded l(with([](auto& g) { g.bpe_pool_window = 1; }), t);
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const nar::GraniteNarHParams& hp = l.m().hp;
    const int T = 300;
    const std::vector<float> rows = random_rows(size_t(T) * hp.encoder.input_dim, 3);
    nar::EncoderBuild b;
    std::vector<float> mass;
    std::vector<int32_t> ids;
    compute(
        l.s(), l.m(), 16384,
        [&](ggml_context* ctx) {
            b = nar::build_encoder_graph(ctx, l.m().w, hp, T);
            return b.graph;
        },
        [&] { nar::set_encoder_inputs(b, hp, rows.data()); },
        [&] { mass = get(b.bpe_mass), ids = get_ids(b.bpe_argmax); });
    ASSERT_EQ(b.bpe_argmax.size(), 2u);
    EXPECT_EQ(ggml_nelements(b.bpe_argmax[0]), 256);
    EXPECT_EQ(ggml_nelements(b.bpe_argmax[1]), 44);
    ASSERT_EQ(ids.size(), 300u);
    for (size_t k = 0; k < ids.size(); ++k) {
        // Exact zero also shows that the clamp did not touch the reported mass; clamping in place
        // would have left 1e-9 here.
        EXPECT_EQ(mass[k], 0.0f) << k;
        EXPECT_EQ(ids[k], 5) << k;
    }
}

// A padded last window (T = 46: 4 windows, 12 outputs, 14 zero frames) and an
// exact one (T = 45: 3 windows, no padding input).
TEST(GraniteNarGraph, ProjectorMatchesTheHostReference) {
    Loaded l(fx::GraniteNarGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const nar::GraniteNarHParams& hp = l.m().hp;
    // The expected counts follow from windows of 15 frames with 3 outputs each: 46 frames need 4
    // windows, 60 frames in all, while 45 fill 3 exactly.
    const struct {
        int T, windows, outputs, pad;
    } cases[] = {{46, 4, 12, 14}, {45, 3, 9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.T);
        const std::vector<float> in =
            random_rows(size_t(c.T) * hp.projector.encoder_dim * hp.projector.num_encoder_layers, 11);
        nar::ProjectorBuild b;
        std::vector<float> out;
        compute(
            l.s(), l.m(), 4096,
            [&](ggml_context* ctx) {
                b = nar::build_projector_graph(ctx, l.m().w, hp, c.T);
                return b.graph;
            },
            [&] {
                ggml_backend_tensor_set(b.enc_in, in.data(), 0, ggml_nbytes(b.enc_in));
                // The build makes this input only when the last window is short. Its contents are
                // not set by the graph, so the zeros have to be written for the run.
                if (b.pad_in) {
                    const std::vector<float> zeros(size_t(ggml_nelements(b.pad_in)), 0.0f);
                    ggml_backend_tensor_set(b.pad_in, zeros.data(), 0, ggml_nbytes(b.pad_in));
                }
            },
            [&] { out = get(b.out); });
        EXPECT_EQ(b.n_windows, c.windows);
        EXPECT_EQ(b.n_out, c.outputs);
        EXPECT_EQ(b.pad, c.pad);
        EXPECT_EQ(b.pad_in != nullptr, c.pad > 0);
        // ggml's GELU reads a half-precision table.
        EXPECT_LT(ref::relative_error(out, projector_reference(l, in, c.T)), 1e-3);
    }
}

// Both attention paths give the reference's logits; the argmax path gives
// their argmax ids, 300 text positions in chunks of 256 and 44.
TEST(GraniteNarGraph, DecoderPassMatchesTheHostReference) {
    // The number of key/value heads changes the width of those projections and how they are shared
    // among query heads, so both counts go through all the combinations below.
    for (int kv : {1, 2}) {
        SCOPED_TRACE(kv);
        Loaded l(with([&](auto& g) { g.text_kv_heads = kv; }));
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        const nar::GraniteNarHParams& hp = l.m().hp;
        const int n_audio = 7;
        const std::vector<float> audio = random_rows(size_t(n_audio) * hp.text.hidden, 5);
        // 9 positions fit one argmax chunk, 300 need two.
        for (int n_text : {9, 300}) {
            std::vector<int32_t> ids(static_cast<size_t>(n_text));
            // Gives 3, 10, 17 and so on, wrapped by the modulo so that each id is a valid row of
            // the embedding table.
            for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 7 + 3) % hp.text.vocab_size);
            // Computed once per text length and shared by the four combinations of attention path
            // and output kind.
            const Vec want = decoder_reference(l, audio, n_audio, ids);
            for (bool flash : {false, true})
                for (bool logits : {true, false}) {
                    SCOPED_TRACE(std::to_string(n_text) + (flash ? " flash" : " plain") + (logits ? " logits" : " ids"));
                    nar::ForwardBuild b;
                    std::vector<float> got;
                    std::vector<int32_t> got_ids;
                    compute(
                        l.s(), l.m(), 16384,
                        [&](ggml_context* ctx) {
                            b = nar::build_forward_graph(ctx, l.m(), n_audio, n_text, flash, logits);
                            return b.graph;
                        },
                        [&] {
                            ggml_backend_tensor_set(b.audio_in, audio.data(), 0, ggml_nbytes(b.audio_in));
                            ggml_backend_tensor_set(b.text_ids, ids.data(), 0, ggml_nbytes(b.text_ids));
                            std::vector<int32_t> pos(size_t(n_audio + n_text));
                            // One count runs through audio and text: with 7 audio rows the first
                            // text token is at position 7.
                            for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
                            ggml_backend_tensor_set(b.positions, pos.data(), 0, ggml_nbytes(b.positions));
                        },
                        [&] {
                            // Logits are built only on request, so this is null in the ids runs;
                            // in the logits runs b.argmax is empty and got_ids with it.
                            if (b.logits) got = get(b.logits);
                            got_ids = get_ids(b.argmax);
                        });
                    const int V = hp.text.vocab_size;
                    if (logits) {
                        // The fused path gets a wider bound because its attention may work in half
                        // precision.
                        EXPECT_LT(ref::relative_error(got, want), flash ? 3e-3 : 1e-4);
                        continue;
                    }
                    ASSERT_EQ(b.argmax.size(), n_text > 256 ? 2u : 1u);
                    ASSERT_EQ(got_ids.size(), size_t(n_text));
                    for (int i = 0; i < n_text; ++i) {
                        // Near ties may go either way in F16 attention.
                        const double* row = want.data() + size_t(i) * V;
                        const int best = argmax(row, V);
                        // Passes on the same id, or when the reference scores the chosen id less
                        // than 1e-2 below its best. Scores of 4.000 and 3.995 would pass either
                        // way.
                        EXPECT_TRUE(got_ids[size_t(i)] == best || row[best] - row[got_ids[size_t(i)]] < 1e-2) << i;
                    }
                }
        }
    }
}

// Windows that are all blank, or a model without a BPE head, give one empty
// segment over the input without the projector or the decoder.
TEST(GraniteNarRun, EmptyHypothesisShortCut) {
    fx::GraniteNarTensors blank;
    blank.change = [](fx::FixtureTensor& f) {
        // Blank takes the whole probability in each frame, so the importance of each window is 0;
        // the BPE head's own tensors are left unscripted.
        if (f.name == "enc.ctc_proj.weight") std::fill(f.values.begin(), f.values.end(), 0.0f);
        if (f.name == "enc.ctc_proj.bias") std::fill(f.values.begin(), f.values.end(), 0.0f), f.values[0] = 60.0f;
        return true;
    };
    const struct {
        const char* what;
        fx::GraniteNarGeometry g;
        fx::GraniteNarTensors t;
    } cases[] = {{"all blank", fx::GraniteNarGeometry::tiny(), blank},
                 {"no BPE head", with([](auto& g) { g.bpe_output_dim = 0; }), {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l(c.g, c.t);
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // 48000 samples at 16 kHz are 3 seconds, hence the end time of 3000 ms expected below even
        // though there is no text.
        const std::vector<float> pcm = random_rows(48000, 2);
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l.session), "");
        ASSERT_EQ(ravlin_n_segments(l.session), 1);
        ravlin_segment seg{};
        // The C interface takes the struct with its size filled in, so this is set before each
        // call that reads a segment.
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 3000);
        EXPECT_EQ(l.s().n_audio, 0);  // the projector never ran
        EXPECT_TRUE(l.s().audio_embd.empty());
    }
}

// A scripted BPE head (every window says class 5) reaches the decoder: a
// session cap below the audio and slotted text refuses with 17 and its
// message; with room the run gives one segment over the input.
TEST(GraniteNarRun, ContextCapAndAWholeRun) {
    fx::GraniteNarTensors t;
    t.change = [](fx::FixtureTensor& f) {
        if (f.name == "enc.ctc_proj.weight" || f.name == "enc.ctc_bpe.weight")
            std::fill(f.values.begin(), f.values.end(), 0.0f);
        // Class 1 is not the blank, so blank is nearly 0 and the windows carry full mass, unlike
        // in the empty case above.
        if (f.name == "enc.ctc_proj.bias") std::fill(f.values.begin(), f.values.end(), 0.0f), f.values[1] = 60.0f;
        // The weights are zeroed as well, so class 5 wins in each window whatever the audio is.
        if (f.name == "enc.ctc_bpe.bias") std::fill(f.values.begin(), f.values.end(), 0.0f), f.values[5] = 10.0f;
        return true;
    };
    const std::vector<float> pcm = random_rows(16000, 4);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // Measured by the first run and used to place the caps below, so the test does not spell out
    // the frame count.
    int32_t n_audio = 0;
    {
        Loaded l(fx::GraniteNarGeometry::tiny(), t);
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
        n_audio = l.s().n_audio;
        // Whole groups of 5 frames are counted, not all projector rows: 46 frames would make 12
        // rows in 4 windows but count as 9, which leaves out rows that reach into the padding.
        EXPECT_EQ(n_audio, l.s().n_frames / 5);
        // An audio row is 16 values wide in the tiny geometry, so the stored embeddings hold the
        // counted rows and nothing more.
        EXPECT_EQ(l.s().audio_embd.size(), size_t(n_audio) * 16);
        ASSERT_EQ(ravlin_n_segments(l.session), 1);
        ravlin_segment seg{};
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t1_ms, 1000);
        EXPECT_STREQ(seg.text, ravlin_full_text(l.session));
    }
    // One token: 8 slotted entries.
    for (int cap : {n_audio + 7, n_audio + 8}) {
        SCOPED_TRACE(cap);
        Loaded l(fx::GraniteNarGeometry::tiny(), t, cap);
        ASSERT_EQ(l.status, RAVLIN_OK);
        // Created ahead of the run so that it is in place when the refusal is logged.
        ravlin::test_seams::LogCapture log;
        const ravlin_status st = ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
        if (cap == n_audio + 8) {
            EXPECT_EQ(st, RAVLIN_OK);
            continue;
        }
        EXPECT_EQ(st, RAVLIN_ERR_AUDIO_TOO_LONG);
        // The escapes are the UTF-8 bytes of an em dash. The space after \x94 ends the last one; a
        // hex digit there would be read as part of it.
        const std::string want = "granite_nar run: input too long \xE2\x80\x94 " + std::to_string(n_audio) +
                                 " audio + 8 text tokens exceed the " + std::to_string(cap) +
                                 "-token context. Shorten audio or see ravlin_capabilities.max_audio_ms.";
        bool said = false;
        // Level and full text must match on the same line; |= keeps a hit while the remaining
        // lines are checked.
        for (const auto& [level, text] : log.lines()) said |= level == RAVLIN_LOG_ERROR && text == want;
        EXPECT_TRUE(said) << ::testing::PrintToString(log.lines());
    }
}

// A scripted model (every window says "h", the decoder keeps each position's
// own id) transcribes "h": the slots' eos ids dropped, the token kept once.
TEST(GraniteNarRun, ScriptedModelTranscribes) {
    fx::GraniteNarTensors t;
    // Class 0 of the head is the blank, so a token's class is its id plus 1.
    t.bpe_class = fx::granite_char_vocab().id("h") + 1;
    Loaded l(fx::GraniteNarGeometry::tiny(), t);
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const std::vector<float> pcm = random_rows(32000, 9);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // Both attention paths run in one session, so the second pass also checks that text and
    // segments are replaced and not appended: the count stays 1.
    for (bool flash : {true, false}) {
        // Set after loading and before the run, which overrides whatever the session had chosen.
        l.s().dec_use_flash = flash;
        ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l.session), "h");
        ASSERT_EQ(ravlin_n_segments(l.session), 1);
        ravlin_segment seg{};
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t1_ms, 2000);
        EXPECT_STREQ(seg.text, "h");
    }
    // The stage times are the last run's: one pass of each graph.
    const ravlin::StageClock& c = l.s().runner.clock;
    // Two runs have been made by now, so a count of 1 means that the clock starts afresh with each
    // run.
    for (ravlin::Stage st : {ravlin::Stage::encoder, ravlin::Stage::cross, ravlin::Stage::prompt})
        EXPECT_EQ(c.at(st, ravlin::Phase::compute).count, 1);
}
