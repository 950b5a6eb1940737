// Moonshine Streaming graphs on tiny models against a double-precision host
// implementation: the frame embedder (per-frame normalisation, compression,
// causal convolutions), the sliding-window encoder with its masks, the
// adapter, the cross keys and values of one window committed into the cache,
// and the decoder with its own output head.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "arch/moonshine/moonshine_test_support.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/seams/test_files.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "graph/block_test_support.h"

namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
namespace mss = ravlin::moonshine_streaming;
using Loaded = ms::test::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;
using ms::test::noise;
using ms::test::values;
using L = ms::test::DecoderReference;

namespace {

// Runs the graphs on tiny fixture models and compares their results with the same arithmetic done
// in plain double-precision code. The encoder and adapter go through the session-level functions,
// the cross and decoder graphs through this helper. Its two callbacks share a build struct:
// `build` assigns it and `inputs` then uploads into its tensors, so the struct must outlive the
// call, and results are read from it afterwards. The cache tests depend on order: keys and values
// have to be in the cache before anything reads them.
void run(mss::MoonshineStreamingSession& s, const std::function<ggml_cgraph*(ggml_context*)>& build,
         const std::function<void()>& inputs) {
    ravlin::graph::GraphRunner::Pass pass;
    pass.what = "test";
    pass.n_nodes = 16384;
    pass.build = build;
    pass.inputs = inputs;
    // A failed ASSERT leaves just this helper; the calling test carries on after it.
    ASSERT_EQ(s.runner.run(pass), RAVLIN_OK);
}

// The reference embedder and encoder.
bt::Vec encoder_reference(const mss::MoonshineStreamingModel& m, const std::vector<float>& samples) {
    const mss::MoonshineStreamingHParams& hp = m.hparams;
    const mss::MoonshineStreamingWeights& w = m.tensors;
    // Vectors are laid out frame after frame, so value i of frame f sits at f * fl + i.
    const int fl = hp.frame_len, e = hp.enc_d_model, n = static_cast<int>(samples.size()) / fl;
    const double k = std::exp(double(values(w.comp_log_k)[0]));
    bt::Vec y(samples.size());
    for (int f = 0; f < n; ++f) {
        double mean = 0, var = 0;
        for (int i = 0; i < fl; ++i) mean += samples[static_cast<size_t>(f * fl + i)] / double(fl);
        // The variance divides by the frame length, not by one less, to agree with ggml_norm.
        for (int i = 0; i < fl; ++i) var += std::pow(samples[static_cast<size_t>(f * fl + i)] - mean, 2) / fl;
        // Epsilon is added to the variance under the root, and std::asinh stands in for the
        // graph's sign and logarithm form, giving an independent check of it.
        for (int i = 0; i < fl; ++i)
            y[static_cast<size_t>(f * fl + i)] =
                std::asinh(k * (samples[static_cast<size_t>(f * fl + i)] - mean) / std::sqrt(var + hp.cmvn_eps));
    }
    bt::Vec x = L::lin(y, w.emb_linear_w);
    for (double& v : x) v = bt::silu(v);
    const std::vector<float> b1 = values(w.emb_conv1_b), b2 = values(w.emb_conv2_b);
    // Kernel 5, stride 2 and four zeros in front, widening e to 2e; the second convolution returns
    // to e and has no activation after it.
    x = bt::conv1d(x, e, values(w.emb_conv1_w), 5, 2 * e, 2, 4, &b1);
    for (double& v : x) v = bt::silu(v);
    x = bt::conv1d(x, 2 * e, values(w.emb_conv2_w), 5, e, 2, 4, &b2);
    const int heads = hp.enc_n_heads, dh = hp.enc_head_dim;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const mss::MoonshineStreamingEncBlock& b = w.enc_blocks[i];
        // The windows are stored flat as left and right pairs, so block 1 reads entries 2 and 3.
        // The clamp mirrors build_sliding_window_mask.
        const int left = std::max(hp.sliding_windows[2 * i], 1), right = std::max(hp.sliding_windows[2 * i + 1], 1);
        bt::Vec h = bt::layer_norm(x, e, values(b.norm_attn_w), nullptr, 1e-5);
        // The right width includes the frame itself: windows (3, 1) open two earlier frames and
        // the current one, and none ahead.
        const bt::Vec o = bt::attention(L::lin(h, b.attn.q_w), L::lin(h, b.attn.k_w), L::lin(h, b.attn.v_w), heads, dh,
                                        [&](int q, int kk) { return (q - kk >= 0 && q - kk < left) || (kk - q >= 1 && kk - q < right); });
        x = bt::add(x, L::lin(o, b.attn.out_w));
        h = bt::layer_norm(x, e, values(b.norm_ffn_w), nullptr, 1e-5);
        const std::vector<float> f1 = values(b.fc1_b), f2 = values(b.fc2_b);
        bt::Vec u = L::lin(h, b.fc1_w, &f1);
        for (double& v : u) v = bt::gelu_erf(v);
        x = bt::add(x, L::lin(u, b.fc2_w, &f2));
    }
    return bt::layer_norm(x, e, values(w.enc_final_norm_w), nullptr, 1e-5);
}

