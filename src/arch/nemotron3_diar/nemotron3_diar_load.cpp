#include <algorithm>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "base/env.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"

namespace ravlin::nemotron3_diar {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Role-independent feature bit every family of this kind sets.
constexpr int k_feature_bit3 = 3;

ravlin_status check_hparams(const Nemotron3DiarHParams& hp) {
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0)
        return fail("%s: d_model %d not divisible by n_heads %d", k_tag, hp.d_model, hp.n_heads);
    // Written so that a NaN fraction fails.
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || !(hp.rotary_fraction == 1.0f))
        return fail("%s: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)", k_tag,
                    hp.subsampling.c_str(), hp.activation.c_str(), static_cast<double>(hp.rotary_fraction));
    if (hp.subsampling_factor < 1 || hp.upsample_factor < 1 ||
        int64_t{hp.frame_hop} != int64_t{hp.subsampling_factor} * hp.hop_length ||
        int64_t{hp.frame_hop} != int64_t{hp.upsample_factor} * hp.output_hop)
        return fail("%s: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d upsample=%d)", k_tag,
                    hp.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
    // The runs divide by both, and hand out no more output frames than mel
    // frames, which count alike only when each encoder frame gives as many
    // output frames as it stacks mel frames.
    if (hp.max_speakers < 1) return fail("%s: max_speakers must be at least 1 (got %d)", k_tag, hp.max_speakers);
    if (hp.hop_length < 1) return fail("%s: hop_length must be at least 1 (got %d)", k_tag, hp.hop_length);
    if (hp.feat_in != hp.num_mels)
        return fail("%s: feat_in %d differs from num_mels %d (each stacked frame holds num_mels values)", k_tag,
                    hp.feat_in, hp.num_mels);
    if (hp.upsample_factor != hp.subsampling_factor)
        return fail("%s: upsample_factor %d differs from subsampling_factor %d", k_tag, hp.upsample_factor,
                    hp.subsampling_factor);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status kv_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_u32_kv_or_missing(ctx, key, k_tag, out);
}

ravlin_status kv_str(const gguf_context* ctx, const char* key, std::string& out) {
    return read_string_kv_or_missing(ctx, key, k_tag, out);
}

ravlin_status kv_f32(const gguf_context* ctx, const char* key, float& out) {
    return read_f32_kv_or_missing(ctx, key, k_tag, out);
}

ravlin_status read_hparams(const gguf_context* ctx, Nemotron3DiarHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::string p = "stt.nemotron3_diar.";
    MissingKvReader r(ctx, k_tag);
    r.u32(p + "max_speakers", hp.max_speakers)
        .u32(p + "frame_hop", hp.frame_hop)
        .u32(p + "output_hop", hp.output_hop)
        .u32(p + "upsample_factor", hp.upsample_factor)
        .u32(p + "encoder.n_layers", hp.n_layers)
        .u32(p + "encoder.d_model", hp.d_model)
        .u32(p + "encoder.n_heads", hp.n_heads)
        .u32(p + "encoder.d_ff", hp.d_ff)
        .u32(p + "encoder.feat_in", hp.feat_in)
        .u32(p + "encoder.subsampling_factor", hp.subsampling_factor)
        .str(p + "encoder.subsampling", hp.subsampling)
        .f32(p + "encoder.rope_base", hp.rope_base)
        .f32(p + "encoder.rotary_fraction", hp.rotary_fraction)
        .f32(p + "encoder.layer_norm_eps", hp.layer_norm_eps)
        .str(p + "encoder.activation", hp.activation)
        .u32(p + "head.d_model", hp.head_d_model)
        .u32(p + "aosc.spkcache_sil_frames_per_spk", hp.spkcache_sil_frames_per_spk)
        .f32(p + "aosc.pred_score_threshold", hp.pred_score_threshold)
        .f32(p + "aosc.scores_boost_latest", hp.scores_boost_latest)
        .f32(p + "aosc.sil_threshold", hp.sil_threshold)
        .f32(p + "aosc.strong_boost_rate", hp.strong_boost_rate)
        .f32(p + "aosc.weak_boost_rate", hp.weak_boost_rate)
        .f32(p + "aosc.min_pos_scores_rate", hp.min_pos_scores_rate)
        .u32(p + "aosc.max_index", hp.max_index)
        .u32(p + "stream.spkcache_len", hp.spkcache_len)
        .u32(p + "stream.fifo_len", hp.fifo_len)
        .u32(p + "stream.chunk_len", hp.chunk_len)
        .u32(p + "stream.chunk_right_context", hp.chunk_right_context)
        .u32(p + "stream.spkcache_update_period", hp.spkcache_update_period);
    read_log_mel_keys(r, hp);
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

ravlin_status read_nemotron3_header(const Loader& loader, ravlin_model& model, Nemotron3DiarHParams& hp) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model.backend_name.clear();
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    model.roles = RAVLIN_ROLE_DIARIZATION;
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

bool env_set(const char* name) {
    const char* v = env::str(name);
    return v && std::string(v) != "0";
}

std::vector<size_t> choose_f32_promotion(const std::vector<ggml_type>& types, const PromotionOrder& order,
                                         BackendKind primary_kind) {
    const size_t n = std::min(types.size(), order.count());
    std::vector<size_t> list;
    std::vector<bool> taken(n, false);
    const auto add = [&](size_t i) {
        if (i < n && !taken[i]) {
            taken[i] = true;
            list.push_back(i);
        }
    };
    const bool forced = env_set("RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS");
    bool candidates = forced;
    if (primary_kind == BackendKind::cpu) {
        // The sub-pixel kernel always runs in F32 on the CPU.
        const size_t up = order.upsample_conv();
        if (up < n && types[up] != GGML_TYPE_F32) add(up);
        candidates = forced || !env_set("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16");
    }
    if (candidates)
        for (size_t i = 0; i < n; ++i)
            if (types[i] == GGML_TYPE_F16 || types[i] == GGML_TYPE_BF16) add(i);
    return list;
}

MelConfig mel_config(const Nemotron3DiarHParams& hp, std::vector<float> window, std::vector<float> filterbank) {
    MelConfig c = mel_config_of(hp);
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.window_values = std::move(window);
    c.mel_filterbank = std::move(filterbank);
    return c;
}

double frame_ms(const Nemotron3DiarHParams& hp) { return double(hp.output_hop) * 1000.0 / double(hp.sample_rate); }

}  // namespace ravlin::nemotron3_diar
