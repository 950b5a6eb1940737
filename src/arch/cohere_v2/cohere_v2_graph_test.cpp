// Cohere v2 graphs on a tiny generated model against a double-precision host
// implementation: the encoder in every convolution form, with and without
// masks, and the decoder's cross fill, prefill and steps in both forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_files.h"
#include "fixtures/cohere_v2_fixture.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace cv = ravlin::cohere_v2;
namespace bt = ravlin::block_test;
using bt::Vec;

namespace {

using Geometry = fx::CohereV2Geometry;

// A generated model loaded through the C interface, with one session.
class Model {
public:
    // Writes the generated weights to a temporary GGUF file and loads that through the public C
    // calls, so each test also goes through the real loader. gtest does not allow ASSERT macros in
    // a constructor, so a failed load or session start is recorded as a test failure and
    // construction goes on.
    explicit Model(const Geometry& g = {}, const fx::CohereV2Tensors& t = {}) {
        fx::GgufWriter w;
        fx::cohere_v2_gguf_model(w, g, t);
        const std::string path = dir_.file("m.gguf");
        w.write(path);
        // Load messages are swallowed while the model and session are made; the second call below
        // takes this callback off again before any test code runs.
        ravlin_log_set([](ravlin_log_level, const char*, void*) {}, nullptr);
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model_), RAVLIN_OK);
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        EXPECT_EQ(ravlin_session_init(model_, &sp, &session_), RAVLIN_OK);
        ravlin_log_set(nullptr, nullptr);
    }
    // The session was opened on the model, so it goes first. dir_ is a member and is destroyed
    // after this body, so the directory with the file outlives both handles.
    ~Model() {
        ravlin_session_free(session_);
        ravlin_model_free(model_);
    }
    // The downcast holds because the file written above describes a Cohere v2 model; a handle of
    // another architecture would make it undefined behaviour.
    cv::CohereV2Model& m() const { return *static_cast<cv::CohereV2Model*>(model_); }
    cv::CohereV2Session& s() const { return *static_cast<cv::CohereV2Session*>(session_); }
    const cv::HParams& hp() const { return m().hparams; }
    ggml_backend_t backend() const { return m().plan.primary; }

private:
    ravlin::test_seams::TempDir dir_;
    ravlin_model* model_ = nullptr;
    ravlin_session* session_ = nullptr;
};

// Copies a tensor into host memory through the backend call, so the reference code never touches
// tensor memory directly. Values come back flat with ne[0] running fastest, so a weight with ne =
// {in, out} reads as out rows of in values.
std::vector<float> H(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}
// Stands for an optional bias: an absent tensor gives nullptr, a present one a pointer into store.
// The caller owns store and must keep it alive while the pointer is used; the next call with the
// same store overwrites the values.
const std::vector<float>* Hopt(const ggml_tensor* t, std::vector<float>& store) {
    if (!t) return nullptr;
    store = H(t);
    return &store;
}

// Both widths come from the weight's own shape, ne[0] in and ne[1] out, so the same helper serves
// projections of any size. A null b means no bias.
Vec lin(const Vec& x, const ggml_tensor* w, const ggml_tensor* b) {
    std::vector<float> bs;
    return bt::linear(x, static_cast<int>(w->ne[0]), H(w), static_cast<int>(w->ne[1]), Hopt(b, bs));
}
Vec rms(const Vec& x, const ggml_tensor* w, double eps) { return bt::rms_norm(x, static_cast<int>(w->ne[0]), H(w), eps); }
void silu_all(Vec& x) {
    for (double& v : x) v = bt::silu(v);
}

std::vector<float> random_values(size_t n, uint32_t seed, float scale) { return fx::random_floats(n, seed, scale); }

// ---- encoder reference ----------------------------------------------------------

struct EncRef {
    Vec enc_out, ctc, boundary;  // rows [T'][Dd], [T'][classes], [n_valid][2]
    // T counts the encoder frames after subsampling and V those that stem from valid mel frames. V
    // < T is the condition under which padding has to be masked.
    int T = 0, V = 0;
};

