// The orvik step: host features, one graph over every row of the given
// streams, and the state updates that carry each stream to its next frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/orvik/orvik.h"
#include "base/log.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"
#include "graph/step_attention.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::orvik {

// Each Stream takes the next value when constructed. Graphs remember these numbers instead of
// addresses, so a new stream placed where an old one lived does not match a graph built on the old
// one's state tensors.
std::atomic<uint64_t> g_stream_uid{1};

// The flat vectors become empty, but the per-layer lists lose their inner vectors too, so a writer
// has to size them by layer again before indexing.
void DumpTrace::clear() {
    for (std::vector<float>* v : {&mel, &log_energy, &mixer, &trunk, &vad_hidden, &vad_logit, &lookahead_logit,
                                  &speech_in, &turn_input, &speech_embed, &turn_hidden, &turn_logits})
        v->clear();
    layer_mix.clear();
    layer_out.clear();
    scan_y.clear();
    frames = 0;
}

// Setting frames to 0 is what makes built() false and forces the next step to build. The tensor
// pointers in t belong to the runner's metadata context and are dropped with it. The host vectors
// and the build count stay.
void StepGraph::release() noexcept {
    runner.release();
    capacity = 0;
    frames = 0;
    rows = 0;
    rows_per_stream = 0;
    uids.clear();
    t = GraphTensors{};
}

Stream::Stream() : uid(g_stream_uid.fetch_add(1)) {}

// The graph goes first because its nodes refer to the state tensors freed after it.
Stream::~Stream() {
    graph.release();
    if (state_buffer) ggml_backend_buffer_free(state_buffer);
    if (state_ctx) ggml_free(state_ctx);
}

// Sizes are taken from the model only while there is no buffer, so a stream must stay with one
// model. Resetting an allocated stream clears the same tensors in place and keeps its uid, so a
// graph already built on them can still be reused. After a failed allocation the buffer is still
// null, and the next call frees the leftover context and starts over.
ravlin_status stream_reset(Stream& s, const Model& m) {
    const HParams& hp = m.hparams;
    if (!s.state_buffer) {
        if (s.state_ctx) ggml_free(s.state_ctx);
        s.state_ctx = nullptr;
        s.ssm.clear();
        s.attn.clear();
        const int caches = hp.n_attn_caches();
        // An upper bound on the tensor headers: two per attention cache, two per trunk layer
        // whether or not it is a mamba layer, and room for the carries. With 4 caches and 4
        // layers, 2 of them mamba, it is 2 * 8 + 3 = 19 for the 14 tensors made.
        const size_t n_tensors = 2 * static_cast<size_t>(caches + hp.n_layers()) + 3;
        ggml_init_params p{n_tensors * ggml_tensor_overhead(), nullptr, true};
        s.state_ctx = ggml_init(p);
        if (!s.state_ctx)
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "%s: stream state allocation failed", k_family);
        s.feature_carry = ggml_new_tensor_1d(s.state_ctx, GGML_TYPE_F32, hp.frame_input_size);
        s.speech_carry = ggml_new_tensor_1d(s.state_ctx, GGML_TYPE_F32, 1);
        // Indexed by trunk layer, so attention layers keep an entry with null tensors.
        s.ssm.resize(static_cast<size_t>(hp.n_layers()));
        for (int i = 0; i < hp.n_layers(); ++i) {
            if (!hp.is_mamba(i)) continue;
            s.ssm[i].conv = ggml_new_tensor_2d(s.state_ctx, GGML_TYPE_F32, hp.mamba.conv_kernel - 1, hp.conv_dim);
            s.ssm[i].scan = ggml_new_tensor_4d(s.state_ctx, GGML_TYPE_F32, hp.mamba.state_size, hp.mamba.head_dim,
                                               hp.n_ssm_heads, 1);
        }
        s.attn.resize(static_cast<size_t>(caches));
        for (int c = 0; c < caches; ++c) {
            const AttnHParams& r = hp.cache_attention(c);
            AttnState& a = s.attn[c];
            a.window = r.sliding_window;
            // A step writes its new rows before attention reads, so the ring must hold the window
            // of the first row and the new rows together. With a window of 250 the capacity is
            // 314, while a 64-frame step spans 249 + 64 = 313 positions, so the last row does not
            // overwrite what the first still needs.
            a.capacity = r.sliding_window + k_ring_extra;
            const int64_t kd = int64_t{r.num_kv_heads} * r.head_dim;
            a.k = ggml_new_tensor_2d(s.state_ctx, GGML_TYPE_F32, kd, a.capacity);
            a.v = ggml_new_tensor_2d(s.state_ctx, GGML_TYPE_F32, kd, a.capacity);
        }
        s.state_buffer = ggml_backend_alloc_ctx_tensors(s.state_ctx, m.plan.primary);
        if (!s.state_buffer) {
            log_msg(RAVLIN_LOG_ERROR, "%s: stream state allocation failed", k_family);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        s.frontend.resize(hp);
    }
    // Zero is the starting state of the convolution, the scan and both carries. Old cache rows
    // need no other care, since the mask opens only positions since the reset.
    ggml_backend_buffer_clear(s.state_buffer, 0);
    s.audio_context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.position = 0;
    return RAVLIN_OK;
}

