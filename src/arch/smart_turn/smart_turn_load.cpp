// Smart Turn model file: encoder, clip and front-end keys with their checks,
// the head's tensor table, the load slots and the family record.
#include <algorithm>
#include <memory>

#include "arch/smart_turn/smart_turn.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::smart_turn {
namespace {

// Logs the message and yields the load error, so `return fail(...)` does both in one statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature-mask bit every family of the role subsystems sets.
constexpr int k_feature_bit3 = 3;

// The rules between keys; each key's own range is read with it.
ravlin_status check_hparams(const HParams& hp) {
    const whisper::WhisperHParams& e = hp.encoder;
    // The heads split the width evenly: 384 over 6 heads gives 64 each, while 5 heads would leave
    // a remainder of 4 and be rejected.
    if (e.enc_d_model % e.enc_n_heads != 0)
        return fail("%s: invalid encoder hparams: stt.smart_turn.encoder.d_model %d is not a multiple of "
                    "stt.smart_turn.encoder.n_heads %d",
                    k_tag, e.enc_d_model, e.enc_n_heads);
    if (e.fe.num_mels != e.num_mel_bins || e.fe.sample_rate != 16000)
        return fail("%s: front end does not match the encoder (%d mels, %d Hz): stt.frontend.num_mels must equal "
                    "stt.smart_turn.encoder.num_mel_bins %d and stt.frontend.sample_rate be 16000",
                    k_tag, e.fe.num_mels, e.fe.sample_rate, e.num_mel_bins);
    // Two mel frames go to each encoder position. With 400 positions that is 800 frames, so a hop
    // of 160 needs exactly 128000 samples. The widening to 64 bits keeps the doubling from
    // overflowing.
    const int64_t frames = 2 * int64_t{e.max_source_positions};
    // The remainder test is needed as well: 128100 / 160 also comes to 800 in integer division.
    if (hp.max_audio_samples % e.fe.hop_length != 0 || hp.max_audio_samples / e.fe.hop_length != frames)
        return fail("%s: max_audio_samples %d does not give %lld mel frames (2 x "
                    "stt.smart_turn.encoder.max_source_positions at stt.frontend.hop_length %d)",
                    k_tag, hp.max_audio_samples, static_cast<long long>(frames), e.fe.hop_length);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    whisper::WhisperHParams& e = hp.encoder;
    // One chain reads under two prefixes. The encoder keys come first; after the switch to the
    // shorter prefix, "encoder.activation" still resolves to stt.smart_turn.encoder.activation.
    // The outcome of the whole chain is tested once, through status().
    KeyReader r(ctx, k_tag, "stt.smart_turn.encoder.");
    r.u32("n_layers", ceiling::layers(1), e.enc_n_layers)
        .u32("d_model", ceiling::width(1), e.enc_d_model)
        .u32("n_heads", ceiling::heads(1), e.enc_n_heads)
        .u32("ffn_dim", ceiling::ff_width(1), e.enc_ffn_dim)
        .u32("num_mel_bins", ceiling::mel_bins(1), e.num_mel_bins)
        .u32("max_source_positions", ceiling::positions(1), e.max_source_positions)
        .prefix("stt.smart_turn.")
        // The clip buffer and its features are sized from it.
        .u32("max_audio_samples", {1, 30 * 16000, "30 seconds"}, hp.max_audio_samples)
        .opt_str("encoder.activation", "gelu", "gelu", e.enc_activation)
        .f32("threshold", ceiling::unit(), hp.threshold)
        .opt_bool("waveform_normalize", true, hp.waveform_normalize)
        .f32("waveform_normalize_eps", ceiling::epsilon(), hp.waveform_normalize_eps);
    RAVLIN_TRY(r.status());
    // Fills the front-end part of the same encoder record, so it must precede check_hparams, which
    // compares the two parts.
    if (ravlin_status st = whisper::read_whisper_frontend_hparams(ctx, e); st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "%s: Whisper front-end metadata rejected", k_tag);
        return st;
    }
    return check_hparams(hp);
}