// mel: [n_mels][n_frames] (mel-major).
EncRef encoder_reference(const cv::CohereV2Model& model, const std::vector<float>& mel, int n_frames, int n_valid) {
    // Recomputes the encoder from the separate weight tensors, never from the packed aliases, so
    // one result serves as the yardstick for packed and separate graphs alike. The direct and tap
    // options do not appear here either: they must not change the numbers.
    const cv::HParams& hp = model.hparams;
    const cv::Weights& w = model.tensors;
    const int s = hp.subsampling_stride, k = hp.subsampling_kernel, p = (k - 1) / 2, Cs = hp.subsampling_channels;
    // The mel is treated as an image with one channel, time as height and mel bins as width. C,
    // Ht, W and V are carried along from convolution to convolution.
    int C = 1, Ht = n_frames, W = hp.n_mels, V = n_valid;
    Vec x(static_cast<size_t>(Ht) * W);
    // The input is mel-major while the image needs time as its outer axis, hence the
    // transposition.
    for (int t = 0; t < Ht; ++t)
        for (int m = 0; m < W; ++m) x[size_t(t) * W + m] = mel[size_t(m) * n_frames + t];
    // Zeroes the rows from valid to the end in every channel of a [channel][time][frequency]
    // image. With valid == h the loop body never runs, so it can be called without checking for
    // padding.
    const auto mask_time = [&](Vec& img, int channels, int h, int width, int valid) {
        for (int c = 0; c < channels; ++c)
            for (int t = valid; t < h; ++t)
                for (int f = 0; f < width; ++f) img[(size_t(c) * h + t) * width + f] = 0.0;
    };
    std::vector<float> bs;
    // conv2d reports its output size here. Ht and W are replaced after the call, since they still
    // describe the input while it runs.
    int OH, OW;
    x = bt::conv2d(x, C, Ht, W, H(w.pre_conv0_w), Cs, k, k, 1, s, p, Hopt(w.pre_conv0_b, bs), OH, OW);
    // The valid length shrinks by the same rule as the image height. By the lengths tested further
    // down, 21 frames become 11 and then 6, while 20 valid ones become 10 and then 5.
    C = Cs, Ht = OH, W = OW, V = cv::subsample_stage(V, hp);
    mask_time(x, C, Ht, W, V);
    silu_all(x);
    for (size_t j = 0; j < w.pre_dw_w.size(); ++j) {
        // Depthwise step: passing Cs as the group count gives each channel its own kernel. This
        // step has the stride, so V is updated here and not after the pointwise step below.
        x = bt::conv2d(x, C, Ht, W, H(w.pre_dw_w[j]), Cs, k, k, Cs, s, p, Hopt(w.pre_dw_b[j], bs), OH, OW);
        Ht = OH, W = OW, V = cv::subsample_stage(V, hp);
        mask_time(x, C, Ht, W, V);
        // A 1x1 convolution with stride 1 leaves the lengths alone but adds its bias to the zeroed
        // rows as well, so the mask is applied again. SiLU maps 0 to 0, so the padding stays zero
        // until the next stage.
        x = bt::conv2d(x, C, Ht, W, H(w.pre_pw_w[j]), Cs, 1, 1, 1, 1, 0, Hopt(w.pre_pw_b[j], bs), OH, OW);
        mask_time(x, C, Ht, W, V);
        silu_all(x);
    }
    const int T = Ht, D = hp.enc_d_model, hd = hp.enc_head_dim, Hh = hp.enc_n_heads;
    // Regroups [channel][time][frequency] into one row per frame, with all frequencies of channel
    // 0 first, then channel 1 and so on. pre_out_w was laid out for this column order; swapping c
    // and f would still fit the shape but give wrong values.
    Vec flat(static_cast<size_t>(T) * W * C);
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < C; ++c)
            for (int f = 0; f < W; ++f) flat[(size_t(t) * C + c) * W + f] = x[(size_t(c) * T + t) * W + f];
    Vec h = lin(flat, w.pre_out_w, w.pre_out_b);
    const double eps = hp.enc_rms_norm_eps, rs = hp.enc_ffn_residual_scale;
    // Gated feed-forward shared by both halves of a block: the gate and up projections are
    // combined by swiglu and then projected down. The gate must come first, as the two arguments
    // are not interchangeable.
    const auto ffn = [&](const Vec& in, auto gw, auto gb, auto uw, auto ub, auto dw, auto db) {
        return lin(bt::swiglu(lin(in, gw, gb), lin(in, uw, ub)), dw, db);
    };
    // Rounding up in the subsampling can absorb the padding: 22 frames with 21 valid end at 6 and
    // 6, and then no mask is needed at all.
    const bool masked = V < T;
    Vec ctc_src, bnd_src;
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const cv::EncBlock& b = w.enc_blocks[size_t(l)];
        h = bt::add(h, ffn(rms(h, b.norm_ff1, eps), b.ff1_gate_w, b.ff1_gate_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w,
                           b.ff1_down_b),
                    rs);
        Vec a = rms(h, b.norm_attn, eps);
        // Queries and keys are normalised after their projection and before the rotation; the
        // values get neither. The projections carry no bias.
        Vec q = rms(lin(a, b.q_w, nullptr), b.q_norm, eps), kk = rms(lin(a, b.k_w, nullptr), b.k_norm, eps);
        const Vec v = lin(a, b.v_w, nullptr);
        // rope_half sees rows of hd values, with Hh consecutive rows per frame, so dividing by the
        // head count gives the frame. With 4 heads, rows 4 to 7 would all be at position 1.
        const auto pos = [&](size_t r) { return double(r / size_t(Hh)); };
        bt::rope_half(q, hd, hp.enc_rope_theta, pos);
        bt::rope_half(kk, hd, hp.enc_rope_theta, pos);
        // The mask restricts the keys j and not the queries: padded frames still produce output
        // rows, but no frame can draw on them.
        const Vec o = bt::attention(q, T, kk, v, T, Hh, Hh, hd, 1.0 / std::sqrt(double(hd)),
                                    [&](int, int j) { return !masked || j < V; });
        h = bt::add(h, lin(o, b.out_w, b.out_b));
        // Convolution module.
        const Vec u = lin(rms(h, b.norm_conv, eps), b.pw1_w, b.pw1_b);
        // Gated linear unit: the first D columns of u are multiplied by the sigmoid of the second
        // D. Padded frames are set to zero here because the depthwise convolution that follows
        // reaches across neighbouring frames and would otherwise carry padding into the last valid
        // ones.
        Vec g(static_cast<size_t>(T) * D);
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < D; ++c)
                g[size_t(t) * D + c] = (masked && t >= V) ? 0.0
                                                          : u[size_t(t) * 2 * D + c] * bt::sigmoid(u[size_t(t) * 2 * D + D + c]);
        // The normalisation uses the mean and variance stored with the weights, not statistics of
        // this input, so a frame's result does not depend on how long the input is.
        const std::vector<float> dw = H(b.dw_w), gamma = H(b.bn_w), beta = H(b.bn_b), mean = H(b.bn_mean),
                                 var = H(b.bn_var);
        std::vector<float> dwb;
        const std::vector<float>* dwbp = Hopt(b.dw_b, dwb);
        // Symmetric padding for an odd kernel keeps T frames. With K = 5, pad is 2 and frame 0
        // looks at sources -2 to 2, of which the range check below admits 0 to 2; the others count
        // as zero.
        const int K = hp.conv_kernel, pad = (K - 1) / 2;
        Vec y(g.size());
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < D; ++c) {
                double acc = dwbp ? (*dwbp)[size_t(c)] : 0.0;
                for (int kk2 = 0; kk2 < K; ++kk2) {
                    const int src = t + kk2 - pad;
                    if (src >= 0 && src < T) acc += double(dw[size_t(c) * K + kk2]) * g[size_t(src) * D + c];
                }
                // Batch normalisation in one expression: subtract the mean, divide by the root of
                // variance plus epsilon, then scale by gamma and shift by beta. The epsilon
                // belongs inside the root.
                acc = (acc - mean[size_t(c)]) / std::sqrt(double(var[size_t(c)]) + hp.conv_bn_eps) * gamma[size_t(c)] +
                      beta[size_t(c)];
                y[size_t(t) * D + c] = bt::silu(acc);
            }
        h = bt::add(h, lin(y, b.pw2_w, b.pw2_b));
        h = bt::add(h, ffn(rms(h, b.norm_ff2, eps), b.ff2_gate_w, b.ff2_gate_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                           b.ff2_down_b),
                    rs);
        // The word heads branch off after a complete block, second feed-forward included, and
        // before the final norm. Both layer numbers count from 0 and must lie below enc_n_layers,
        // or the copied source stays empty.
        if (l == hp.ctc_layer) ctc_src = h;
        if (l == hp.boundary_layer) bnd_src = h;
    }
    EncRef r;
    r.T = T, r.V = V;
    // The final norm applies to this output alone; the CTC and boundary heads work from the
    // unnormalised layer states saved in the loop.
    r.enc_out = lin(rms(h, w.enc_final_norm, eps), w.enc_dec_proj, nullptr);
    r.ctc = lin(ctc_src, w.ctc_w, w.ctc_b);

    // Word-boundary head over the first n_valid mel frames.
    const int Hb = hp.boundary_hidden, M = n_valid, fr = hp.subsampling_factor;
    // Cuts the layer state to its V valid rows. That is enough for the lookup by t / fr below,
    // because V is the valid mel length divided by the factor and rounded up.
    const Vec e = lin(Vec(bnd_src.begin(), bnd_src.begin() + size_t(V) * D), w.bnd_enc_proj_w, w.bnd_enc_proj_b);
    const std::vector<float> sub = H(w.bnd_subframe_emb);
    // Takes n_valid rows out of a mel that is n_frames wide, so the stride in the index stays
    // n_frames. Padding frames never enter this head.
    Vec mel_rows(static_cast<size_t>(M) * hp.n_mels);
    for (int t = 0; t < M; ++t)
        for (int m = 0; m < hp.n_mels; ++m) mel_rows[size_t(t) * hp.n_mels + m] = mel[size_t(m) * n_frames + t];
    std::vector<float> mb;
    Vec y = bt::conv1d(mel_rows, M, hp.n_mels, H(w.bnd_mel_proj_w), hp.boundary_mel_kernel, Hb,
                       (hp.boundary_mel_kernel - 1) / 2, 1, Hopt(w.bnd_mel_proj_b, mb));
    // Brings encoder rows back to mel resolution: each row is repeated fr times and told apart by
    // a learned subframe row. With a factor of 4, mel frame 9 takes encoder row 2 and subframe row
    // 1.
    for (int t = 0; t < M; ++t)
        for (int c = 0; c < Hb; ++c) y[size_t(t) * Hb + c] += e[size_t(t / fr) * Hb + c] + sub[size_t(t % fr) * Hb + c];
    for (size_t j = 0; j < w.bnd_blocks.size(); ++j) {
        const cv::BoundaryBlock& b = w.bnd_blocks[j];
        Vec n = bt::group_norm_all(y, hp.boundary_gn_eps);
        const std::vector<float> nw = H(b.norm_w), nb = H(b.norm_b);
        // The weight and bias have one entry per channel while n is flat with Hb channels per
        // frame, so i % Hb picks the channel.
        for (size_t i = 0; i < n.size(); ++i) n[i] = n[i] * nw[i % size_t(Hb)] + nb[i % size_t(Hb)];
        const int d = hp.boundary_dilations[j];
        std::vector<float> cb;
        // Padding grows with the dilation so that the row count stays M, which the residual add
        // below relies on. With kernel 3 and dilation 4 the padding is 4 on each side, matching a
        // reach of 4 frames either way.
        Vec c = bt::conv1d(n, M, Hb, H(b.conv_w), hp.boundary_kernel, Hb, hp.boundary_kernel / 2 * d, d, Hopt(b.conv_b, cb));
        for (double& v : c) v = bt::gelu_erf(v);
        y = bt::add(y, lin(c, b.pw_w, b.pw_b));
    }
    r.boundary = lin(y, w.bnd_cls_w, w.bnd_cls_b);
    return r;
}

