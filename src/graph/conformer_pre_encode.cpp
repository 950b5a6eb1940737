/*
 * Builds the ggml subgraph that halves a mel spectrogram three times in both frequency and time,
 * then projects each remaining frame to the encoder width. The weights are checked first, because
 * the graph code reads its channel count and output width straight from their extents. Throughout
 * the build, F and T hold the intended extents, while the causal tensors can be one larger. That
 * surplus is zeroed between stages and cropped before flattening, so the flattened width matches
 * the projection weight.
 */
#include "graph/conformer_pre_encode.h"

#include <cstdio>

#include "base/log.h"
#include "ggml.h"
#include "graph/shape_check.h"

namespace ravlin::conformer {

namespace {

using graph::ShapeCheck;
using graph::TypeRule;

// Causal mode counts as if padded by 2 in front and 1 behind, giving n/2+1. The convolutions pad 2
// on both sides, so their output is (n+1)/2+1: for n = 41 that is 22 against the 21 returned here.
// With padding 1 the non-causal formula is exact.
int64_t stage_extent(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

class Builder {
public:
    Builder(ggml_context* ctx, const char* prefix, PreEncodeValidMasks* masks)
        : ctx_(ctx), prefix_(prefix), masks_(masks) {}

    ggml_tensor* name(ggml_tensor* t, const char* stage) const {
        if (!prefix_) return t;
        // Names longer than 63 characters are cut off by snprintf.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s.%s", prefix_, stage);
        return named(t, buf);
    }

    // Creates the mask input `name` for the frames of `t` and multiplies it on.
    ggml_tensor* masked(ggml_tensor* t, const char* mask_name, ggml_tensor* PreEncodeValidMasks::*slot) const {
        if (!masks_) return t;
        // The frame count comes from the tensor, not from the tracked T, so in causal mode the
        // mask can hold one extra frame: 101 mel frames give a 52-frame first mask although T is
        // 51. Whoever fills the input must size it by the mask's own extents. The extents of 1
        // broadcast over frequency and channels.
        ggml_tensor* m = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, 1, t->ne[1], 1, t->ne[3]);
        // Mask names carry no prefix, unlike the intermediate tensors.
        ggml_set_name(m, mask_name);
        ggml_set_input(m);
        masks_->*slot = m;
        return ggml_mul(ctx_, t, m);
    }

    bool has_masks() const { return masks_ != nullptr; }

private:
    ggml_context* ctx_;
    const char* prefix_;
    PreEncodeValidMasks* masks_;
};

// Zeroes the extra frequency column and frame a padding of 2 leaves beyond (F, T).
ggml_tensor* causal_tail(ggml_context* ctx, ggml_tensor* t, int64_t F, int64_t T) {
    if (t->ne[0] == F && t->ne[1] == T) return t;
    // A 2-D block of ones padded with zeros at the far end of both axes; the multiplication
    // broadcasts it over channels and batch.
    ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, F, T), 1.0f);
    ggml_tensor* mask = ggml_pad_ext(ctx, ones, 0, static_cast<int>(t->ne[0] - F), 0, static_cast<int>(t->ne[1] - T),
                                     0, 0, 0, 0);
    // Works in t's own buffer, so the graph must continue from the returned tensor.
    return ggml_mul_inplace(ctx, t, mask);
}

}  // namespace

int64_t pre_encode_extent(int64_t n, bool causal) {
    // 80 bins go 40, 20, 10 without causal padding and 41, 21, 11 with it.
    for (int i = 0; i < 3; ++i) n = stage_extent(n, causal);
    return n;
}

