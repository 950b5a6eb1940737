// Parakeet encoder graphs: the offline FastConformer pass (subsampling front,
// speaker kernels, the shared Conformer blocks under the chosen attention
// geometry, prompt network) and the voice-activity head.
#include <cmath>
#include <cstring>
#include <string>

#include "arch/parakeet/parakeet.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Both builders only record operations in the caller's ggml context; nothing is computed here. The
// encoder path runs mel input, subsampling front, optional scaling, frame gathering and speaker
// kernels, then the Conformer blocks and an optional prompt projection, and each stage stores its
// tensors in the returned EncoderBuild. The voice-activity path shares the front's weights but
// builds its own front and graph. On failure the builders return early, before the graph field is
// assigned, so a caller must check that field before computing. The tensors made by input() carry
// no data until they are filled after allocation.
constexpr int k_encoder_nodes = 8192;
constexpr int k_vad_nodes = 1024;

// Dimensions follow ggml order, so a is the innermost, contiguous one. The input flag tells the
// graph allocator that the tensor's data arrives from outside.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    if (!t) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Returns its argument so that marking can be wrapped around an expression in an assignment.
ggml_tensor* dumped(ggml_tensor* t) {
    debug::mark_tensor_for_dump(t);
    return t;
}

// A case-sensitive substring test: "Metal" and "metal" match anywhere in the name, "METAL" does
// not, and a null name counts as not Metal.
bool on_metal(const char* backend) { return backend && (std::strstr(backend, "Metal") || std::strstr(backend, "metal")); }

// W3 · ReLU(W0 · y + b0) + b3.
ggml_tensor* kernel_ff(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3,
                       ggml_tensor* b3) {
    return graph::linear(ctx, w3, ggml_relu(ctx, graph::linear(ctx, w0, y, b0)), b3);
}

// Callback that build_encoder_blocks attaches to block 0 only, with the EncoderBuild as user. The
// point "after_ff1" names the tensor "enc.block.0.after_ff1" and stores it in block0_after_ff1. An
// unlisted point still gets its name but is neither stored nor marked for dumping.
void observe_block0(void* user, const char* point, ggml_tensor* t) {
    auto* b = static_cast<EncoderBuild*>(user);
    if (!b || !t) return;
    const std::string name = std::string("enc.block.0.") + point;
    // ggml copies the name into the tensor, so the local string may die on return.
    ggml_set_name(t, name.c_str());
    ggml_tensor** slot = nullptr;
    if (!std::strcmp(point, "after_ff1")) slot = &b->block0_after_ff1;
    if (!std::strcmp(point, "after_attn")) slot = &b->block0_after_attn;
    if (!std::strcmp(point, "after_conv")) slot = &b->block0_after_conv;
    if (!std::strcmp(point, "after_ff2")) slot = &b->block0_after_ff2;
    if (!std::strcmp(point, "out")) slot = &b->block0_out;
    if (!slot) return;
    *slot = t;
    debug::mark_tensor_for_dump(t);
}

}  // namespace

conformer::ConvPolicy encoder_conv_policy(const ParakeetHParams& hp, const char* backend_name) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    // The two depthwise settings read the same pair of environment variables and differ only in
    // the default: here it is on everywhere, while for the front it is off on Metal.
    p.direct_dw = conformer::resolve_conv_direct("RAVLIN_CONV_DIRECT_DW", "RAVLIN_CONV_NO_DIRECT_DW", true);
    p.direct_dw_pre =
        conformer::resolve_conv_direct("RAVLIN_CONV_DIRECT_DW", "RAVLIN_CONV_NO_DIRECT_DW", !on_metal(backend_name));
    p.direct_conv0 = true;
    p.causal = hp.att_context_style == k_style_chunked_limited;
    // Kestrel masking also masks the frames between the stages of the front.
    p.stage_masks = hp.length_masking && !hp.length_masking_transformers;
    return p;
}