ravlin_status ensure_state(Stream& s, const Model& m) { return s.state_buffer ? RAVLIN_OK : stream_reset(s, m); }

namespace {

constexpr size_t kF = sizeof(float);

// Builds the network over the rows of `count` streams with T rows each.
struct Builder {
    ggml_context* ctx;
    const Model& m;
    const HParams& hp;
    const Weights& w;
    Stream* const* streams;
    // b counts the real frames of a stream and T its rows in the graph, padding included; rows is
    // the total over the streams, again with padding. State updates must stop at b, while tensor
    // shapes follow T and rows.
    int count, b, T, rows;
    GraphTensors& gt;
    bool dumps;
    // Copies into stream state, collected here because nothing in the network depends on them;
    // build() has to add them to the graph itself, after the outputs.
    std::vector<ggml_tensor*> updates;
    // Advanced by each attention() call, so the call order in build() has to match the cache
    // numbering of hp.cache_attention, slot_index and mask: trunk attention layers in layer order,
    // then the vad branch, then the turn branch.
    int cache = 0;  // the next attention cache

    ggml_tensor* rms(ggml_tensor* x, ggml_tensor* g) const { return graph::rms_norm(ctx, x, g, hp.rms_eps); }
    ggml_tensor* lin(ggml_tensor* wt, ggml_tensor* x, ggml_tensor* bias = nullptr) const {
        return graph::linear(ctx, wt, x, bias);
    }
    // Columns first .. first + n - 1 of a 2-D tensor.
    ggml_tensor* cols(ggml_tensor* x, int64_t first, int64_t n) const {
        return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
    }
    // The streams' blocks side by side, then stream 0's again up to `rows`.
    ggml_tensor* join(const std::vector<ggml_tensor*>& blocks) const {
        // Padding is needed only in batches of two or three streams, where each block is one
        // column, so the loop lands exactly on rows: streams 0, 1, 2 become 0, 1, 2, 0.
        ggml_tensor* out = blocks[0];
        for (size_t i = 1; i < blocks.size(); ++i) out = ggml_concat(ctx, out, blocks[i], 1);
        while (out->ne[1] < rows) out = ggml_concat(ctx, out, blocks[0], 1);
        return out;
    }
    // Kept as a graph output for the debug trace.
    ggml_tensor* keep(ggml_tensor* t) const {
        if (!dumps) return nullptr;
        // A view has no storage of its own, and flagging it would leave the memory of the tensor
        // behind it open to reuse before the dump reads it. A copy can be kept.
        if (t->view_src) t = ggml_cont(ctx, t);
        ggml_set_output(t);
        return t;
    }

    // Each row's predecessor: the carried row, then the stream's own earlier rows;
    // the last real row becomes the carried one.
    ggml_tensor* carry(ggml_tensor* x, ggml_tensor* (*state_of)(Stream&)) {
        // With T = 4 and b = 2 the block is the carried row, then rows 0, 1 and 2, and the update
        // stores row 1, the last real one. The update overwrites the same state tensor the block
        // reads, which works because the updates are placed after the outputs in the graph.
        std::vector<ggml_tensor*> blocks;
        for (int i = 0; i < count; ++i) {
            ggml_tensor* st = state_of(*streams[i]);
            ggml_tensor* st2 = ggml_reshape_2d(ctx, st, x->ne[0], 1);
            ggml_tensor* block = T > 1 ? ggml_concat(ctx, st2, cols(x, int64_t{i} * T, T - 1), 1) : st2;
            blocks.push_back(block);
            updates.push_back(ggml_cpy(ctx, cols(x, int64_t{i} * T + b - 1, 1), st2));
        }
        return join(blocks);
    }

    ggml_tensor* mlp(ggml_tensor* x, const MlpWeights& mw) const {
        ggml_tensor* y = rms(x, mw.norm);
        // The packed matrix yields gate and up values in one product, and the unsplit swiglu takes
        // them as the two halves of each row; the line below gives the same result from separate
        // matrices.
        if (mw.gate_up) return lin(mw.down, ggml_swiglu(ctx, lin(mw.gate_up, y)));
        return lin(mw.down, ggml_swiglu_split(ctx, lin(mw.gate, y), lin(mw.up, y)));
    }

    // Halves (x1, x2) to (x1 cos - x2 sin, x2 cos + x1 sin): x [cos, cos] plus
    // (x2, x1) [-sin, sin], in one node.
    ggml_tensor* rope(ggml_tensor* x) const { return graph::rotate_half(ctx, x, gt.rope_cos, gt.rope_sin); }