// The result vectors are filled while the pass runs; afterwards the tests use g for lengths,
// shapes and whether a tensor exists. ctc and boundary stay empty when the graph has no such
// output.
struct EncOut {
    cv::EncoderGraph g;
    std::vector<float> enc_out, ctc, boundary;
    ravlin_status status = RAVLIN_OK;
};

// Runs one encoder graph through the session's runner. The weights are passed apart from the model
// so that a copy without packed aliases can be used, while the hyperparameters and the runner
// still come from the model.
EncOut run_encoder(Model& model, const cv::Weights& w, const cv::EncoderConfig& cfg, const std::vector<float>& mel) {
    EncOut out;
    ravlin::graph::GraphRunner::Pass pass;
    pass.what = "encoder";
    pass.n_nodes = 32768;
    // The callbacks share out.g by reference: build fills it, and inputs and read then find their
    // tensors there. Building must therefore come first.
    pass.build = [&](ggml_context* ctx) {
        out.g = cv::build_encoder_graph(ctx, w, model.hp(), cfg);
        return out.g.graph;
    };
    pass.inputs = [&] {
        // The byte count comes from the graph's input tensor, so mel must hold at least n_mels *
        // n_frames values for the n_frames in cfg.
        ggml_backend_tensor_set(out.g.mel_in, mel.data(), 0, ggml_nbytes(out.g.mel_in));
        cv::fill_encoder_inputs(out.g, model.hp());
    };
    pass.read = [&] {
        out.enc_out = H(out.g.enc_out);
        if (out.g.ctc_logits) out.ctc = H(out.g.ctc_logits);
        if (out.g.boundary_logits) out.boundary = H(out.g.boundary_logits);
    };
    out.status = model.s().runner.run(pass);
    return out;
}

// The weights without their packed aliases: the separate products.
cv::Weights unpacked(cv::Weights w) {
    for (cv::EncBlock& b : w.enc_blocks)
        b.qkv_w = b.ff1_gate_up_w = b.ff1_gate_up_b = b.ff2_gate_up_w = b.ff2_gate_up_b = nullptr;
    for (cv::DecBlock& b : w.dec_blocks) b.self_qkv_w = b.ffn_gate_up_w = nullptr;
    return w;
}

}  // namespace