// One encoder model to try. log_k overwrites the stored logarithm of the compression gain, so the
// default 0 means a gain of 1.
struct EncoderCase {
    const char* what;
    fx::MoonshineStreamingGeometry g;
    float log_k = 0.0f;
};

}  // namespace

// Each case writes its own model file, encodes the same noise as one window and compares all four
// output frames with encoder_reference.
TEST(MoonshineStreamingGraphs, EncoderMatchesTheHostReference) {
    std::vector<EncoderCase> cases;
    cases.push_back({"windows (4, 2) and (3, 1)", fx::MoonshineStreamingGeometry::tiny()});
    {
        // Attention narrower than the width, heads padded from 16 to 24.
        EncoderCase c{"attention width 32 in a 40-wide encoder, padded heads", fx::MoonshineStreamingGeometry::tiny()};
        c.g.enc_d_model = 40;
        // The projection lets the encoder width differ from the decoder's; without it the adapter
        // graph would be refused.
        c.g.adapter_has_proj = true;
        c.g.pad_head_dim_to = 24;
        cases.push_back(c);
    }
    {
        // Windows below 1 count as 1: every frame still sees itself (no empty softmax row).
        EncoderCase c{"windows of 0 and below", fx::MoonshineStreamingGeometry::tiny()};
        // Both pairs clamp to (1, 1), so in either block a frame attends to itself alone.
        c.g.windows = {{0, 0}, {-3, 1}};
        cases.push_back(c);
    }
    {
        // A large compression gain: sign(u) log(|u| + sqrt(u^2 + 1)) stays exact for large negative u.
        EncoderCase c{"compression gain e^9", fx::MoonshineStreamingGeometry::tiny(), 9.0f};
        cases.push_back(c);
    }
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The callback replaces a single tensor, the gain, and returns false for the other names.
        const Loaded l([&](fx::GgufWriter& w) {
            fx::moonshine_streaming_gguf_model(w, c.g, GGML_TYPE_F32, 1,
                                               [&](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
                                                   if (name != "enc.embedder.comp.log_k") return false;
                                                   v[0] = c.log_k;
                                                   return true;
                                               });
        });
        mss::MoonshineStreamingSession& s = l.s();
        // 1040 samples: 13 embedder frames, 7 after the first convolution, 4 encoder frames.
        const std::vector<float> samples = noise(1040, 3, 0.8f);
        std::vector<float> got;
        int32_t t = 0;
        ASSERT_EQ(mss::encode_window_to_host(s, l.m(), samples.data(), 1040, false, got, t), RAVLIN_OK);
        EXPECT_EQ(t, 4);
        // A mask row without an open entry, or a logarithm of zero in the compression, would show
        // up here as a NaN or an infinity.
        for (float v : got) ASSERT_TRUE(std::isfinite(v));
        bt::expect_close(got, encoder_reference(l.m(), samples), 2e-3);
    }
}

