#include "graph/sanm_encoder.h"

#include <string>

namespace ravlin::sanm {
namespace {

// Blocks of one stack, naming the first, the middle and the last output
// ("<stack>.%d.out"; the middle wins when it is also the last).
ggml_tensor* stack(graph::GraphContext& g, ggml_tensor* x, const std::vector<SanmBlockView>& blocks,
                   const SanmBlockParams& p, const char* stack_name) {
    const int n = static_cast<int>(blocks.size());
    const int mid = n / 2;
    const std::string pattern = std::string(stack_name) + ".%d.out";
    for (int i = 0; i < n && x; ++i) {
        x = sanm_block_residual(g.ctx, x, blocks[static_cast<size_t>(i)], p);
        if (x && (i == 0 || i == mid || i == n - 1)) g.cb(x, pattern.c_str(), i);
    }
    return x;
}

}  // namespace

ggml_tensor* build_sanm_encoder(graph::GraphContext& g, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmBlockParams& params) {
    x = g.cb(sanm_block_projection(g.ctx, x, w.first, params), "enc.encoders0.0.out");
    x = stack(g, x, w.blocks, params, "enc.encoders");
    if (!x) return nullptr;
    x = g.cb(sv_layer_norm(g.ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = stack(g, x, w.tp_blocks, params, "enc.tp_encoders");
    if (!x) return nullptr;
    return g.cb(sv_layer_norm(g.ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

}  // namespace ravlin::sanm
