#include "arch/parakeet/parakeet_hparams.h"

#include <set>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::parakeet {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Feature-mask bits without a public name: long audio is segmented inside the
// family (2), and the bit every family of this kind sets (3).
constexpr int k_feature_segments_long_audio = 2;
constexpr int k_feature_bit3 = 3;

ravlin_status required_failure(const char* key) {
    return fail("%s: required KV \"%s\" missing or wrong type", k_tag, key);
}

// A key read only when present; present, it must have the required kind.
ravlin_status u32_if_present(const gguf_context* ctx, const char* key, int32_t& out, bool& present) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KvResult::absent: present = false; return RAVLIN_OK;
        case KvResult::found: present = true; out = static_cast<int32_t>(v); return RAVLIN_OK;
        default: return required_failure(key);
    }
}

// An int32 array that may be absent (then `out` is emptied).
ravlin_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    out.clear();
    if (read_int32_array_kv(ctx, key, out) == KvResult::wrong_type)
        return fail("%s: %s has wrong type (expected int32 array)", k_tag, key);
    return RAVLIN_OK;
}

// One name of a closed list: its index in `names`, or -1.
int32_t index_of(const std::string& value, std::initializer_list<const char*> names) {
    int32_t i = 0;
    for (const char* n : names) {
        if (value == n) return i;
        ++i;
    }
    return -1;
}

ravlin_status read_encoder(const gguf_context* ctx, ParakeetHParams& hp) {
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.n_layers", k_tag, hp.n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.d_model", k_tag, hp.d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.n_heads", k_tag, hp.n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.d_ff", k_tag, hp.d_ff));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.conv_kernel", k_tag, hp.conv_kernel));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.subsampling_factor", k_tag, hp.subsampling_factor));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.subsampling_channels", k_tag, hp.subsampling_channels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.encoder.pos_emb_max_len", k_tag, hp.pos_emb_max_len));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.use_bias", k_tag, false, hp.use_bias));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.xscaling", k_tag, false, hp.xscaling));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_left", k_tag, -1, hp.att_context_left));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_right", k_tag, -1, hp.att_context_right));

    std::vector<int32_t> menu;
    switch (read_int32_array_kv(ctx, "stt.parakeet.encoder.att_context_size_choices", menu)) {
        case KvResult::wrong_type:
            return fail("%s: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)",
                        k_tag);
        case KvResult::absent:
            hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
            break;
        case KvResult::found:
            if (menu.empty() || menu.size() % 2 != 0)
                return fail("%s: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                            k_tag, menu.size());
            if (menu[0] != hp.att_context_left || menu[1] != hp.att_context_right)
                return fail("%s: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                            "inconsistent",
                            k_tag, menu[0], menu[1], hp.att_context_left, hp.att_context_right);
            hp.att_context_size_choices.clear();
            for (size_t i = 0; i < menu.size(); i += 2) hp.att_context_size_choices.emplace_back(menu[i], menu[i + 1]);
            break;
    }
    RAVLIN_TRY(optional_i32_array(ctx, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices));
    RAVLIN_TRY(optional_i32_array(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices));
    RAVLIN_TRY(optional_i32_array(ctx, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices));

    std::string style;
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.att_context_style", k_tag, "regular", style));
    hp.att_context_style = index_of(style, {"regular", "chunked_limited", "chunked_limited_with_rc"});
    if (hp.att_context_style < 0)
        return fail("%s: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    k_tag, style.c_str());
    if (hp.att_context_style == k_style_chunked_limited_with_rc &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()))
        return fail("%s: att_context_style=chunked_limited_with_rc requires non-empty "
                    "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                    k_tag, hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                    hp.att_chunk_right_choices.size());

    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_left", k_tag, -1, hp.conv_context_left));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_right", k_tag, -1, hp.conv_context_right));
    std::string norm;
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.conv_norm_type", k_tag, "batch_norm", norm));
    hp.conv_norm_type = index_of(norm, {"batch_norm", "layer_norm"});
    if (hp.conv_norm_type < 0)
        return fail("%s: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", k_tag, norm.c_str());

    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.pre_encode_cache_size", k_tag, 0,
                                      hp.pre_encode_cache_size));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", k_tag, 0,
                                      hp.drop_extra_pre_encoded));
    RAVLIN_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.sampling_frames_first", k_tag, 0,
                                      hp.sampling_frames_first));
    return RAVLIN_OK;
}