TEST(CohereV2Encoder, SubsamplingArithmetic) {
    cv::HParams hp;
    hp.subsampling_kernel = 3;
    hp.subsampling_stride = 2;
    hp.subsampling_stages = 3;
    // Zero needs its own answer: with integer division the usual formula (n + 2p - k) / s + 1
    // would turn 0 into (0 + 2 - 3) / 2 + 1 = 1. A single frame does stay 1.
    EXPECT_EQ(cv::subsample_stage(0, hp), 0);
    EXPECT_EQ(cv::subsample_stage(1, hp), 1);
    EXPECT_EQ(cv::subsample_length(1001, hp), 126);  // 1001 -> 501 -> 251 -> 126
    // 128 goes to 64, 32 and 16 over the three stages.
    EXPECT_EQ(cv::subsample_length(128, hp), 16);    // the mel bins behind "enc.pre_encode.out.weight"
    hp.subsampling_stages = 0;
    EXPECT_EQ(cv::subsample_length(77, hp), 77);
}

TEST(CohereV2Encoder, RopeTables) {
    std::vector<float> cos, sin;
    // With base 10000 and 4 values per head there are two frequencies, 1 and 10000^(-2/4) = 0.01.
    // A row holds both and then repeats them, so two positions give 8 values.
    cv::rope_tables(10000.0f, 4, 0, 2, cos, sin);
    ASSERT_EQ(cos.size(), 8u);
    const std::vector<float> row1 = {std::cos(1.0f), std::cos(0.01f), std::cos(1.0f), std::cos(0.01f)};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(cos[size_t(4 + i)], row1[size_t(i)]) << i;
    // Index 5 is row 1, column 1: position 1 at the slower frequency.
    EXPECT_FLOAT_EQ(sin[5], std::sin(0.01f));
    // Row 0 is position 0, where every cosine is exactly 1, so exact comparison is fine.
    EXPECT_EQ(std::vector<float>(cos.begin(), cos.begin() + 4), std::vector<float>(4, 1.0f));
    cv::rope_tables(10000.0f, 4, 7, 1, cos, sin);  // a first position moves every row
    EXPECT_FLOAT_EQ(cos[0], std::cos(7.0f));
}

TEST(CohereV2Encoder, MatchesTheHostReferenceInEveryForm) {
    Model model;
    const cv::HParams& hp = model.hp();
    struct Case {
        int n_frames, n_valid;
        bool pointwise_direct, depthwise_direct, boundary_taps, packed;
    };
    // 41 frames with 40 valid: masks at every stage; 42 with 41: stage 0 unmasked, later masked; 37 of 37: none.
    const Case cases[] = {
        {41, 40, false, false, false, true},  {41, 40, true, false, false, true}, {41, 40, false, true, false, true},
        {41, 40, false, false, true, true},   {41, 40, true, true, true, false},  {42, 41, false, false, false, true},
        {42, 41, true, true, true, true},     {37, 37, false, false, false, true}, {37, 37, true, true, true, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.n_frames) + "/" + std::to_string(c.n_valid) + " pw" +
                                 std::to_string(c.pointwise_direct) + " dw" + std::to_string(c.depthwise_direct) +
                                 " taps" + std::to_string(c.boundary_taps) + " packed" + std::to_string(c.packed);
        // The seed depends on the frame count alone, so cases of equal length that differ in form
        // see the same mel.
        const std::vector<float> mel = random_values(size_t(hp.n_mels) * c.n_frames, 11u + c.n_frames, 1.0f);
        cv::EncoderConfig cfg;
        cfg.n_frames = c.n_frames;
        cfg.n_valid = c.n_valid;
        cfg.with_word_heads = true;
        cfg.pointwise_direct = c.pointwise_direct;
        cfg.depthwise_direct = c.depthwise_direct;
        cfg.boundary_taps = c.boundary_taps;
        // Clearing the aliases makes the builder use the separate products; the reference below is
        // computed from the model in both cases.
        const cv::Weights w = c.packed ? model.m().tensors : unpacked(model.m().tensors);
        const EncOut got = run_encoder(model, w, cfg, mel);
        // Fatal, because after a failed run there would be no outputs to compare.
        ASSERT_EQ(got.status, RAVLIN_OK) << name;
        const EncRef want = encoder_reference(model.m(), mel, c.n_frames, c.n_valid);
        EXPECT_EQ(got.g.n_enc_frames, want.T) << name;
        EXPECT_EQ(got.g.n_enc_valid, want.V) << name;
        // Both masks must exist exactly when padding survives the subsampling. A mask built
        // without need fails the test too.
        EXPECT_EQ(got.g.attn_mask != nullptr, want.V < want.T) << name;
        EXPECT_EQ(got.g.conv_mask != nullptr, want.V < want.T) << name;
        SCOPED_TRACE(name);
        bt::expect_close(got.enc_out, want.enc_out, 2e-4);
        bt::expect_close(got.ctc, want.ctc, 2e-4);
        // One boundary row per valid mel frame, not per padded one. This is checked before the
        // values so that a wrong length is reported as such.
        ASSERT_EQ(got.g.boundary_logits->ne[1], c.n_valid);
        bt::expect_close(got.boundary, want.boundary, 2e-4);
    }
}

