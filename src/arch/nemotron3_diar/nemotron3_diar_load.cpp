/*
 * Turns the keys of a GGUF file into hyperparameters and refuses combinations the step graph or
 * the runs could not handle. read_nemotron3_header picks the variant name and calls read_hparams,
 * which checks each key's range before check_hparams compares the keys with one another; roles and
 * features are set only once both have passed. Apart from that path, choose_f32_promotion picks
 * the weights to widen to F32 from their types, the backend and two environment switches, and
 * mel_config builds the front-end settings from values already read.
 */
#include <algorithm>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "base/env.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"

namespace ravlin::nemotron3_diar {
namespace {

// Logs the message and yields the load error, so a check can refuse in a single return statement.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Role-independent feature bit every family of this kind sets.
constexpr int k_feature_bit3 = 3;

// Covers relations between keys; the range of a single key is the reader's task. The order of the
// checks decides which message a file with several faults gets.
ravlin_status check_hparams(const Nemotron3DiarHParams& hp) {
    // The head count is tested first so that the remainder is never taken by zero. The reader lets
    // 0 through, and it is refused here.
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0)
        return refuse("%s: d_model %d not divisible by n_heads %d", k_tag, hp.d_model, hp.n_heads);
    // Written so that a NaN fraction fails.
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || !(hp.rotary_fraction == 1.0f))
        return refuse("%s: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)", k_tag,
                      hp.subsampling.c_str(), hp.activation.c_str(), static_cast<double>(hp.rotary_fraction));
    // Both factors must lead to the same encoder frame: 8 mel hops of 160 samples and 8 output
    // hops of 160 samples each make 1280. The products are taken in 64 bits so that large values
    // cannot wrap into a false match.
    if (hp.subsampling_factor < 1 || hp.upsample_factor < 1 ||
        int64_t{hp.frame_hop} != int64_t{hp.subsampling_factor} * hp.hop_length ||
        int64_t{hp.frame_hop} != int64_t{hp.upsample_factor} * hp.output_hop)
        return refuse("%s: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d upsample=%d)", k_tag,
                      hp.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
    // The rotation turns pairs of a head's values.
    const int32_t head_dim = hp.d_model / hp.n_heads;
    // A d_model of 30 with 2 heads gives 15 and is refused, as is 32 with 32 heads, which gives 1.
    if (head_dim < 2 || head_dim % 2 != 0)
        return refuse("%s: head width %d (stt.nemotron3_diar.encoder.d_model %d / n_heads %d) must be even and at "
                      "least 2 for the rotary embedding",
                      k_tag, head_dim, hp.d_model, hp.n_heads);
    // The runs hand out no more output frames than mel frames, which count
    // alike only when each encoder frame gives as many output frames as it
    // stacks mel frames.
    if (hp.feat_in != hp.num_mels)
        return refuse("%s: feat_in %d differs from num_mels %d (each stacked frame holds num_mels values)", k_tag,
                      hp.feat_in, hp.num_mels);
    // The geometry check does not catch this: a factor of 4 with an output hop of 320 also makes
    // 1280 samples, but gives half as many output frames as mel frames.
    if (hp.upsample_factor != hp.subsampling_factor)
        return refuse("%s: upsample_factor %d differs from subsampling_factor %d", k_tag, hp.upsample_factor,
                      hp.subsampling_factor);
    return RAVLIN_OK;
}

// The lower bounds are 0 where the checks above refuse the value in their own
// words; a stream chunk holds at least one frame, the other stream sizes may be 0.
constexpr Bounds k_samples{0, 1 << 20, "the hop ceiling"};
// Score boosts and rates of the speaker cache.
constexpr FloatRange k_rate = closed(0.0, 100.0);

}  // namespace

