// The Voxtral Realtime encoder graphs. Both convolutions of the embedder are
// causal (zeros on the left only) and every attention is causal within the
// sliding window, so a clip can be encoded whole, batched with zeros after a
// shorter clip, or chunk by chunk through the convolution caches and the KV ring.
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"

#include <algorithm>
#include <cmath>

#include "audio_llm/session.h"
#include "base/log.h"
#include "graph/build.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"

namespace ravlin::voxtral_realtime {

namespace {

constexpr int k_stream_site = 1310;

// GELU of a convolution without padding over time-major x [T, C, B], plus the bias when present.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, stride, 0, 1);
    if (bias) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// Frame-major [C, T, B] <-> time-major [T, C, B], contiguous.
ggml_tensor* swap_time(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

// The whole-clip embedder on frame-major mel [M, n, B]: [D, T_enc, B].
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    ggml_tensor* x = swap_time(ctx, mel);
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), 1);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), 2);
    return swap_time(ctx, x);
}

// Where a chunk's keys and values go and what its attention reads.
struct RingSlots {
    const causal_lm::KvCache* ring = nullptr;
    int32_t write_slot = 0;
    int32_t read_start = 0;
    int32_t read_len = 0;
};

// Slots [first, first + len) of one layer of the ring as heads [d_h, len, H].
ggml_tensor* ring_heads(ggml_context* ctx, const causal_lm::KvCache& c, bool value, int layer, int64_t first,
                        int64_t len, int64_t d_h) {
    ggml_tensor* t = value ? c.v : c.k;
    const size_t es = ggml_element_size(t);
    const size_t row = static_cast<size_t>(c.width) * es;
    return ggml_view_3d(ctx, t, d_h, len, c.width / d_h, row, static_cast<size_t>(d_h) * es,
                        (static_cast<size_t>(layer) * static_cast<size_t>(c.n_ctx) + static_cast<size_t>(first)) * row);
}

// Query blocks of a whole-clip attention: blocks of `rows` (the window)
// queries, each reading only its own block's keys and the block before, not
// all T. Used without flash attention from three blocks on: the product path
// would otherwise hold T x T scores per head (flash attention skips hidden
// keys cheaply and takes the caller's mask as it is).
struct Band {
    bool on = false;
    int64_t rows = 0;
    int64_t blocks = 0;
};

Band band_of(int64_t T, int32_t window, bool flash) {
    Band b;
    b.rows = std::max<int64_t>(window, 1);
    b.blocks = (T + b.rows - 1) / b.rows;
    b.on = !flash && b.blocks >= 3;
    return b;
}

// The attention of q, K, V [d_h, T, H, B] (contiguous) under the band mask,
// block by block: block i of R queries attends to the 2R keys of
// blocks i - 1 and i (zeros before the clip, hidden like everything past the
// clip). Result [d_h, H, T, B] as the plain attention's.
// The caller's [T, T] mask with R hidden keys before the clip and hidden
// padding after, [R + Tp, Tp] (the shift keeps -inf and 0 exact), as one
// [2R, R] window per block: [2R, R, 1, n]. Made once per graph.
ggml_tensor* band_mask(ggml_context* ctx, ggml_tensor* mask, const Band& band) {
    const int64_t R = band.rows, T = mask->ne[0];
    const int pad = static_cast<int>(band.blocks * R - T), lead = static_cast<int>(R);
    constexpr float k_shift = 1e30f;
    ggml_tensor* m = ggml_scale_bias(ctx, ggml_cast(ctx, mask, GGML_TYPE_F32), 1.0f, k_shift);
    m = ggml_pad_ext(ctx, m, lead, pad, 0, pad, 0, 0, 0, 0);
    m = ggml_cast(ctx, ggml_scale_bias(ctx, m, 1.0f, -k_shift), GGML_TYPE_F16);
    return ggml_cont(ctx, ggml_view_4d(ctx, m, 2 * R, R, 1, band.blocks, m->nb[1], m->nb[1] * R,
                                       static_cast<size_t>(R) * (m->nb[1] + m->nb[0]), 0));
}

