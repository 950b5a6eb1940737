// Moonshine graphs on tiny models against a double-precision host
// implementation: the stem, the rotary encoder with and without padded heads,
// the decoder over its cache one token at a time, the reusable step graph and
// the batched step graph, and the SwiGLU halves.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_test_support.h"
#include "fixtures/moonshine_fixture.h"
#include "graph/block_test_support.h"

namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
using Loaded = ms::test::Loaded<ms::MoonshineModel, ms::MoonshineSession>;
using ms::test::noise;
using ms::test::values;

namespace {

// One model shape to test. The tests pass `what` to SCOPED_TRACE, so a failed expectation inside
// the loop names the geometry that produced it.
struct Case {
    const char* what;
    fx::MoonshineGeometry g;
};

// The default tiny model (head 16, 14 rotated), and one whose heads of 36 are
// padded to 64 (32 rotated).
std::vector<Case> geometries() {
    fx::MoonshineGeometry padded;
    padded.d_model = 72;
    // The last stem channel count has to equal d_model, because the output of the third
    // convolution goes straight into encoder blocks of that width.
    padded.channels = {72, 40, 72};
    fx::MoonshineGeometry unpadded = padded;
    padded.pad_head_dim_to = 32;
    // The encoder pads these to 40 itself.
    return {{"heads of 16", fx::MoonshineGeometry::tiny()},
            {"heads of 36 padded to 64", padded},
            {"heads of 36", unpadded}};
}

// The reference encoder: stem stages, then the rotary blocks.
struct EncoderReference {
    // Snapshots in double precision, taken at the same points as the graph tensors they are
    // compared with: conv1 after its tanh, groupnorm after scale and shift, conv3 after its GELU,
    // and final after the closing layer norm.
    bt::Vec conv1, groupnorm, conv3, final;
};
// Recomputes the encoder with plain loops over the weights of the loaded model, so that the graph
// and the reference share their parameters but not their arithmetic. Data is kept frame by frame
// with the channels of a frame adjacent, the order in which the graph's stages are read back.
EncoderReference encoder_reference(const ms::MoonshineModel& m, const std::vector<float>& samples) {
    const ms::MoonshineHParams& hp = m.hparams;
    const ms::MoonshineWeights& w = m.tensors;
    EncoderReference r;
    const int c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], d = hp.enc_d_model;
    // The samples enter as a single channel. This first convolution has no bias, hence the null
    // pointer, while the next two pass theirs.
    bt::Vec x = bt::conv1d(bt::to_vec(samples), 1, values(w.conv0_w), hp.conv_kernel_sizes[0], c0, hp.conv_strides[0], 0,
                           nullptr);
    for (double& v : x) v = std::tanh(v);
    r.conv1 = x;
    // The statistics cover every channel and every frame together, which makes this a group norm
    // with one group. The variance divides by the full element count, not by count minus one.
    double mean = 0, var = 0;
    for (double v : x) mean += v / x.size();
    for (double v : x) var += (v - mean) * (v - mean) / x.size();
    // Scale and shift are per channel although the mean and variance are shared. The channel is `i
    // % c0`: with c0 = 72, element 75 is channel 3 of frame 1.
    const std::vector<float> gw = values(w.conv_norm_w), gb = values(w.conv_norm_b);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (x[i] - mean) / std::sqrt(var + hp.groupnorm_eps) * gw[i % c0] + gb[i % c0];
    r.groupnorm = x;
    const std::vector<float> b1 = values(w.conv1_b), b2 = values(w.conv2_b);
    x = bt::conv1d(x, c0, values(w.conv1_w), hp.conv_kernel_sizes[1], c1, hp.conv_strides[1], 0, &b1);
    for (double& v : x) v = bt::gelu_erf(v);
    x = bt::conv1d(x, c1, values(w.conv2_w), hp.conv_kernel_sizes[2], d, hp.conv_strides[2], 0, &b2);
    for (double& v : x) v = bt::gelu_erf(v);
    r.conv3 = x;

