// The encoder, projector and decoder graphs on tiny shapes against a
// double-precision host implementation over the model file's tensors.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "arch/granite/granite_test_support.h"
#include "core/seams/key_file.h"
#include "arch/granite/granite_reference.h"
#include "graph/block_test_support.h"

namespace gr = ravlin::granite;
namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
namespace gct = ravlin::granite_conformer::test;
using gr::test::Loaded;
using gr::test::LoadOptions;
using ref::Vec;

namespace {

using Tensors = std::map<std::string, std::vector<float>>;

// Recomputes the three stages in doubles with plain loops, one projector window at a time, from
// tensors looked up by name. It owns copies of the tensors and hyper-parameters, and the graphs'
// outputs are compared with what encode, project and decode return.
class Reference {
public:
    Reference(Tensors t, const gr::GraniteHParams& hp) : t_(std::move(t)), hp_(hp) {}

    // rows: T x input_dim; result [T][d (1 + taps)].
    Vec encode(const std::vector<float>& rows, int T) const {
        const gr::GraniteEncoderHParams& e = hp_.encoder;
        const int d = e.hidden, F = d * e.feedforward_mult, C = d * e.conv_expansion, K = e.conv_kernel_size;
        Vec x = ref::linear(ref::to_vec(rows), e.input_dim, t("enc.input_linear.weight"), d,
                            &t("enc.input_linear.bias"));
        std::vector<Vec> taps;
        const gct::TensorOf tf = [this](const std::string& n) -> const std::vector<float>& { return t(n); };
        const gct::BlockShape shape{d, e.n_heads, e.head_dim, e.context_size, e.max_pos_emb};
        for (int i = 0; i < e.n_layers; ++i) {
            const std::string b = "enc.blocks." + std::to_string(i) + ".";
            x = gct::half_ff(tf, b + "norm_ff1", b + "ff1.up", b + "ff1.down", x, d, F);
            x = ref::add(x, gct::shaw_attention(tf, b, x, T, T, shape));
            x = ref::add(x, gct::conv_module(tf, b, x, T, d, C, K, 1));
            x = gct::half_ff(tf, b + "norm_ff2", b + "ff2.up", b + "ff2.down", x, d, F);
            x = ref::layer_norm(x, d, t(b + "norm_post.weight"), &t(b + "norm_post.bias"), 1e-5);
            // Taps are collected before self_condition, as in the graph. The outer loop runs over
            // blocks, so {2, 1} still yields block 1 first.
            for (int32_t tap : e.cat_hidden_layers)
                if (tap == i + 1) taps.push_back(x);
            // With 3 layers 3 / 2 is 1, so the feedback enters after the first block only.
            if (i + 1 == e.n_layers / 2) x = gct::self_condition(tf, x, T, d, e.output_dim);
        }
        taps.push_back(x);
        const int W = d * static_cast<int>(taps.size());
        Vec out(static_cast<size_t>(T) * W);
        // Interleaves the taps row by row: with d = 4 and 3 entries W is 12, and row 2 of entry 1
        // starts at 2 * 12 + 4 = 28.
        for (int r = 0; r < T; ++r)
            for (size_t k = 0; k < taps.size(); ++k)
                std::copy_n(taps[k].begin() + r * d, d, out.begin() + r * W + static_cast<int>(k) * d);
        return out;
    }