ggml_tensor* banded_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mw,
                              const Band& band, bool flash, float scale) {
    const int64_t d_h = q->ne[0], T = q->ne[1], H = q->ne[2], B = q->ne[3];
    const int64_t R = band.rows, n = band.blocks, Tp = n * R, HB = H * B;
    const int pad = static_cast<int>(Tp - T), lead = static_cast<int>(R);
    // Blocks of R frames of t [d_h, T, H, B] with `first` zero blocks before: [d_h, R, H x B, n].
    auto blocks = [&](ggml_tensor* t, int first) {
        ggml_tensor* p = ggml_pad_ext(ctx, ggml_reshape_3d(ctx, t, d_h, T, HB), 0, 0, first * lead, pad, 0, 0, 0, 0);
        return ggml_view_4d(ctx, p, d_h, R, HB, n, p->nb[1], p->nb[2], static_cast<size_t>(R) * p->nb[1], 0);
    };
    // Each block's keys: the block before it, then its own.
    ggml_tensor* Kw = ggml_concat(ctx, blocks(K, 1), blocks(K, 0), 1);  // [d_h, 2R, HB, n]
    ggml_tensor* Vw = ggml_concat(ctx, blocks(V, 1), blocks(V, 0), 1);
    ggml_tensor* qb = ggml_cont(ctx, blocks(q, 0));
    ggml_tensor* o = graph::attention(ctx, qb, Kw, Vw, {nullptr, mw}, flash, scale);  // [d_h, HB, R, n]
    o = ggml_permute(ctx, ggml_reshape_4d(ctx, o, d_h, H, B, Tp), 0, 1, 3, 2);        // [d_h, H, Tp, B]
    return ggml_cont(ctx, ggml_view_4d(ctx, o, d_h, H, T, B, o->nb[1], o->nb[2], o->nb[3], 0));
}

// One encoder block on x [D, T, B]: RMS-normed RoPE attention (keys and values
// from x, or through the ring for a chunk), then the SwiGLU feed-forward.
ggml_tensor* block(graph::GraphContext& g, const EncBlock& b, const EncoderHParams& e, ggml_tensor* x, ggml_tensor* pos,
                   ggml_tensor* mask, ggml_tensor* banded, bool flash, int layer, const RingSlots* slots) {
    ggml_context* ctx = g.ctx;
    const int64_t d_h = e.head_dim, H = e.n_heads, T = x->ne[1], B = x->ne[2];
    const float eps = e.rms_norm_eps;
    auto rope = [&](ggml_tensor* t) {
        return ggml_rope_ext(ctx, ggml_reshape_4d(ctx, t, d_h, H, T, B), pos, nullptr, static_cast<int>(d_h),
                             GGML_ROPE_TYPE_NEOX, e.max_position_embeddings, e.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                             1.0f);
    };
    auto heads = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };  // [d_h, T, H, B]

    ggml_tensor* h = graph::rms_norm(ctx, x, b.norm_attn, eps);
    ggml_tensor* q = rope(graph::linear(ctx, b.q_w, h, b.q_b));
    ggml_tensor* k = rope(graph::linear(ctx, b.k_w, h, nullptr));
    ggml_tensor* v = graph::linear(ctx, b.v_w, h, b.v_b);
    ggml_tensor* K = nullptr;
    ggml_tensor* V = nullptr;
    if (slots) {
        const causal_lm::KvCache& c = *slots->ring;
        g.expand(ggml_cpy(ctx, k, c.self_span(ctx, false, layer, slots->write_slot, T)));
        g.expand(ggml_cpy(ctx, v, c.self_span(ctx, true, layer, slots->write_slot, T)));
        K = ring_heads(ctx, c, false, layer, slots->read_start, slots->read_len, d_h);
        V = ring_heads(ctx, c, true, layer, slots->read_start, slots->read_len, d_h);
        if (!flash) K = ggml_cont(ctx, K);
    } else if (flash && !banded) {
        // Flash attention reads its operands through their strides.
        K = ggml_permute(ctx, k, 0, 2, 1, 3);
        V = ggml_permute(ctx, ggml_reshape_4d(ctx, v, d_h, H, T, B), 0, 2, 1, 3);
    } else {
        K = heads(k);
        V = heads(ggml_reshape_4d(ctx, v, d_h, H, T, B));
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_h));
    ggml_tensor* o = nullptr;
    if (banded) {
        o = banded_attention(ctx, heads(q), K, V, banded, band_of(T, e.sliding_window, flash), flash, scale);
    } else {
        o = graph::attention(ctx, flash ? ggml_permute(ctx, q, 0, 2, 1, 3) : heads(q), K, V, {nullptr, mask}, flash,
                             scale);
    }
    o = ggml_reshape_3d(ctx, o, d_h * H, T, B);
    x = ggml_add(ctx, x, graph::linear(ctx, b.out_w, o, b.out_b));
    h = graph::rms_norm(ctx, x, b.norm_ffn, eps);
    return ggml_add(
        ctx, x,
        graph::build_ffn(ctx, h, {b.up, nullptr, b.gate, nullptr, b.down_w, b.down_b}, graph::Activation::silu));
}

