/*
 * Chains the block builders into the whole encoder graph and translates the tensor names given on
 * the way into dump stage labels. Both directions depend on the same choice of named blocks, index
 * 0, n / 2 and n - 1 of a stack, so a change to one has to be made in the other.
 */
#include "graph/sanm_encoder.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace ravlin::sanm {
namespace {

// Blocks of one stack, naming the first, the middle and the last output
// ("<stack>.%d.out"; the middle wins when it is also the last).
ggml_tensor* stack(graph::GraphContext& g, ggml_tensor* x, const std::vector<SanmBlockView>& blocks,
                   const SanmBlockParams& p, const char* stack_name) {
    const int n = static_cast<int>(blocks.size());
    const int mid = n / 2;
    const std::string pattern = std::string(stack_name) + ".%d.out";
    // Stops at the first block that returns null and passes that null on. An empty stack returns x
    // unchanged.
    for (int i = 0; i < n && x; ++i) {
        x = sanm_block_residual(g.ctx, x, blocks[static_cast<size_t>(i)], p);
        // For n = 49 this names blocks 0, 24 and 48; for n = 2 the middle is block 1, also the
        // last.
        if (x && (i == 0 || i == mid || i == n - 1)) g.cb(x, pattern.c_str(), i);
    }
    return x;
}

}  // namespace

ggml_tensor* build_sanm_encoder(graph::GraphContext& g, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmBlockParams& params) {
    x = g.cb(sanm_block_projection(g.ctx, x, w.first, params), "enc.encoders0.0.out");
    x = stack(g, x, w.blocks, params, "enc.encoders");
    // A refused block ends the build here, before a norm is put on a null tensor.
    if (!x) return nullptr;
    x = g.cb(sv_layer_norm(g.ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = stack(g, x, w.tp_blocks, params, "enc.tp_encoders");
    if (!x) return nullptr;
    return g.cb(sv_layer_norm(g.ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

const char* encoder_dump_stage(const std::string& name, const SanmEncoderHParams& hp) {
    static const std::pair<const char*, const char*> fixed[] = {
        {"enc.embed.out", "encoder.embed.pos_added"},
        {"enc.encoders0.0.out", "encoder.encoders0.0"},
        {"enc.after_norm.out", "encoder.after_norm"},
        {"enc.tp_norm.out", "encoder.tp_norm"},
    };
    for (const auto& [tensor, stage] : fixed)
        if (name == tensor) return stage;
    // First, middle or last block of a stack of n; the middle wins over the last.
    const auto block_stage = [&](const char* stack_name, int n, const char* first, const char* mid,
                                 const char* last) -> const char* {
        // The trailing dot keeps "enc.encoders0.0.out" from matching the "enc.encoders" stack.
        const std::string pre = std::string(stack_name) + ".";
        if (name.rfind(pre, 0) != 0) return nullptr;
        // atoi stops at the dot after the index, so "24.out" reads as 24.
        const int i = std::atoi(name.c_str() + pre.size());
        if (i == 0) return first;
        if (i == n / 2) return mid;
        return i == n - 1 ? last : nullptr;
    };
    // The projecting block is counted in n_blocks but not in this stack: n_blocks = 50 means n =
    // 49, with middle 24 and last 48.
    if (const char* s = block_stage("enc.encoders", hp.n_blocks - 1, "encoder.encoders.0", "encoder.encoders.mid",
                                    "encoder.encoders.last"))
        return s;
    return block_stage("enc.tp_encoders", hp.tp_blocks, "encoder.tp_encoders.0", "encoder.tp_encoders.mid",
                       "encoder.tp_encoders.last");
}

}  // namespace ravlin::sanm
