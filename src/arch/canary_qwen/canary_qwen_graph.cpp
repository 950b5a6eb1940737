// The encoder graph: the FastConformer front and blocks from src/graph, then
// the projection into the decoder's embedding space. The decoder graphs are
// the skeleton's (audio_llm/decoder.h) over `decoder_of`.
#include "arch/canary_qwen/canary_qwen.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"
#include "graph/conformer_pre_encode.h"
#include "runtime/debug_dump.h"

namespace ravlin::canary_qwen {

namespace {

// Node capacity of the graph. A ggml graph does not grow after creation, so a deeper encoder must
// still fit in it.
constexpr int k_encoder_nodes = 16384;

// Names a tensor and marks it for dumping. Null passes through, so a call can wrap a builder's
// result directly.
ggml_tensor* kept(ggml_tensor* t, const char* name) {
    if (!t) return t;
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

}  // namespace

// The pointwise choice follows the backend's name; the depthwise one does not look at the backend.
conformer::ConvPolicy encoder_conv_policy(const char* backend_name) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_dw = conformer::resolve_conv_direct("RAVLIN_CONV_DIRECT_DW", "RAVLIN_CONV_NO_DIRECT_DW", true);
    return p;
}

// `graph` is assigned only near the end, so an early return leaves it as `EncoderGraph`
// initialises it, even if some input tensors were already created.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool use_flash, const char* backend_name) {
    EncoderGraph g;
    const conformer::ConvPolicy policy = encoder_conv_policy(backend_name);
    if (!ctx || n_mel_frames <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n_mel_frames);
        return g;
    }
    // The mel input below is built with a fixed 128 bins, so other geometries are refused here as
    // they are at load.
    if (hp.encoder.subsampling_factor != 8 || hp.frontend.num_mels != 128) {
        log_msg(RAVLIN_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.encoder.subsampling_factor, hp.frontend.num_mels);
        return g;
    }
    // Frames are the first ggml dimension, so the values of one mel bin over time lie next to each
    // other in memory.
    g.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128);
    ggml_set_name(g.mel, "mel.in");
    ggml_set_input(g.mel);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.enc.pre_encode, g.mel, policy, "enc.pre_encode", k_tag);
    if (!x) return g;
    g.pre_encode = x;
    debug::mark_tensor_for_dump(x);
    // The length after subsampling is read from the tensor, which keeps the position table in step
    // with what the pre-encoder really produced.
    const int64_t d = hp.encoder.d_model, T = x->ne[1];
    const size_t n_blocks = w.enc.blocks.size();
    if (n_blocks > 0) {
        // One row per relative offset from T-1 down to -(T-1): T = 3 needs 5 rows. Without blocks
        // this input is not created.
        g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * T - 1);
        ggml_set_name(g.pos_emb, "pos_emb.in");
        ggml_set_input(g.pos_emb);
        conformer::BlockParams p;
        p.d_model = hp.encoder.d_model;
        p.n_heads = hp.encoder.n_heads;
        p.conv_kernel = hp.encoder.conv_kernel;
        p.flash_kv_type = kv_type;
        p.use_flash = use_flash;
        p.conv_policy = policy;
        // With 32 layers the kept blocks are 0, 16 and 31; with one layer all three fields name
        // the same tensor.
        const size_t middle = static_cast<size_t>(hp.encoder.n_layers / 2);
        char name[64];
        for (size_t i = 0; i < n_blocks && x; ++i) {
            x = conformer::build_conformer_block(ctx, x, g.pos_emb, w.enc.blocks[i].view(), p);
            if (!x) break;
            snprintf(name, sizeof name, "enc.block.%zu.out", i);
            if (i == 0) g.block_first = kept(x, name);
            if (i == middle) g.block_middle = kept(x, name);
            if (i + 1 == n_blocks) g.block_last = kept(x, name);
        }
        if (!x) return g;
    }
    x = ggml_reshape_2d(ctx, x, d, T);
    // The transpose is only a view, so `ggml_cont` gives it contiguous storage. The projection
    // reads `x`, not this copy.
    g.enc_final = kept(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    ggml_tensor* y = ggml_mul_mat(ctx, w.proj_w, x);
    if (w.proj_b) y = ggml_add(ctx, y, w.proj_b);
    g.output = kept(y, "perception.proj.out");
    // Marked as an output so that the allocator does not reuse its memory for later nodes.
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (!g.graph) {
        log_msg(RAVLIN_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // Nothing on the way to `output` depends on `enc_final`, so it has to be added separately or
    // it would not be computed.
    ggml_build_forward_expand(g.graph, g.enc_final);
    return g;
}

}  // namespace ravlin::canary_qwen