    // The frame count follows from the stem's output instead of being passed in: 24 frames of
    // width 72 give 1728 values, and 1728 / 72 = 24.
    const int heads = hp.enc_n_heads, dh = d / heads, t = static_cast<int>(x.size()) / d;
    // The rotated width comes from the true head width, not from a padded one. Heads of 36 rotate
    // 32 values and leave the other 4 as they are, so padding in the graph must not change the
    // result.
    const int n_rot = ms::rotary_dims(dh, hp.partial_rotary_factor);
    std::vector<int> pos(static_cast<size_t>(t));
    std::iota(pos.begin(), pos.end(), 0);
    using L = ms::test::DecoderReference;
    // Pre-norm blocks: attention and feed-forward both read a normalised copy of x, and their
    // results are added to the unnormalised x. The layer norms have a weight but no bias.
    for (const ms::MoonshineEncBlock& b : w.enc_blocks) {
        bt::Vec h = bt::layer_norm(x, d, values(b.norm_attn_w), nullptr, 1e-5);
        bt::Vec q = L::lin(h, b.attn.q_w), k = L::lin(h, b.attn.k_w), v = L::lin(h, b.attn.v_w);
        // Queries and keys are rotated with the same positions and values are not, so position
        // affects the attention scores but not the content that is mixed. No mask is passed to the
        // attention.
        bt::rope_pairs(q, heads, dh, n_rot, hp.rope_theta, pos);
        bt::rope_pairs(k, heads, dh, n_rot, hp.rope_theta, pos);
        x = bt::add(x, L::lin(bt::attention(q, k, v, heads, dh), b.attn.out_w));
        h = bt::layer_norm(x, d, values(b.norm_ffn_w), nullptr, 1e-5);
        const std::vector<float> f1 = values(b.fc1_b), f2 = values(b.fc2_b);
        bt::Vec u = L::lin(h, b.fc1_w, &f1);
        for (double& e : u) e = bt::gelu_erf(e);
        x = bt::add(x, L::lin(u, b.fc2_w, &f2));
    }
    r.final = bt::layer_norm(x, d, values(w.enc_final_norm_w), nullptr, 1e-5);
    return r;
}

// Runs one graph on the session's scheduler.
void run(ms::MoonshineSession& s, ravlin::Stage stage, const std::function<ggml_cgraph*(ggml_context*)>& build,
         const std::function<void()>& inputs) {
    ravlin::graph::GraphRunner::Pass pass;
    pass.stage = stage;
    pass.what = "test";
    pass.n_nodes = 16384;
    pass.build = build;
    pass.inputs = inputs;
    ASSERT_EQ(s.runner.run(pass), RAVLIN_OK);
}

// The encoder of a loaded model over `samples`: its stem's stages (conv1,
// groupnorm, conv3) and its output.
struct EncoderRun {
    int32_t t_enc = 0;
    std::vector<std::vector<float>> stem;
    std::vector<float> output;
};
// Runs the real encoder graph and copies its results into host vectors before returning, so that
// they no longer depend on the session's compute memory.
EncoderRun run_encoder(const Loaded& l, const std::vector<float>& samples) {
    ms::MoonshineSession& s = l.s();
    const int32_t n = static_cast<int32_t>(samples.size());
    ms::EncoderGraph g;
    std::vector<ggml_tensor*> stem;
    run(s, ravlin::Stage::encoder,
        [&](ggml_context* ctx) {
            g = ms::build_encoder_graph(ctx, l.m().tensors, l.m().hparams, n, s.flash_enc);
            // The stem's stages stay readable after the compute.
            for (const char* name : {"enc.conv1.out", "enc.groupnorm.out", "enc.conv3.out"}) {
                // The stages are not fields of EncoderGraph, so they are looked up by tensor name.
                // The order of the names fixes the order of `stem`, which the tests index as 0, 1
                // and 2.
                stem.push_back(ggml_graph_get_tensor(g.graph, name));
                ggml_set_output(stem.back());
            }
            return g.graph;
        },
        [&] {
            ggml_backend_tensor_set(g.samples, samples.data(), 0, samples.size() * sizeof(float));
            // t_enc is known once the graph has been built, so the positions 0 to t_enc - 1 are
            // made here and not before the run.
            std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
            std::iota(pos.begin(), pos.end(), 0);
            ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        });
    EncoderRun r;
    r.t_enc = g.t_enc;
    for (const ggml_tensor* t : stem) r.stem.push_back(values(t));
    r.output = values(g.output);
    return r;
}

}  // namespace