ravlin_status read_head(const gguf_context* ctx, ParakeetHParams& hp) {
    std::string head;
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.parakeet.head_kind", k_tag, "tdt", head));
    hp.head_kind = index_of(head, {"tdt", "rnnt", "ctc"});
    if (hp.head_kind < 0)
        return fail("%s: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", k_tag, head.c_str());
    if (hp.head_kind == k_head_ctc) {
        hp.durations.clear();
        hp.max_symbols = 0;
        return RAVLIN_OK;
    }
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.predictor.hidden", k_tag, hp.predictor_hidden));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.predictor.n_layers", k_tag, hp.predictor_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.predictor.vocab", k_tag, hp.predictor_vocab));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.joint.hidden", k_tag, hp.joint_hidden));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.joint.num_extra_outputs", k_tag, hp.num_extra_outputs));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.parakeet.joint.activation", k_tag, hp.joint_activation));
    if (hp.head_kind == k_head_rnnt) {
        hp.durations.clear();
        hp.max_symbols = 10;
        return RAVLIN_OK;
    }
    if (read_int32_array_kv(ctx, "stt.parakeet.tdt.durations", hp.durations) != KvResult::found)
        return fail("%s: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)", k_tag);
    uint32_t max_symbols = 10;
    if (read_uint32_kv(ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == KvResult::wrong_type)
        return fail("%s: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type", k_tag);
    hp.max_symbols = static_cast<int32_t>(max_symbols);
    return RAVLIN_OK;
}

ravlin_status read_frontend(const gguf_context* ctx, ParakeetHParams& hp) {
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.type", k_tag, hp.frontend_type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", k_tag, hp.num_mels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", k_tag, hp.sample_rate));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", k_tag, hp.n_fft));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", k_tag, hp.win_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", k_tag, hp.hop_length));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.window", k_tag, hp.window));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", k_tag, hp.normalize));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", k_tag, hp.dither));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", k_tag, hp.pre_emphasis));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", k_tag, hp.f_min));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", k_tag, hp.f_max));
    return RAVLIN_OK;
}

ravlin_status read_prompt(const gguf_context* ctx, ParakeetHParams& hp) {
    bool present = false;
    RAVLIN_TRY(u32_if_present(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts, present));
    hp.has_prompt = present && hp.num_prompts > 0;
    if (!hp.has_prompt) return RAVLIN_OK;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.prompt.hidden", k_tag, hp.prompt_hidden));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.parakeet.prompt.field", k_tag, hp.prompt_field));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.parakeet.prompt.activation", k_tag, hp.prompt_activation));
    switch (read_string_array_kv(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
        case KvResult::wrong_type:
            return fail("%s: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)", k_tag);
        case KvResult::absent:
            return fail("%s: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0", k_tag);
        case KvResult::found: break;
    }
    switch (read_int32_array_kv(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
        case KvResult::wrong_type:
            return fail("%s: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)", k_tag);
        case KvResult::absent:
            return fail("%s: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0", k_tag);
        case KvResult::found: break;
    }
    if (hp.prompt_locales.size() != hp.prompt_indices.size())
        return fail("%s: prompt dictionary locales/indices length mismatch (%zu vs %zu)", k_tag,
                    hp.prompt_locales.size(), hp.prompt_indices.size());
    hp.prompt_auto_id = -1;
    RAVLIN_TRY(u32_if_present(ctx, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id, present));
    if (hp.prompt_activation != "relu")
        return fail("%s: unsupported prompt activation \"%s\" (only \"relu\" is implemented)", k_tag,
                    hp.prompt_activation.c_str());
    if (hp.prompt_hidden < 1) return fail("%s: prompt.hidden must be > 0 (got %d)", k_tag, hp.prompt_hidden);
    for (int32_t idx : hp.prompt_indices)
        if (idx < 0 || idx >= hp.num_prompts)
            return fail("%s: prompt dictionary index %d out of range [0, %d)", k_tag, idx, hp.num_prompts);
    if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts)
        return fail("%s: prompt.auto_id %d out of range [0, %d)", k_tag, hp.prompt_auto_id, hp.num_prompts);
    return RAVLIN_OK;
}