    // The T query rows from row0 of q {d, heads, rows} over the cache K, V
    // through the step node, in chunks of positions of at most 64 query rows
    // (positions x heads), {heads d, T}; null where the node does not take the
    // shapes (ggml's flash op then).
    ggml_tensor* step_attend(ggml_tensor* q, int64_t row0, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask,
                             float scale) const {
        const int64_t d = q->ne[0], n = q->ne[1];
        // The chunk is lowered until it divides T, so the chunks are equally long. With T = 64, 8
        // heads give chunks of 8, while 3 heads start at 64 / 3 = 21 and come down to 16. More
        // than 64 heads give 0, which selects the fallback.
        int64_t chunk = std::min<int64_t>(T, 64 / std::max<int64_t>(n, 1));
        while (chunk > 1 && T % chunk != 0) --chunk;
        if (chunk < 1) return nullptr;
        ggml_tensor* out = nullptr;
        for (int64_t c = 0; c < T; c += chunk) {
            ggml_tensor* qc = ggml_view_4d(ctx, q, d, chunk, n, 1, q->nb[2], q->nb[1], chunk * q->nb[2],
                                           static_cast<size_t>(row0 + c) * q->nb[2]);  // {d, chunk, heads}
            // Offset by c alone, without row0, because each stream has its own mask starting at
            // its own first row.
            ggml_tensor* mc = ggml_view_2d(ctx, mask, mask->ne[0], chunk, mask->nb[1], static_cast<size_t>(c) * mask->nb[1]);
            ggml_tensor* o = graph::step_attention(ctx, qc, K, V, mc, scale);  // {d, heads, chunk}
            // Nodes made for earlier chunks are simply left unreferenced, so they do not enter the
            // graph that is expanded from the outputs.
            if (!o) return nullptr;
            o = ggml_reshape_2d(ctx, o, n * d, chunk);
            out = out ? ggml_concat(ctx, out, o, 1) : o;
        }
        return out;
    }