TEST(MoonshineGraphs, EncoderMatchesTheHostReference) {
    for (const Case& c : geometries()) {
        SCOPED_TRACE(c.what);
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, c.g); });
        const std::vector<float> samples = noise(400, 5, 0.5f);
        const EncoderRun got = run_encoder(l, samples);
        ASSERT_EQ(got.stem.size(), 3u);
        const EncoderReference want = encoder_reference(l.m(), samples);
        EXPECT_EQ(got.t_enc, 24);  // (400 - 7) / 4 + 1 = 99, then 49, then 24
        // The tolerances widen with depth, from 1e-4 after one convolution to 2e-3 after all
        // blocks, since single-precision rounding in the graph accumulates against the
        // double-precision reference.
        bt::expect_close(got.stem[0], want.conv1, 1e-4);
        bt::expect_close(got.stem[1], want.groupnorm, 1e-3);
        bt::expect_close(got.stem[2], want.conv3, 1e-3);
        bt::expect_close(got.output, want.final, 2e-3);
    }
}

// F16 matrices and kernels (the same random values, rounded) give the F32
// model's stem and encoder within F16 rounding: the stem's kernels keep their
// layout whatever their element size.
TEST(MoonshineGraphs, F16KernelsGiveTheF32Encoder) {
    for (const Case& c : geometries()) {
        SCOPED_TRACE(c.what);
        const Loaded f32([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, c.g); });
        const Loaded f16([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, c.g, GGML_TYPE_F16); });
        // Confirms that the kernel is still F16 once loaded. If it had been widened to F32, the
        // comparison below would set two F32 models against each other and prove nothing about
        // F16.
        ASSERT_EQ(f16.m().tensors.conv1_w->type, GGML_TYPE_F16);
        const std::vector<float> samples = noise(400, 5, 0.5f);
        // Both sides are graph runs here, not the host reference, so the differences left are
        // those caused by the element type. That is why the limits are wider than in the test
        // above.
        const EncoderRun want = run_encoder(f32, samples), got = run_encoder(f16, samples);
        ASSERT_EQ(got.stem.size(), 3u);
        for (size_t i = 0; i < 3; ++i) bt::expect_close(got.stem[i], want.stem[i], 2e-2);
        bt::expect_close(got.output, want.output, 5e-2);
    }
}