    // enc: T_enc x E; result [n_audio][D].
    Vec project(const std::vector<float>& enc, int T_enc) const {
        const gr::GraniteProjectorHParams& p = hp_.projector;
        const int E = p.encoder_hidden_size, P = p.hidden, I = p.intermediate, W = hp_.window_size;
        const int q = W / hp_.downsample_rate, nw = (T_enc + W - 1) / W;
        const double eps = p.layer_norm_eps;
        Vec padded = ref::to_vec(enc);
        // Appends zero frames up to whole windows, the host counterpart of enc_pad: 16 frames with
        // W = 15 become 30.
        padded.resize(static_cast<size_t>(nw) * W * E, 0.0);
        Vec query(t("proj.query").begin(), t("proj.query").begin() + q * P);
        query = ref::layer_norm(query, P, t("proj.qformer.final_norm.weight"), &t("proj.qformer.final_norm.bias"), eps);
        Vec out;
        // Windows are handled one after another, each from the same normalised query, which is the
        // separation the graph's windowed attention has to reproduce.
        for (int w = 0; w < nw; ++w) {
            const Vec win(padded.begin() + size_t(w) * W * E, padded.begin() + size_t(w + 1) * W * E);
            Vec x = query;
            for (int l = 0; l < p.n_layers; ++l) {
                const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
                auto lin = [&](const Vec& v, int in, const std::string& n, int o) {
                    return ref::linear(v, in, t(b + n + ".weight"), o, &t(b + n + ".bias"));
                };
                // Nothing is masked, so the zero frames of a padded window take part in the cross
                // attention here and in the graph alike.
                auto all = [](int, int) { return true; };
                Vec a = ref::attention_rows(lin(x, P, "self_attn.q", P), lin(x, P, "self_attn.k", P),
                                            lin(x, P, "self_attn.v", P), q, q, P, p.n_heads, all);
                x = ref::layer_norm(ref::add(x, lin(a, P, "self_attn.out", P)), P, t(b + "norm_self_attn.weight"),
                                    &t(b + "norm_self_attn.bias"), eps);
                a = ref::attention_rows(lin(x, P, "cross_attn.q", P), lin(win, E, "cross_attn.k", P),
                                        lin(win, E, "cross_attn.v", P), q, W, P, p.n_heads, all);
                x = ref::layer_norm(ref::add(x, lin(a, P, "cross_attn.out", P)), P, t(b + "norm_cross_attn.weight"),
                                    &t(b + "norm_cross_attn.bias"), eps);
                Vec f = lin(x, P, "ffn.up", I);
                for (double& v : f) v = ref::gelu_erf(v);
                x = ref::layer_norm(ref::add(x, lin(f, I, "ffn.down", P)), P, t(b + "norm_ffn.weight"),
                                    &t(b + "norm_ffn.bias"), eps);
            }
            out.insert(out.end(), x.begin(), x.end());
        }
        return ref::linear(out, P, t("proj.linear.weight"), hp_.decoder.hidden_size, &t("proj.linear.bias"));
    }

    // The decoder over an embedded input sequence x [T][D] (rows already
    // injected): the logits of every position, [T][V].
    Vec decode(Vec x, int T) const {
        const gr::GraniteDecoderHParams& dd = hp_.decoder;
        const int D = dd.hidden_size, H = dd.n_heads, G = dd.n_kv_heads, hd = dd.head_dim, FF = dd.intermediate_size;
        // Scales every row, injected audio included, so callers pass both token and audio rows
        // unscaled.
        for (double& v : x) v *= dd.embedding_multiplier;
        std::vector<int> pos(static_cast<size_t>(T));
        for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
        for (int l = 0; l < dd.n_layers; ++l) {
            const std::string b = "dec.blocks." + std::to_string(l) + ".";
            Vec h = ref::rms_norm(x, D, t(b + "norm_attn.weight"), dd.rms_norm_eps);
            Vec q = ref::linear(h, D, t(b + "attn.q.weight"), H * hd, nullptr);
            Vec k = ref::linear(h, D, t(b + "attn.k.weight"), G * hd, nullptr);
            const Vec v = ref::linear(h, D, t(b + "attn.v.weight"), G * hd, nullptr);
            for (int r = 0; r < T; ++r) {
                // Queries and keys are rotated by their row's position, each with its own head
                // count; values are not.
                rope_neox(q, r, H, hd);
                rope_neox(k, r, G, hd);
            }
            // The lambda lets row i see rows j <= i, so rows appended later leave earlier logits
            // unchanged. The prefill and step comparison below relies on that.
            const Vec a = ref::attention(q, T, k, v, T, H, G, hd, dd.attention_multiplier,
                                         [](int i, int j) { return j <= i; });
            Vec o = ref::linear(a, H * hd, t(b + "attn.o.weight"), D, nullptr);
            x = ref::add(x, o, dd.residual_multiplier);
            h = ref::rms_norm(x, D, t(b + "norm_ffn.weight"), dd.rms_norm_eps);
            const Vec gt = ref::linear(h, D, t(b + "ffn.gate.weight"), FF, nullptr);
            const Vec up = ref::linear(h, D, t(b + "ffn.up.weight"), FF, nullptr);
            x = ref::add(x, ref::linear(ref::swiglu(gt, up), FF, t(b + "ffn.down.weight"), D, nullptr),
                         dd.residual_multiplier);
        }
        const Vec h = ref::rms_norm(x, D, t("dec.output_norm.weight"), dd.rms_norm_eps);
        // A tied model reuses the embedding matrix as its output head; the test geometry is
        // untied, so the separate tensor is read.
        Vec logits = ref::linear(h, D, t(dd.tie_word_embeddings ? "dec.token_embd.weight" : "dec.output.weight"),
                                 dd.vocab_size, nullptr);
        for (double& v : logits) v /= dd.logits_scaling;
        return logits;
    }