TurnModelInfo turn_info(const HParams& hp) {
    TurnModelInfo info;
    info.max_audio_samples = hp.max_audio_samples;
    // Zero frame samples and no speech probabilities describe a model that scores a whole clip at
    // once; only the clip length and the threshold come from the file.
    info.frame_samples = 0;
    info.has_speech_probs = false;
    info.speech_lookahead_frames = 0;
    info.threshold = hp.threshold;
    return info;
}

// Works on the base model and separate records, so it doesn't depend on this family's Model class.
// If the keys are rejected, the variant has already been set, but `info`, the role and the feature
// bit are unchanged.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, TurnModelInfo& info) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    info = turn_info(hp);
    model.roles = RAVLIN_ROLE_TURN;
    // The constant is a bit position here, not a mask: 1 << 3 sets the bit of value 8 and keeps
    // the others.
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

// ---- Head tensors and the load slots ------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using Spec = weights::TensorSpec<HeadWeights>;

// Slots in weights::Dims. head_dims_of fills them and make_head_table refers to them through
// dim(), so both must use the same enumerators.
enum : int { kD, kP, kH1, kH2 };

weights::Dims head_dims_of(const HeadDims& h, int) {
    weights::Dims d{};
    d[kD] = h.d_model, d[kP] = h.pool_dim, d[kH1] = h.cls_dim1, d[kH2] = h.cls_dim2;
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// Input width first, then output width, as ggml stores a matrix; read_head_dims relies on this
// when it takes ne[1] as a layer's output width.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define HW(member) RAVLIN_SLOT(HeadWeights, member)
// A product of `in` to `out` and its bias.
#define LAYER(p, field, in, out)                                                              \
    Spec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, HW(field##_w)},          \
        Spec{p ".bias", vec(out), 1, Kinds::f32, Fill::bias, HW(field##_b)}

weights::TensorTable<HeadWeights, HeadDims> make_head_table() {
    const auto D = dim(kD), P = dim(kP), H1 = dim(kH1), H2 = dim(kH2), one = weights::fixed(1);
    weights::TensorTable<HeadWeights, HeadDims> t{k_tag, head_dims_of, {}};
    // Each LAYER entry expands to two specs. LAYER("head.pool.0", pool0, D, P) describes
    // head.pool.0.weight of {D, P} bound to pool0_w, and head.pool.0.bias of {P} bound to pool0_b.
    // The layer norm cls.1 is spelled out because its scale is a vector and not a matrix.
    t.groups.push_back({-1,
                        {
                            LAYER("head.pool.0", pool0, D, P),
                            LAYER("head.pool.2", pool2, P, one),
                            LAYER("head.cls.0", cls0, D, H1),
                            Spec{"head.cls.1.weight", vec(H1), 1, Kinds::f32, Fill::ones, HW(cls1_w)},
                            Spec{"head.cls.1.bias", vec(H1), 1, Kinds::f32, Fill::bias, HW(cls1_b)},
                            LAYER("head.cls.4", cls4, H1, H2),
                            LAYER("head.cls.6", cls6, H2, one),
                        }});
    return t;
}

#undef HW
#undef LAYER

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    // On failure the unique_ptr frees the model and *out is not assigned.
    RAVLIN_TRY(read_model_header(loader, *m, m->hp, m->info));
    *out = m.release();
    return RAVLIN_OK;
}

// The head's widths from the three tensors that carry them.
ravlin_status read_head_dims(ggml_context* ctx, int32_t d_model, HeadDims& out) {
    const ggml_tensor* pool = ggml_get_tensor(ctx, "head.pool.0.weight");
    const ggml_tensor* cls0 = ggml_get_tensor(ctx, "head.cls.0.weight");
    const ggml_tensor* cls4 = ggml_get_tensor(ctx, "head.cls.4.weight");
    if (!pool || !cls0 || !cls4) return fail("%s: missing head tensors", k_tag);
    // Clamping keeps a 64-bit extent beyond the int32 range from wrapping to a small or negative
    // width.
    const auto width = [](const ggml_tensor* t) { return static_cast<int32_t>(std::min<int64_t>(t->ne[1], INT32_MAX)); };
    out = {d_model, width(pool), width(cls0), width(cls4)};
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    const whisper::WhisperHParams& e = m.hp.encoder;
    const char* path = loader.path.c_str();
    std::vector<float> filterbank, window;
    // A real transform of n_fft samples has n_fft / 2 + 1 bins: 400 samples give 201, so 80 mel
    // bands need 80 x 201 = 16080 values.
    const size_t bands = static_cast<size_t>(e.fe.num_mels) * static_cast<size_t>(e.fe.n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, path, "frontend.mel_filterbank", bands, k_tag, filterbank) !=
            0 ||
        load_common::read_f32_tensor_checked(loader.gguf, path, "frontend.window", static_cast<size_t>(e.fe.n_fft),
                                             k_tag, window) != 0)
        return fail("%s: frontend.mel_filterbank / frontend.window missing or unreadable", k_tag);
    // The tables are moved into the host-side front end, so the two vectors must not be used after
    // this.
    RAVLIN_TRY(whisper::install_mel_from_buffers(e, std::move(filterbank), std::move(window), m.mel));
    // The model owns the context from here on and ~Model frees it, so the early returns below need
    // no cleanup.
    m.encoder.ctx = loader.take_tensors();
    if (!m.encoder.ctx) return fail("%s: failed to reopen \"%s\" for tensor data", k_tag, path);
    RAVLIN_TRY(whisper::build_whisper_encoder_weights(m.encoder.ctx, e, m.encoder));
    // The head's widths aren't stored as keys, so they are taken from the tensors first;
    // bind_tensors then applies them to the whole table. All of this needs only tensor records and
    // comes before any backend is started.
    RAVLIN_TRY(read_head_dims(m.encoder.ctx, e.enc_d_model, m.head_dims));
    RAVLIN_TRY(weights::bind_tensors(m.encoder.ctx, head_tensor_table(), m.head_dims, m.head));
    uint32_t request = params.backend;
    // Without a named device, automatic choice means the CPU.
    if (request == RAVLIN_BACKEND_AUTO && !params.device) request = RAVLIN_BACKEND_CPU;
    RAVLIN_TRY(load_common::init_backends(request, params.device, k_tag, m.plan));
    m.adopt_primary_backend_name();
    // The shared loader in load_common, not a recursive call. It needs the plan set up above and
    // fills m.weights.
    RAVLIN_TRY(load_common::load_weights(path, loader.gguf, m.encoder.ctx, m.plan, &params, k_tag, m.weights));
    bool unused = false;
    // Flash attention is off unless the environment overrides it. The helper also reports a second
    // switch, which this family ignores.
    m.flash_attn = false;
    flash::apply_env_overrides(m.flash_attn, unused);
    return RAVLIN_OK;
}

}  // namespace

const weights::TensorTable<HeadWeights, HeadDims>& head_tensor_table() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. Initialisation of a local static is thread-safe, which lets models load in
    // parallel.
    static const weights::TensorTable<HeadWeights, HeadDims> table = make_head_table();
    return table;
}

Model::~Model() {
    // The context is a raw pointer, so it has to be freed by hand; it is still null when only the
    // header was loaded.
    if (encoder.ctx) ggml_free(encoder.ctx);
    encoder.ctx = nullptr;
    weights.reset();
    mel.reset();
}

// Defined after the functions it points to; load_header can take its address earlier through the
// extern declaration in the header.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .turn_ops = &k_turn_ops,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::smart_turn
