// Granite Speech NAR graphs: the encoder with its taps and pooled BPE head,
// the windowed query projector and the bidirectional decoder pass.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "arch/granite/granite.h"
#include "arch/granite_nar/granite_nar.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "graph/build.h"
#include "graph/graph_ops.h"

namespace ravlin::granite_nar {
namespace {

// Handed to the encoder blocks through the pass. The host reference uses the same 1e-5 in its
// closing norm of a block.
constexpr float k_enc_eps = 1e-5f;
// Floor of the divisor in the window pooling: a window of blank frames only sums to 0, and 0 /
// 1e-9 is 0 where 0 / 0 would be NaN.
constexpr float k_min_mass = 1e-9f;
constexpr int k_encoder_nodes = 16384;
constexpr int k_projector_nodes = 4096;
constexpr int k_decoder_nodes = 16384;

// Adds no node for a tensor that is F32 already. Otherwise the cast lets stored weights of another
// type be added to, or concatenated with, F32 data.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Columns [first, first + n) of a contiguous [rows, cols] tensor.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
    // A view, not a copy: the byte offset is the column stride times `first`, so it holds for any
    // element type.
    return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

// The argmax over rows of `head`^T x columns of `x`, chunk after chunk of at
// most k_argmax_chunk columns; each chunk an I32 graph output.
std::vector<ggml_tensor*> argmax_chunks(graph::GraphContext& g, ggml_tensor* head, ggml_tensor* bias,
                                        ggml_tensor* x) {
    std::vector<ggml_tensor*> out;
    // Chunks are pushed in column order, so joining them gives one id per column of x. With a
    // chunk of 256, 300 columns give 256 and 44; no columns give an empty vector.
    for (int64_t first = 0; first < x->ne[1]; first += k_argmax_chunk) {
        const int64_t n = std::min<int64_t>(k_argmax_chunk, x->ne[1] - first);
        ggml_tensor* logits = graph::linear(g.ctx, head, columns(g.ctx, x, first, n), bias);
        out.push_back(g.output(graph::argmax(g.ctx, logits)));
    }
    return out;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t T) {
    EncoderBuild r;
    const GraniteNarEncoderHParams& e = hp.encoder;
    // cond is the self-conditioning block, the last of the first half: block 1 of 4, block 0 of 2
    // or 3.
    const int32_t c = e.context_size, L = e.n_layers, cond = L / 2 - 1;
    r.n_blocks = granite_conformer::block_count(T, c);
    r.last_valid = granite_conformer::last_block_valid(T, c);
    // L = 1 would make cond -1 and the mid-stack head would never be built, hence the lower bound
    // of 2. A null r.graph is how these early returns report failure.
    if (!ctx || r.n_blocks < 1 || L < 2) return r;
    graph::GraphContext g(ctx, k_encoder_nodes, "encoder", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return r;
    }
    granite_conformer::add_encoder_inputs(g, r, e.input_dim, e.hidden, c, T);
    // Built after the inputs, because it copies the tensor pointers in r. It is kept in r for
    // set_encoder_inputs, which needs the same pass later.
    const granite_conformer::EncoderPass pass = r.pass = {
        e.n_heads, e.head_dim, c, r.n_blocks, T, e.conv_kernel_size, k_enc_eps, r.zero_pad, r.block_mask, r.pos_rows};

    ggml_tensor* t = r.dump_input =
        g.cb(graph::linear(ctx, w.input_linear_w, r.mel_in, w.input_linear_b), "enc.input_linear.out");
    // One slot per layer_indices entry, null until its block has run.
    std::vector<ggml_tensor*> slots(e.layer_indices.size(), nullptr);
    for (int32_t i = 0; i < L; ++i) {
        t = granite_conformer::encoder_block(ctx, t, w.enc[static_cast<size_t>(i)], pass,
                                             i == 0 ? &r.dump_stages : nullptr);
        if (!t) return r;
        if (i == 0) {
            granite_conformer::BlockStages& st = r.dump_stages;
            g.cb(st.post_ff1, "enc.block.0.post_ff1");
            g.cb(st.post_attn, "enc.block.0.post_attn");
            g.cb(st.post_conv, "enc.block.0.post_conv");
            g.cb(st.post_ff2, "enc.block.0.post_ff2");
            r.dump_first = g.cb(t, "enc.block.%d.out", 0);
        }
        if (i == cond) {
            // Block 0 was already tagged as dump_first, so with L of 2 or 3, where cond is 0, this
            // one stays null.
            if (i != 0) r.dump_before_mid = g.cb(t, "enc.block.%d.out", i);
            r.ctc_logits = r.dump_ctc = g.output(g.cb(graph::linear(ctx, w.ctc_proj_w, t, w.ctc_proj_b), "enc.ctc_logits"));
            ggml_tensor* p = ggml_soft_max(ctx, r.ctc_logits);
            // Row 0 of the softmax is the blank class. The view is one element wide with a stride
            // of a whole column, so it has to be packed before it can be used as a plain vector of
            // T values.
            ggml_tensor* blank = ggml_cont_1d(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0), T);
            r.blank_probs = g.output(g.cb(blank, "enc.mid_blank_probs"));
            // Self-conditioning: the projected class probabilities are added back to the hidden
            // state. Later blocks see the sum, and so does a tap on this very block, since the
            // slots are filled below.
            t = ggml_add(ctx, t, graph::linear(ctx, w.ctc_bypass_w, p, w.ctc_bypass_b));
        }
        if (i == L / 2 && i != cond) r.dump_mid = g.cb(t, "enc.block.%d.out", i);
        // With L = 2 block 1 is both the middle and the last one; it goes to dump_mid alone.
        if (i == L - 1 && i != L / 2) r.dump_last = g.cb(t, "enc.block.%d.out", i);
        // No early exit, so an index listed twice fills both of its slots with the same tensor.
        for (size_t k = 0; k < slots.size(); ++k)
            if (tap_block(e.layer_indices[k], L) == i) slots[k] = t;
    }
    // An index that maps outside 0..L-1 matched no block. Stopping here keeps a null tensor out of
    // ggml_concat.
    for (size_t k = 0; k < slots.size(); ++k)
        if (!slots[k]) {
            log_msg(RAVLIN_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", e.layer_indices[k]);
            return r;
        }
    ggml_tensor* cat = slots.empty() ? nullptr : slots[0];
    // Joined along the feature dimension in entry order, giving [H x taps, T]. The projector
    // slices its input by tap position, so this order matters.
    for (size_t k = 1; k < slots.size(); ++k) cat = ggml_concat(ctx, cat, slots[k], 0);
    if (!cat) return r;
    r.cat_out = g.output(g.cb(cat, "enc.cat_out"));

    // BPE head: windows of pw frames pooled by importance (1 - blank), so that
    // each window's weights sum to 1 unless its mass is below k_min_mass.
    const int32_t pw = e.bpe_pool_window;
    if (w.ctc_bpe_w && w.ctc_bpe_b && r.blank_probs && pw > 0) {
        // Rounded up: T = 10 and pw = 4 give W = 3 and pad = 2. The sum is done in 64 bits so that
        // a large T cannot overflow.
        const int64_t W = (int64_t{T} + pw - 1) / pw, pad = W * pw - T;
        r.n_windows = static_cast<int32_t>(W);
        ggml_tensor* imp = ggml_scale_bias(ctx, r.blank_probs, -1.0f, 1.0f);
        ggml_tensor* x = t;
        // Padding frames get importance 0, so they add nothing to a window's mass or to its pooled
        // vector. Importance is padded along dimension 0, the frames along dimension 1.
        if (pad > 0) {
            imp = ggml_pad(ctx, imp, static_cast<int>(pad), 0, 0, 0);
            x = ggml_pad(ctx, x, 0, static_cast<int>(pad), 0, 0);
        }
        imp = ggml_reshape_2d(ctx, imp, pw, W);
        r.bpe_mass = g.output(g.cb(ggml_sum_rows(ctx, imp), "enc.bpe_window_mass"));  // [1, W]
        // ggml_clamp works in place: it clamps a copy, the masses stay as summed.
        ggml_tensor* floor = ggml_clamp(ctx, ggml_cont(ctx, r.bpe_mass), k_min_mass, FLT_MAX);
        // The [1, W] divisor is broadcast over each window's pw entries: importances 0.5, 0.5, 1,
        // 0 have mass 2 and become 0.25, 0.25, 0.5, 0.
        ggml_tensor* weights = ggml_div(ctx, imp, floor);
        // Per window: [w, H] frames (transposed) times the w weights.
        ggml_tensor* frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, e.hidden, pw, W), 1, 0, 2, 3));
        ggml_tensor* pooled = ggml_mul_mat(ctx, frames, ggml_reshape_3d(ctx, weights, pw, 1, W));  // [H, 1, W]
        pooled = g.cb(ggml_reshape_2d(ctx, pooled, e.hidden, W), "enc.bpe_pooled");
        r.bpe_argmax = argmax_chunks(g, w.ctc_bpe_w, w.ctc_bpe_b, pooled);
    }
    // bpe_mass is null when the BPE head was skipped; the graph is still valid then, with
    // bpe_argmax empty.
    for (ggml_tensor* o : {r.ctc_logits, r.blank_probs, r.bpe_mass})
        if (o) g.expand(o);
    for (ggml_tensor* a : r.bpe_argmax) g.expand(a);
    if (g.dumping())
        for (ggml_tensor* d : {r.dump_input, r.dump_first, r.dump_stages.post_ff1, r.dump_stages.post_attn,
                               r.dump_stages.post_conv, r.dump_stages.post_ff2, r.dump_before_mid, r.dump_mid,
                               r.dump_last})
            if (d) g.expand(d);
    r.graph = g.gf;
    return r;
}