ravlin_status read_masking_and_budget(const gguf_context* ctx, ParakeetHParams& hp) {
    std::string masking;
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.length_masking", k_tag, "none", masking));
    if (index_of(masking, {"none", "kestrel", "transformers"}) < 0)
        return fail("%s: unsupported encoder.length_masking \"%s\"", k_tag, masking.c_str());
    hp.length_masking = masking != "none";
    hp.length_masking_transformers = masking == "transformers";
    std::string budget;
    RAVLIN_TRY(read_optional_string_kv(ctx, "stt.parakeet.tdt.symbol_budget", k_tag, "per_frame", budget));
    if (index_of(budget, {"per_frame", "global"}) < 0)
        return fail("%s: unsupported tdt.symbol_budget \"%s\"", k_tag, budget.c_str());
    hp.global_symbol_budget = budget == "global";

    if (hp.att_context_style == k_style_regular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
        !hp.length_masking) {
        hp.att_context_left = hp.att_context_right = k_local_attention_context;
        hp.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
        log_msg(RAVLIN_LOG_INFO, "%s: full-attention checkpoint; using local attention [%d, %d]", k_tag,
                k_local_attention_context, k_local_attention_context);
    }
    return RAVLIN_OK;
}

ravlin_status read_vad(const gguf_context* ctx, ParakeetHParams& hp) {
    RAVLIN_TRY(u32_if_present(ctx, "stt.parakeet.vad.hidden", hp.vad_hidden, hp.has_vad));
    if (!hp.has_vad) return RAVLIN_OK;
    std::string activation;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.parakeet.vad.context_kernel", k_tag, hp.vad_context_kernel));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.parakeet.vad.activation", k_tag, activation));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.vad.speech_threshold", k_tag, hp.speech_threshold));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.vad.min_speech_seconds", k_tag, hp.min_speech_seconds));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.vad.min_gap_seconds", k_tag, hp.min_gap_seconds));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.segmenter.max_segment_seconds", k_tag, hp.max_segment_seconds));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.segmenter.min_segment_seconds", k_tag, hp.min_segment_seconds));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.segmenter.min_pause_seconds", k_tag, hp.min_pause_seconds));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.parakeet.segmenter.scan_block_seconds", k_tag, hp.scan_block_seconds));
    const bool ok = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel > 0 &&
                    hp.vad_context_kernel % 2 == 1 && hp.max_segment_seconds > hp.min_segment_seconds &&
                    hp.max_segment_seconds <= hp.scan_block_seconds;
    if (!ok)
        return fail("%s: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)", k_tag,
                    activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    return RAVLIN_OK;
}

ravlin_status read_speaker_kernels(const gguf_context* ctx, ParakeetHParams& hp) {
    switch (read_int32_array_kv(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers)) {
        case KvResult::wrong_type:
            return fail("%s: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)", k_tag);
        case KvResult::absent: hp.spk_kernel_layers.clear(); break;
        case KvResult::found: break;
    }
    hp.has_spk_kernel = !hp.spk_kernel_layers.empty();
    if (!hp.has_spk_kernel) return RAVLIN_OK;
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.parakeet.encoder.spk_kernel_type", k_tag, hp.spk_kernel_type));
    if (hp.spk_kernel_type != "ff")
        return fail("%s: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", k_tag,
                    hp.spk_kernel_type.c_str());
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", k_tag, false, hp.add_bg_spk_kernel));
    for (int32_t layer : hp.spk_kernel_layers)
        if (layer != 0)
            return fail("%s: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", k_tag, layer);
    return RAVLIN_OK;
}

