// Smart Turn model file: encoder, clip and front-end keys with their checks.
#include "arch/smart_turn/smart_turn.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"

namespace ravlin::smart_turn {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature-mask bit every family of the role subsystems sets.
constexpr int k_feature_bit3 = 3;

ravlin_status check_hparams(const HParams& hp) {
    const whisper::WhisperHParams& e = hp.encoder;
    if (e.enc_n_layers < 1 || e.enc_d_model < 1 || e.enc_n_heads < 1 || e.enc_ffn_dim < 1 ||
        e.max_source_positions < 1 || e.enc_d_model % e.enc_n_heads != 0)
        return fail("%s: invalid encoder hparams", k_tag);
    if (e.enc_activation != "gelu") return fail("%s: unsupported encoder activation \"%s\"", k_tag, e.enc_activation.c_str());
    if (e.fe.num_mels != e.num_mel_bins || e.fe.sample_rate != 16000)
        return fail("%s: front end does not match the encoder (%d mels, %d Hz)", k_tag, e.fe.num_mels,
                    e.fe.sample_rate);
    const int64_t frames = 2 * int64_t{e.max_source_positions};
    if (hp.max_audio_samples <= 0 || hp.max_audio_samples % e.fe.hop_length != 0 ||
        hp.max_audio_samples / e.fe.hop_length != frames)
        return fail("%s: max_audio_samples %d does not give %lld mel frames", k_tag, hp.max_audio_samples,
                    static_cast<long long>(frames));
    if (!(hp.threshold >= 0.0f && hp.threshold <= 1.0f) || !(hp.waveform_normalize_eps > 0.0f))
        return fail("%s: invalid threshold or normalisation eps", k_tag);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    whisper::WhisperHParams& e = hp.encoder;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.n_layers", k_tag, e.enc_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.d_model", k_tag, e.enc_d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.n_heads", k_tag, e.enc_n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.ffn_dim", k_tag, e.enc_ffn_dim));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.num_mel_bins", k_tag, e.num_mel_bins));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.encoder.max_source_positions", k_tag,
                                    e.max_source_positions));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.smart_turn.max_audio_samples", k_tag, hp.max_audio_samples));
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.smart_turn.encoder.activation", k_tag, "gelu", e.enc_activation));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.smart_turn.threshold", k_tag, hp.threshold));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.smart_turn.waveform_normalize", k_tag, true, hp.waveform_normalize));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.smart_turn.waveform_normalize_eps", k_tag, hp.waveform_normalize_eps));
    if (ravlin_status st = whisper::read_whisper_frontend_hparams(ctx, e); st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "%s: Whisper front-end metadata rejected", k_tag);
        return st;
    }
    return check_hparams(hp);
}

TurnModelInfo turn_info(const HParams& hp) {
    TurnModelInfo info;
    info.max_audio_samples = hp.max_audio_samples;
    info.frame_samples = 0;
    info.has_speech_probs = false;
    info.speech_lookahead_frames = 0;
    info.threshold = hp.threshold;
    return info;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, TurnModelInfo& info) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    info = turn_info(hp);
    model.roles = RAVLIN_ROLE_TURN;
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

}  // namespace ravlin::smart_turn