TEST(CohereV2Encoder, FrontMasksFollowTheValidLengths) {
    Model model;
    const struct {
        int n_frames, n_valid;
        // The three entries stand for the first convolution, the depthwise one and the pointwise
        // one. The last two lengths are equal because a pointwise convolution does not shorten the
        // time axis.
        std::vector<bool> masked;  // per front convolution
        std::vector<int32_t> lengths;
    } cases[] = {
        {21, 20, {true, true, true}, {10, 5, 5}},     // an even valid count: a stage-0 mask
        {22, 21, {false, false, false}, {11, 6, 6}},  // odd: the lengths agree
        {40, 33, {true, true, true}, {17, 9, 9}},
    };
    for (const auto& c : cases) {
        cv::EncoderConfig cfg;
        cfg.n_frames = c.n_frames;
        cfg.n_valid = c.n_valid;
        // The graph is built but neither allocated nor computed: the masks, names and lengths are
        // settled during building.
        ggml_context* ctx = model.s().runner.begin(32768);
        const cv::EncoderGraph g = cv::build_encoder_graph(ctx, model.m().tensors, model.hp(), cfg);
        ASSERT_EQ(g.sub_masks.size(), 3u);
        EXPECT_EQ(g.sub_lengths, c.lengths) << c.n_frames;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(g.sub_masks[i] != nullptr, c.masked[i]) << c.n_frames << " mask " << i;
            if (g.sub_masks[i]) {
                EXPECT_STREQ(ggml_get_name(g.sub_masks[i]), ("enc.sub_mask." + std::to_string(i)).c_str());
            }
        }
        // Without word heads there is one output.
        EXPECT_EQ(g.ctc_logits, nullptr);
        EXPECT_EQ(g.boundary_logits, nullptr);
        EXPECT_NE(g.enc_out, nullptr);
    }
}

TEST(CohereV2Encoder, DumpsOfAFullLevelSinglePass) {
    Geometry geo;
    // Six layers with heads on 2 and 3 keep the first block, both head blocks and the last one
    // distinct, which the level 3 check at the end depends on.
    geo.enc_n_layers = 6;
    geo.ctc_layer = 2;
    geo.boundary_layer = 3;
    Model model(geo);
    const cv::HParams& hp = model.hp();
    for (const int level : {3, 2, 1}) {
        for (const bool long_form : {false, true}) {
            cv::EncoderConfig cfg;
            cfg.n_frames = 33;
            cfg.n_valid = 32;
            cfg.with_word_heads = true;
            cfg.dump_level = level;
            cfg.long_form_piece = long_form;
            ggml_context* ctx = model.s().runner.begin(32768);
            const cv::EncoderGraph g = cv::build_encoder_graph(ctx, model.m().tensors, hp, cfg);
            std::vector<std::string> got;
            for (const auto& d : g.dumps) got.push_back(d.first);
            // The encoder's share of the piece's dump names, in the order written.
            std::vector<std::string> want;
            // The expected names come from the list for a whole piece, so that list and the
            // encoder builder are held to the same names in the same order.
            for (std::string n : cv::piece_dump_names(hp, level, long_form, 0, 0, 0)) {
                // Long-form names carry a chunk prefix that the graph's own names lack; it is cut
                // off before comparing.
                if (long_form) n = n.substr(std::string("chunk.0.").size());
                // Skips the names that the encoder graph is not expected to write: the mel input,
                // the rotation tables, the CTC alignment and everything of the decoder.
                if (n.rfind("dec.", 0) == 0 || n == "enc.mel.in" || n.rfind("enc.rope.", 0) == 0 || n.rfind("ctc.align", 0) == 0)
                    continue;
                want.push_back(n);
            }
            EXPECT_EQ(got, want) << level << " " << long_form;
        }
    }
    // Level 3: internals of blocks 0, 2, 3 and 5 only, every block's output.
    cv::EncoderConfig cfg;
    cfg.n_frames = 33;
    cfg.n_valid = 32;
    cfg.dump_level = 3;
    ggml_context* ctx = model.s().runner.begin(32768);
    const cv::EncoderGraph g = cv::build_encoder_graph(ctx, model.m().tensors, hp, cfg);
    for (int i = 0; i < 6; ++i) {
        const std::string b = "enc.block." + std::to_string(i);
        const auto has = [&](const std::string& n) {
            return std::any_of(g.dumps.begin(), g.dumps.end(), [&](const auto& d) { return d.first == n; });
        };
        // Block 0 is the first, 5 the last, 2 feeds the CTC head and 3 the boundary head; blocks 1
        // and 4 must not show internals.
        EXPECT_EQ(has(b + ".attn.out"), i == 0 || i == 2 || i == 3 || i == 5) << i;
        EXPECT_TRUE(has(b + ".out")) << i;
    }
}

// ---- decoder ------------------------------------------------------------------

namespace {

// Logits rows [N][V] of one stream over `tokens` from position 0 (causal), with
// encoder rows [n_enc][Dd].
Vec decoder_reference(const cv::CohereV2Model& model, const std::vector<int32_t>& tokens, const Vec& enc, int n_enc) {
    const cv::HParams& hp = model.hparams;
    const cv::Weights& w = model.tensors;
    const int N = static_cast<int>(tokens.size()), M = hp.dec_d_model, D = hp.dec_head_dim, Hh = hp.dec_n_heads,
              G = hp.dec_n_kv_heads;
    const double eps = hp.dec_rms_norm_eps, scale = 1.0 / std::sqrt(double(D));
    const std::vector<float> emb = H(w.dec_embed);
    Vec x(static_cast<size_t>(N) * M);
    // Embedding lookup by row; each token id must be below the vocabulary size.
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < M; ++i) x[size_t(n) * M + i] = emb[size_t(tokens[size_t(n)]) * M + i];
    for (const cv::DecBlock& b : w.dec_blocks) {
        const Vec h = rms(x, b.norm_self, eps);
        Vec q = rms(lin(h, b.self_q_w, nullptr), b.self_q_norm, eps), k = rms(lin(h, b.self_k_w, nullptr), b.self_k_norm, eps);
        const Vec v = lin(h, b.self_v_w, nullptr);
        // Queries have Hh rows per token but keys have G, so the two divisors differ. With 4 query
        // heads and 2 key heads, row 5 is token 1 for q but token 2 for k.
        bt::rope_half(q, D, hp.dec_rope_theta, [&](size_t r) { return double(r / size_t(Hh)); });
        bt::rope_half(k, D, hp.dec_rope_theta, [&](size_t r) { return double(r / size_t(G)); });
        x = bt::add(x, lin(bt::attention(q, N, k, v, N, Hh, G, D, scale, [](int i, int j) { return j <= i; }),
                           b.self_out_w, nullptr));
        // Cross-attention has no rotation and no causal limit: every token may look at all n_enc
        // encoder rows. Unlike self-attention it uses the full number of heads for keys and values
        // too.
        const Vec qc = rms(lin(rms(x, b.norm_cross, eps), b.cross_q_w, nullptr), b.cross_q_norm, eps);
        const Vec kc = rms(lin(enc, b.cross_k_w, nullptr), b.cross_k_norm, eps), vc = lin(enc, b.cross_v_w, nullptr);
        x = bt::add(x, lin(bt::attention(qc, N, kc, vc, n_enc, Hh, Hh, D, scale, [](int, int) { return true; }),
                           b.cross_out_w, nullptr));
        const Vec f = rms(x, b.norm_ff, eps);
        x = bt::add(x, lin(bt::swiglu(lin(f, b.ffn_gate_w, nullptr), lin(f, b.ffn_up_w, nullptr)), b.ffn_down_w, nullptr));
    }
    // The embedding matrix serves again as the output projection, giving one logit per vocabulary
    // entry.
    return lin(rms(x, w.dec_final_norm, eps), w.dec_embed, nullptr);
}