// Gives the model-wide defaults. build_encoder_graph later overwrites the attention contexts with
// those of the chosen geometry, and adds masks and chunk sizes.
conformer::BlockParams encoder_block_params(const ParakeetHParams& hp, const EncoderOptions& opt) {
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.flash_kv_type = opt.kv_type;
    bool flash = opt.flash, unused = opt.flash;
    // The override call takes two flags by reference; only the first is used here, and the second
    // exists to satisfy the signature.
    flash::apply_env_overrides(flash, unused);
    p.use_flash = flash;
    p.conv_policy = encoder_conv_policy(hp, opt.backend_name);
    p.att_left = hp.att_context_left;
    p.att_right = hp.att_context_right;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    p.conv_norm_kind = hp.conv_norm_type == k_conv_norm_layer ? 1 : 0;
    return p;
}

// Chains the blocks, feeding each output to the next, and returns the last one, or null as soon as
// a block fails. Outputs recorded before the failure stay in build.
ggml_tensor* build_encoder_blocks(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                  ggml_tensor* x, ggml_tensor* pos, const conformer::BlockParams& base,
                                  const std::function<void(int, conformer::BlockParams&)>& per_layer,
                                  EncoderBuild& build) {
    const int n = static_cast<int>(w.blocks.size());
    // These indices come from hp.n_layers while the loop runs over the loaded blocks, so a capture
    // happens only if a block with that index exists. With 17 layers, mid is 8 and last is 16.
    build.mid_block = hp.n_layers / 2;
    build.last_block = hp.n_layers - 1;
    build.block_outs.assign(static_cast<size_t>(n), nullptr);
    const conformer::BlockObserver observer{observe_block0, &build};
    for (int i = 0; i < n; ++i) {
        // A fresh copy per layer keeps changes made by per_layer from leaking into later blocks.
        conformer::BlockParams p = base;
        if (per_layer) per_layer(i, p);
        x = conformer::build_conformer_block(ctx, x, pos, w.blocks[static_cast<size_t>(i)].view(), p,
                                             i == 0 ? &observer : nullptr);
        if (!x) return nullptr;
        // Block 0 is skipped because observe_block0 names its tensors.
        if (i > 0) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            ggml_set_name(x, name);
        }
        build.block_outs[static_cast<size_t>(i)] = x;
        if (i == build.mid_block) build.mid_block_out = dumped(x);
        if (i == build.last_block) build.last_block_out = dumped(x);
    }
    return x;
}

