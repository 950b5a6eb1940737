#include "arch/sortformer/sortformer.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"

namespace ravlin::sortformer {
namespace {

// Role-independent feature bit every family of this kind sets.
constexpr int k_feature_bit3 = 3;

// Sizes that divide, size tensors, steer the front end or give the frame
// duration; below 1 a run would divide by zero, ggml would abort or every
// result would be refused.
ravlin_status check_sizes(const SortformerHParams& hp) {
    const struct {
        const char* key;
        int32_t value;
    } sizes[] = {
        {"stt.sortformer.max_speakers", hp.max_speakers},
        {"stt.sortformer.frame_hop", hp.frame_hop},
        {"stt.sortformer.encoder.n_layers", hp.n_layers},
        {"stt.sortformer.encoder.d_model", hp.d_model},
        {"stt.sortformer.encoder.n_heads", hp.n_heads},
        {"stt.sortformer.encoder.d_ff", hp.d_ff},
        {"stt.sortformer.encoder.conv_kernel", hp.conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", hp.subsampling_factor},
        {"stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels},
        {"stt.sortformer.transformer.n_layers", hp.tf_n_layers},
        {"stt.sortformer.transformer.d_model", hp.tf_d_model},
        {"stt.sortformer.transformer.d_ff", hp.tf_d_ff},
        {"stt.frontend.num_mels", hp.num_mels},
        {"stt.frontend.sample_rate", hp.sample_rate},
        {"stt.frontend.n_fft", hp.n_fft},
        {"stt.frontend.win_length", hp.win_length},
        {"stt.frontend.hop_length", hp.hop_length},
    };
    for (const auto& s : sizes)
        if (s.value < 1)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s must be at least 1 (got %d)", k_tag, s.key, s.value);
    // The shared FastConformer splits d_model into n_heads equal heads.
    if (hp.d_model % hp.n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: stt.sortformer.encoder.d_model %d not divisible by "
                                "stt.sortformer.encoder.n_heads %d",
                                k_tag, hp.d_model, hp.n_heads);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_sortformer_hparams(const gguf_context* ctx, SortformerHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::string p = "stt.sortformer.";
    MissingKvReader r(ctx, k_tag);
    r.u32(p + "max_speakers", hp.max_speakers)
        .u32(p + "frame_hop", hp.frame_hop)
        .u32(p + "encoder.n_layers", hp.n_layers)
        .u32(p + "encoder.d_model", hp.d_model)
        .u32(p + "encoder.n_heads", hp.n_heads)
        .u32(p + "encoder.d_ff", hp.d_ff)
        .u32(p + "encoder.conv_kernel", hp.conv_kernel)
        .u32(p + "encoder.subsampling_factor", hp.subsampling_factor)
        .u32(p + "encoder.subsampling_channels", hp.subsampling_channels)
        .u32(p + "encoder.feat_in", hp.feat_in)
        .u32(p + "encoder.pos_emb_max_len", hp.pos_emb_max_len)
        .str(p + "encoder.conv_norm_type", hp.conv_norm_type)
        .u32(p + "transformer.n_layers", hp.tf_n_layers)
        .u32(p + "transformer.d_model", hp.tf_d_model)
        .u32(p + "transformer.n_heads", hp.tf_n_heads)
        .u32(p + "transformer.d_ff", hp.tf_d_ff)
        .str(p + "transformer.activation", hp.activation)
        .opt_bool(p + "transformer.pre_ln", false, hp.pre_ln);
    read_log_mel_keys(r, hp)
        .u32(p + "stream.chunk_len", hp.chunk_len)
        .u32(p + "stream.spkcache_len", hp.spkcache_len)
        .u32(p + "stream.fifo_len", hp.fifo_len)
        .u32(p + "stream.spkcache_update_period", hp.spkcache_update_period);
    RAVLIN_TRY(r.status());
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: tf_d_model %d not divisible by tf_n_heads %d", k_tag,
                                hp.tf_d_model, hp.tf_n_heads);
    if (hp.pre_ln)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: pre_ln=true transformer not supported (post-LN only)", k_tag);
    return check_sizes(hp);
}

void fill_encoder_hparams(const SortformerHParams& hp, parakeet::ParakeetHParams& enc) {
    enc.n_layers = hp.n_layers;
    enc.d_model = hp.d_model;
    enc.n_heads = hp.n_heads;
    enc.d_ff = hp.d_ff;
    enc.conv_kernel = hp.conv_kernel;
    enc.subsampling_factor = hp.subsampling_factor;
    enc.subsampling_channels = hp.subsampling_channels;
    enc.pos_emb_max_len = hp.pos_emb_max_len;
    enc.use_bias = true;
    enc.xscaling = true;
    enc.att_context_left = -1;
    enc.att_context_right = -1;
    enc.att_context_style = parakeet::k_style_regular;
    enc.conv_context_left = -1;
    enc.conv_context_right = -1;
    enc.conv_norm_type = parakeet::k_conv_norm_batch;  // whatever conv_norm_type says
    enc.num_mels = hp.num_mels;
    enc.sample_rate = hp.sample_rate;
    enc.n_fft = hp.n_fft;
    enc.win_length = hp.win_length;
    enc.hop_length = hp.hop_length;
    enc.normalize = hp.normalize;
    enc.dither = hp.dither;
    enc.pre_emphasis = hp.pre_emphasis;
}

ravlin_status read_sortformer_header(const Loader& loader, ravlin_model& model, SortformerHParams& hp,
                                     parakeet::ParakeetHParams& enc) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model.backend_name.clear();
    RAVLIN_TRY(read_sortformer_hparams(loader.gguf, hp));
    fill_encoder_hparams(hp, enc);
    model.roles = RAVLIN_ROLE_DIARIZATION;
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

MelConfig mel_config(const SortformerHParams& hp) {
    MelConfig c = mel_config_of(hp);
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    c.ceil_frames = true;
    return c;
}

double frame_ms(const SortformerHParams& hp) { return double(hp.frame_hop) * 1000.0 / double(hp.sample_rate); }

std::unique_ptr<SortformerEmbedded> make_embedded_diarizer() { return std::make_unique<SortformerEmbedded>(); }

ravlin_status read_embedded_diarizer_hparams(const gguf_context* ctx, SortformerEmbedded& emb) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_sortformer_hparams(ctx, emb.hparams));
    fill_encoder_hparams(emb.hparams, emb.encoder);
    return RAVLIN_OK;
}

}  // namespace ravlin::sortformer
