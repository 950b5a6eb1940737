// SenseVoice's network as one graph: the four query rows ahead of the LFR
// frames, scaling and positions, the SANM stacks and the CTC head.
#include <cmath>

#include "arch/sensevoice/sensevoice.h"
#include "base/log.h"
#include "graph/graph_ops.h"

namespace ravlin::sensevoice {

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp, int T,
                                 int B, bool ragged) {
    EncoderGraph r;
    // Checked before anything is created, so a refused call returns a record with all pointers
    // null and `ok()` false.
    if (!ctx || T < 1 || B < 1) {
        log_msg(RAVLIN_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void*>(ctx), T, B);
        return r;
    }
    graph::GraphContext g(ctx, 8192, "sensevoice encoder", true);
    if (!g.ok()) return r;
    // Every length from here on counts the query frames: T = 5 gives L = 9, also for the masks and
    // the positional table.
    const int64_t D = hp.enc.d_input, L = T + k_prefix_frames;

    r.features = g.input(GGML_TYPE_F32, {D, T, B}, "frontend.fbank.lfr.cmvn.out");
    // Otherwise both mask pointers stay null, so the caller must test them before uploading.
    if (ragged && B > 1) {
        r.attn_pad_mask = g.input(GGML_TYPE_F32, {L, 1, 1, B}, "batch.attn_pad_mask");
        r.conv_pad_mask = g.input(GGML_TYPE_F32, {1, L, B}, "batch.conv_pad_mask");
    }
    r.lid_idx = g.input(GGML_TYPE_I32, {1}, "prefix.lid_idx");
    r.event_emo_idx = g.input(GGML_TYPE_I32, {2}, "prefix.event_emo_idx");
    r.textnorm_idx = g.input(GGML_TYPE_I32, {1}, "prefix.textnorm_idx");
    r.pe = g.input(GGML_TYPE_F32, {D, L}, "pe.in");

    ggml_tensor* lid = g.cb(ggml_get_rows(ctx, w.embed, r.lid_idx), "enc.prefix.lid_emb");
    ggml_tensor* event_emo = g.cb(ggml_get_rows(ctx, w.embed, r.event_emo_idx), "enc.prefix.event_emo_emb");
    ggml_tensor* textnorm = g.cb(ggml_get_rows(ctx, w.embed, r.textnorm_idx), "enc.prefix.textnorm_emb");
    // Joined along the frame axis in the order language, event, emotion, normalization; each row
    // must keep its position in the sequence.
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);  // [D, 4]
    // Concatenation needs equal batch sizes, so the one prefix is copied for all B utterances,
    // which therefore share their query rows. The new tensor only gives the target shape.
    if (B > 1) prefix = ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, D, k_prefix_frames, 1),
                                    ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, k_prefix_frames, B));
    ggml_tensor* x = g.cb(ggml_concat(ctx, prefix, r.features, 1), "enc.input.with_prefix");  // [D, L, B]
    // Scaling comes before the positions are added, so the table itself stays unscaled. The factor
    // uses d_model although the rows are still d_input wide.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.enc.d_model)));
    x = g.cb(ggml_add(ctx, x, r.pe), "enc.embed.out");

    sanm::SanmBlockParams p;
    p.n_heads = hp.enc.n_heads;
    p.d_model = hp.enc.d_model;
    p.fsmn_kernel = hp.enc.kernel_size;
    p.attn_mask = r.attn_pad_mask;
    p.fsmn_mask = r.conv_pad_mask;
    p.use_flash = true;  // the fused path wherever no key mask is needed
    x = sanm::build_sanm_encoder(g, x, w.enc, p);
    // Drops the inputs already stored in `r`, so a failed build hands back no half-filled record.
    if (!x) return EncoderGraph{};
    ggml_tensor* logits = g.cb(graph::linear(ctx, w.ctc_w, x, w.ctc_b), "ctc.logits.raw");
    // The softmax runs over the vocabulary, the first dimension, separately for each frame.
    r.log_probs = g.cb(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
    g.output(r.log_probs);
    r.graph = g.gf;
    r.named = g.dumped();
    return r;
}

}  // namespace ravlin::sensevoice
