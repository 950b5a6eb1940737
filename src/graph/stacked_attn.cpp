// Self-attention through q, k and v stacked at load (heads optionally padded).
#include "graph/stacked_attn.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "graph/graph_ops.h"
#include "runtime/compute.h"

namespace ravlin::graph {

// Drops the stacked tensors, whose descriptors live in `ctx` and whose data lives in `buffer`.
// Entries that point at the model's own out_w and out_b are forgotten, not freed. Clearing the
// pointers and the width returns the struct to its empty state, ready for another stack_heads.
void StackedHeads::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    blocks.clear();
    width = 0;
}

namespace {

bool plain(const ggml_tensor* t, ggml_type type) { return t && t->type == type && ggml_is_contiguous(t); }

// q, k, v [d, inner] of one type and out [inner, ...]; F16 or F32 throughout
// when the heads are padded; biases F32 when present.
bool stackable(const AttnWeights& a, ggml_type type, int64_t d, int64_t inner, bool padding) {
    // Padding cuts rows of the output matrix at head boundaries and fills gaps with zero bytes.
    // That works where each value has its own bytes and zero bytes mean 0.0, as in F16 and F32,
    // but not for block-quantised types.
    if (padding && type != GGML_TYPE_F16 && type != GGML_TYPE_F32) return false;
    // The three matrices become one tensor, which can have only one type, so a single differing
    // matrix rules the block out.
    for (const ggml_tensor* m : {a.q_w, a.k_w, a.v_w})
        if (!plain(m, type) || m->ne[0] != d || m->ne[1] != inner || m->ne[2] != 1) return false;
    // Without padding the output matrix is used as it stands and only its row width matters. With
    // padding it is rewritten element by element, so type, layout and rank matter too.
    if (!a.out_w || a.out_w->ne[0] != inner || (padding && (!plain(a.out_w, type) || a.out_w->ne[2] != 1))) return false;
    for (const ggml_tensor* b : {a.q_b, a.k_b, a.v_b})
        if (b && (!plain(b, GGML_TYPE_F32) || ggml_nelements(b) != inner)) return false;
    return true;
}

// Goes through the backend because the weights may lie in memory the host cannot address.
std::vector<char> bytes_of(const ggml_tensor* t) {
    std::vector<char> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

}  // namespace

// Works in phases: check every block, describe the new tensors, allocate them together, then fill
// them through host copies. RAVLIN_OK does not mean that something was stacked; the caller tells
// by out.width, which stays 0 for weights that were turned down.
ravlin_status stack_heads(ggml_backend_t backend, const std::vector<const AttnWeights*>& blocks, int64_t n_heads,
                          int64_t head, int64_t width, StackedHeads& out, const char* tag) {
    out.free();
    if (!backend || blocks.empty() || n_heads < 1 || head < 1 || width < head || !blocks.front() ||
        !blocks.front()->q_w)
        return RAVLIN_OK;
    const ggml_type type = blocks.front()->q_w->type;
    const bool padding = width > head;
    // With 2 heads of 3 stored 5 wide, inner is 6, padded is 10 and the stacked matrix has 30
    // rows.
    const int64_t d = blocks.front()->q_w->ne[0], inner = n_heads * head, padded = n_heads * width;
    // One bias anywhere gives every block a bias vector; the stretches of missing biases stay
    // zero, which adds nothing.
    bool biases = false;
    // All blocks are checked before anything is made, so the result covers the whole list or none
    // of it.
    for (const AttnWeights* a : blocks) {
        if (!a || !stackable(*a, type, d, inner, padding)) return RAVLIN_OK;
        biases = biases || a->q_b || a->k_b || a->v_b;
    }
    // Room for the descriptors of at most three new tensors per block (weights, bias, padded
    // output). The final true keeps data out of this context; it comes with the backend buffer
    // below.
    ggml_init_params ip{blocks.size() * 3 * ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Named here: ggml names a graph's unnamed leaves, and these are shared by every session.
    for (const AttnWeights* a : blocks) {
        const int k = static_cast<int>(out.blocks.size());
        StackedAttn s;
        s.qkv_w = ggml_format_name(ggml_new_tensor_2d(out.ctx, type, d, 3 * padded), "stacked.%d.qkv.weight", k);
        s.qkv_b = biases ? ggml_format_name(ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, 3 * padded), "stacked.%d.qkv.bias", k)
                         : nullptr;
        // Without padding this is the model's own tensor, as out_b is in either case, so the
        // model's weights must outlive the stacked ones.
        s.out_w = padding ? ggml_format_name(ggml_new_tensor_2d(out.ctx, type, padded, a->out_w->ne[1]),
                                             "stacked.%d.out.weight", k)
                          : a->out_w;
        s.out_b = a->out_b;
        out.blocks.push_back(s);
    }
    // Places every tensor of the context at once, so it must follow the loop that creates them and
    // precede the first write.
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: cannot allocate the stacked attention weights", tag);
        out.free();
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // `row` holds for block-quantised types too, as whole rows are copied; `es` is used only for
    // padded output matrices, which are F16 or F32.
    const size_t es = ggml_type_size(type), row = ggml_row_size(type, d);
    std::vector<char> host;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const AttnWeights& a = *blocks[i];
        const StackedAttn& s = out.blocks[i];
        // Rows of q, k and v; each head's rows followed by zero rows up to `width`.
        host.assign(ggml_nbytes(s.qkv_w), 0);
        std::vector<float> bias(biases ? static_cast<size_t>(3 * padded) : 0, 0.0f);
        int part = 0;
        // The order query, key, value is fixed: stacked_self_attention finds the parts by
        // position, and its joint rotation needs query and key side by side.
        for (auto [w, b] : {std::pair{a.q_w, a.q_b}, std::pair{a.k_w, a.k_b}, std::pair{a.v_w, a.v_b}}) {
            const std::vector<char> src = bytes_of(w);
            std::vector<float> src_b(b ? static_cast<size_t>(inner) : 0);
            if (b) ggml_backend_tensor_get(b, src_b.data(), 0, src_b.size() * sizeof(float));
            for (int64_t h = 0; h < n_heads; ++h) {
                // For heads of 3 stored 5 wide, head 1 of the key goes to row 1 * 10 + 1 * 5 = 15:
                // rows 15 to 17 hold its weights, 18 and 19 stay zero.
                const int64_t to = part * padded + h * width;
                std::memcpy(host.data() + to * row, src.data() + h * head * row, head * row);
                if (b) std::memcpy(bias.data() + to, src_b.data() + h * head, head * sizeof(float));
            }
            ++part;
        }
        ggml_backend_tensor_set(s.qkv_w, host.data(), 0, host.size());
        if (s.qkv_b) ggml_backend_tensor_set(s.qkv_b, bias.data(), 0, bias.size() * sizeof(float));
        // Without padding s.out_w is the model's tensor, which must not be written.
        if (!padding) continue;
        // Each output row reads `head` components of every head, zeros after them.
        const std::vector<char> src = bytes_of(a.out_w);
        host.assign(ggml_nbytes(s.out_w), 0);
        // Here the padding lies inside each row. With the same sizes, head 1 of row 1 moves from
        // element 9 to element 15; the zero columns meet the padded components of the attention
        // output.
        for (int64_t r = 0; r < a.out_w->ne[1]; ++r)
            for (int64_t h = 0; h < n_heads; ++h)
                std::memcpy(host.data() + (r * padded + h * width) * es, src.data() + (r * inner + h * head) * es,
                            head * es);
        ggml_backend_tensor_set(s.out_w, host.data(), 0, host.size());
    }
    // Set last, so a non-zero width means that all blocks are filled.
    out.width = width;
    return RAVLIN_OK;
}