    // Writes the new keys and values of each stream into its ring, then attends over the whole
    // ring with the mask choosing the visible slots. Projection, norms and rotation run once over
    // the rows of all streams; the cache part runs per stream because each has its own tensors and
    // position.
    ggml_tensor* attention(ggml_tensor* x, const AttnWeights& aw, const AttnHParams& r) {
        const int ci = cache++;
        const int64_t n = r.num_heads, k = r.num_kv_heads, d = r.head_dim, kd = k * d;
        ggml_tensor* qkv = lin(aw.qkv, rms(x, aw.norm));
        ggml_tensor* q = ggml_view_3d(ctx, qkv, d, n, rows, d * kF, qkv->nb[1], 0);
        ggml_tensor* kx = ggml_view_3d(ctx, qkv, d, k, rows, d * kF, qkv->nb[1], n * d * kF);
        ggml_tensor* vx = ggml_view_3d(ctx, qkv, d, k, rows, d * kF, qkv->nb[1], (n + k) * d * kF);
        if (aw.qk_norm) {
            // Query and key heads normed and rotated together.
            ggml_tensor* qk = ggml_view_3d(ctx, qkv, d, n + k, rows, d * kF, qkv->nb[1], 0);
            qk = rope(rms(qk, aw.qk_norm));                                                   // {d, n + k, rows}
            q = ggml_view_3d(ctx, qk, d, n, rows, qk->nb[1], qk->nb[2], 0);                   // {d, n, rows}
            // The key heads follow the n query heads, so a view can start at head n. Its k heads
            // of d values are contiguous within a row, which lets them be read as one cache row of
            // kd values.
            kx = ggml_view_2d(ctx, qk, kd, rows, qk->nb[2], static_cast<size_t>(n) * qk->nb[1]);  // {kd, rows}
        } else {
            q = rope(rms(q, aw.q_norm));                                    // {d, n, rows}
            kx = ggml_reshape_2d(ctx, rope(rms(kx, aw.k_norm)), kd, rows);  // {kd, rows}
        }
        ggml_tensor* vk = ggml_view_2d(ctx, qkv, kd, rows, qkv->nb[1], (n + k) * d * kF);  // {kd, rows}
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        std::vector<ggml_tensor*> outs;
        for (int i = 0; i < count; ++i) {
            const AttnState& st = streams[i]->attn[static_cast<size_t>(ci)];
            const int64_t slots = st.capacity;
            ggml_tensor* idx = gt.slot_index[static_cast<size_t>(ci) * count + i];
            ggml_tensor* mask = gt.mask[static_cast<size_t>(ci) * count + i];
            // The attention must read through the tensors returned here and not through st.k and
            // st.v: that dependency is what makes the writes run before the reads, so a row can
            // see itself and the earlier rows of the same step.
            ggml_tensor* kc = ggml_set_rows(ctx, st.k, cols(kx, int64_t{i} * T, T), idx);
            ggml_tensor* vc = ggml_set_rows(ctx, st.v, cols(vk, int64_t{i} * T, T), idx);
            // A cache row holds k heads of d values, so the step between slots is a whole row and
            // the step between heads is d floats.
            ggml_tensor* K = ggml_view_3d(ctx, kc, d, slots, k, kc->nb[1], d * kF, 0);
            ggml_tensor* V = ggml_view_3d(ctx, vc, d, slots, k, vc->nb[1], d * kF, 0);
            if (ggml_tensor* o = step_attend(q, int64_t{i} * T, K, V, mask, scale)) {
                outs.push_back(o);
                continue;
            }
            ggml_tensor* qi = ggml_view_3d(ctx, q, d, n, T, q->nb[1], q->nb[2], int64_t{i} * T * q->nb[2]);
            qi = ggml_permute(ctx, qi, 0, 2, 1, 3);  // {d, T, n}
            // The mask has at least four rows, so the single query row of a batched stream is
            // repeated to four. The four results are equal and the view below keeps the first T.
            if (T < 4) qi = ggml_repeat_4d(ctx, qi, d, 4, n, 1);
            ggml_tensor* o = ggml_flash_attn_ext(ctx, qi, K, V, mask, scale, 0.0f, 0.0f);  // {d, n, T4}
            ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
            if (o->ne[2] != T) o = ggml_view_3d(ctx, o, d, n, T, o->nb[1], o->nb[2], 0);
            outs.push_back(ggml_reshape_2d(ctx, o, n * d, T));
        }
        ggml_tensor* out = join(outs);
        if (r.xsa) {
            // Remove each head's component along its own value vector.
            const int64_t group = n / k;
            ggml_tensor* o4 = ggml_reshape_4d(ctx, out, d, group, k, rows);
            ggml_tensor* v4 = ggml_reshape_4d(ctx, ggml_cont(ctx, vx), d, 1, k, rows);
            ggml_tensor* ov = ggml_sum_rows(ctx, ggml_mul(ctx, o4, v4));
            // The lower bound avoids dividing by zero for a zero value vector, whose coefficient
            // then becomes 0. Otherwise, with output (3, 4), value (2, 0) and alpha 1, the
            // coefficient is 6 / 4 = 1.5 and (3, 0) is removed, leaving (0, 4).
            ggml_tensor* vv = ggml_clamp(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, v4)), 1e-12f,
                                         std::numeric_limits<float>::max());
            ggml_tensor* coef = ggml_div(ctx, ov, vv);
            if (r.xsa_alpha != 1.0f) coef = ggml_scale(ctx, coef, r.xsa_alpha);
            ggml_tensor* along = ggml_mul(ctx, ggml_repeat_4d(ctx, v4, d, group, k, rows), coef);
            out = ggml_reshape_2d(ctx, ggml_sub(ctx, o4, along), n * d, rows);
        }
        return lin(aw.out, out);
    }

    ggml_tensor* mamba(ggml_tensor* h, const Block& blk, int layer) {
        // C is D + 2GN. Each projected row holds D gate values, then the C values that pass
        // through the convolution (D for the scan input, GN for Bs, GN for Cs), then Q values for
        // dt. The offsets below follow that order.
        const int64_t D = hp.d_inner, G = hp.mamba.num_groups, N = hp.mamba.state_size, P = hp.mamba.head_dim,
                      Q = hp.n_ssm_heads, K = hp.mamba.conv_kernel, C = hp.conv_dim;
        ggml_tensor* all = lin(blk.ssm_in, rms(h, blk.norm_mix));  // {2D + 2GN + Q, rows}
        const size_t nb1 = all->nb[1];
        std::vector<ggml_tensor*> ys;
        for (int i = 0; i < count; ++i) {
            const SsmState& st = streams[i]->ssm[static_cast<size_t>(layer)];
            const size_t row0 = static_cast<size_t>(i) * T * nb1;
            ggml_tensor* xbc = ggml_view_2d(ctx, all, C, T, nb1, row0 + D * kF);
            // The K - 1 stored time steps stand before the new ones, so the convolution sees only
            // the past and yields one output per row: K = 4 and T = 4 give 7 steps in and 4 out.
            ggml_tensor* c = ggml_concat(ctx, st.conv, ggml_transpose(ctx, xbc), 0);  // {K-1+T, C}
            graph::Affine conv_out;
            conv_out.bias = blk.conv_b;
            conv_out.act = graph::Act::silu;
            ggml_tensor* yc = graph::affine(ctx, ggml_ssm_conv(ctx, c, blk.conv_w), conv_out);  // {C, T}
            ggml_tensor* dt = ggml_add(ctx, ggml_view_2d(ctx, all, Q, T, nb1, row0 + (D + C) * kF), blk.dt_bias);
            // The scan runs over the real frames only, so its final state is the
            // state after the last of them.
            ggml_tensor* xs = ggml_view_4d(ctx, yc, P, Q, b, 1, P * kF, yc->nb[1], yc->nb[2], 0);
            ggml_tensor* Bs = ggml_view_4d(ctx, yc, N, G, b, 1, N * kF, yc->nb[1], yc->nb[2], D * kF);
            ggml_tensor* Cs = ggml_view_4d(ctx, yc, N, G, b, 1, N * kF, yc->nb[1], yc->nb[2], (D + G * N) * kF);
            ggml_tensor* dts = ggml_view_3d(ctx, dt, Q, b, 1, dt->nb[1], dt->nb[2], 0);
            ggml_tensor* scan = ggml_ssm_scan(ctx, st.scan, xs, dts, blk.a, Bs, Cs, gt.scan_index);
            // The scan node returns one flat tensor: D * b output values, then the final state,
            // which the next line copies back to the stream.
            ggml_tensor* y = ggml_view_2d(ctx, scan, D, b, D * kF, 0);
            updates.push_back(ggml_cpy(ctx, ggml_view_1d(ctx, scan, N * P * Q, D * b * kF), st.scan));
            // Skipping b steps keeps the K - 1 that end at the last real frame. With K = 4, b = 1
            // and T = 4, c has steps 0 to 6 and steps 1 to 3 are kept: two old ones and the new
            // frame, none of the padding.
            updates.push_back(ggml_cpy(ctx, ggml_view_2d(ctx, c, K - 1, C, c->nb[1], static_cast<size_t>(b) * kF),
                                       st.conv));
            if (i == 0 && dumps) gt.scan_y[static_cast<size_t>(layer)] = keep(y);
            // The scan gave b rows but the skip connection and join() expect T. The zero rows
            // stand at padding positions, whose outputs step() does not use.
            if (b < T) y = ggml_pad(ctx, ggml_cont(ctx, y), 0, T - b, 0, 0);
            // y + x · d per head in one node.
            graph::Affine skip;
            skip.scale = ggml_reshape_2d(ctx, blk.d, 1, Q);
            skip.residual = ggml_view_3d(ctx, y, P, Q, T, P * kF, y->nb[1], 0);
            ggml_tensor* xt = ggml_view_3d(ctx, yc, P, Q, T, P * kF, yc->nb[1], 0);
            ys.push_back(ggml_reshape_2d(ctx, graph::affine(ctx, xt, skip), D, T));
        }
        ggml_tensor* y = join(ys);
        ggml_tensor* z = ggml_view_2d(ctx, all, D, rows, nb1, 0);
        ggml_tensor* g = ggml_swiglu_split(ctx, z, y);
        // Each row is split into G groups of D / G values so that the norm is taken within a
        // group, with the weight reshaped the same way.
        g = graph::fused_rms_norm(ctx, ggml_reshape_3d(ctx, g, D / G, G, rows),
                                  ggml_reshape_2d(ctx, blk.norm_gated, D / G, G), hp.rms_eps);  // per group
        return lin(blk.ssm_out, ggml_reshape_2d(ctx, g, D, rows));
    }

    // Wires the trunk, then the vad branch, then the turn branch, which takes the normed trunk
    // together with an embedding of the vad result. Each mixer and MLP output is added to its
    // input, the MLP reading the sum that already includes the mixer.
    void build() {
        const int L = hp.n_layers();
        ggml_tensor* h = rms(lin(w.mixer_proj, gt.mixer_in), w.mixer_norm);
        gt.mixer = keep(h);
        gt.layer_mix.assign(static_cast<size_t>(L), nullptr);
        gt.layer_out.assign(static_cast<size_t>(L), nullptr);
        gt.scan_y.assign(static_cast<size_t>(L), nullptr);
        for (int i = 0; i < L; ++i) {
            const Block& blk = w.blocks[static_cast<size_t>(i)];
            ggml_tensor* mix = blk.is_mamba ? mamba(h, blk, i) : attention(h, blk.attn, hp.attention);
            gt.layer_mix[i] = keep(mix);
            h = ggml_add(ctx, h, mix);
            h = ggml_add(ctx, h, mlp(h, blk.mlp));
            gt.layer_out[i] = keep(h);
        }
        ggml_tensor* t = rms(h, w.trunk_norm);
        gt.trunk = keep(t);

        ggml_tensor* a = lin(w.vad_down, rms(t, w.vad_norm_in));  // both branches norm the trunk
        a = ggml_add(ctx, a, attention(a, w.vad_attn, hp.vad_branch.attention));
        a = ggml_add(ctx, a, mlp(a, w.vad_mlp));
        a = rms(a, w.vad_norm_out);
        gt.vad_hidden = keep(a);
        gt.vad_logit = lin(w.vad_readout_w, a, w.vad_readout_b);
        gt.lookahead_logit = lin(w.vad_la_w, a, w.vad_la_b);
        ggml_set_output(gt.vad_logit);
        ggml_set_output(gt.lookahead_logit);

        // Shifted by one row, so the turn branch sees the speech probability of the previous
        // frame, not of the current one. Within a graph it comes from the row before; for the
        // first row it is the value carried from the last step, which is 0 after a reset.
        ggml_tensor* s = carry(ggml_sigmoid(ctx, gt.vad_logit), [](Stream& st) { return st.speech_carry; });
        gt.speech_in = keep(s);
        // Seen as a {1, E} matrix, the weight maps the single probability of each row to E values,
        // so an embedding is w * p + bias.
        ggml_tensor* e = ggml_add(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.turn_embed_w, 1, hp.vad_embed_size), s),
                                  w.turn_embed_b);  // {E, rows}
        gt.speech_embed = keep(e);
        ggml_tensor* in = ggml_concat(ctx, rms(t, w.turn_norm_in), e, 0);
        gt.turn_input = keep(in);
        ggml_tensor* u = lin(w.turn_down, in);
        u = ggml_add(ctx, u, attention(u, w.turn_attn, hp.turn_branch.attention));
        u = ggml_add(ctx, u, mlp(u, w.turn_mlp));
        u = rms(u, w.turn_norm_out);
        gt.turn_hidden = keep(u);
        gt.turn_logits = lin(w.turn_readout_w, u, w.turn_readout_b);
        ggml_set_output(gt.turn_logits);
    }
};

ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    ggml_set_input(t);
    return t;
}