// Adds each layer-0 kernel's output to x as a residual. The additions are sequential: the
// background term reads x with the speaker term already added, and a second kernel sees the result
// of the first, so reordering changes the output.
ggml_tensor* apply_spk_kernel_injection(ggml_context* ctx, ggml_tensor* x, const std::vector<ParakeetSpkKernel>& ks,
                                        bool has_spk_kernel, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
    if (!has_spk_kernel || ks.empty()) return x;
    for (const ParakeetSpkKernel& k : ks) {
        if (k.layer != 0) continue;
        if (!spk_mask) {
            // Every frame is the speaker's and none background: the twin sees zero frames.
            x = ggml_add(ctx, x, kernel_ff(ctx, x, k.w0, k.b0, k.w3, k.b3));
            // With zero input, W0 · 0 + b0 is just b0, so the background branch shrinks to one
            // constant vector, which ggml_add broadcasts over all frames.
            if (k.has_bg) x = ggml_add(ctx, x, graph::linear(ctx, k.bg_w3, ggml_relu(ctx, k.bg_b0), k.bg_b3));
            continue;
        }
        // The mask has shape [1, T], so one weight per frame broadcasts over that frame's
        // features.
        x = ggml_add(ctx, x, kernel_ff(ctx, ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
        if (k.has_bg && bg_mask)
            x = ggml_add(ctx, x, kernel_ff(ctx, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
    }
    return x;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, const EncoderOptions& opt) {
    EncoderBuild b;
    // A batch of zero or less is treated as one.
    const int32_t B = std::max(opt.batch, 1);
    const bool masks = opt.with_masks && (B > 1 || hp.length_masking);
    const conformer::ConvPolicy policy = encoder_conv_policy(hp, opt.backend_name);
    if (!ctx || n_mel_frames < 1) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n_mel_frames);
        return b;
    }
    // The front and the check on mel bins below both assume a factor of 8.
    if (hp.subsampling_factor != 8) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    // The bins must divide evenly by the factor: 80 bins leave 10 after subsampling, while 84
    // would be rejected.
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
        return b;
    }
    b.mel_in = input(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B, "mel.in");
    if (!b.mel_in) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return b;
    }
    dumped(b.mel_in);

    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, b.mel_in, policy, "enc.pre_encode", k_tag,
                                                 masks ? &b.pre_encode_masks : nullptr);
    if (!x) return b;
    b.pre_encode_out = dumped(x);
    // Scales by the square root of the width, for example 32 for d_model 1024. pre_encode_out was
    // captured before this and stays unscaled.
    if (hp.xscaling) x = graph::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "enc.pre_encode.xscaled");

    // Keeps only the frames listed in mt_keep. ggml_get_rows selects along the second dimension,
    // so x is flattened to [features, frames] first and regains its batch dimension of 1
    // afterwards.
    if (opt.multitalker && B < 2 && opt.n_keep >= 1) {
        b.mt_keep = input(ctx, GGML_TYPE_I32, opt.n_keep, 1, 1, 1, "mt_keep.in");
        ggml_tensor* rows = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), b.mt_keep);
        x = graph::named(ggml_reshape_3d(ctx, rows, rows->ne[0], rows->ne[1], 1), "enc.pre_encode.mt_gathered");
    }
    // Must be read after the gather, because the masks, geometry and prompt input below are sized
    // by it. With 100 subsampled frames and n_keep 60, T is 60.
    const int32_t T = static_cast<int32_t>(x->ne[1]);
    if (hp.has_spk_kernel) {
        // Outside this case both masks stay unset, and the injection takes its unmasked branch.
        if (opt.multitalker && B < 2) {
            b.spk_mask = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
            b.bg_mask = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
        }
        x = graph::named(apply_spk_kernel_injection(ctx, x, w.spk_kernels, true, b.spk_mask, b.bg_mask),
                         "enc.pre_encode.spk_injected");
    }

    if (!w.blocks.empty()) {
        const AttentionGeometry g = choose_attention_geometry(hp, T, B, opt.override_mask != nullptr);
        b.geometry = g;
        b.window_block = g.window_block;
        b.window_left = g.window_left;
        b.window_span = g.window_span;
        b.full_attention = g.full_attention;
        b.pos_emb = dumped(input(ctx, GGML_TYPE_F32, hp.d_model, g.pos_rows, 1, 1, "pos_emb.in"));
        if (g.layout == AttentionLayout::blocked || g.layout == AttentionLayout::square_mask)
            b.chunked_mask = dumped(input(ctx, GGML_TYPE_F32, g.mask_ne[0], g.mask_ne[1], g.mask_ne[2],
                                          g.mask_ne[3], "attn.chunked_mask.in"));
        // A pad mask is needed only when some tail frames are invalid: valid_frames equal to T, or
        // negative, creates none.
        if (opt.override_mask && opt.override_mask->valid_frames >= 0 && opt.override_mask->valid_frames < T)
            b.conv_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
        // The batch sits in the fourth dimension of the attention mask but in the third of the
        // convolution mask. The blocked layout gets no separate attention pad mask.
        if (masks) {
            if (g.layout != AttentionLayout::blocked)
                b.attn_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
            b.conv_pad_mask = input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
        }

        conformer::BlockParams p = encoder_block_params(hp, opt);
        p.att_left = g.att_left;
        p.att_right = g.att_right;
        if (g.layout == AttentionLayout::blocked) {
            p.chunk_len = g.window_block;
            p.chunk_left = g.window_left;
            p.chunk_window = g.window_span;
            p.extra_mask = b.chunked_mask;
        } else if (g.layout == AttentionLayout::square_mask) {
            p.mask_mode = 1;
            p.extra_mask = b.chunked_mask;
        } else if (g.layout == AttentionLayout::full) {
            // Full attention replaces both context limits with -1.
            p.att_left = p.att_right = -1;
        }
        p.attn_mask = b.attn_pad_mask;
        p.conv_mask = b.conv_pad_mask;
        // No per-layer hook is passed, so every block runs with the same parameters.
        x = build_encoder_blocks(ctx, w, hp, x, b.pos_emb, p, nullptr, b);
        if (!x) return b;
    }
    b.enc_final = dumped(graph::named(x, "enc.final"));
    ggml_tensor* out = b.enc_final;

    if (hp.has_prompt) {
        // Marking it as an output keeps the allocator from reusing its memory, so it stays
        // readable beside the prompted result.
        ggml_set_output(b.enc_final);
        b.prompt_one_hot = input(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1, "prompt.one_hot.in");
        if (!b.prompt_one_hot) {
            log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return b;
        }
        // Joins along the feature dimension: width 1024 with 128 prompts gives 1152 values per
        // frame, which prompt_w0 must accept as its input width.
        ggml_tensor* joined = ggml_concat(ctx, x, b.prompt_one_hot, 0);
        ggml_tensor* h = ggml_relu(ctx, graph::linear(ctx, w.prompt_w0, joined, w.prompt_b0));
        b.prompted = dumped(graph::named(graph::linear(ctx, w.prompt_w2, h, w.prompt_b2), "enc.prompted"));
        out = b.prompted;
    }

    b.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (!b.graph) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return b;
    }
    ggml_set_output(out);
    b.output = out;
    ggml_build_forward_expand(b.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(b.graph, b.enc_final);
    return b;
}