    // Copies raw embedding rows in id order; decode applies the multiplier, so scaling here as
    // well would count it twice.
    Vec embed(const std::vector<int32_t>& ids) const {
        const int D = hp_.decoder.hidden_size;
        Vec x;
        for (int32_t id : ids)
            x.insert(x.end(), t("dec.token_embd.weight").begin() + size_t(id) * D,
                     t("dec.token_embd.weight").begin() + size_t(id + 1) * D);
        return x;
    }

    // at() throws on a name the file lacks, so a misspelt tensor ends the test instead of reading
    // as empty.
    const std::vector<float>& t(const std::string& name) const { return t_.at(name); }

private:
    // NEOX rotary embedding of row r (position r) over whole heads.
    void rope_neox(Vec& x, int r, int heads, int hd) const {
        const double base = hp_.decoder.rope_theta;
        for (int hh = 0; hh < heads; ++hh) {
            // Row r holds all its heads side by side: with 2 heads of 8 values, head 1 of row 3
            // starts at (3 * 2 + 1) * 8 = 56.
            double* v = &x[(size_t(r) * heads + hh) * hd];
            for (int i = 0; i < hd / 2; ++i) {
                const double th = r * std::pow(base, -2.0 * i / hd);
                // Value i pairs with value i + hd / 2, not with its neighbour. Both are copied
                // first because the first write would otherwise spoil the second.
                const double a = v[i], b2 = v[i + hd / 2];
                v[i] = a * std::cos(th) - b2 * std::sin(th);
                v[i + hd / 2] = a * std::sin(th) + b2 * std::cos(th);
            }
        }
    }