// Decoding over several streams through the graphs, as the run drives them.
class Decoder {
public:
    Decoder(Model& model, const cv::Weights& w, int n_ctx, ggml_type type) : model_(model), w_(w), n_ctx_(n_ctx), type_(type) {}

    // Per stream: a cache of its encoder length, filled from `enc` [n_enc][Dd].
    void add_stream(const std::vector<float>& enc, int n_enc) {
        // Each cache sits behind its own pointer because streams keeps raw pointers to them;
        // growing this vector moves the owners but not the caches.
        caches_.push_back(std::make_unique<cv::KvCache>());
        ASSERT_TRUE(caches_.back()->init(model_.backend(), model_.hp(), n_ctx_, n_enc, type_));
        streams.push_back({caches_.back().get(), 0});
        std::pair<ggml_cgraph*, ggml_tensor*> gi;
        ravlin::graph::GraphRunner::Pass pass;
        pass.what = "cross-kv";
        pass.n_nodes = 1024;
        // This pass has no read step: the graph's results stay in the stream's cache, where the
        // decode graphs find them. It has to run before the stream's first decode.
        pass.build = [&](ggml_context* ctx) {
            gi = cv::build_cross_kv_graph(ctx, w_, model_.hp(), *caches_.back());
            return gi.first;
        };
        pass.inputs = [&] { ggml_backend_tensor_set(gi.second, enc.data(), 0, ggml_nbytes(gi.second)); };
        ASSERT_EQ(model_.s().runner.run(pass), RAVLIN_OK);
    }

    // A dynamic graph of `tokens` (T per stream, stream-major); logits [S*T][V] and argmax.
    void dynamic(const std::vector<int32_t>& tokens, int T, std::vector<float>& logits, std::vector<int32_t>& argmax) {
        cv::DecodeOptions o;
        o.n_tokens = T;
        cv::DecodeGraph g;
        ravlin::graph::GraphRunner::Pass pass;
        pass.what = "decode";
        pass.n_nodes = 16384;
        pass.build = [&](ggml_context* ctx) {
            g = cv::build_decode_graph(ctx, w_, model_.hp(), streams, o);
            return g.graph;
        };
        pass.inputs = [&] { cv::fill_decode_inputs(g, model_.hp(), streams, T, tokens); };
        pass.read = [&] { read(g, logits, argmax); };
        ASSERT_EQ(model_.s().runner.run(pass), RAVLIN_OK);
        // Advanced after the run, as building and filling take n_past to be the number of tokens
        // already cached. A failed run returns at the assertion and leaves it unchanged.
        for (auto& s : streams) s.n_past += T;
    }

    // One step of the static graph over a span: the graph is built and allocated
    // once per span and active set, then computed step after step.
    void step_static(const std::vector<int32_t>& tokens, int span, std::vector<float>& logits,
                     std::vector<int32_t>& argmax) {
        ravlin::graph::GraphRunner& r = model_.s().runner;
        // The comparison uses the capped span. With a cache of 16 and a requested 64, static_.span
        // is expected to be 16; comparing with 64 would rebuild the graph on each step.
        if (!static_.graph || static_.span != std::min(span, n_ctx_) || static_streams_ != streams.size()) {
            cv::DecodeOptions o;
            o.n_tokens = 1;
            o.n_ctx = n_ctx_;
            o.kv_span = span;
            static_ = cv::build_decode_graph(r.begin(16384), w_, model_.hp(), streams, o);
            static_streams_ = streams.size();
            // Allocation happens once per graph. The tests run their dynamic prefill before the
            // first static step and stay static after it, so no other pass comes between the
            // steps.
            ASSERT_EQ(r.alloc(static_.graph, "decode step"), RAVLIN_OK);
        }
        // The graph is reused, so the tokens and everything that depends on n_past must be written
        // anew before each compute.
        cv::fill_static_step_inputs(static_, model_.hp(), streams, tokens);
        ASSERT_EQ(r.compute(static_.graph, "decode step"), RAVLIN_OK);
        read(static_, logits, argmax);
        for (auto& s : streams) s.n_past += 1;
    }

    // The order of this vector fixes the order of the tokens passed in and of the logit rows and
    // argmax entries that come out.
    std::vector<cv::DecStream> streams;

private:
    static void read(const cv::DecodeGraph& g, std::vector<float>& logits, std::vector<int32_t>& argmax) {
        logits = H(g.logits);
        argmax.resize(static_cast<size_t>(ggml_nelements(g.argmax)));
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
    }

    Model& model_;
    cv::Weights w_;
    int n_ctx_;
    ggml_type type_;
    std::vector<std::unique_ptr<cv::KvCache>> caches_;
    cv::DecodeGraph static_;
    size_t static_streams_ = 0;
};