ravlin_status build(StepGraph& g, const Model& m, Stream* const* streams, int count, int b, int threads) {
    const HParams& hp = m.hparams;
    const int L = hp.n_layers(), caches = hp.n_attn_caches();
    // The node budget grows with the streams and with the layers plus two for the branches: one
    // stream and 4 layers give 144 * 6 + 1024 = 1888. Adding nodes per layer or per stream to
    // Builder means checking this sum.
    const size_t capacity = static_cast<size_t>(48 * count + 96) * static_cast<size_t>(L + 2) + 1024;
    g.uids.clear();
    g.t = GraphTensors{};
    g.frames = b;
    // The graph has at least four rows in either mode. One stream with 2 frames gets T = 4 with
    // two padding rows; three streams with one frame each get T = 1 and rows = 4, the last row
    // repeating stream 0.
    g.rows_per_stream = count == 1 ? std::max(b, 4) : 1;
    g.rows = count == 1 ? g.rows_per_stream : std::max(count, 4);
    g.dumps = debug::enabled();
    // The frame count is already set at this point, so a failure must go through here; a plain
    // return would leave built() true for a graph that cannot run.
    const auto fail = [&g](ravlin_status st) {
        g.release();
        return st;
    };
    ggml_context* ctx = g.runner.begin(static_cast<int>(capacity));
    if (!ctx) return fail(RAVLIN_ERR_OUT_OF_MEMORY);
    GraphTensors& gt = g.t;
    const int T = g.rows_per_stream, rows = g.rows, half = hp.attention.head_dim / 2;
    gt.mixer_in = new_input(ctx, GGML_TYPE_F32, 2 * int64_t{hp.frame_input_size}, rows);
    gt.scan_index = new_input(ctx, GGML_TYPE_I32, 1);
    gt.rope_cos = new_input(ctx, GGML_TYPE_F32, 2 * half, 1, rows);
    gt.rope_sin = new_input(ctx, GGML_TYPE_F32, 2 * half, 1, rows);
    for (int c = 0; c < caches; ++c)
        for (int i = 0; i < count; ++i) {
            // Pushed cache by cache and stream by stream, which gives the index c * count + i that
            // attention() and upload() use.
            gt.slot_index.push_back(new_input(ctx, GGML_TYPE_I64, T));
            gt.mask.push_back(new_input(ctx, GGML_TYPE_F16, streams[i]->attn[static_cast<size_t>(c)].capacity,
                                        std::max(T, 4)));
        }
    Builder bld{ctx, m, hp, m.tensors, streams, count, b, T, rows, gt, g.dumps, {}, 0};
    bld.build();
    gt.graph = ggml_new_graph_custom(ctx, static_cast<int64_t>(capacity), false);
    // The outputs are expanded first so that the nodes reading the old carries and states come
    // ahead of the updates added at the end.
    ggml_build_forward_expand(gt.graph, gt.turn_logits);
    ggml_build_forward_expand(gt.graph, gt.lookahead_logit);
    if (g.dumps) {
        for (ggml_tensor* t : {gt.mixer, gt.trunk, gt.vad_hidden, gt.speech_in, gt.turn_input, gt.speech_embed,
                               gt.turn_hidden})
            ggml_build_forward_expand(gt.graph, t);
        for (const auto* list : {&gt.layer_mix, &gt.layer_out, &gt.scan_y})
            for (ggml_tensor* t : *list)
                if (t) ggml_build_forward_expand(gt.graph, t);
    }
    // Nodes run in graph order, so these copies must stay last: moved ahead of the outputs, they
    // would replace a carried row before the network had read it.
    for (ggml_tensor* u : bld.updates) ggml_build_forward_expand(gt.graph, u);
    if (g.runner.ensure(m.plan.backends, threads, k_family, capacity) != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "%s: scheduler allocation failed", k_family);
        return fail(RAVLIN_ERR_OUT_OF_MEMORY);
    }
    ggml_backend_sched_reset(g.runner.sched);
    if (!alloc_sched_graph(g.runner.sched, gt.graph, k_family, 0, -1)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: graph allocation failed (%d columns)", k_family, rows);
        return fail(RAVLIN_ERR_OUT_OF_MEMORY);
    }
    g.capacity = capacity;
    // Recorded only once allocation has succeeded, in batch order, for reusable() to compare.
    for (int i = 0; i < count; ++i) g.uids.push_back(streams[i]->uid);
    // Host buffers are sized once per build and reused by each step. The slot and mask buffers are
    // sized in upload() instead, since their size depends on the cache.
    g.features.assign(static_cast<size_t>(rows) * hp.frame_mel_size, 0.0f);
    g.energies.assign(static_cast<size_t>(rows), 0.0f);
    g.mixer_in.assign(static_cast<size_t>(rows) * 2 * hp.frame_input_size, 0.0f);
    g.rope.assign(4 * static_cast<size_t>(rows) * half, 0.0f);
    g.vad_logits.assign(static_cast<size_t>(rows), 0.0f);
    g.lookahead_logits.assign(static_cast<size_t>(rows), 0.0f);
    g.turn_logits.assign(static_cast<size_t>(rows) * hp.n_horizons, 0.0f);
    ++g.builds;
    return RAVLIN_OK;
}