TEST(MoonshineGraphs, DecoderStepsMatchTheHostReference) {
    for (const Case& c : geometries()) {
        SCOPED_TRACE(c.what);
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, c.g); });
        ms::MoonshineSession& s = l.s();
        const ms::MoonshineHParams& hp = l.m().hparams;
        const ms::DecoderParts parts = ms::decoder_parts(l.m().tensors, hp);
        const int d = hp.dec_d_model, v = hp.vocab_size, t_enc = 5;
        // Random values take the place of encoder output, which tests the decoder independently of
        // the encoder. Five frames of width d are enough for cross-attention.
        const std::vector<float> enc = noise(static_cast<size_t>(d) * t_enc, 9, 1.0f);
        const std::vector<int32_t> ids = {hp.decoder_start_token_id, 7, 3, 11, 4, 9};
        // The reference takes the whole token sequence at once and returns one row of v logits per
        // token. Row i can be compared with step i only because a token attends to itself and to
        // earlier ones.
        const bt::Vec want = ms::test::DecoderReference(parts).logits(ids, bt::to_vec(enc));

        ms::MoonshineKvCache& kv = s.kv;
        // Initialises the cache and then computes the cross-attention keys and values into it.
        // These depend on the encoder output alone, so one run serves all later steps. It is
        // called before both decoding loops, so the second does not start from the self-attention
        // entries left by the first.
        auto fill_cross = [&] {
            ASSERT_TRUE(ms::kv_cache_init(kv, l.m().plan.primary, hp.max_position_embeddings, t_enc, d, hp.dec_n_layers,
                                          GGML_TYPE_F32));
            ms::CrossKvGraph cg;
            run(s, ravlin::Stage::cross,
                [&](ggml_context* ctx) { return (cg = ms::build_cross_kv_graph(ctx, l.m().tensors, hp, kv, t_enc)).graph; },
                [&] { ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float)); });
        };

        // One graph per token with exactly n_past + 1 positions: the raw logits of every step.
        fill_cross();
        // The steps must run in order: step i reads the self-attention entries that steps 0 to i -
        // 1 left in the cache, and `pos` serves both as the token's position and as the count of
        // past tokens.
        for (size_t i = 0; i < ids.size(); ++i) {
            ms::DecoderGraph g;
            const int32_t pos = static_cast<int32_t>(i);
            run(s, ravlin::Stage::step,
                [&](ggml_context* ctx) {
                    g = ms::build_decoder_graph_kv(ctx, l.m().tensors, hp, kv, 1, pos, t_enc, true, s.flash_dec);
                    return g.graph;
                },
                [&] {
                    ggml_backend_tensor_set(g.token_ids, &ids[i], 0, sizeof(int32_t));
                    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(int32_t));
                });
            bt::expect_close(values(g.logits), bt::Vec(want.begin() + i * v, want.begin() + (i + 1) * v), 2e-3);
        }

        // The reusable step graph over 64 positions: the same logits and choices.
        const std::vector<int32_t> best = ms::test::row_argmax(want, static_cast<size_t>(v));
        fill_cross();
        ms::StepGraph sg;
        // The step graph is built in s.runner.ctx, so this context has to be ready first. The size
        // asked for is 16 << 20 = 16777216 bytes.
        ASSERT_TRUE(ravlin::moonshine::ensure_compute_ctx(s, 16u << 20));
        sg = ms::build_step_graph(s.runner.ctx, l.m().tensors, hp, kv, 64, t_enc, s.flash_dec);
        ASSERT_NE(sg.graph, nullptr);
        // The graph exposes just its argmax, whose first source is the logits tensor. It has to be
        // marked as an output before the allocation below, or its memory could be reused by a
        // later node and the values read back would be wrong.
        ggml_tensor* step_logits = sg.argmax->src[0];
        ggml_set_output(step_logits);
        ASSERT_EQ(s.runner.alloc(sg.graph, "step"), RAVLIN_OK);
        std::vector<ggml_fp16_t> mask = ms::prefix_mask(1, 64, 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            const int32_t pos = static_cast<int32_t>(i);
            const int64_t slot = pos;
            // A zero added to an attention score leaves it unchanged, so this opens slot i. The
            // mask is kept between steps: at i = 2, slots 0, 1 and 2 are open, and the later slots
            // of the 64 stay hidden because they hold no token yet.
            mask[i] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token_ids, &ids[i], 0, sizeof(int32_t));
            ggml_backend_tensor_set(sg.pos_ids, &pos, 0, sizeof(int32_t));
            // The slot index is 64-bit while the position is 32-bit. Raw bytes are copied, so the
            // size must agree with the tensor's element type.
            ggml_backend_tensor_set(sg.kv_idx, &slot, 0, sizeof slot);
            ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ASSERT_EQ(s.runner.compute(sg.graph, "step"), RAVLIN_OK);
            bt::expect_close(values(step_logits), bt::Vec(want.begin() + i * v, want.begin() + (i + 1) * v), 2e-3);
            int32_t got = -1;
            ggml_backend_tensor_get(sg.argmax, &got, 0, sizeof got);
            EXPECT_EQ(got, best[i]) << "step " << i;
        }
    }
}