// Maps each subsampled frame to one probability: linear projection, SiLU, a convolution over
// neighbouring frames, SiLU again, then a single sigmoid output. It handles one sequence, with no
// batch dimension to set.
VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int32_t n_frames,
                         const char* backend_name) {
    VadGraph v;
    if (!ctx || n_frames <= 0 || !hp.has_vad || !w.vad_proj_w) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return v;
    }
    v.mel_in = input(ctx, GGML_TYPE_F32, n_frames, hp.num_mels, 1, 1, "vad.mel.in");
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, v.mel_in, encoder_conv_policy(hp, backend_name),
                                                 "vad.pre_encode", "parakeet vad",
                                                 hp.length_masking ? &v.masks : nullptr);
    if (!x) return v;
    v.pre_encode = graph::named(x, "vad.pre_encode");
    // T counts frames after subsampling, not mel frames, so prob is shorter than the input.
    const int64_t D = hp.d_model, A = hp.vad_hidden, T = x->ne[1];
    ggml_tensor* h = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, D, A), ggml_reshape_2d(ctx, x, D, T));
    v.proj = graph::named(ggml_silu(ctx, ggml_add(ctx, h, w.vad_proj_b)), "vad.proj");
    // The convolution runs along the innermost dimension, so time must move there. ggml_transpose
    // only makes a view, and ggml_cont gives it the contiguous layout that the reshape needs.
    ggml_tensor* ht = ggml_cont(ctx, ggml_transpose(ctx, v.proj));  // [T, A]
    // Half-kernel padding keeps the length only for odd kernels: size 5 pads 2 per side and
    // returns T frames, while size 4 would return T + 1 and break the reshape to [T, A] below.
    ggml_tensor* c = conformer::conv_1d_f32(ctx, w.vad_ctx_w, ggml_reshape_3d(ctx, ht, T, A, 1), 1,
                                            hp.vad_context_kernel / 2, 1);
    // One bias per channel, shaped [1, A, 1] to broadcast over time.
    c = ggml_add(ctx, c, ggml_reshape_3d(ctx, w.vad_ctx_b, 1, A, 1));
    c = ggml_silu(ctx, c);
    v.ctx_out = graph::named(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, T, A))), "vad.ctx");
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_out_w, A, 1), v.ctx_out);
    v.prob = graph::named(ggml_sigmoid(ctx, ggml_add(ctx, o, w.vad_out_b)), "vad.prob");
    ggml_set_output(v.prob);
    v.graph = ggml_new_graph_custom(ctx, k_vad_nodes, false);
    if (!v.graph) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return v;
    }
    ggml_build_forward_expand(v.graph, v.prob);
    for (ggml_tensor* t : {v.pre_encode, v.proj, v.ctx_out}) debug::mark_tensor_for_dump(t);
    return v;
}

}  // namespace ravlin::parakeet