// The graph points directly at the state tensors of its streams, so a graph built for streams A, B
// cannot serve B, A. A change of the dump setting also needs a new build, because the kept tensors
// are part of the graph.
bool reusable(const StepGraph& g, Stream* const* streams, int count, int b) {
    if (!g.built() || g.frames != b || static_cast<int>(g.uids.size()) != count || g.dumps != debug::enabled())
        return false;
    for (int i = 0; i < count; ++i)
        if (g.uids[static_cast<size_t>(i)] != streams[i]->uid) return false;
    return true;
}

// Fills the graph's inputs from the samples and each stream's position. Computing the features
// moves every stream's audio context forward, so it must run exactly once per step; a second call
// with the same samples would see a shifted context.
void upload(StepGraph& g, const Model& m, Stream* const* streams, int count, int b, const float* const* samples) {
    const HParams& hp = m.hparams;
    const int T = g.rows_per_stream, rows = g.rows, half = hp.attention.head_dim / 2;
    // Padding rows are not written below, so without this they would keep features of an earlier
    // step.
    std::fill(g.features.begin(), g.features.end(), 0.0f);
    std::fill(g.energies.begin(), g.energies.end(), 0.0f);
    for (int i = 0; i < count; ++i) {
        Stream& s = *streams[i];
        for (int f = 0; f < b; ++f) {
            const size_t row = static_cast<size_t>(i) * T + f;
            g.energies[row] = frame_features(hp, m.tables, samples[i] + static_cast<size_t>(f) * hp.frame_samples,
                                             s.audio_context.data(), s.frontend,
                                             g.features.data() + row * hp.frame_mel_size);
        }
    }
    // Per row: its predecessor's features (the stream's carried row, then its
    // own earlier rows; rows past the streams take stream 0's first), then its own.
    const size_t M = static_cast<size_t>(hp.frame_mel_size), F = M + 1;
    const auto row_features = [&](size_t row, float* out) {
        std::memcpy(out, g.features.data() + row * M, M * sizeof(float));
        out[M] = g.energies[row];
    };
    g.carry.resize(F);
    for (int r = 0; r < rows; ++r) {
        // Maps a graph row to a stream and frame. With T = 1, three streams and four rows, row 3
        // lies past the streams and takes stream 0, frame 0, for its predecessor and angles; its
        // own features stay zero.
        const int i = r / T < count ? r / T : 0, f = r / T < count ? r % T : 0;
        float* in = g.mixer_in.data() + static_cast<size_t>(r) * 2 * F;
        if (f == 0) {
            // The first row of a stream has no predecessor in this step, so it takes the row
            // stored by the previous one, or zeros after a reset.
            ggml_backend_tensor_get(streams[i]->feature_carry, in, 0, F * sizeof(float));
        } else {
            row_features(static_cast<size_t>(i) * T + f - 1, in);
        }
        row_features(static_cast<size_t>(r), in + F);
    }
    // Per row: [cos, cos] and [-sin, sin] of the row's angles.
    const size_t width = 2 * static_cast<size_t>(half);
    float* cos_t = g.rope.data();
    float* sin_t = g.rope.data() + static_cast<size_t>(rows) * width;
    for (int r = 0; r < rows; ++r) {
        const int i = r / T < count ? r / T : 0;
        const int64_t pos = streams[i]->position + (r / T < count ? r % T : 0);
        float* c = cos_t + static_cast<size_t>(r) * width;
        float* sn = sin_t + static_cast<size_t>(r) * width;
        for (int j = 0; j < half; ++j) {
            // Positions grow for as long as the stream runs, so the product is taken in double: a
            // float can no longer hold 16777217 exactly, and neighbouring frames would begin to
            // share angles.
            const double angle = static_cast<double>(m.tables.rope_freqs[static_cast<size_t>(j)]) * static_cast<double>(pos);
            c[j] = c[half + j] = static_cast<float>(std::cos(angle));
            sn[half + j] = static_cast<float>(std::sin(angle));
            sn[j] = -sn[half + j];
        }
    }
    const GraphTensors& gt = g.t;
    graph::upload(gt.mixer_in, g.mixer_in.data(), 0, g.mixer_in.size() * sizeof(float));
    const int32_t zero = 0;
    if (gt.scan_index->buffer) graph::upload(gt.scan_index, &zero, 0, sizeof zero);  // unused without state-space layers
    graph::upload(gt.rope_cos, cos_t, 0, static_cast<size_t>(rows) * width * sizeof(float));
    graph::upload(gt.rope_sin, sin_t, 0, static_cast<size_t>(rows) * width * sizeof(float));
    const int caches = hp.n_attn_caches(), q_rows = std::max(T, 4);
    for (int c = 0; c < caches; ++c)
        for (int i = 0; i < count; ++i) {
            const AttnState& st = streams[i]->attn[static_cast<size_t>(c)];
            const int64_t p = streams[i]->position, cap = st.capacity;
            g.slots.resize(static_cast<size_t>(T));
            // Positions wrap around the ring: with capacity 314 and position 312, four rows go to
            // slots 312, 313, 0 and 1. Padding rows write as well, but only ahead of the real
            // ones, where the mask hides them until a later step has overwritten the slot.
            for (int j = 0; j < T; ++j) g.slots[j] = (p + j) % cap;
            g.mask.assign(static_cast<size_t>(cap) * q_rows, -std::numeric_limits<float>::infinity());
            for (int r = 0; r < q_rows; ++r) {
                // Rows past T repeat the last one, which gives a batched stream four equal mask
                // rows to match its repeated query.
                const int64_t q = p + std::min(r, T - 1);
                // Position q has q earlier frames, so early in a stream fewer slots than the
                // window are opened. With a window of 250, q = 5 opens 6 slots and q = 400 opens
                // 250. The bound also keeps q - j from going negative before the remainder is
                // taken.
                const int64_t seen = std::min<int64_t>(q, st.window - 1);
                for (int64_t j = 0; j <= seen; ++j) g.mask[static_cast<size_t>(r) * cap + (q - j) % cap] = 0.0f;
            }
            const size_t at = static_cast<size_t>(c) * count + i;
            graph::upload(gt.slot_index[at], g.slots.data(), 0, g.slots.size() * sizeof(int64_t));
            g.mask_f16.resize(g.mask.size());
            // The mask tensors are F16, so the float mask is converted before upload; 0 and minus
            // infinity both survive the conversion unchanged.
            ggml_fp32_to_fp16_row(g.mask.data(), g.mask_f16.data(), static_cast<int64_t>(g.mask.size()));
            graph::upload(gt.mask[at], g.mask_f16.data(), 0, g.mask_f16.size() * sizeof(ggml_fp16_t));
        }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Each stream must already have its state and may appear only once in a batch, since two rows of
// one stream would write the same slot. Caches, scan state and speech carry are updated inside the
// graph, the feature carry and position by the host afterwards.
ravlin_status step(StepGraph& g, const Model& m, Stream* const* streams, SessionCore* const* cores, int count,
                   int frames, int threads, const float* const* samples, float* turn, float* speech) {
    const auto start = std::chrono::steady_clock::now();
    const HParams& hp = m.hparams;
    // The frame limit matches the spare slots of the attention rings; raising it alone would let a
    // step overwrite keys its first rows still need.
    if (count < 1 || frames < 1 || frames > k_max_step_frames || count > k_max_step_frames ||
        (count > 1 && frames != 1))
        return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!reusable(g, streams, count, frames))
        if (ravlin_status st = build(g, m, streams, count, frames, threads)) return st;
    // A reused graph may have been built with another thread count.
    g.runner.set_threads(threads);
    upload(g, m, streams, count, frames, samples);
    if (const ggml_status rc = ggml_backend_sched_graph_compute(g.runner.sched, g.t.graph); rc != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "%s: graph compute failed (%d)", k_family, static_cast<int>(rc));
        return RAVLIN_ERR_BACKEND;
    }
    // Each stream carries its last real row's features to the next step.
    const size_t F = static_cast<size_t>(hp.frame_input_size);
    for (int i = 0; i < count; ++i) {
        // In mixer_in each row holds the predecessor and then its own features, so the own half
        // starts at (2 * last + 1) * F. For one stream and 2 frames last is 1 and the offset is
        // 3F. This waits until after the compute, because upload() reads the old carry.
        const size_t last = static_cast<size_t>(i) * g.rows_per_stream + frames - 1;
        graph::upload(streams[i]->feature_carry, g.mixer_in.data() + (last * 2 + 1) * F, 0, F * sizeof(float));
    }
    ggml_backend_tensor_get(g.t.vad_logit, g.vad_logits.data(), 0, g.vad_logits.size() * sizeof(float));
    ggml_backend_tensor_get(g.t.lookahead_logit, g.lookahead_logits.data(), 0, g.lookahead_logits.size() * sizeof(float));
    ggml_backend_tensor_get(g.t.turn_logits, g.turn_logits.data(), 0, g.turn_logits.size() * sizeof(float));
    const int T = g.rows_per_stream;
    for (int i = 0; i < count; ++i) {
        Stream& s = *streams[i];
        for (int f = 0; f < frames; ++f) {
            const size_t row = static_cast<size_t>(i) * T + f;
            // The first lookahead_frames frames after a reset report a fixed logit instead of the
            // network's. With 2 such frames and a first step of 4, rows 0 and 1 are replaced and
            // rows 2 and 3 keep theirs.
            if (s.position + f < hp.lookahead_frames) g.lookahead_logits[row] = hp.no_speech_logit;
            const size_t out = static_cast<size_t>(i) * frames + f;
            // The reported speech value comes from the lookahead readout; the plain vad logit only
            // feeds the turn branch and the dumps.
            if (speech) speech[out] = sigmoid(g.lookahead_logits[row]);
            // Each row holds n_horizons turn logits, of which the first is returned.
            if (turn) turn[out] = sigmoid(g.turn_logits[row * hp.n_horizons]);
        }
    }
    // Done after the output loop, which still needs the old position, and only on success. The
    // next step derives its angles, ring slots and mask from it.
    for (int i = 0; i < count; ++i) streams[i]->position += frames;
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Each core of a batch is charged the whole call, not a share, so the sums over sessions
    // exceed the time spent.
    if (cores)
        for (int i = 0; i < count; ++i)
            if (cores[i]) cores[i]->encode_us += us;
    return RAVLIN_OK;
}

}  // namespace ravlin::orvik