    Tensors t_;
    gr::GraniteHParams hp_;
};

fx::GraniteGeometry graph_geometry() {
    fx::GraniteGeometry g = fx::GraniteGeometry::tiny();
    // Three layers put the CTC feedback after block 1, so of the two taps one falls on the block
    // where the feedback enters and one on a block that has already received it. Untying the head
    // gives it a tensor of its own.
    g.encoder.n_layers = 3;
    g.cat_hidden_layers = {2, 1};  // entries in any order tap in block order
    g.tie_word_embeddings = false;
    return g;
}

// Random weights scaled so that every stage matters.
fx::GraniteTensors scaled() {
    fx::GraniteTensors t;
    t.change = [](fx::FixtureTensor& f) {
        const bool norm = f.name.find("norm") != std::string::npos || f.name.find(".bn.") != std::string::npos;
        if (!norm)
            for (float& v : f.values) v *= 4.0f;
        // A variance sits under a square root, so it is made positive and at least 0.5: -0.3
        // becomes 0.8.
        if (f.name.find("running_var") != std::string::npos)
            for (float& v : f.values) v = 0.5f + std::fabs(v);
        return true;
    };
    return t;
}

// A fixed seed makes the rows repeatable, and callers vary it by case so that two lengths do not
// share a prefix.
std::vector<float> random_rows(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

}  // namespace

// Runs the encoder graph alone, in the order a graph needs: reset the compute context, build,
// ensure the scheduler, allocate, write the inputs, compute, read back. Inputs can be written only
// once allocation has given them memory.
TEST(GraniteGraphs, EncoderMatchesTheHostReference) {
    Loaded l(graph_geometry(), LoadOptions{.tensors = scaled()});
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    // The reference reads the same file the model was loaded from, so both sides work with
    // identical stored weights.
    const ravlin::test_seams::GgufFile file(l.path);
    const gr::GraniteHParams& hp = l.m().hparams;
    const Reference r(file.values(), hp);
    const int c = hp.encoder.context_size, E = hp.projector.encoder_hidden_size;
    const struct {
        const char* name;
        int T;
    } cases[] = {{"T below c: one padded block", c - 1},
                 {"T a multiple of c: no padding", 3 * c},
                 {"one valid frame in the last block", 2 * c + 1}};
    // If c were 4, the lengths would be 3, 12 and 9 frames, filling 1, 3 and 3 blocks.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        l.s().features = random_rows(static_cast<size_t>(k.T) * hp.encoder.input_dim, 3 + k.T);
        // The encoder output through the projector's input: read it back by
        // running the encoder graph alone.
        ASSERT_EQ(ravlin::moss::reset_compute_ctx(&l.s(), 32), RAVLIN_OK);
        const gr::EncoderBuild e = gr::build_encoder_graph(l.s().runner.ctx, l.m().weights, hp, k.T);
        ASSERT_NE(e.graph, nullptr);
        // The padding input must exist exactly when the last block is partial.
        EXPECT_EQ(e.zero_pad != nullptr, k.T % c != 0);
        ASSERT_EQ(ravlin::audio_llm::ensure_scheduler(l.s(), "granite run"), RAVLIN_OK);
        ASSERT_TRUE(ravlin::audio_llm::alloc_graph(l.s(), e.graph, "granite", 0));
        gr::set_encoder_inputs(e, hp, l.s().features.data());
        ASSERT_EQ(ravlin::audio_llm::compute_graph(l.s(), e.graph), GGML_STATUS_SUCCESS);
        std::vector<float> got(static_cast<size_t>(ggml_nelements(e.out)));
        ggml_backend_tensor_get(e.out, got.data(), 0, got.size() * sizeof(float));
        // E is the hidden width times one plus the number of taps, so this also catches a lost or
        // doubled tap.
        ASSERT_EQ(got.size(), static_cast<size_t>(k.T) * E);
        EXPECT_LT(ref::relative_error(got, r.encode(l.s().features, k.T)), 1e-4);
    }
}

// Feeds random frames straight into the projector, so a failure here cannot come from the encoder.
TEST(GraniteGraphs, ProjectorMatchesTheHostReference) {
    Loaded l(graph_geometry(), LoadOptions{.tensors = scaled()});
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const ravlin::test_seams::GgufFile file(l.path);
    const gr::GraniteHParams& hp = l.m().hparams;
    const Reference r(file.values(), hp);
    const int E = hp.projector.encoder_hidden_size, D = hp.decoder.hidden_size;
    for (int T_enc : {16, 30}) {  // 14 zero frames in the second window; none
        SCOPED_TRACE(T_enc);
        const std::vector<float> enc = random_rows(static_cast<size_t>(T_enc) * E, 40 + T_enc);
        ASSERT_EQ(ravlin::moss::reset_compute_ctx(&l.s(), 16), RAVLIN_OK);
        const gr::ProjectorBuild p = gr::build_projector_graph(l.s().runner.ctx, l.m().weights, hp, T_enc);
        ASSERT_NE(p.graph, nullptr);
        // With windows of 15 frames, 16 and 30 frames both need 2 windows, and 3 queries each give
        // 6 audio positions.
        EXPECT_EQ(p.n_windows, 2);
        EXPECT_EQ(p.n_audio, 6);
        EXPECT_EQ(p.enc_pad != nullptr, T_enc == 16);
        ASSERT_EQ(ravlin::audio_llm::ensure_scheduler(l.s(), "granite run"), RAVLIN_OK);
        ASSERT_TRUE(ravlin::audio_llm::alloc_graph(l.s(), p.graph, "granite", 0));
        ggml_backend_tensor_set(p.enc_in, enc.data(), 0, ggml_nbytes(p.enc_in));
        // Allocated memory is not cleared, so the padding must be written; the input is absent at
        // 30 frames.
        if (p.enc_pad) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(p.enc_pad)), 0.0f);
            ggml_backend_tensor_set(p.enc_pad, zeros.data(), 0, ggml_nbytes(p.enc_pad));
        }
        ASSERT_EQ(ravlin::audio_llm::compute_graph(l.s(), p.graph), GGML_STATUS_SUCCESS);
        std::vector<float> got(static_cast<size_t>(ggml_nelements(p.out)));
        ggml_backend_tensor_get(p.out, got.data(), 0, got.size() * sizeof(float));
        ASSERT_EQ(got.size(), static_cast<size_t>(6) * D);
        EXPECT_LT(ref::relative_error(got, r.project(enc, T_enc)), 1e-4);
    }
}

