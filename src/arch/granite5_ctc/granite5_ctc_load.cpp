// Granite Speech 5 CTC hyper-parameters, capabilities and the header load.
#include <algorithm>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/gguf_keys.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite5_ctc {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr int k_feature_bit3 = 3;  // set by every recognition family

ravlin_status read_keys(const gguf_context* ctx, Granite5CtcHParams& hp) {
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                              {
                                  {"stt.variant", hp.variant, ""},
                                  {"stt.granite5_ctc.encoder.n_layers", hp.n_layers},
                                  {"stt.granite5_ctc.encoder.hidden", hp.hidden},
                                  {"stt.granite5_ctc.encoder.n_heads", hp.n_heads},
                                  {"stt.granite5_ctc.encoder.head_dim", hp.head_dim},
                                  {"stt.granite5_ctc.encoder.intermediate", hp.intermediate},
                                  {"stt.granite5_ctc.encoder.input_dim", hp.input_dim},
                                  {"stt.granite5_ctc.encoder.output_dim", hp.output_dim},
                                  {"stt.granite5_ctc.encoder.conv_kernel_size", hp.conv_kernel_size},
                                  {"stt.granite5_ctc.encoder.conv_expansion", hp.conv_expansion},
                                  {"stt.granite5_ctc.encoder.context_size", hp.context_size},
                                  {"stt.granite5_ctc.encoder.max_pos_emb", hp.max_pos_emb},
                                  {"stt.granite5_ctc.encoder.self_cond_layer", hp.self_cond_layer},
                              }));
    hp.subsample_layers.clear();
    if (read_int32_array_kv(ctx, "stt.granite5_ctc.encoder.subsample_layers", hp.subsample_layers) ==
        KvResult::wrong_type)
        return fail("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t entry : hp.subsample_layers)
        if (entry < 0 || entry >= hp.n_layers)
            return fail("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
    return read_key_table(ctx, k_tag,
                          {
                              {"stt.granite5_ctc.blank_id", hp.blank_id},
                              {"stt.frontend.type", hp.frontend_type},
                              {"stt.frontend.sample_rate", hp.sample_rate},
                              {"stt.frontend.num_mels", hp.num_mels},
                              {"stt.frontend.n_fft", hp.n_fft},
                              {"stt.frontend.win_length", hp.win_length},
                              {"stt.frontend.hop_length", hp.hop_length},
                              {"stt.frontend.delta_win_length", hp.delta_win_length},
                              {"stt.frontend.stack_factor", hp.stack_factor},
                              {"stt.frontend.window", hp.window},
                              {"stt.frontend.normalize", hp.normalize},
                              {"stt.frontend.pad_mode", hp.pad_mode, "reflect"},
                              {"stt.frontend.mel_norm", hp.mel_norm, "htk"},
                              {"stt.frontend.dither", hp.dither},
                              {"stt.frontend.logmel_floor_db", hp.logmel_floor_db},
                              {"stt.frontend.deltas", hp.deltas, true},
                          });
}

ravlin_status check(const Granite5CtcHParams& hp) {
    if (hp.normalize != "per_utterance")
        return fail("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                    hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return fail("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
    if (hp.mel_norm != "htk")
        return fail("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    if (hp.stack_factor != 2) return fail("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3)
        return fail("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                    "win_length=3 special case)",
                    hp.delta_win_length);
    const int32_t delta = hp.deltas ? 2 : 1;
    const int64_t features = int64_t{hp.num_mels} * delta * 2;
    if (features != hp.input_dim)
        return fail("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                    "encoder.input_dim is %d",
                    static_cast<long long>(features), hp.num_mels, delta, 2, hp.input_dim);
    if (hp.conv_kernel_size % 2 == 0)
        return fail("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                    hp.conv_kernel_size);
    if (hp.context_size <= 0) return fail("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return fail("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    // The block attention reads table rows max_pos_emb - c + 1 .. max_pos_emb + c - 1.
    if (int64_t{hp.max_pos_emb} < int64_t{hp.context_size} - 1)
        return fail("granite5_ctc: max_pos_emb (%d) < context_size - 1 (%d): the block attention would read past "
                    "the relative-position table",
                    hp.max_pos_emb, hp.context_size - 1);
    return RAVLIN_OK;
}

}  // namespace

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    model.features |= uint64_t{1} << k_feature_bit3;
}

ravlin_status read_granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

ravlin_status read_granite5_ctc_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                       Granite5CtcHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    return read_granite5_ctc_hparams(loader.gguf, hp);
}

}  // namespace ravlin::granite5_ctc