// Padding does not change the result: padded query and key components are zero and add nothing to
// the scores, and padded value components come out as zero. `n_heads`, `head` and `width` must be
// those given to stack_heads, since the views are computed from them alone.
ggml_tensor* stacked_self_attention(ggml_context* ctx, ggml_tensor* x, const StackedAttn& a, int64_t n_heads,
                                    int64_t head, int64_t width, const AttnShape& rope, ggml_tensor* mask) {
    const int64_t T = x->ne[1], B = x->ne[2], padded = n_heads * width;
    ggml_tensor* qkv = linear(ctx, a.qkv_w, x, a.qkv_b);  // [3 x H x width, T, B]
    const size_t es = ggml_element_size(qkv);
    // A view without a copy: heads lie `width` elements apart within a row, and frames and
    // sequences keep the strides of the product. With 2 F32 heads stored 5 wide, the value part
    // starts at byte 2 * 10 * 4 = 80.
    auto part = [&](int i) {  // [width, H, T, B]
        return ggml_view_4d(ctx, qkv, width, n_heads, T, B, width * es, qkv->nb[1], qkv->nb[2],
                            static_cast<size_t>(i) * padded * es);
    };
    ggml_tensor* q = part(0);
    ggml_tensor* k = part(1);
    // The value part is left out of the rotation. T stays the third dimension of the joint view
    // because ggml takes rotary positions along it.
    if (rope.rope_pos && rope.n_rot > 0) {
        // The key heads follow the query heads: one rotation over the 2H heads.
        ggml_tensor* qk = ggml_view_4d(ctx, qkv, width, 2 * n_heads, T, B, width * es, qkv->nb[1], qkv->nb[2], 0);
        qk = ggml_rope_ext(ctx, qk, rope.rope_pos, nullptr, rope.n_rot, rope.rope_mode, 0, rope.rope_base, 1.0f, 0.0f,
                           1.0f, 32.0f, 1.0f);  // [width, 2H, T, B]
        // The rotation returns a tensor of its own, so the strides come from `qk`, not from `qkv`;
        // the key starts n_heads rows in.
        q = ggml_view_4d(ctx, qk, width, n_heads, T, B, qk->nb[1], qk->nb[2], qk->nb[3], 0);
        k = ggml_view_4d(ctx, qk, width, n_heads, T, B, qk->nb[1], qk->nb[2], qk->nb[3], n_heads * qk->nb[1]);
    }
    auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };  // [width, T, H, B]
    // Uses the true head size, not the stored one: for a head of 3 padded to 5 the scale is 0.577,
    // while the width would give 0.447 and change the softmax.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head));
    ggml_tensor* o = attention(ctx, heads(q), heads(k), heads(part(2)), {nullptr, mask}, true,
                               scale);  // [width, H, T, B]
    return linear(ctx, a.out_w, ggml_reshape_3d(ctx, o, padded, T, B), a.out_b);
}

// The head size comes from the unstacked query matrix, for example 6 rows over 2 heads give 3, so
// `b` must still carry q_w. It also serves as the stored width, so weights stacked with padding do
// not fit here.
ggml_tensor* stacked_prenorm_block(ggml_context* ctx, const PreNormBlock& b, const StackedAttn& a, ggml_tensor* x,
                                   ggml_tensor* mask, int64_t n_heads, Activation act, float eps) {
    const int64_t head = b.attn.q_w->ne[1] / n_heads;
    // Only the branch input is normalised; the sum below adds the branch to the unnormalised x,
    // and the feed-forward step repeats the pattern.
    ggml_tensor* h = build_norm(ctx, x, {b.norm_attn_w, b.norm_attn_b}, NormKind::layer, eps);
    x = ggml_add(ctx, x, stacked_self_attention(ctx, h, a, n_heads, head, head, AttnShape{}, mask));
    h = build_norm(ctx, x, {b.norm_ffn_w, b.norm_ffn_b}, NormKind::layer, eps);
    return ggml_add(ctx, x, build_ffn(ctx, h, {b.fc1_w, b.fc1_b, nullptr, nullptr, b.fc2_w, b.fc2_b}, act));
}

}  // namespace ravlin::graph