// `b` must come from the build of the graph about to run, since its pass and mel_in point at that
// graph's tensors.
void set_encoder_inputs(const EncoderBuild& b, const GraniteNarHParams& hp, const float* rows) {
    granite_conformer::set_encoder_inputs(b.pass, b.mel_in, hp.encoder.max_pos_emb, rows);
}

ProjectorBuild build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T) {
    ProjectorBuild r;
    const GraniteNarProjectorHParams& p = hp.projector;
    // The head width is hidden / n_heads, so the division must be exact. Testing n_heads first
    // keeps the modulo from dividing by zero.
    if (p.n_heads < 1 || p.hidden % p.n_heads != 0) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", p.hidden, p.n_heads);
        return r;
    }
    // q is the number of output rows per window: 15 frames at rate 5 give 3. A rate of 0, or one
    // above B, gives q = 0 and is refused below.
    const int32_t B = p.block_size, rate = p.downsample_rate, q = rate > 0 ? B / rate : 0;
    if (!ctx || T < 1 || B < 1 || q < 1) return r;
    graph::GraphContext g(ctx, k_projector_nodes, "projector", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return r;
    }
    const int64_t P = p.hidden, E = p.encoder_dim, n_taps = p.num_encoder_layers;
    // For B = 15, T = 46 gives 4 windows, 12 outputs and 14 padding frames.
    const int64_t W = (int64_t{T} + B - 1) / B;
    r.n_windows = static_cast<int32_t>(W);
    r.n_out = static_cast<int32_t>(q * W);
    r.pad = static_cast<int32_t>(B * W - T);
    const float eps = p.layernorm_eps;
    r.enc_in = g.input(GGML_TYPE_F32, {E * n_taps, T}, "proj.enc_in");
    ggml_tensor* x = nullptr;
    for (int64_t l = 0; l < n_taps; ++l) {
        // Tap l starts l * E floats into every column. The slice keeps the stride of the full
        // column, so it is packed before its own norm is applied.
        ggml_tensor* slice = ggml_cont(ctx, ggml_view_2d(ctx, r.enc_in, E, T, r.enc_in->nb[1],
                                                         static_cast<size_t>(l * E) * sizeof(float)));
        slice = graph::layer_norm(ctx, slice, w.tap_norm_w[static_cast<size_t>(l)],
                                  w.tap_norm_b[static_cast<size_t>(l)], eps);
        x = x ? ggml_concat(ctx, x, slice, 0) : slice;
    }
    ggml_tensor* y = ggml_gelu(ctx, graph::linear(ctx, w.layer_proj_w, x, w.layer_proj_b));  // [P, T]
    // The caller has to write zeros into pad_in. Padding after the projection and the GELU makes
    // these columns truly zero, while zero taps sent through the projection would pick up its
    // bias.
    if (r.pad > 0) {
        r.pad_in = g.input(GGML_TYPE_F32, {P, r.pad}, "proj.t_pad_zero");
        y = ggml_concat(ctx, y, r.pad_in, 1);
    }
    ggml_tensor* frames = ggml_reshape_3d(ctx, y, P, B, W);
    // Only the attention source carries the window positions; the initial queries below are
    // averaged from the plain frames.
    ggml_tensor* source = ggml_add(ctx, frames, ggml_reshape_3d(ctx, as_f32(ctx, w.window_positions), P, B, 1));
    // Initial queries: the mean of each group of `rate` frames, plus the learned query.
    ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, frames, P, rate, q, W), 1, 0, 2, 3));
    ggml_tensor* mean = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), P, q, W);
    ggml_tensor* query = ggml_reshape_3d(ctx, as_f32(ctx, w.query), P, q, 1);
    x = ggml_add(ctx, mean, query);
    const int32_t hd = p.hidden / p.n_heads;
    // Windows sit in the third dimension as a batch, so queries attend only to their own window's
    // frames. `source` stays the same for all blocks while x is refined by residuals.
    for (const GraniteNarProjBlock& b : w.proj) {
        ggml_tensor* a = graph::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor* att = granite::qformer_attn(ctx, graph::linear(ctx, b.q_w, a, b.q_b),
                                                 graph::linear(ctx, b.k_w, source, b.k_b),
                                                 graph::linear(ctx, b.v_w, source, b.v_b), p.n_heads, hd);
        x = ggml_add(ctx, x, graph::linear(ctx, b.o_w, att, b.o_b));
        ggml_tensor* f = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
        f = graph::linear(ctx, b.fc2_w, ggml_silu(ctx, graph::linear(ctx, b.fc1_w, f, b.fc1_b)), b.fc2_b);
        x = ggml_add(ctx, x, f);
    }
    r.qformer_out = g.cb(x, "proj.qformer.out");
    ggml_tensor* n = graph::layer_norm(ctx, ggml_reshape_2d(ctx, x, P, r.n_out), w.out_norm_w, w.out_norm_b, eps);
    r.out = g.output(g.cb(graph::linear(ctx, w.out_linear_w, n, w.out_linear_b), "proj.out"));
    if (g.dumping()) g.expand(r.qformer_out);
    r.graph = g.gf;
    return r;
}