// Reads the whole chain before looking at the status. Only the first failure in reading order is
// reported, so moving a key changes which error a file with several bad keys gives.
ravlin_status read_hparams(const gguf_context* ctx, Nemotron3DiarHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.nemotron3_diar.", MissingStyle::missing_kv);
    r.u32("max_speakers", ceiling::speakers(), hp.max_speakers)
        .u32("frame_hop", k_samples, hp.frame_hop)
        .u32("output_hop", k_samples, hp.output_hop)
        .u32("upsample_factor", ceiling::subsampling(), hp.upsample_factor)
        .u32("encoder.n_layers", ceiling::layers(1), hp.n_layers)
        .u32("encoder.d_model", ceiling::width(1), hp.d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.n_heads)
        .u32("encoder.d_ff", ceiling::ff_width(1), hp.d_ff)
        .u32("encoder.feat_in", ceiling::mel_bins(), hp.feat_in)
        .u32("encoder.subsampling_factor", ceiling::subsampling(), hp.subsampling_factor)
        .str("encoder.subsampling", k_any, hp.subsampling)
        .f32("encoder.rope_base", positive(1.0e9), hp.rope_base)
        .f32("encoder.rotary_fraction", ceiling::unit(), hp.rotary_fraction)
        .f32("encoder.layer_norm_eps", positive(1.0), hp.layer_norm_eps)
        .str("encoder.activation", k_any, hp.activation)
        .u32("head.d_model", ceiling::width(1), hp.head_d_model)
        .u32("aosc.spkcache_sil_frames_per_spk", ceiling::stream_frames(), hp.spkcache_sil_frames_per_spk)
        .f32("aosc.pred_score_threshold", ceiling::unit(), hp.pred_score_threshold)
        .f32("aosc.scores_boost_latest", k_rate, hp.scores_boost_latest)
        .f32("aosc.sil_threshold", ceiling::unit(), hp.sil_threshold)
        .f32("aosc.strong_boost_rate", k_rate, hp.strong_boost_rate)
        .f32("aosc.weak_boost_rate", k_rate, hp.weak_boost_rate)
        .f32("aosc.min_pos_scores_rate", k_rate, hp.min_pos_scores_rate)
        .u32("aosc.max_index", {0, 1 << 30, "the index ceiling"}, hp.max_index)
        .u32("stream.spkcache_len", ceiling::stream_frames(), hp.spkcache_len)
        .u32("stream.fifo_len", ceiling::stream_frames(), hp.fifo_len)
        .u32("stream.chunk_len", ceiling::stream_frames(1), hp.chunk_len)
        .u32("stream.chunk_right_context", ceiling::stream_frames(), hp.chunk_right_context)
        .u32("stream.spkcache_update_period", ceiling::stream_frames(), hp.spkcache_update_period);
    // The front-end keys go through the same reader into the same record, so the one status below
    // covers them too.
    ceiling::log_mel_keys(r, "stt.nemotron3_diar.", hp);
    // Must come before check_hparams, which would otherwise compare values that were never read or
    // are out of range.
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

ravlin_status read_nemotron3_header(const Loader& loader, ravlin_model& model, Nemotron3DiarHParams& hp) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model.backend_name.clear();
    // A refusal returns here, before roles and features are touched, so a model that failed to
    // load claims no role.
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    model.roles = RAVLIN_ROLE_DIARIZATION;
    // Added with an or, so feature bits that are already set stay.
    model.features |= uint64_t{1} << k_feature_bit3;
    return RAVLIN_OK;
}

// Only the exact text 0 switches a set variable off; 00 and even false count as on.
bool env_set(const char* name) {
    const char* v = env::str(name);
    return v && std::string(v) != "0";
}

// Returns positions in the PromotionOrder numbering, without repeats. The caller gets the
// sub-pixel kernel first when the CPU rule lists it, and the rest in ascending order.
std::vector<size_t> choose_f32_promotion(const std::vector<ggml_type>& types, const PromotionOrder& order,
                                         BackendKind primary_kind) {
    const size_t n = std::min(types.size(), order.count());
    std::vector<size_t> list;
    // The CPU rule may list the kernel before the loop below reaches it again, and this keeps it
    // from being listed twice.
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
        // On the CPU widening is the default and the native switch turns it off, but the F32
        // switch wins over both. On other backends only the F32 switch widens anything.
        candidates = forced || !env_set("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16");
    }
    // Quantized matrices are never added here; a quantized kernel gets in only through the CPU
    // rule above.
    if (candidates)
        for (size_t i = 0; i < n; ++i)
            if (types[i] == GGML_TYPE_F16 || types[i] == GGML_TYPE_BF16) add(i);
    return list;
}

// The padding mode and window name are fixed here whatever the file's keys say, while the window
// values and filterbank are the caller's tables, moved in rather than computed.
MelConfig mel_config(const Nemotron3DiarHParams& hp, std::vector<float> window, std::vector<float> filterbank) {
    MelConfig c = mel_config_of(hp);
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.window_values = std::move(window);
    c.mel_filterbank = std::move(filterbank);
    return c;
}

// Length of one output frame: 160 samples at 16000 Hz are 10 ms. The reader refuses a sample rate
// of 0, so the division is sound for a record it has accepted.
double frame_ms(const Nemotron3DiarHParams& hp) { return double(hp.output_hop) * 1000.0 / double(hp.sample_rate); }

}  // namespace ravlin::nemotron3_diar
