// The encoders' self-attention over heads padded to a multiple of 8: the
// stacked, padded weights made once at load and the attention that reads them.
#include <cmath>
#include <cstring>

#include "arch/moonshine/moonshine.h"
#include "base/log.h"
#include "graph/graph_ops.h"
#include "runtime/compute.h"

namespace ravlin::moonshine {

// Two roundings: first to the model's own multiple, then to 8. A head of 36 with multiple 0 stays
// 36 and then becomes 40; a head of 52 with multiple 8 becomes 56 and stays there.
int32_t encoder_head_width(int32_t head_dim, int32_t multiple) {
    return padded_head_dim(padded_head_dim(head_dim, multiple), 8);
}

// Leaves the empty state, width 0, so it can run again on the same object. The entries of `blocks`
// point into `ctx` and mean nothing once it is gone.
void PaddedHeads::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    blocks.clear();
    width = 0;
}

namespace {

// A null tensor gives false. Contiguity matters because the copies below compute row offsets from
// the type and the row length alone.
bool plain_type(const ggml_tensor* t, ggml_type type) {
    return t && t->type == type && ggml_is_contiguous(t) && (type == GGML_TYPE_F16 || type == GGML_TYPE_F32);
}

// The weights the padding can take: q, k, v [d, H x head] and out [H x head, d]
// of one type, F16 or F32; biases F32 when present.
bool paddable(const graph::AttnWeights& a, ggml_type type, int64_t d, int64_t inner) {
    for (const ggml_tensor* m : {a.q_w, a.k_w, a.v_w})
        if (!plain_type(m, type) || m->ne[0] != d || m->ne[1] != inner || m->ne[2] != 1) return false;
    // The number of output rows, ne[1], is not compared with d; the padded copy takes it over as
    // it is.
    if (!plain_type(a.out_w, type) || a.out_w->ne[0] != inner || a.out_w->ne[2] != 1) return false;
    for (const ggml_tensor* b : {a.q_b, a.k_b, a.v_b})
        if (b && (!plain_type(b, GGML_TYPE_F32) || ggml_nelements(b) != inner)) return false;
    return true;
}

std::vector<char> bytes_of(const ggml_tensor* t) {
    std::vector<char> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

}  // namespace

// RAVLIN_OK does not by itself mean that padded weights exist. When padding is not needed or a
// block cannot take it, the function returns RAVLIN_OK with `out` empty, so a caller has to look
// at `width` or `blocks`.
ravlin_status prepare_padded_heads(ggml_backend_t backend, const std::vector<const graph::AttnWeights*>& blocks,
                                   int64_t n_heads, int64_t head, int64_t width, PaddedHeads& out, const char* tag) {
    out.free();
    if (!backend || blocks.empty() || n_heads < 1 || head < 1 || width <= head) return RAVLIN_OK;
    const ggml_tensor* first = blocks.front()->q_w;
    if (!first) return RAVLIN_OK;
    const ggml_type type = first->type;
    const int64_t d = first->ne[0], inner = n_heads * head, padded = n_heads * width;
    bool biases = false;
    // All blocks are checked before anything is allocated: one unsuitable block leaves the whole
    // encoder unpadded. A bias found anywhere gives each block a bias tensor, with zeros where the
    // source has none.
    for (const graph::AttnWeights* a : blocks) {
        if (!a || !paddable(*a, type, d, inner)) return RAVLIN_OK;
        biases = biases || a->q_b || a->k_b || a->v_b;
    }
    // The context holds tensor headers only, at most three per block; the data comes from the
    // backend buffer allocated below.
    ggml_init_params ip{blocks.size() * 3 * ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    for (const graph::AttnWeights* a : blocks) {
        PaddedAttn p;
        p.qkv_w = ggml_new_tensor_2d(out.ctx, type, d, 3 * padded);
        p.qkv_b = biases ? ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, 3 * padded) : nullptr;
        p.out_w = ggml_new_tensor_2d(out.ctx, type, padded, a->out_w->ne[1]);
        // The output bias follows the output rows, which are not padded, so the source tensor is
        // shared. The source weights must outlive `out`.
        p.out_b = a->out_b;
        out.blocks.push_back(p);
    }
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: cannot allocate the padded attention weights", tag);
        out.free();
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t es = ggml_type_size(type), row = ggml_row_size(type, d);
    std::vector<char> host;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const graph::AttnWeights& a = *blocks[i];
        const PaddedAttn& p = out.blocks[i];
        // Rows of q, k and v, each head's rows followed by zero rows up to `width`.
        host.assign(ggml_nbytes(p.qkv_w), 0);
        std::vector<float> bias(biases ? static_cast<size_t>(3 * padded) : 0, 0.0f);
        int part = 0;
        for (auto [w, b] : {std::pair{a.q_w, a.q_b}, std::pair{a.k_w, a.k_b}, std::pair{a.v_w, a.v_b}}) {
            const std::vector<char> src = bytes_of(w);
            std::vector<float> src_b(b ? static_cast<size_t>(inner) : 0);
            if (b) ggml_backend_tensor_get(b, src_b.data(), 0, src_b.size() * sizeof(float));
            for (int64_t h = 0; h < n_heads; ++h) {
                // With 2 heads of 36 padded to 40, `padded` is 80. Head 1 of k (part 1) goes from
                // source row 36 to row 80 + 40 = 120, and rows 156 to 159 stay zero.
                const int64_t to = part * padded + h * width;
                std::memcpy(host.data() + to * row, src.data() + h * head * row, head * row);
                if (b) std::memcpy(bias.data() + to, src_b.data() + h * head, head * sizeof(float));
            }
            ++part;
        }
        ggml_backend_tensor_set(p.qkv_w, host.data(), 0, host.size());
        if (p.qkv_b) ggml_backend_tensor_set(p.qkv_b, bias.data(), 0, bias.size() * sizeof(float));
        // Each output row reads `head` components of every head, zeros after them.
        const std::vector<char> src = bytes_of(a.out_w);
        host.assign(ggml_nbytes(p.out_w), 0);
        for (int64_t r = 0; r < a.out_w->ne[1]; ++r)
            for (int64_t h = 0; h < n_heads; ++h)
                std::memcpy(host.data() + (r * padded + h * width) * es, src.data() + (r * inner + h * head) * es,
                            head * es);
        ggml_backend_tensor_set(p.out_w, host.data(), 0, host.size());
    }
    // Set last, so a non-zero width marks a complete set.
    out.width = width;
    return RAVLIN_OK;
}