// Checks the position offset, the optional projection and two refusals: frames beyond the position
// table, and widths that differ with no projection.
TEST(MoonshineStreamingGraphs, AdapterAddsPositionRowsAndProjects) {
    struct Case {
        const char* what;
        bool proj;
        int32_t dec_d_model, dec_head_dim;
    };
    // Head width changes along with model width, so 32 / 16 and 48 / 24 both stay at two.
    for (const Case& c : {Case{"no projection", false, 32, 16}, Case{"projection to 48", true, 48, 24}}) {
        SCOPED_TRACE(c.what);
        fx::MoonshineStreamingGeometry g;
        g.adapter_has_proj = c.proj;
        g.dec_d_model = c.dec_d_model;
        g.dec_head_dim = c.dec_head_dim;
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, g); });
        const mss::MoonshineStreamingHParams& hp = l.m().hparams;
        // A start other than 0 matters: frames 0 to 2 must take table rows 5 to 7, so code that
        // ignored the offset would fail.
        const int e = hp.enc_d_model, n = 3, p0 = 5;
        const std::vector<float> frames = noise(static_cast<size_t>(e) * n, 8, 1.0f);
        std::vector<float> got;
        ASSERT_EQ(mss::apply_adapter_window(l.s(), l.m(), frames.data(), n, p0, false, got), RAVLIN_OK);
        const std::vector<float> table = values(l.m().tensors.adapter_pos_emb);
        bt::Vec want(frames.begin(), frames.end());
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < e; ++k) want[static_cast<size_t>(i * e + k)] += table[static_cast<size_t>((p0 + i) * e + k)];
        // Projected after the addition, as in the graph; the table rows have encoder width and
        // could not be added to projected frames.
        if (c.proj) want = L::lin(want, l.m().tensors.adapter_proj);
        bt::expect_close(got, want, 1e-4);
        // Frames past the position table are refused.
        ravlin::test_seams::LogCapture log;
        // Starting at 64 - 2 = 62, three frames need rows 62, 63 and 64, and the last of these is
        // one past the end.
        EXPECT_EQ(mss::apply_adapter_window(l.s(), l.m(), frames.data(), n, hp.max_position_embeddings - 2, false, got),
                  RAVLIN_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("moonshine_streaming adapter: frames [62, 65) exceed the 64-entry position table"));
    }
    // Without a projection the widths must agree: no graph.
    fx::MoonshineStreamingGeometry g;
    g.dec_d_model = 48;
    g.dec_head_dim = 24;
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, g); });
    ravlin::test_seams::LogCapture log;
    // The builder is called directly here, outside a runner pass, so the session's ggml context
    // has to be set up first.
    ASSERT_TRUE(mss::ensure_compute_ctx(l.s(), 4u << 20));
    EXPECT_EQ(mss::build_adapter_graph(l.s().runner.ctx, l.m().tensors, l.m().hparams, 2).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine_streaming adapter: enc_h (32) != dec_h (48) but adapter_has_proj=false"));
}

// Follows the streaming route: project two windows, join them on the host, commit them together
// and compare the cache with a projection of all four frames in one go. Both cache types are
// covered because the commit converts on copy.
TEST(MoonshineStreamingGraphs, WindowKeysAndValuesCommittedIntoTheCache) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(type == GGML_TYPE_F16 ? "F16 cache" : "F32 cache");
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, {}); });
        mss::MoonshineStreamingSession& s = l.s();
        const mss::MoonshineStreamingHParams& hp = l.m().hparams;
        const int d = hp.dec_d_model, t = 4;
        const std::vector<float> adapted = noise(static_cast<size_t>(d) * t, 12, 1.0f);
        // Keys and values of two windows (3 frames, then 1), kept on the host.
        std::vector<std::vector<float>> keys(static_cast<size_t>(hp.dec_n_layers)), vals(keys.size());
        // The pairs are first frame and count. They cover 0 to 2 and then 3, without gap or
        // overlap, which the appending below relies on.
        for (const auto& [first, count] : {std::pair{0, 3}, std::pair{3, 1}}) {
            mss::CrossKVProjectionBuild g;
            run(s, [&](ggml_context* ctx) { return (g = mss::build_cross_kv_projection_graph(ctx, l.m().tensors, hp, count)).graph; },
                [&] {
                    // Skips the frames of earlier windows: the second window starts 3 * d floats
                    // in and uploads d floats.
                    ggml_backend_tensor_set(g.input, adapted.data() + static_cast<size_t>(first) * d, 0,
                                            static_cast<size_t>(count) * d * sizeof(float));
                });
            for (size_t layer = 0; layer < keys.size(); ++layer) {
                // Frames are the slower dimension, so appending one window's values after
                // another's gives the layout of a single four-frame tensor.
                const std::vector<float> k = values(g.keys[layer]), v = values(g.values[layer]);
                keys[layer].insert(keys[layer].end(), k.begin(), k.end());
                vals[layer].insert(vals[layer].end(), v.begin(), v.end());
            }
        }
        // The cache is created for exactly t cross frames, so the layers lie back to back and can
        // be cut out by per_layer below.
        ASSERT_TRUE(ms::kv_cache_init(s.kv, l.m().plan.primary, hp.max_position_embeddings, t, d, hp.dec_n_layers, type));
        mss::CrossKVCommitBuild c;
        run(s, [&](ggml_context* ctx) { return (c = mss::build_cross_kv_commit_graph(ctx, hp, s.kv, t)).graph; },
            [&] {
                for (size_t layer = 0; layer < keys.size(); ++layer) {
                    ggml_backend_tensor_set(c.keys[layer], keys[layer].data(), 0, keys[layer].size() * sizeof(float));
                    ggml_backend_tensor_set(c.values[layer], vals[layer].data(), 0, vals[layer].size() * sizeof(float));
                }
            });
        // The cache holds W_k x and W_v x of every frame, layer after layer.
        const size_t per_layer = static_cast<size_t>(t) * d;
        for (const auto& [tensor, which] : {std::pair{s.kv.k_cross, 0}, std::pair{s.kv.v_cross, 1}}) {
            std::vector<float> cache(static_cast<size_t>(ggml_nelements(tensor)));
            // The tensor read returns raw bytes in the stored type, so half-precision values are
            // fetched as such and widened one by one.
            if (type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> half(cache.size());
                ggml_backend_tensor_get(tensor, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
                for (size_t i = 0; i < half.size(); ++i) cache[i] = ggml_fp16_to_fp32(half[i]);
            } else {
                ggml_backend_tensor_get(tensor, cache.data(), 0, cache.size() * sizeof(float));
            }
            for (size_t layer = 0; layer < keys.size(); ++layer) {
                const auto& a = l.m().tensors.dec_blocks[layer].cross_attn;
                const bt::Vec want = L::lin(bt::to_vec(adapted), which == 0 ? a.k_w : a.v_w);
                // Half precision keeps about 11 significant bits, a relative error near 5e-4,
                // hence the wider tolerance for the F16 cache.
                bt::expect_close(std::vector<float>(cache.begin() + static_cast<ptrdiff_t>(layer * per_layer),
                                                    cache.begin() + static_cast<ptrdiff_t>((layer + 1) * per_layer)),
                                 want, type == GGML_TYPE_F16 ? 2e-3 : 1e-5);
            }
        }
        ravlin::test_seams::LogCapture log;
        ASSERT_TRUE(mss::ensure_compute_ctx(s, 4u << 20));
        // The cache is valid this time, so the zero frame count alone causes the refusal, and the
        // message must say so.
        EXPECT_EQ(mss::build_cross_kv_commit_graph(s.runner.ctx, hp, s.kv, 0).graph, nullptr);
        EXPECT_TRUE(log.contains("T_enc=0, cache=ok)"));
    }
}