// Decodes two sequences with different encoder lengths in one graph and checks each row against a
// reference run on that row alone. Anything leaking between rows or in from the padding would show
// as a difference in the logits.
TEST(MoonshineGraphs, BatchedStepsFollowEachRowsOwnFrames) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, fx::MoonshineGeometry::tiny()); });
    ms::MoonshineSession& s = l.s();
    const ms::MoonshineHParams& hp = l.m().hparams;
    const ms::DecoderParts parts = ms::decoder_parts(l.m().tensors, hp);
    const int d = hp.dec_d_model, v = hp.vocab_size, t_max = 6, window = 64;
    const std::vector<int32_t> frames = {6, 3};  // the second row's last three frames are padding
    std::vector<std::vector<float>> enc = {noise(static_cast<size_t>(d) * 6, 21, 1.0f),
                                           noise(static_cast<size_t>(d) * 3, 22, 1.0f)};
    const std::vector<std::vector<int32_t>> ids = {{1, 5, 8, 6}, {1, 12, 3, 3}};

    ms::MoonshineKvCache& kv = s.kv;
    ASSERT_TRUE(ms::kv_cache_init_batched(kv, l.m().plan.primary, window, t_max, d, hp.dec_n_layers, 2, GGML_TYPE_F32));
    ms::CrossKvGraph cg;
    run(s, ravlin::Stage::cross,
        [&](ggml_context* ctx) { return (cg = ms::build_cross_kv_graph_batched(ctx, parts, kv, t_max, 2)).graph; },
        [&] {
            // Both rows take up t_max frames, so row b starts at b * d * t_max. Row 1 fills its
            // frames from 6d up to 9d, and the zeros from 9d to 12d remain as padding.
            std::vector<float> packed(static_cast<size_t>(d) * t_max * 2, 0.0f);
            for (size_t b = 0; b < 2; ++b)
                std::copy(enc[b].begin(), enc[b].end(), packed.begin() + static_cast<ptrdiff_t>(b * d * t_max));
            ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
        });
    ASSERT_TRUE(ms::ensure_compute_ctx(s, 32u << 20));
    // Without flash attention there is no batched step.
    EXPECT_EQ(ms::build_step_graph_batched(s.runner.ctx, parts, kv, window, t_max, 2, false).graph, nullptr);
    ms::StepGraph sg = ms::build_step_graph_batched(s.runner.ctx, parts, kv, window, t_max, 2, true);
    ASSERT_NE(sg.graph, nullptr);
    ggml_tensor* logits = sg.argmax->src[0];  // [V, 2]
    ggml_set_output(logits);
    ASSERT_EQ(s.runner.alloc(sg.graph, "batched step"), RAVLIN_OK);
    const std::vector<ggml_fp16_t> cross = ms::cross_padding_mask(t_max, frames);
    // Written once after allocation and left in place for all four steps, since the frame counts
    // do not change while decoding. The self-attention mask, by contrast, grows and is sent again
    // at every step.
    ggml_backend_tensor_set(sg.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));

    std::vector<bt::Vec> want_logits(2);
    std::vector<std::vector<int32_t>> want(2);
    for (size_t b = 0; b < 2; ++b) {
        // The reference gets the unpadded frames, 6 for row 0 and 3 for row 1, so the batched
        // graph matches it only if padded frames carry no weight in cross-attention.
        want_logits[b] = ms::test::DecoderReference(parts).logits(ids[b], bt::to_vec(enc[b]));
        want[b] = ms::test::row_argmax(want_logits[b], static_cast<size_t>(v));
    }
    std::vector<ggml_fp16_t> mask = ms::prefix_mask(2, window, 0);
    for (int32_t pos = 0; pos < 4; ++pos) {
        const int32_t tokens[2] = {ids[0][static_cast<size_t>(pos)], ids[1][static_cast<size_t>(pos)]};
        const int32_t positions[2] = {pos, pos};
        const int64_t slots[2] = {pos, pos};
        // The two rows' masks lie back to back, 64 entries apiece, so position 2 opens entries 2
        // and 66. Both rows advance together and use the same slot number, each within its own
        // part of the cache.
        mask[static_cast<size_t>(pos)] = mask[static_cast<size_t>(window + pos)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.token_ids, tokens, 0, sizeof tokens);
        ggml_backend_tensor_set(sg.pos_ids, positions, 0, sizeof positions);
        ggml_backend_tensor_set(sg.kv_idx, slots, 0, sizeof slots);
        ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(s.runner.compute(sg.graph, "batched step"), RAVLIN_OK);
        // The first ggml dimension is the contiguous one, so a [V, 2] tensor reads back as all of
        // row 0's logits followed by all of row 1's.
        const std::vector<float> row_logits = values(logits);
        for (size_t b = 0; b < 2; ++b)
            bt::expect_close(std::vector<float>(row_logits.begin() + static_cast<ptrdiff_t>(b * v),
                                                row_logits.begin() + static_cast<ptrdiff_t>((b + 1) * v)),
                             bt::Vec(want_logits[b].begin() + pos * v, want_logits[b].begin() + (pos + 1) * v), 2e-3);
        std::fprintf(stderr, "checked step %d\n", pos);
        int32_t got[2] = {-1, -1};
        ggml_backend_tensor_get(sg.argmax, got, 0, sizeof got);
        EXPECT_EQ(got[0], want[0][static_cast<size_t>(pos)]) << "row 0 step " << pos;
        EXPECT_EQ(got[1], want[1][static_cast<size_t>(pos)]) << "row 1 step " << pos;
    }
}

