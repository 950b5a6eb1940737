// Smart Turn head: attention pooling of the encoder output over time, then
// two GELU layers (the first layer-normed) and the output layer's sigmoid.
#include "arch/smart_turn/smart_turn.h"
#include "graph/build.h"
#include "graph/graph_ops.h"

namespace ravlin::smart_turn {

ggml_tensor* build_head(ggml_context* ctx, const HeadWeights& w, float norm_eps, ggml_tensor* encoded,
                        HeadDumps& dumps) {
    const int64_t T = encoded->ne[1];
    ggml_tensor* h = ggml_tanh(ctx, graph::linear(ctx, w.pool0_w, encoded, w.pool0_b));  // {P, T}
    ggml_tensor* score = graph::linear(ctx, w.pool2_w, h, w.pool2_b);                     // {1, T}
    dumps.pool_weights = graph::named(ggml_soft_max(ctx, ggml_reshape_2d(ctx, score, T, 1)), "head.pool_weights");
    // pooled[d] = sum over t of encoded[d, t] * weight[t]
    ggml_tensor* frames = ggml_cont(ctx, ggml_transpose(ctx, encoded));  // {T, D}
    dumps.pooled = graph::named(ggml_mul_mat(ctx, frames, dumps.pool_weights), "head.pooled");
    ggml_tensor* c = graph::linear(ctx, w.cls0_w, dumps.pooled, w.cls0_b);
    c = ggml_gelu_erf(ctx, graph::build_norm(ctx, c, {w.cls1_w, w.cls1_b}, graph::NormKind::layer, norm_eps));
    c = ggml_gelu_erf(ctx, graph::linear(ctx, w.cls4_w, c, w.cls4_b));
    dumps.logit = graph::named(graph::linear(ctx, w.cls6_w, c, w.cls6_b), "head.logit");
    return graph::named(ggml_sigmoid(ctx, dumps.logit), "head.prob");
}

}  // namespace ravlin::smart_turn