// Feeds tokens one at a time through the cached decoder and compares each step with a reference
// that sees the whole sequence. This covers the separate output head as well as the keys and
// values carried from step to step.
TEST(MoonshineStreamingGraphs, DecoderUsesItsOwnOutputHead) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, {}); });
    mss::MoonshineStreamingSession& s = l.s();
    const mss::MoonshineStreamingHParams& hp = l.m().hparams;
    const ms::DecoderParts parts = mss::decoder_parts(l.m().tensors, hp);
    // The head must be the model's lm_head tensor itself; a decoder tied to the token embedding
    // would produce other logits.
    ASSERT_EQ(parts.head, l.m().tensors.lm_head);
    EXPECT_EQ(parts.n_rot, 12);  // 16 x 0.8 = 12.8
    const int d = hp.dec_d_model, v = hp.vocab_size, t = 3;
    const std::vector<float> adapted = noise(static_cast<size_t>(d) * t, 13, 1.0f);
    const std::vector<int32_t> ids = {hp.decoder_start_token_id, 9, 4, 17};
    const bt::Vec want = ms::test::DecoderReference(parts).logits(ids, bt::to_vec(adapted));
    // The cache has to exist before the cross graph is built, because that graph writes into it.
    ASSERT_EQ(mss::ensure_kv_cache_for_T(s, l.m(), t), RAVLIN_OK);
    ms::CrossKvGraph cg;
    // Runs once, ahead of the decoder steps, which read the stored cross keys and values and never
    // see the adapted frames.
    run(s, [&](ggml_context* ctx) { return (cg = mss::build_cross_kv_graph(ctx, l.m().tensors, hp, s.kv, t)).graph; },
        [&] { ggml_backend_tensor_set(cg.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float)); });
    // Steps must go in order: position i attends to the self-attention entries that steps 0 to i -
    // 1 left in s.kv.
    for (size_t i = 0; i < ids.size(); ++i) {
        ms::DecoderGraph g;
        const int32_t pos = static_cast<int32_t>(i);
        run(s, [&](ggml_context* ctx) { return (g = ms::build_decoder_graph_kv(ctx, parts, s.kv, 1, pos, t, true, true)).graph; },
            [&] {
                ggml_backend_tensor_set(g.token_ids, &ids[i], 0, sizeof(int32_t));
                ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(int32_t));
            });
        // The reference holds one row of v logits per token, so step i is compared with the values
        // from i * v up to (i + 1) * v.
        bt::expect_close(values(g.logits), bt::Vec(want.begin() + i * v, want.begin() + (i + 1) * v), 2e-3);
    }
}