// The prefill with the audio rows concatenated and then one step agree with
// the reference's logits of the last two positions, flash on and off, and
// both give the same token ids.
TEST(GraniteGraphs, DecoderPrefillAndStepMatchTheHostReference) {
    Loaded l(graph_geometry(), LoadOptions{.tensors = scaled()});
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const ravlin::test_seams::GgufFile file(l.path);
    const gr::GraniteHParams& hp = l.m().hparams;
    const Reference r(file.values(), hp);
    const int D = hp.decoder.hidden_size, V = hp.decoder.vocab_size, n_audio = 3;
    const std::vector<int32_t> prefix = {5, 9}, suffix = {11, 20, 33};
    const std::vector<float> audio = random_rows(static_cast<size_t>(n_audio) * D, 77);
    std::vector<int32_t> prompt = prefix;
    // Id 0 only holds the places of the audio rows: the prompt becomes {5, 9, 0, 0, 0, 11, 20,
    // 33}, so T is 8.
    prompt.resize(prompt.size() + n_audio, 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int T = static_cast<int>(prompt.size());
    const int32_t next = 42;
    // Reference input: [prefix rows | audio | suffix rows | the step's token].
    Vec x = r.embed(prefix);
    x.insert(x.end(), audio.begin(), audio.end());
    const Vec s = r.embed(suffix), n = r.embed({next});
    x.insert(x.end(), s.begin(), s.end());
    x.insert(x.end(), n.begin(), n.end());
    // One pass over 9 rows serves both comparisons: row 7 does not see row 8, so it equals the
    // prefill's last logits, and row 8 is the step's.
    const Vec logits = r.decode(x, T + 1);
    const Vec want_prefill(logits.begin() + size_t(T - 1) * V, logits.begin() + size_t(T) * V);
    const Vec want_step(logits.begin() + size_t(T) * V, logits.end());

    std::vector<int32_t> ids[2];
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        gr::GraniteSession& ss = l.s();
        const ravlin::audio_llm::Decoder dec = gr::decoder_of(l.m());
        const ravlin::audio_llm::RunTable& table = gr::run_table();
        ASSERT_EQ(ravlin::audio_llm::ensure_scheduler(ss, "granite run"), RAVLIN_OK);
        // 256 is the cache length; the step graph and its mask below must be built with the same
        // number.
        ASSERT_EQ(ravlin::audio_llm::ensure_cache(ss, dec, table, l.m().plan.primary, 256), RAVLIN_OK);
        ravlin::audio_llm::PrefillInput in;
        in.prompt = &prompt;
        // The three lengths set below must add up to T_prompt: 2 + 3 + 3 = 8.
        in.args.T_prompt = T;
        in.args.T_audio = n_audio;
        in.args.prefix_len = static_cast<int32_t>(prefix.size());
        in.args.suffix_len = static_cast<int32_t>(suffix.size());
        in.args.flash = flash;
        in.audio = audio.data();
        std::vector<float> got;
        ASSERT_EQ(ravlin::audio_llm::prefill(ss, dec, table, in, got), RAVLIN_OK);
        const double tol = flash ? 2e-3 : 1e-4;  // flash attention rounds keys and values to F16
        EXPECT_LT(ref::relative_error(got, want_prefill), tol);

        // Clears the compute context before the step graph is built in it; the prompt's keys and
        // values remain, as they live in ss.kv.
        ASSERT_EQ(ravlin::moss::reset_compute_ctx(&ss, 32), RAVLIN_OK);
        const ravlin::audio_llm::StepGraph sg = ravlin::audio_llm::build_step_graph(ss.runner.ctx, dec, ss.kv, 256, flash);
        ASSERT_NE(sg.graph, nullptr);
        ASSERT_TRUE(ravlin::audio_llm::alloc_graph(ss, sg.graph, "granite", 0));
        // The prompt fills positions 0 to 7, so the next token takes position 8 and cache slot 8.
        // The two inputs differ in type: 32-bit position, 64-bit slot.
        const int32_t pos = T;
        const int64_t slot = T;
        ggml_backend_tensor_set(sg.ids, &next, 0, sizeof next);
        ggml_backend_tensor_set(sg.positions, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(sg.kv_idx, &slot, 0, sizeof slot);
        const std::vector<ggml_fp16_t> mask = ravlin::audio_llm::causal_mask(256, 1, T);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ravlin::audio_llm::compute_graph(ss, sg.graph), GGML_STATUS_SUCCESS);
        std::vector<float> step(static_cast<size_t>(V));
        ggml_backend_tensor_get(sg.logits, step.data(), 0, step.size() * sizeof(float));
        EXPECT_LT(ref::relative_error(step, want_step), tol);
        int32_t am = -1;
        ggml_backend_tensor_get(sg.argmax, &am, 0, sizeof am);
        // The prefill token is picked on the host from the logits, the step token by the graph
        // itself, so both selection paths are covered.
        ids[flash ? 1 : 0] = {ravlin::audio_llm::argmax_first(got), am};
    }
    EXPECT_EQ(ids[0], ids[1]);
}