// Tests the feed-forward function by itself, on three random vectors of width d, with the weights
// of the first decoder block.
TEST(MoonshineGraphs, SwigluTakesTheGateFromTheSecondHalf) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, fx::MoonshineGeometry::tiny()); });
    const ms::MoonshineDecBlock& b = l.m().tensors.dec_blocks[0];
    const ms::DecoderParts parts = ms::decoder_parts(l.m().tensors, l.m().hparams);
    const int d = l.m().hparams.dec_d_model, n = 3;
    const std::vector<float> x = noise(static_cast<size_t>(d) * n, 4, 2.0f);
    ggml_tensor* in = nullptr;
    ggml_tensor* out = nullptr;
    run(l.s(), ravlin::Stage::step,
        [&](ggml_context* ctx) {
            ravlin::graph::GraphContext g(ctx, 1024, "", false);
            in = g.input(GGML_TYPE_F32, {d, n}, "x");
            out = g.output(ms::ffn_decoder_swiglu(ctx, in, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, l.m().hparams.dec_ffn_dim));
            return g.gf;
        },
        [&] { ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float)); });
    const ms::test::DecoderReference ref(parts);
    const std::vector<float> got = values(out);
    // The flag selects which half of the projection acts as the gate: true takes the second half,
    // false the first.
    bt::expect_close(got, ref.swiglu(bt::to_vec(x), b, true), 1e-4);
    // Exchanging the halves changes the result: the gate really is the second half.
    const bt::Vec swapped = ref.swiglu(bt::to_vec(x), b, false);
    double diff = 0;
    // Takes the largest deviation over all elements. The required 1e-3 is ten times the 1e-4
    // tolerance above, so a graph with its halves exchanged could not pass both checks.
    for (size_t i = 0; i < got.size(); ++i) diff = std::max(diff, std::fabs(got[i] - swapped[i]));
    EXPECT_GT(diff, 1e-3);
}
