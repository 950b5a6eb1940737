// Granite Speech 5 CTC hyper-parameters, capabilities and the header load.
#include <algorithm>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite5_ctc {
namespace {

// Logs the formatted message and evaluates to the load error, so a check can report and leave in
// one return statement.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr int k_feature_bit3 = 3;  // set by every recognition family

// Front-end window of the deltas and frames per stacked row: the checks below
// take one value of each.
constexpr Bounds k_frontend_factor{0, 64, "the front-end ceiling"};
// Log-mel floors in dB.
constexpr FloatRange k_decibels = closed(-1.0e4, 1.0e4);

// Reads the keys in a fixed order with range limits, so the first bad key decides the error. The
// variant has its full name and is read before the prefix is set; the names after it are relative
// to that prefix. On failure hp may be partly filled.
ravlin_status read_keys(const gguf_context* ctx, Granite5CtcHParams& hp) {
    KeyReader r(ctx, k_tag);
    r.opt_str("stt.variant", "", k_any, hp.variant).prefix("stt.granite5_ctc.");
    // The layer count has to be known before the subsampling list, whose entries are checked
    // against it.
    granite_conformer::read_encoder_size(r, hp.n_layers, hp.hidden, hp.n_heads, hp.head_dim);
    r.u32("encoder.intermediate", ceiling::ff_width(), hp.intermediate)
        .u32("encoder.input_dim", ceiling::width(), hp.input_dim)
        .u32("encoder.output_dim", granite_conformer::k_classes, hp.output_dim)
        .u32("encoder.conv_kernel_size", ceiling::kernel(), hp.conv_kernel_size)
        .u32("encoder.conv_expansion", granite_conformer::k_multiplier, hp.conv_expansion)
        .u32("encoder.context_size", granite_conformer::k_context_frames, hp.context_size)
        .u32("encoder.max_pos_emb", ceiling::positions(), hp.max_pos_emb)
        .u32("encoder.self_cond_layer", ceiling::layers(), hp.self_cond_layer);
    // The list is optional, and an empty one means no subsampling.
    hp.subsample_layers.clear();
    const std::string list = r.key("encoder.subsample_layers");
    // A list stored with another element type, such as unsigned integers, is refused here with its
    // own message. The check is skipped after an earlier failure, so that the first error is the
    // one reported.
    if (r.ok() && stored_as(ctx, list, KeyType::i32_array) == KvResult::wrong_type)
        return refuse("granite5_ctc: %s has wrong type", list.c_str());
    constexpr Length k_blocks{0, ceiling::layers().hi, "the layer ceiling"};
    r.opt_i32_array("encoder.subsample_layers", k_blocks, ceiling::layers(), hp.subsample_layers);
    // Leave before sorting: the range check below needs a valid list and layer count.
    RAVLIN_TRY(r.status());
    // Sorting makes the file's order irrelevant; duplicates stay, so {3, 1, 3} becomes {1, 3, 3}.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    // The reader's bounds already exclude negatives, so the upper end is left to check: with 4
    // layers, entry 3 passes and 4 is refused.
    for (int32_t entry : hp.subsample_layers)
        if (entry >= hp.n_layers)
            return refuse("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
    // blank_id still belongs to the model prefix and must come before the switch to the front-end
    // prefix. Of the front-end keys, pad_mode, mel_norm and deltas may be absent and then take the
    // defaults given here.
    return r.u32("blank_id", granite_conformer::k_classes, hp.blank_id)
        .prefix("stt.frontend.")
        .str("type", k_any, hp.frontend_type)
        .u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
        .u32("num_mels", ceiling::mel_bins(), hp.num_mels)
        .u32("n_fft", ceiling::frontend_samples(), hp.n_fft)
        .u32("win_length", ceiling::frontend_samples(), hp.win_length)
        .u32("hop_length", ceiling::frontend_samples(), hp.hop_length)
        .u32("delta_win_length", k_frontend_factor, hp.delta_win_length)
        .u32("stack_factor", k_frontend_factor, hp.stack_factor)
        .str("window", k_any, hp.window)
        .str("normalize", k_any, hp.normalize)
        .opt_str("pad_mode", "reflect", k_any, hp.pad_mode)
        .opt_str("mel_norm", "htk", k_any, hp.mel_norm)
        .f32("dither", ceiling::unit(), hp.dither)
        .f32("logmel_floor_db", k_decibels, hp.logmel_floor_db)
        .opt_bool("deltas", true, hp.deltas)
        .status();
}

// Checks values that are well-formed one by one but unsupported or inconsistent together. The
// order matters twice: it decides which message a file with several faults gets, and later checks
// rely on earlier ones.
ravlin_status check(const Granite5CtcHParams& hp) {
    if (hp.normalize != "per_utterance")
        return refuse("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                    hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return refuse("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
    if (hp.mel_norm != "htk")
        return refuse("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    if (hp.stack_factor != 2) return refuse("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3)
        return refuse("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                    "win_length=3 special case)",
                    hp.delta_win_length);
    const int32_t delta = hp.deltas ? 2 : 1;
    // Computed in 64 bits so the product cannot wrap before the comparison. The last factor is the
    // stack, already known to be 2: 16 mels with deltas give 16 x 2 x 2 = 64.
    const int64_t features = int64_t{hp.num_mels} * delta * 2;
    if (features != hp.input_dim)
        return refuse("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                    "encoder.input_dim is %d",
                    static_cast<long long>(features), hp.num_mels, delta, 2, hp.input_dim);
    // Equal padding on both sides is (k - 1) / 2, a whole number for odd k only.
    if (hp.conv_kernel_size % 2 == 0)
        return refuse("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                    hp.conv_kernel_size);
    // Must precede the position check at the end: a context of 0 would turn its limit into -1 and
    // pass. For a context of 4 that limit is 3, so max_pos_emb 3 is accepted and 2 refused.
    if (hp.context_size <= 0) return refuse("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    // Both ends are allowed: 0 switches self-conditioning off, and n_layers places it after the
    // last block.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return refuse("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    // The block attention reads table rows max_pos_emb - c + 1 .. max_pos_emb + c - 1.
    if (int64_t{hp.max_pos_emb} < int64_t{hp.context_size} - 1)
        return refuse("granite5_ctc: max_pos_emb (%d) < context_size - 1 (%d): the block attention would read past "
                    "the relative-position table",
                    hp.max_pos_emb, hp.context_size - 1);
    return RAVLIN_OK;
}

}  // namespace

// Handed to the shared header reader as a callback. The translation value is a default, since a
// capability key in the file can still turn it on.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    // Added with OR so that feature bits set elsewhere survive.
    model.features |= uint64_t{1} << k_feature_bit3;
}

// A missing context is the caller's error and is kept apart from load errors. Use hp only after an
// OK: a file can fail the checks after its values have been stored.
ravlin_status read_granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

ravlin_status read_granite5_ctc_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                       Granite5CtcHParams& hp) {
    // The shared part, which fills the model and the tokenizer, comes first; if it fails, the
    // hyper-parameters are not read.
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    return read_granite5_ctc_hparams(loader.gguf, hp);
}

}  // namespace ravlin::granite5_ctc