ravlin_status check_geometry(const ParakeetHParams& hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return fail("%s: encoder hparams must be positive", k_tag);
    if (hp.d_model % hp.n_heads != 0)
        return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", k_tag, hp.d_model, hp.n_heads);
    if (hp.head_kind != k_head_ctc) {
        if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2)
            return fail("%s: predictor hparams must be positive", k_tag);
        if (hp.joint_hidden < 1 || hp.num_extra_outputs < 0) return fail("%s: joint hparams invalid", k_tag);
        if (index_of(hp.joint_activation, {"relu", "sigmoid", "tanh"}) < 0)
            return fail("%s: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", k_tag,
                        hp.joint_activation.c_str());
        if (hp.head_kind == k_head_rnnt && hp.num_extra_outputs != 0)
            return fail("%s: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", k_tag, hp.num_extra_outputs);
        if (hp.head_kind == k_head_tdt) {
            if (hp.durations.empty())
                return fail("%s: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)", k_tag);
            if (hp.durations.size() != static_cast<size_t>(hp.num_extra_outputs))
                return fail("%s: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                            k_tag, hp.durations.size(), hp.num_extra_outputs);
            for (int32_t d : hp.durations)
                if (d < 0) return fail("%s: stt.parakeet.tdt.durations contains negative value %d", k_tag, d);
            if (hp.max_symbols < 0)
                return fail("%s: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", k_tag, hp.max_symbols);
        }
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return fail("%s: frontend dimensions must be positive", k_tag);
    if (hp.win_length > hp.n_fft)
        return fail("%s: frontend win_length (%d) > n_fft (%d)", k_tag, hp.win_length, hp.n_fft);
    // Written so that a NaN band or dither is refused too.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return fail("%s: frontend mel band invalid: f_min=%f f_max=%f", k_tag, static_cast<double>(hp.f_min),
                    static_cast<double>(hp.f_max));
    if (!(hp.dither >= 0.0f))
        return fail("%s: frontend dither must be >= 0 (got %f)", k_tag, static_cast<double>(hp.dither));
    if (hp.frontend_type != "mel")
        return fail("%s: unsupported frontend type \"%s\" (only \"mel\")", k_tag, hp.frontend_type.c_str());
    if (hp.window != "hann")
        return fail("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", k_tag, hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return fail("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    k_tag, hp.normalize.c_str());
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return fail("%s: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", k_tag, hp.n_fft);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_encoder(ctx, hp));
    RAVLIN_TRY(read_head(ctx, hp));
    RAVLIN_TRY(read_frontend(ctx, hp));
    RAVLIN_TRY(read_prompt(ctx, hp));
    RAVLIN_TRY(read_masking_and_budget(ctx, hp));
    RAVLIN_TRY(read_vad(ctx, hp));
    if ((hp.has_vad || hp.length_masking) && hp.att_context_style != k_style_regular)
        return fail("%s: kestrel masking / VAD head require regular attention", k_tag);
    if (hp.global_symbol_budget && hp.head_kind != k_head_tdt)
        return fail("%s: tdt.symbol_budget=global requires a TDT head", k_tag);
    RAVLIN_TRY(read_speaker_kernels(ctx, hp));
    return check_geometry(hp);
}

ravlin_status read_diarizer_keys(const gguf_context* ctx, DiarizerKeys& out) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.parakeet.diarizer.embedded", k_tag, false, out.embedded));
    return read_optional_string_kv(ctx, "stt.parakeet.diarizer.tensor_prefix", k_tag, "sortformer.",
                                   out.tensor_prefix);
}

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_TOKEN;
    model.caps.supports_translate = 0;
    model.features |= uint64_t{1} << k_feature_bit3;
}

ParakeetHParams make_offline_variant(const ParakeetHParams& hp) {
    ParakeetHParams v = hp;
    v.att_context_style = k_style_regular;
    v.att_context_left = v.att_context_right = k_local_attention_context;
    v.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
    return v;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                ParakeetHParams& hp, std::optional<ParakeetHParams>& offline_variant) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_parakeet_hparams(loader.gguf, hp));
    model.set_language_aliases(prompt_language_aliases(hp, model.caps));

    DiarizerKeys diarizer;
    RAVLIN_TRY(read_diarizer_keys(loader.gguf, diarizer));
    const auto set_bit = [&](int bit, bool on) {
        if (on)
            model.features |= uint64_t{1} << bit;
        else
            model.features &= ~(uint64_t{1} << bit);
    };
    if (hp.has_vad) set_bit(k_feature_segments_long_audio, true);
    set_bit(RAVLIN_FEATURE_VOCABULARY, hp.head_kind != k_head_ctc);
    if (diarizer.embedded) set_bit(RAVLIN_FEATURE_DIARIZATION, true);

    if (hp.att_context_style == k_style_chunked_limited && hp.att_context_left >= 0 && hp.att_context_right >= 0)
        model.caps.supports_streaming = 1;
    if (hp.att_context_style == k_style_chunked_limited_with_rc && !hp.att_chunk_left_choices.empty() &&
        !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())
        model.caps.supports_streaming = 1;

    offline_variant.reset();
    if (hp.att_context_style == k_style_chunked_limited_with_rc) offline_variant = make_offline_variant(hp);
    return RAVLIN_OK;
}

int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    if (!language || !*language) {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
}

std::vector<std::string> prompt_language_aliases(const ParakeetHParams& hp, const ravlin_capabilities& caps) {
    std::vector<std::string> aliases;
    if (!hp.has_prompt) return aliases;
    std::set<std::string> declared;
    std::set<int32_t> ids;
    for (int32_t i = 0; caps.languages && i < caps.n_languages; ++i) {
        const char* lang = caps.languages[i];
        if (!lang) continue;
        declared.insert(lang);
        if (const int32_t id = resolve_prompt_id(hp, lang); id >= 0) ids.insert(id);
    }
    if (hp.prompt_auto_id >= 0) ids.insert(hp.prompt_auto_id);
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
        if (ids.count(hp.prompt_indices[i]) && !declared.count(hp.prompt_locales[i]))
            aliases.push_back(hp.prompt_locales[i]);
    return aliases;
}

}  // namespace ravlin::parakeet