ravlin_status check_pre_encode_view(const PreEncodeView& view, int64_t num_mels, const ConvPolicy& policy,
                                    const char* label) {
    const char* family = label ? label : "conformer";
    char tag[96];
    std::snprintf(tag, sizeof tag, "%s encoder: pre_encode", family);
    ShapeCheck c(tag);
    c.require(num_mels > 0, "%lld mel bins", static_cast<long long>(num_mels));
    c.need_rows(view.conv0_w, "conv0_w", 3, TypeRule::kernel);
    // Stop here on failure, since the next line dereferences conv0_w to learn C, which all later
    // shapes are compared with.
    if (!c.ok()) return c.status();
    const int64_t C = view.conv0_w->ne[3];
    c.need(view.conv0_w, "conv0_w", {3, 3, 1, C}, TypeRule::kernel).opt(view.conv0_b, "conv0_b", {C}, TypeRule::f32);
    c.need(view.conv2_w, "conv2_w", {3, 3, 1, C}, TypeRule::kernel).opt(view.conv2_b, "conv2_b", {C}, TypeRule::f32);
    c.need(view.conv3_w, "conv3_w", {1, 1, C, C}, TypeRule::kernel).opt(view.conv3_b, "conv3_b", {C}, TypeRule::f32);
    c.need(view.conv5_w, "conv5_w", {3, 3, 1, C}, TypeRule::kernel).opt(view.conv5_b, "conv5_b", {C}, TypeRule::f32);
    c.need(view.conv6_w, "conv6_w", {1, 1, C, C}, TypeRule::kernel).opt(view.conv6_b, "conv6_b", {C}, TypeRule::f32);
    c.require(view.out_w != nullptr, "out_w is missing");
    if (!c.ok()) return c.status();
    // The projection width depends on the padding mode: with 80 bins and C = 256, out_w needs 2560
    // inputs, or 2816 when causal.
    const int64_t F_out = pre_encode_extent(num_mels, policy.causal);
    if (view.out_w->ne[0] != F_out * C) {
        log_msg(RAVLIN_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", family,
                static_cast<long long>(F_out * C), static_cast<long long>(view.out_w->ne[0]));
        return RAVLIN_ERR_GGUF_LOAD;
    }
    // The output width d is read from out_w itself, so out_b is the only tensor it constrains.
    const int64_t d = view.out_w->ne[1];
    c.need(view.out_w, "out_w", {F_out * C, d}, TypeRule::matrix).opt(view.out_b, "out_b", {d}, TypeRule::f32);
    return c.status();
}

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel,
                              const ConvPolicy& policy, const char* prefix, const char* label,
                              PreEncodeValidMasks* masks) {
    if (!mel || mel->type != GGML_TYPE_F32 || mel->ne[0] < 1 || mel->ne[1] < 1 || mel->ne[2] != 1) {
        log_msg(RAVLIN_LOG_ERROR, "%s encoder: pre_encode: mel must be F32 [T, num_mels, 1, B], got %s",
                label ? label : "conformer", graph::extents_text(mel).c_str());
        return nullptr;
    }
    // The bin count comes from the mel tensor, so a spectrogram that does not fit the projection
    // is rejected before any node is created.
    if (check_pre_encode_view(view, mel->ne[1], policy, label) != RAVLIN_OK) return nullptr;
    const int64_t C = view.conv0_w->ne[3], d = view.out_w->ne[1];

    const Builder b(ctx, prefix, masks);
    const int p = policy.causal ? 2 : 1;
    int64_t F = mel->ne[1], T = mel->ne[0];

    // After the transpose frequency is axis 0 and time axis 1, the order that F, T, the masks and
    // the kernels rely on.
    ggml_tensor* x = b.name(ggml_cont(ctx, ggml_transpose(ctx, mel)), "mel_t");  // [F, T, 1, B]

    // Stage 1: full convolution, stride 2, over one input channel. Either
    // form runs as conv_2d_f32's threaded node (ggml's im2col form rounded the
    // features to the kernel's type and made a product of nine taps).
    x = conv_2d_f32(ctx, view.conv0_w, x, 2, 2, p, p, 1, 1);
    x = b.name(add_conv_bias(ctx, x, view.conv0_b), "conv0");
    x = b.name(ggml_relu(ctx, x), "relu0");
    x = b.masked(x, "pre_encode.valid_mask.s1", &PreEncodeValidMasks::valid_s1);
    F = stage_extent(F, policy.causal);
    T = stage_extent(T, policy.causal);
    // The tensor keeps its size and only the surplus is zeroed. To the next convolution those
    // zeros look like padding, so the kept outputs are unaffected.
    if (policy.causal) x = causal_tail(ctx, x, F, T);

    // Stages 2 and 3: depthwise stride-2 convolution, pointwise convolution, ReLU.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        // Pointers to members let one loop body fill a different mask slot in each stage.
        ggml_tensor* PreEncodeValidMasks::*valid;
        ggml_tensor* PreEncodeValidMasks::*extent;
    };
    const Stage stages[2] = {
        {view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3",
         "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2", &PreEncodeValidMasks::valid_s2,
         &PreEncodeValidMasks::extent_s2},
        {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6",
         "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3", &PreEncodeValidMasks::valid_s3,
         &PreEncodeValidMasks::extent_s3},
    };
    for (int s = 0; s < 2; ++s) {
        const Stage& st = stages[s];
        // A null result means this path was not taken, and the policy then picks between the two
        // other depthwise forms.
        if (ggml_tensor* y = conv_2d_dw_threaded(ctx, st.dw_w, x, 2, 2, p, p, 1, 1))
            x = y;
        else
            x = policy.direct_dw_pre ? conv_2d_dw_direct_f32(ctx, st.dw_w, x, 2, 2, p, p, 1, 1)
                                     : conv_2d_dw_f32(ctx, st.dw_w, x, 2, 2, p, p, 1, 1);
        x = b.name(add_conv_bias(ctx, x, st.dw_b), st.dw_name);
        // With stage_masks the valid mask acts between the depthwise and pointwise steps and the
        // extent mask after the ReLU. Without it, the valid mask moves to after the ReLU and the
        // extent slots are left untouched.
        if (policy.stage_masks) x = b.masked(x, st.valid_name, st.valid);
        x = policy.pre_pw_f32 ? conv_2d_f32(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1)
                              : ggml_conv_2d(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1);
        x = b.name(add_conv_bias(ctx, x, st.pw_b), st.pw_name);
        x = b.name(ggml_relu(ctx, x), st.relu_name);
        x = policy.stage_masks ? b.masked(x, st.extent_name, st.extent) : b.masked(x, st.valid_name, st.valid);
        F = stage_extent(F, policy.causal);
        T = stage_extent(T, policy.causal);
        // The last stage needs no zeroing because its surplus is cropped below.
        if (policy.causal && s == 0) x = causal_tail(ctx, x, F, T);
    }
    // The surplus never grows past one per axis: 101 causal frames yield tensors of 52, 27 and 15
    // against tracked values of 51, 26 and 14. The view drops it while keeping the old strides.
    if (policy.causal && (x->ne[0] != F || x->ne[1] != T))
        x = ggml_view_4d(ctx, x, F, T, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);

    // Flatten frequency x channels per frame and project.
    x = b.name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
    // Reshape needs contiguous data, which neither the permuted tensor nor the cropped view
    // provides.
    x = b.name(ggml_cont(ctx, x), "flat_pre");
    // Frequency varies fastest within each channel, so out_w's inputs must be laid out in that
    // order.
    x = b.name(ggml_reshape_3d(ctx, x, F * C, T, x->ne[3]), "flat");
    ggml_tensor* y = ggml_mul_mat(ctx, view.out_w, x);
    // Requests F32 precision for the product when the weight is stored as F16.
    if (view.out_w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    y = b.name(y, "linear");
    if (view.out_b) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, view.out_b, d, 1, 1, 1));
    return b.name(y, "out");
}

}  // namespace ravlin::conformer