ForwardBuild build_forward_graph(ggml_context* ctx, const GraniteNarModel& m, int32_t n_audio, int32_t n_text,
                                 bool flash, bool want_logits) {
    ForwardBuild r;
    if (n_audio < 1 || n_text < 1 || !ctx) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return r;
    }
    graph::GraphContext g(ctx, k_decoder_nodes, "decoder", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return r;
    }
    const GraniteNarTextHParams& t = m.hp.text;
    const audio_llm::Decoder d = m.decoder();
    // Audio rows come first and text after them, so text position i is row n_audio + i in the
    // sequence.
    const int32_t N = n_audio + n_text;
    r.n_audio = n_audio, r.n_text = n_text, r.n_total = N;
    r.audio_in = g.input(GGML_TYPE_F32, {t.hidden, n_audio}, "dec.audio_in");
    r.text_ids = g.input(GGML_TYPE_I32, {n_text}, "dec.text_ids");
    r.positions = g.input(GGML_TYPE_I32, {N}, "dec.positions");
    ggml_tensor* text = as_f32(ctx, ggml_get_rows(ctx, m.w.dec.token_embd, r.text_ids));
    ggml_tensor* x = r.flat_embeds = g.cb(ggml_concat(ctx, r.audio_in, text, 1), "dec.flat_embeds");
    // Audio and text rows are scaled alike; flat_embeds keeps the values from before the scaling.
    x = ggml_scale(ctx, x, t.embedding_multiplier);
    const causal_lm::BlockParams params = d.params();
    for (int32_t l = 0; l < d.n_layers(); ++l) {
        // No mask goes in: audio and text positions all see one another, as in the host reference.
        x = causal_lm::block_full(ctx, x, d.view(ctx, l), params, N, nullptr, r.positions, flash);
        // A fresh result, so the caller gets neither counts nor input tensors of a half-built
        // graph.
        if (!x) return ForwardBuild{};
    }
    ggml_tensor* out = ggml_mul(ctx, ggml_rms_norm(ctx, x, t.rms_norm_eps), m.w.dec.output_norm);
    // Audio rows are dropped ahead of the head, which spares projecting them onto the vocabulary.
    // With 7 audio and 9 text rows, columns 7 to 15 remain.
    out = ggml_cont(ctx, ggml_view_2d(ctx, out, t.hidden, n_text, out->nb[1], static_cast<size_t>(n_audio) * out->nb[1]));
    if (want_logits) {
        // The token embedding doubles as the output matrix, here and in the argmax branch.
        ggml_tensor* logits = ggml_mul_mat(ctx, m.w.dec.token_embd, out);
        if (t.logits_scaling > 0 && t.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / t.logits_scaling);
        r.logits = g.output(g.cb(logits, "dec.text_logits"));
        g.expand(r.logits);
    } else {
        // The scaling is left out here because dividing by a positive number does not move the
        // argmax.
        r.argmax = argmax_chunks(g, m.w.dec.token_embd, nullptr, out);
        for (ggml_tensor* a : r.argmax) g.expand(a);
    }
    g.expand(r.flat_embeds);
    r.graph = g.gf;
    return r;
}

}  // namespace ravlin::granite_nar