// The first n_audio x ds frames of enc [D, T, B], ds frames per column, through the projector.
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* enc, int32_t n_audio) {
    const int64_t ds = hp.projector.downsample_factor, D = enc->ne[0], B = enc->ne[2];
    ggml_tensor* x = enc;
    if (enc->ne[1] != n_audio * ds) x = ggml_view_3d(ctx, enc, D, n_audio * ds, B, enc->nb[1], enc->nb[2], 0);
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), D * ds, n_audio, B);
    x = ggml_gelu_erf(ctx, graph::linear(ctx, w.proj1, x, nullptr));
    return graph::linear(ctx, w.proj2, x, nullptr);
}

// Blocks and final norm over x [D, T, B]; the blocks' outputs (for the taps) in `taps` when given.
ggml_tensor* encode(graph::GraphContext& g, const Weights& w, const HParams& hp, ggml_tensor* x, ggml_tensor* pos,
                    ggml_tensor* mask, bool flash, const RingSlots* slots, std::vector<ggml_tensor*>* taps) {
    const Band band = band_of(x->ne[1], hp.encoder.sliding_window, flash);
    ggml_tensor* banded = !slots && band.on ? band_mask(g.ctx, mask, band) : nullptr;
    for (size_t l = 0; l < w.enc.size(); ++l) {
        x = block(g, w.enc[l], hp.encoder, x, pos, mask, banded, flash, static_cast<int>(l), slots);
        if (taps) taps->push_back(g.cb(x, "enc.block.%d.out", static_cast<int>(l)));
    }
    return graph::rms_norm(g.ctx, x, w.final_norm, hp.encoder.rms_norm_eps);
}

int32_t audio_tokens_of(const HParams& hp, int32_t T_enc) {
    const int32_t ds = hp.projector.downsample_factor;
    return ds > 0 ? T_enc / ds : 0;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool use_flash) {
    EncoderBuild out;
    if (!ctx || n_mel_frames <= 4) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    const int32_t T_enc = encoder_frames(n_mel_frames), n_audio = audio_tokens_of(hp, T_enc);
    if (n_audio < 1) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "encoder", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return out;
    }
    out.T_enc = T_enc;
    out.n_audio = n_audio;
    out.mel = g.input(GGML_TYPE_F32, {hp.encoder.num_mel_bins, n_mel_frames}, "enc.mel.in");
    out.positions = g.input(GGML_TYPE_I32, {T_enc}, "enc.positions");
    out.mask = g.input(GGML_TYPE_F16, {T_enc, T_enc}, "enc.attn_mask");
    ggml_tensor* x = out.embedder_out = g.cb(embed(ctx, w, out.mel), "enc.embedder.out");
    out.enc_out = g.cb(encode(g, w, hp, x, out.positions, out.mask, use_flash, nullptr, &out.blocks), "enc.out");
    out.proj_out = g.output(g.cb(
        ggml_reshape_2d(ctx, project(ctx, w, hp, out.enc_out, n_audio), hp.decoder.hidden_size, n_audio), "proj.out"));
    if (g.dumping()) {
        g.expand(out.embedder_out);
        for (ggml_tensor* b : out.blocks) g.expand(b);
        g.expand(out.enc_out);
    }
    out.graph = g.gf;
    return out;
}

EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool use_flash) {
    EncoderBuildBatched out;
    if (!ctx || n_batch <= 0 || n_mel_frames <= 4) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                n_mel_frames, n_batch);
        return out;
    }
    const int32_t T_enc = encoder_frames(n_mel_frames), n_audio = audio_tokens_of(hp, T_enc);
    if (n_audio < 1) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", false);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    out.T_enc = T_enc;
    out.n_audio = n_audio;
    out.n_batch = n_batch;
    out.mel = g.input(GGML_TYPE_F32, {hp.encoder.num_mel_bins, n_mel_frames, n_batch}, "enc.mel.in.batched");
    out.positions = g.input(GGML_TYPE_I32, {T_enc}, "enc.positions.batched");
    out.mask = g.input(GGML_TYPE_F16, {T_enc, T_enc}, "enc.attn_mask.batched");
    ggml_tensor* x = encode(g, w, hp, embed(ctx, w, out.mel), out.positions, out.mask, use_flash, nullptr, nullptr);
    out.proj_out = g.output(graph::named(project(ctx, w, hp, x, n_audio), "proj.out.batched"));
    out.graph = g.gf;
    return out;
}

EmbedderBuild build_embedder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames) {
    EmbedderBuild out;
    if (!ctx || n_mel_frames <= 4) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime embedder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    graph::GraphContext g(ctx, k_embedder_nodes, "", false);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime embedder: graph alloc failed");
        return out;
    }
    out.T_enc = encoder_frames(n_mel_frames);
    out.mel = g.input(GGML_TYPE_F32, {hp.encoder.num_mel_bins, n_mel_frames}, "enc.mel.in");
    ggml_tensor* x = embed(ctx, w, out.mel);
    out.out = g.output(graph::named(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "enc.embedder.out"));
    out.graph = g.gf;
    return out;
}

EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel) {
    EmbedderChunkBuild out;
    if (!ctx || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return out;
    }
    graph::GraphContext g(ctx, k_embedder_nodes, "", false);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return out;
    }
    const int64_t M = hp.encoder.num_mel_bins, D = hp.encoder.d_model;
    out.n_out = n_new_mel / 2;
    out.mel = g.input(GGML_TYPE_F32, {M, n_new_mel}, "enc.mel.chunk.in");
    out.conv0_cache = g.input(GGML_TYPE_F32, {M, 2}, "enc.conv0.cache");
    out.conv1_cache = g.input(GGML_TYPE_F32, {D, 1}, "enc.conv1.cache");
    // The caches stand in for the left padding of the whole-clip graph.
    ggml_tensor* x =
        conv_gelu(ctx, w.conv0_w, w.conv0_b, swap_time(ctx, ggml_concat(ctx, out.conv0_cache, out.mel, 1)), 1);
    ggml_tensor* frames = swap_time(ctx, x);  // [D, n_new_mel]
    out.conv1_next = graph::named(ggml_cont(ctx, ggml_view_2d(ctx, frames, D, 1, frames->nb[1],
                                                              static_cast<size_t>(n_new_mel - 1) * frames->nb[1])),
                                  "enc.conv1.cache.next");
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, swap_time(ctx, ggml_concat(ctx, out.conv1_cache, frames, 1)), 2);
    x = swap_time(ctx, x);
    out.out = g.output(graph::named(ggml_reshape_2d(ctx, x, D, out.n_out), "enc.embedder.chunk.out"));
    g.output(out.conv1_next);
    out.graph = g.gf;
    return out;
}