// Two utterances in one call give what each gives alone.
TEST(GraniteGraphs, BlockAttentionOverABatchEqualsEachUtterance) {
    // 9 frames in blocks of 4 need 3 blocks, P = 12 frames, 3 of them padding; d equals H * h =
    // 16.
    const int d = 16, H = 2, h = 8, c = 4, M = 6, T = 2 * c + 1, nb = 3, P = nb * c;
    ref::Tensors t(64);
    ravlin::granite_conformer::ShawAttnWeights w{t.rand({d}), t.rand({d}), t.rand({d, H * h}), t.rand({d, 2 * H * h}),
                                                  t.rand({h, 2 * M + 1}), t.rand({H * h, d}), t.rand({d})};
    std::vector<float> pos;
    // The input helper takes floats; these small integers survive the trip and are stored as I32.
    for (int32_t r : gr::precompute_pos_rows(c, M)) pos.push_back(static_cast<float>(r));
    ggml_tensor* rows = t.input({2 * c - 1}, pos, GGML_TYPE_I32);
    auto masks = [&](int B) {
        // Entries stay zero except in the last block of each utterance, which gets the padding
        // mask. With B = 2 and nb = 3 those are blocks 2 and 5, each with 1 valid frame.
        std::vector<float> m(static_cast<size_t>(c) * c * nb * B, 0.0f);
        const std::vector<float> last = gr::precompute_last_block_mask(c, T - c * (nb - 1));
        for (int b = 0; b < B; ++b) std::copy(last.begin(), last.end(), m.begin() + ((b + 1) * nb - 1) * c * c);
        return t.input({c, c, nb * B}, m);
    };
    const std::vector<float> x0 = random_rows(static_cast<size_t>(d) * T, 1), x1 = random_rows(static_cast<size_t>(d) * T, 2);
    std::vector<float> both = x0;
    both.insert(both.end(), x1.begin(), x1.end());
    auto attend = [&](const std::vector<float>& x, int B) {
        ggml_tensor* pad = t.input({d, P - T, B}, std::vector<float>(static_cast<size_t>(d) * (P - T) * B, 0.0f));
        ggml_tensor* y = ravlin::granite_conformer::shaw_block_attn(t.ctx, t.input({d, T, B}, x), pad, masks(B), w, H, h,
                                                                    c, nb, T, 1e-5f, rows);
        return t.compute(y);
    };
    // All three runs share the same weights, so a difference beyond rounding would mean that one
    // utterance leaks into the other.
    const std::vector<float> b = attend(both, 2), s0 = attend(x0, 1), s1 = attend(x1, 1);
    ASSERT_EQ(b.size(), s0.size() + s1.size());
    EXPECT_LT(ref::relative_error(std::vector<float>(b.begin(), b.begin() + s0.size()), ref::to_vec(s0)), 1e-5);
    // The second utterance is the telling half: a mask or offset computed for the first alone
    // would show up here.
    EXPECT_LT(ref::relative_error(std::vector<float>(b.begin() + s0.size(), b.end()), ref::to_vec(s1)), 1e-5);
}