// Gives the same result as unpadded attention: the zero rows make zero components in q, k and v,
// which add nothing to the dot products, and the zero columns of out_w ignore the padding in the
// output.
ggml_tensor* padded_self_attention(ggml_context* ctx, ggml_tensor* x, const PaddedAttn& a, int64_t n_heads,
                                   int64_t head, int64_t width, const graph::AttnShape& rope, ggml_tensor* mask) {
    const int64_t T = x->ne[1], padded = n_heads * width;
    ggml_tensor* qkv = graph::linear(ctx, a.qkv_w, x, a.qkv_b);  // [3 x H x width, T]
    const size_t es = ggml_element_size(qkv);
    auto part = [&](int i) {  // [width, H, T]
        // A view into the joint product, without a copy. The stride nb[1] spans all three parts,
        // and part i starts i x padded elements into each frame.
        return ggml_view_3d(ctx, qkv, width, n_heads, T, width * es, qkv->nb[1], static_cast<size_t>(i) * padded * es);
    };
    auto rotate = [&](ggml_tensor* t) {
        if (!rope.rope_pos || rope.n_rot <= 0) return t;
        return ggml_rope_ext(ctx, t, rope.rope_pos, nullptr, rope.n_rot, rope.rope_mode, 0, rope.rope_base, 1.0f, 0.0f,
                             1.0f, 32.0f, 1.0f);
    };
    auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };  // [width, T, H]
    // Scaled by the real head size, since padding adds nothing to the dot products: a head of 36
    // padded to 40 still uses 1/6.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head));
    ggml_tensor* o = graph::attention(ctx, heads(rotate(part(0))), heads(rotate(part(1))), heads(part(2)),
                                      {nullptr, mask}, true, scale);  // [width, H, T]
    return graph::linear(ctx, a.out_w, ggml_reshape_2d(ctx, o, padded, T), a.out_b);
}

}  // namespace ravlin::moonshine
