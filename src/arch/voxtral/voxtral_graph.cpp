// The audio encoder over one window of log-mel frames or several at once:
// two convolutions, the position table, pre-norm blocks, the final norm and
// the projector that folds k consecutive frames into one audio token.
#include <cstring>

#include "arch/voxtral/voxtral.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"

namespace ravlin::voxtral {

namespace {

constexpr float k_ln_eps = 1e-5f;
constexpr int k_encoder_nodes = 8192;

// GELU of a padded 1-D convolution over x [T, C, B] plus the per-channel bias.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, stride, 1, 1);
    // Shaped [1, C, 1], the bias broadcasts over time and windows.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// The network on frame-major mel [M, 2P, n] up to the position-added
// embedding [D, P, n].
ggml_tensor* embed(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* mel) {
    // The convolution runs along the first dimension, so time must come before the bins. The
    // permute only changes strides; `ggml_cont` lays the data out anew.
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [2P, M, n]
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);                     // [P, D, n]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));              // [D, P, n]
    // The table [D, P] is broadcast over n, so each window starts again at position 0, and the
    // convolutions must yield exactly P frames.
    return ggml_add(ctx, x, w.pos_emb);
}

// Final norm of x [D, P, n] contiguous, then k frames per token through the projector.
ggml_tensor* project(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* enc) {
    const int64_t k = hp.projector.downsample_factor, P = hp.encoder.max_source_positions;
    const int64_t tokens = P > 0 && k > 0 ? P / k : 0;
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_cont(ctx, enc), hp.projector.input_dim, tokens, enc->ne[2]);
    x = ggml_gelu_erf(ctx, graph::linear(ctx, w.proj1, x, nullptr));
    return graph::linear(ctx, w.proj2, x, nullptr);
}

ggml_tensor* block(graph::GraphContext& g, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* x,
                   size_t l, bool flash) {
    return graph::build_prenorm_block(g, w.enc[l], x, nullptr, static_cast<int>(l), hp.encoder.n_heads, flash,
                                      graph::Activation::gelu_erf, k_ln_eps);
}

}  // namespace

// On a refused argument or a failed graph creation the result comes back with a null `graph`,
// which callers must test before use. `blocks` and `enc_out` keep the intermediate tensors, which
// the batched builder does not offer.
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool use_flash) {
    EncoderGraph out;
    const int32_t P = hp.encoder.max_source_positions;
    if (!ctx || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return out;
    }
    // The stride-2 convolution leaves half the mel frames, and the position table has a row for
    // exactly P of them, so a shorter window must be padded by the caller.
    if (n_mel_frames / 2 != P) {
        log_msg(RAVLIN_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, P, 2 * P);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return out;
    }
    out.mel = g.input(GGML_TYPE_F32, {hp.encoder.num_mel_bins, n_mel_frames}, "enc.mel.in");
    // With a single window the third dimension is 1 and is dropped here, so the blocks work on [D,
    // P].
    ggml_tensor* x = ggml_reshape_2d(ctx, embed(ctx, w, out.mel), hp.encoder.d_model, P);
    for (size_t l = 0; l < w.enc.size(); ++l) {
        x = g.cb(block(g, w, hp, x, l, use_flash), "enc.block.%d.out", static_cast<int>(l));
        out.blocks.push_back(x);
    }
    x = out.enc_out = g.cb(graph::build_norm(ctx, x, {w.ln_post_w, w.ln_post_b}, graph::NormKind::layer, k_ln_eps),
                           "enc.out");
    out.proj_out = g.output(g.cb(ggml_reshape_2d(ctx, project(ctx, w, hp, x), hp.decoder.hidden_size, P / hp.projector.downsample_factor), "proj.out"));
    if (g.dumping()) {
        g.expand(out.enc_out);
        for (ggml_tensor* b : out.blocks) g.expand(b);
    }
    out.graph = g.gf;
    return out;
}

// Shares the embedding, blocks and projector with the single-window builder but keeps n as the
// third dimension throughout. A null `graph` again reports failure, also when flash attention is
// off or there are no windows.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool use_flash) {
    BatchedEncoderGraph out;
    const int32_t P = hp.encoder.max_source_positions;
    if (!ctx || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || !use_flash || n_chunks <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return out;
    }
    if (n_mel_frames / 2 != P) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                P);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", false);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    out.mel = g.input(GGML_TYPE_F32, {hp.encoder.num_mel_bins, n_mel_frames, n_chunks}, "enc.mel.in.batched");
    ggml_tensor* x = embed(ctx, w, out.mel);
    // Flash is passed as a constant because the argument check has already refused anything else.
    for (size_t l = 0; l < w.enc.size(); ++l) x = block(g, w, hp, x, l, true);
    x = graph::build_norm(ctx, x, {w.ln_post_w, w.ln_post_b}, graph::NormKind::layer, k_ln_eps);
    out.proj_out = g.output(graph::named(project(ctx, w, hp, x), "proj.out.batched"));
    out.graph = g.gf;
    return out;
}

// Transposes while copying and always adds F x bins floats, so successive calls build the
// contiguous [M, 2P, n] input. With bins = 2, n_frames = 3, first = 2 and F = 2, the first row
// takes mel[2] and mel[5], and the second stays zero because frame 3 does not exist.
void append_window_frames(const std::vector<float>& mel, int32_t bins, int32_t n_frames, int32_t first, int32_t F,
                          std::vector<float>& out) {
    // Kept as an offset because the resize may move the buffer; row pointers are taken only
    // afterwards.
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(F) * static_cast<size_t>(bins), 0.0f);
    for (int32_t f = 0; f < F; ++f) {
        const int32_t src = first + f;
        // Frames outside the matrix keep the zeros the resize wrote.
        if (src < 0 || src >= n_frames) continue;
        float* row = out.data() + at + static_cast<size_t>(f) * static_cast<size_t>(bins);
        for (int32_t b = 0; b < bins; ++b)
            row[b] = mel[static_cast<size_t>(b) * static_cast<size_t>(n_frames) + static_cast<size_t>(src)];
    }
}

}  // namespace ravlin::voxtral