// Copies row r out of a flat row-major matrix; the overload below does the same for
// double-precision values.
std::vector<float> row(const std::vector<float>& m, size_t r, size_t width) {
    return std::vector<float>(m.begin() + static_cast<std::ptrdiff_t>(r * width),
                              m.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
}
Vec row(const Vec& m, size_t r, size_t width) {
    return Vec(m.begin() + static_cast<std::ptrdiff_t>(r * width), m.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
}

}  // namespace

TEST(CohereV2Decoder, CacheOfEitherTypeStartsCleared) {
    Model model;
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        cv::KvCache kv;
        ASSERT_TRUE(kv.init(model.backend(), model.hp(), 12, 5, type));
        const int64_t D = model.hp().dec_head_dim, G = model.hp().dec_n_kv_heads, Hh = model.hp().dec_n_heads,
                      L = model.hp().dec_n_layers;
        // Keys and values are stored with their first two axes swapped: keys as {head width,
        // positions}, values as {positions, head width}. The self caches are sized by context and
        // key/value heads, the cross caches by encoder length and all heads.
        const struct {
            ggml_tensor* t;
            const char* name;
            std::vector<int64_t> ne;
        } parts[] = {{kv.self_k, "dec.cache.self_k", {D, 12, G, L}},
                     {kv.self_v, "dec.cache.self_v", {12, D, G, L}},
                     {kv.cross_k, "dec.cache.cross_k", {D, 5, Hh, L}},
                     {kv.cross_v, "dec.cache.cross_v", {5, D, Hh, L}}};
        for (const auto& p : parts) {
            EXPECT_EQ(p.t->type, type);
            EXPECT_STREQ(ggml_get_name(p.t), p.name);
            EXPECT_EQ(std::vector<int64_t>(p.t->ne, p.t->ne + 4), p.ne) << p.name;
            // Filled with ones first, so that the zeros checked below must have been read from the
            // tensor.
            std::vector<uint8_t> bytes(ggml_nbytes(p.t), 1);
            ggml_backend_tensor_get(p.t, bytes.data(), 0, bytes.size());
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) << p.name;
        }
        EXPECT_EQ(kv.n_ctx, 12);
        EXPECT_EQ(kv.n_enc, 5);
        kv.free();
        kv.free();  // twice is fine
        EXPECT_EQ(kv.buffer, nullptr);
        EXPECT_EQ(kv.self_k, nullptr);
    }
}

TEST(CohereV2Decoder, MatchesTheHostReference) {
    Model model;
    const cv::HParams& hp = model.hp();
    const size_t V = static_cast<size_t>(hp.vocab_size), Dd = static_cast<size_t>(hp.dec_d_model);
    const std::vector<int32_t> prompt = {3, 7, 4, 300};
    const std::vector<std::vector<int32_t>> continuation = {{310, 2, 280, 11, 5}, {4, 4, 299, 301, 9}, {0, 17, 280, 3, 8}};
    const std::vector<int> n_enc = {6, 9, 4};
    struct Case {
        int streams;
        bool stat;
        ggml_type type;
        bool packed;
        // Half precision keeps about 11 significant bits, so the F16 caches get a tolerance 30
        // times wider than the F32 ones.
        double tol;
    };
    const Case cases[] = {
        {1, false, GGML_TYPE_F32, true, 1e-4},  {1, true, GGML_TYPE_F32, true, 1e-4},
        {3, false, GGML_TYPE_F32, true, 1e-4},  {3, true, GGML_TYPE_F32, false, 1e-4},
        {1, false, GGML_TYPE_F16, true, 3e-3},  {3, true, GGML_TYPE_F16, true, 3e-3},
        {3, false, GGML_TYPE_F16, false, 3e-3},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.streams) + (c.stat ? " static " : " dynamic ") +
                                 (c.type == GGML_TYPE_F16 ? "f16" : "f32") + (c.packed ? " packed" : "");
        SCOPED_TRACE(name);
        // 16 positions hold the 4 prompt tokens and 5 continuation tokens with room to spare.
        Decoder dec(model, c.packed ? model.m().tensors : unpacked(model.m().tensors), 16, c.type);
        std::vector<Vec> want;
        for (int s = 0; s < c.streams; ++s) {
            const std::vector<float> enc = random_values(size_t(n_enc[size_t(s)]) * Dd, 40u + s, 1.0f);
            dec.add_stream(enc, n_enc[size_t(s)]);
            // The reference gets prompt and continuation in one go, 9 tokens, so its rows 0 to 3
            // check the prefill and rows 4 to 8 the steps.
            std::vector<int32_t> all = prompt;
            all.insert(all.end(), continuation[size_t(s)].begin(), continuation[size_t(s)].end());
            want.push_back(decoder_reference(model.m(), all, bt::to_vec(enc), n_enc[size_t(s)]));
        }
        // Prefill: the prompt of every stream in one graph.
        std::vector<int32_t> tokens, argmax;
        // All streams share the prompt and differ in encoder rows and lengths, so a mix-up between
        // streams shows in the logits.
        for (int s = 0; s < c.streams; ++s) tokens.insert(tokens.end(), prompt.begin(), prompt.end());
        std::vector<float> logits;
        dec.dynamic(tokens, static_cast<int>(prompt.size()), logits, argmax);
        // Logits are stream-major: with 4 prompt tokens, token 1 of stream 2 is row 2 * 4 + 1 = 9.
        for (int s = 0; s < c.streams; ++s)
            for (size_t t = 0; t < prompt.size(); ++t)
                bt::expect_close(row(logits, size_t(s) * prompt.size() + t, V), row(want[size_t(s)], t, V), c.tol);
        // Steps of one token per stream.
        for (size_t k = 0; k < continuation[0].size(); ++k) {
            tokens.clear();
            for (int s = 0; s < c.streams; ++s) tokens.push_back(continuation[size_t(s)][k]);
            if (c.stat)
                dec.step_static(tokens, 64, logits, argmax);
            else
                dec.dynamic(tokens, 1, logits, argmax);
            for (int s = 0; s < c.streams; ++s) {
                // Step k feeds the token at position 4 + k, so its logits belong to that row of
                // the reference.
                bt::expect_close(row(logits, size_t(s), V), row(want[size_t(s)], prompt.size() + k, V), c.tol);
                const std::vector<float> r = row(logits, size_t(s), V);
                // max_element returns the first of equal maxima, so the graph's argmax is held to
                // the lowest index on a tie.
                EXPECT_EQ(argmax[size_t(s)], std::max_element(r.begin(), r.end()) - r.begin());
            }
        }
    }
}