bool init_encoder_ring(causal_lm::KvCache& ring, ggml_backend_t backend, const HParams& hp, int32_t n_positions) {
    graph::KvSpec spec;
    spec.tag = "voxtral_realtime encoder ring";
    spec.n_ctx = n_positions;
    spec.width = int64_t{hp.encoder.n_heads} * hp.encoder.head_dim;
    spec.n_layers = hp.encoder.n_layers;
    spec.type = GGML_TYPE_F32;
    return graph::kv_cache_init(ring, backend, spec);
}

EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool use_flash) {
    EncoderChunkBuild out;
    const int32_t ds = hp.projector.downsample_factor;
    const int64_t n_ctx = ring.n_ctx;
    if (n_new <= 0 || !ctx || read_len <= 0 || write_slot < 0 || read_start < 0 || ds < 1 || n_new % ds != 0 ||
        n_ctx < int64_t{read_start} + read_len || n_ctx < int64_t{write_slot} + n_new || !ring.k || !ring.v) {
        log_msg(RAVLIN_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return out;
    }
    out.n_new = n_new;
    out.read_len = read_len;
    out.n_audio = n_new / ds;
    out.embed_in = g.input(GGML_TYPE_F32, {hp.encoder.d_model, n_new}, "enc.chunk.embed_in");
    out.positions = g.input(GGML_TYPE_I32, {n_new}, "enc.chunk.positions");
    out.mask = g.input(GGML_TYPE_F16, {read_len, n_new}, "enc.chunk.mask");
    const RingSlots slots{&ring, write_slot, read_start, read_len};
    ggml_tensor* x = ggml_reshape_3d(ctx, out.embed_in, hp.encoder.d_model, n_new, 1);
    out.enc_out = g.cb(encode(g, w, hp, x, out.positions, out.mask, use_flash, &slots, nullptr), "enc.chunk.enc_out");
    out.proj_out = g.output(graph::named(
        ggml_reshape_2d(ctx, project(ctx, w, hp, out.enc_out, out.n_audio), hp.decoder.hidden_size, out.n_audio),
        "enc.chunk.proj_out"));
    if (g.dumping()) g.expand(out.enc_out);
    out.graph = g.gf;
    return out;
}

std::vector<ggml_fp16_t> encoder_mask(int32_t n_query, int64_t query0, int32_t n_key, int64_t key0, int32_t window) {
    const ggml_fp16_t seen = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> m(
        static_cast<size_t>(n_query > 0 ? n_query : 0) * static_cast<size_t>(n_key > 0 ? n_key : 0), hidden);
    for (int32_t i = 0; i < n_query; ++i)
        for (int32_t j = 0; j < n_key; ++j)
            if (encoder_key_visible(query0 + i, key0 + j, window))
                m[static_cast<size_t>(i) * static_cast<size_t>(n_key) + static_cast<size_t>(j)] = seen;
    return m;
}

std::vector<int32_t> position_range(int64_t first, int32_t n) {
    std::vector<int32_t> p(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(first + static_cast<int64_t>(i));
    return p;
}

ravlin_status stream_run_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                               int64_t* compute_us) {
    (void)m;
    if (audio_llm::ensure_scheduler(s, k_tag) != RAVLIN_OK) return RAVLIN_ERR_BACKEND;
    if (!audio_llm::alloc_graph(s, graph, k_tag, k_stream_site)) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    if (set_inputs) set_inputs();
    const int64_t t0 = ggml_time_us();
    const ggml_status st = audio_llm::compute_graph(s, graph);
    if (compute_us) *compute_us = ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(st));
        return RAVLIN_ERR_BACKEND;
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::voxtral_realtime
