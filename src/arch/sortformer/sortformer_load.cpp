/*
 * Turns the GGUF keys of a Sortformer model into checked hyper-parameters, then derives from them
 * the encoder record the Parakeet code takes and the settings of the mel front end. One reader
 * serves both a stand-alone model, whose header also gets a variant, a role and a feature bit, and
 * a diarizer embedded in another family's file. Reading comes first, because the derived records
 * and the frame duration rely on the ranges and divisibility it has checked.
 */
#include "arch/sortformer/sortformer.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"

namespace ravlin::sortformer {
namespace {

// Role-independent feature bit every family of this kind sets.
constexpr int k_feature_bit3 = 3;

// Sizes that divide, size tensors, steer the front end or give the frame
// duration start at 1: below it a run would divide by zero, ggml would abort
// or every result would be refused. Stream sizes may be 0 (the default then).
// Kept, not used: stored values only need to be sane.
constexpr Bounds k_kept{0, 1 << 20, "the ceiling"};

}  // namespace

// The first key that fails decides the status and the one logged error, so the order of the chain
// is the order in which faults are reported. On failure hp may already hold the keys read before.
ravlin_status read_sortformer_hparams(const gguf_context* ctx, SortformerHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.sortformer.", MissingStyle::missing_kv);
    r.u32("max_speakers", ceiling::speakers(), hp.max_speakers)
        .u32("frame_hop", {1, 1 << 20, "the hop ceiling"}, hp.frame_hop)
        .u32("encoder.n_layers", ceiling::layers(1), hp.n_layers)
        .u32("encoder.d_model", ceiling::width(1), hp.d_model)
        .u32("encoder.n_heads", ceiling::heads(1), hp.n_heads)
        .u32("encoder.d_ff", ceiling::ff_width(1), hp.d_ff)
        .u32("encoder.conv_kernel", ceiling::kernel(1), hp.conv_kernel)
        .u32("encoder.subsampling_factor", ceiling::subsampling(1), hp.subsampling_factor)
        .u32("encoder.subsampling_channels", ceiling::width(1), hp.subsampling_channels)
        .u32("encoder.feat_in", k_kept, hp.feat_in)
        .u32("encoder.pos_emb_max_len", k_kept, hp.pos_emb_max_len)
        .str("encoder.conv_norm_type", k_any, hp.conv_norm_type)
        .u32("transformer.n_layers", ceiling::layers(1), hp.tf_n_layers)
        .u32("transformer.d_model", ceiling::width(1), hp.tf_d_model)
        .u32("transformer.n_heads", ceiling::heads(), hp.tf_n_heads)
        .u32("transformer.d_ff", ceiling::ff_width(1), hp.tf_d_ff)
        .str("transformer.activation", k_any, hp.activation)
        // Read only when present, then as a required key.
        .then([&] {
            // An absent flag means post-LN. Setting it here keeps a reused hp from carrying over
            // an old true.
            hp.pre_ln = false;
            // A flag stored with another type is not absent: it goes on to the required read and
            // is refused there, rather than passing for false.
            if (stored_as(ctx, "stt.sortformer.transformer.pre_ln", KeyType::boolean) != KvResult::absent)
                r.boolean("transformer.pre_ln", hp.pre_ln);
            return r.status();
        });
    // These keys sit under stt.frontend, outside the family prefix. The helper hands the reader
    // back, so the stream keys continue the same chain.
    ceiling::log_mel_keys(r, "stt.sortformer.", hp)
        .u32("stream.chunk_len", ceiling::stream_frames(), hp.chunk_len)
        .u32("stream.spkcache_len", ceiling::stream_frames(), hp.spkcache_len)
        .u32("stream.fifo_len", ceiling::stream_frames(), hp.fifo_len)
        .u32("stream.spkcache_update_period", ceiling::stream_frames(), hp.spkcache_update_period);
    // The checks below need values that passed their ranges: an encoder n_heads of 0 would divide
    // by zero in the modulo further down.
    RAVLIN_TRY(r.status());
    // The transformer's n_heads may be read as 0, so the zero test must stand before the modulo.
    // Width 16 with 3 heads leaves 1 over and is refused.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: tf_d_model %d not divisible by tf_n_heads %d", k_tag,
                                hp.tf_d_model, hp.tf_n_heads);
    // tf_block normalises after each residual sum, so pre-LN weights would bind without complaint
    // and compute something else.
    if (hp.pre_ln)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: pre_ln=true transformer not supported (post-LN only)", k_tag);
    // The shared FastConformer splits d_model into n_heads equal heads.
    if (hp.d_model % hp.n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: stt.sortformer.encoder.d_model %d not divisible by "
                                "stt.sortformer.encoder.n_heads %d",
                                k_tag, hp.d_model, hp.n_heads);
    // Each mel frame must start within the window before it: a longer hop
    // leaves samples no frame sees.
    if (hp.hop_length > hp.win_length)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: stt.frontend.hop_length %d exceeds stt.frontend.win_length %d", k_tag,
                                hp.hop_length, hp.win_length);
    return RAVLIN_OK;
}

// Sets only the fields named here; others, such as head_kind and max_symbols, keep what enc held,
// so enc should arrive with its defaults.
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

// The variant is set even when the keys are refused, but the role and the feature bit only after a
// successful read.
ravlin_status read_sortformer_header(const Loader& loader, ravlin_model& model, SortformerHParams& hp,
                                     parakeet::ParakeetHParams& enc) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    // No backend is chosen at this stage; load_weights names it once the backends are up.
    model.backend_name.clear();
    RAVLIN_TRY(read_sortformer_hparams(loader.gguf, hp));
    fill_encoder_hparams(hp, enc);
    model.roles = RAVLIN_ROLE_DIARIZATION;
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

// The fixed values are written after the copy so that they win: a file whose window is "hann"
// still gets "hann_symmetric".
MelConfig mel_config(const SortformerHParams& hp) {
    MelConfig c = mel_config_of(hp);
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    c.ceil_frames = true;
    return c;
}

// 1280 samples at 16000 Hz give 80 ms. A default record has a sample_rate of 0, so call this only
// after a successful read.
double frame_ms(const SortformerHParams& hp) { return double(hp.frame_hop) * 1000.0 / double(hp.sample_rate); }

std::unique_ptr<SortformerEmbedded> make_embedded_diarizer() { return std::make_unique<SortformerEmbedded>(); }

// The encoder record is filled only once the keys have passed. The front-end keys are those of the
// host file, shared with its own model.
ravlin_status read_embedded_diarizer_hparams(const gguf_context* ctx, SortformerEmbedded& emb) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_sortformer_hparams(ctx, emb.hparams));
    fill_encoder_hparams(emb.hparams, emb.encoder);
    return RAVLIN_OK;
}

}  // namespace ravlin::sortformer