TEST(CohereV2Decoder, StaticAndDynamicStepsAgree) {
    Model model;
    const size_t V = static_cast<size_t>(model.hp().vocab_size), Dd = static_cast<size_t>(model.hp().dec_d_model);
    const std::vector<int32_t> prompt = {3, 7, 4};
    std::vector<std::vector<float>> dyn, sta;
    for (const bool stat : {false, true}) {
        // Each form starts with a fresh decoder and the same seeds, so both begin from the same
        // encoder rows and prompt. 3 prompt tokens and 7 steps fill the 10 positions exactly.
        Decoder dec(model, model.m().tensors, 10, GGML_TYPE_F32);
        for (int s = 0; s < 3; ++s) dec.add_stream(random_values(size_t(5 + s) * Dd, 70u + s, 1.0f), 5 + s);
        std::vector<int32_t> tokens, argmax;
        for (int s = 0; s < 3; ++s) tokens.insert(tokens.end(), prompt.begin(), prompt.end());
        std::vector<float> logits;
        dec.dynamic(tokens, 3, logits, argmax);
        // Steps up to the cap, with a span that stays at the cache (64 is capped to 10).
        for (int k = 0; k < 7; ++k) {
            tokens = {20 + k, 40 + k, 60 + k};
            if (stat)
                dec.step_static(tokens, 64, logits, argmax);
            else
                dec.dynamic(tokens, 1, logits, argmax);
            (stat ? sta : dyn).push_back(logits);
        }
    }
    ASSERT_EQ(dyn.size(), sta.size());
    // The two forms are held closer to each other than either is to the double-precision
    // reference, 2e-5 against 1e-4.
    for (size_t k = 0; k < dyn.size(); ++k) bt::expect_close(sta[k], dyn[k], 2e-5);
    EXPECT_EQ(dyn[0].size(), 3 * V);
}

TEST(CohereV2Decoder, SuccessorWeightsDecodeTheirTokens) {
    const Geometry g = fx::cohere_v2_successor_geometry();
    const fx::CohereV2Vocab& v = g.vocab;
    const int32_t eos = v.id("<|endoftext|>");
    // Maps each token id to the one that should follow it. Whatever no chain sets leads straight
    // to the end token.
    std::vector<int32_t> next(g.vocab_size, eos);
    // Links neighbouring pieces of a list; the last piece gets no successor here and keeps the
    // default. A piece has one successor, so a later chain naming it again would replace the
    // earlier link.
    const auto chain = [&](std::vector<std::string> pieces) {
        for (size_t i = 0; i + 1 < pieces.size(); ++i) next[size_t(v.id(pieces[i]))] = v.id(pieces[i + 1]);
    };
    const std::string ws = "\xE2\x96\x81";
    chain({"<|en|>", ws + "hello", ws + "the", ws + "cat", ws + "sat", ".", "<|endoftext|>"});
    chain({"<|ja|>", "\xE6\x97\xA5", "\xE6\x9C\xAC", "\xE8\xAA\x9E", "<|endoftext|>"});
    // The edit puts the successor table into the weights, so a correct decoder must name
    // next[token] whatever random encoder rows it is given.
    Model model(g, {.edit = fx::cohere_v2_successor_edit(g, next)});
    const int32_t sot = v.id("<|startoftranscript|>"), verbatim = v.id("<|verbatim|>");
    // The third prompt ends in a token outside both chains, so that stream finishes at once and
    // its text is empty.
    const std::vector<std::vector<int32_t>> prompts = {
        {sot, verbatim, v.id("<|en|>")}, {sot, verbatim, v.id("<|ja|>")}, {sot, verbatim, v.id("<|auto|>")}};
    const std::vector<std::string> texts = {"hello the cat sat.", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""};
    for (const bool stat : {false, true}) {
        for (const int n_streams : {1, 3}) {
            SCOPED_TRACE(std::string(stat ? "static " : "dynamic ") + std::to_string(n_streams));
            Decoder dec(model, model.m().tensors, 16, GGML_TYPE_F16);
            std::vector<int32_t> tokens, argmax;
            std::vector<float> logits;
            for (int s = 0; s < n_streams; ++s) {
                dec.add_stream(random_values(size_t(4) * g.dec_d_model, 90u + s, 1.0f), 4);
                tokens.insert(tokens.end(), prompts[size_t(s)].begin(), prompts[size_t(s)].end());
            }
            dec.dynamic(tokens, 3, logits, argmax);
            std::vector<std::vector<int32_t>> out(static_cast<size_t>(n_streams));
            std::vector<int32_t> last(static_cast<size_t>(n_streams));
            for (int s = 0; s < n_streams; ++s) {
                // Every prompt position already names its successor.
                for (int t = 0; t < 3; ++t)
                    EXPECT_EQ(argmax[size_t(s * 3 + t)], next[size_t(prompts[size_t(s)][size_t(t)])]);
                // Entry 3 * s + 2 belongs to the last prompt token of stream s and is its first
                // generated token.
                last[size_t(s)] = argmax[size_t(s * 3 + 2)];
            }
            // Greedy steps, every stream fed its own last token until all ended.
            for (int step = 0; step < 8; ++step) {
                bool any = false;
                // The end token is not collected. The longest chain has five pieces, so the sixth
                // round finds every stream ended and breaks, within the limit of 8.
                for (int s = 0; s < n_streams; ++s)
                    if (last[size_t(s)] != eos) out[size_t(s)].push_back(last[size_t(s)]), any = true;
                if (!any) break;
                if (stat)
                    dec.step_static(last, 64, logits, argmax);
                else
                    dec.dynamic(last, 1, logits, argmax);
                // An ended stream keeps its end token and goes on being fed it, because the graph
                // takes one token from every stream; its later argmax is ignored.
                for (int s = 0; s < n_streams; ++s)
                    if (last[size_t(s)] != eos) last[size_t(s)] = argmax[size_t(s)];
            }
            for (int s = 0; s < n_streams; ++s)
                EXPECT_EQ(model.m().text.decode(out[size_t(s)].data(), out[size_t(s)].size()), texts[size_t(s)]) << s;
        }
    }
}
