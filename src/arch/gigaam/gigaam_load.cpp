// GigaAM hyper-parameters: keys and checks in reading order, language
// conditioning, capabilities and the header load.
#include <algorithm>
#include <set>
#include <string>

#include "arch/gigaam/gigaam.h"
#include "arch/gigaam/gigaam_frontend.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::gigaam {
namespace {

// Expands to an expression that yields a status, so a check can log its message and leave with
// "return refuse(...)" in one statement. Each refusal made through it carries
// RAVLIN_ERR_GGUF_LOAD.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Stage entries up to a ceiling; smaller ones are refused with the stage's
// geometry in the family's words.
constexpr Length k_stages{0, 64, "the stage ceiling"};
// The lower bound INT32_MIN lets zero and negative entries through the reader on purpose. A
// stage_dims entry of -1 passes here, and check_stage then refuses it with all the values of its
// stage in one message.
constexpr Bounds stage_entry(int64_t hi, const char* why) { return {INT32_MIN, hi, why}; }
// Scales of residuals, stage inputs and the output norm.
constexpr FloatRange k_scale = closed(-1.0e4, 1.0e4);
// Log clamps of the front end (stored only).
constexpr FloatRange k_clamp = closed(0.0, 1.0e38);
// Lengths and counts the family refuses below its own minimum in its own words.
constexpr Bounds k_symbols{INT32_MIN, 1000, "the symbol ceiling"};

// Puts the reader into its failed state and hands it back, so the callers can return it and still
// be chained with status(). The word in kind is printed twice, as the array type in the message.
KeyReader& fail_array(KeyReader& r, const char* key, const char* kind) {
    return r.fail("required %s array KV \"%s\" is missing, empty, or not an %s array", kind, r.key(key).c_str(), kind);
}

// Required arrays whose absence, other type or emptiness the family refuses in
// its own words; present, each is read with its rule.
KeyReader& i32_array(KeyReader& r, const char* key, Length n, Bounds entry, std::vector<int32_t>& out) {
    // The type is looked up only while the reader is still good, so a failure from an earlier key
    // keeps its own message. A u32 array stored under an i32 key is refused here too, with the
    // same words as a missing one.
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::i32_array) != KvResult::found)
        return fail_array(r, key, "i32");
    // The length rules passed in start at 0, so an empty list passes the reader and is caught
    // here. When the reader itself fails, on a bound for example, ok() is false and its more exact
    // message stands.
    if (r.i32_array(key, n, entry, out).ok() && out.empty()) return fail_array(r, key, "i32");
    return r;
}
// Float counterpart of i32_array, with the same order of checks: stored type, then length and
// entry range, then emptiness. Callers may index the first element after success.
KeyReader& f32_array(KeyReader& r, const char* key, Length n, FloatRange entry, std::vector<float>& out) {
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::f32_array) != KvResult::found)
        return fail_array(r, key, "f32");
    if (r.f32_array(key, n, entry, out).ok() && out.empty()) return fail_array(r, key, "f32");
    return r;
}

// Has to run before the other readers: head_kind and encoder_type choose their branches, and
// n_layers, d_model, subsampling_factor and feat_in are compared against later keys.
ravlin_status read_kinds(KeyReader& r, GigaamHParams& hp) {
    std::string head, type;
    // Any string passes the reader; the comparison below decides. It is case-sensitive and takes
    // only the two exact spellings.
    RAVLIN_TRY(r.str("head_kind", k_any, head).status());
    if (head == "rnnt")
        hp.head_kind = k_head_rnnt;
    else if (head == "ctc")
        hp.head_kind = k_head_ctc;
    else
        return refuse("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    // A file without this key counts as a conformer, while a key stored with another type is still
    // an error.
    RAVLIN_TRY(r.opt_str("encoder.type", "conformer", k_any, type).status());
    if (type == "conformer")
        hp.encoder_type = k_encoder_conformer;
    else if (type == "zapformer")
        hp.encoder_type = k_encoder_zapformer;
    else
        return refuse("gigaam: unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)", type.c_str());
    // A graph without blocks would leave its inputs unused.
    return r.u32("encoder.n_layers", ceiling::layers(1), hp.n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.d_model)
        .u32("encoder.subsampling_factor", ceiling::subsampling(), hp.subsampling_factor)
        .u32("encoder.feat_in", ceiling::mel_bins(), hp.feat_in)
        .status();
}

// Zero and negative values give false, so one call covers both the sign and the parity: 5 passes,
// 4, 0 and -3 do not.
bool odd_positive(int32_t v) { return v > 0 && v % 2 == 1; }

// Checks one stage by itself, once all its fields are filled. The kernel may be 0 or odd, and qdim
// must be even. Rules that compare stages with each other wait for the second loop of read_stages.
ravlin_status check_stage(size_t s, const ZapformerStageHParams& st) {
    // A stage of 2 layers needs 3 scales, and a stage of 0 layers still needs 1. The sum is taken
    // in 64 bits so that signed and unsigned sizes are not mixed.
    if (static_cast<int64_t>(st.residual_scales.size()) != int64_t{st.layers} + 1)
        return refuse("gigaam: stage %zu residual scale count does not match layers", s);
    // The window plan divides by 526 - L: a larger factor is refused with the geometry.
    if (st.layers < 0 || st.dim < 1 || st.heads < 1 || st.qdim < 1 || st.qdim % 2 != 0 || st.vdim < 1 ||
        st.ff_mult < 1 || (st.conv_kernel != 0 && !odd_positive(st.conv_kernel)) || st.downsampling < 1 ||
        st.downsampling > k_max_stage_factor)
        return refuse("gigaam: stage %zu has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d vdim=%d ff_mult=%d "
                    "conv_kernel=%d downsampling=%d)",
                    s, st.layers, st.dim, st.heads, st.qdim, st.vdim, st.ff_mult, st.conv_kernel, st.downsampling);
    return RAVLIN_OK;
}

// The file stores the stages as parallel arrays, one entry per stage; this turns them into one
// struct per stage. All arrays are read first, then their lengths are compared, then each stage is
// filled and checked, and last come the rules across stages. The order decides which error is
// reported when several apply.
ravlin_status read_stages(KeyReader& r, GigaamHParams& hp) {
    std::vector<int32_t> layers;
    RAVLIN_TRY(i32_array(r, "encoder.stage_layers", k_stages, stage_entry(256, "the layer ceiling"), layers).status());
    // One row per integer array. The same table drives reading, the length check and the copy into
    // the stage, so a new per-stage integer needs a single new row.
    struct IntArray {
        const char* name;
        // Pointer to the struct member that receives the values, applied below as st.*a.field.
        int32_t ZapformerStageHParams::*field;
        Bounds entry;
        std::vector<int32_t> values;
    };
    // Row order is the order of reading and of length checks, and the tests rely on it: with both
    // stage_vdim and stage_conv_kernel too short, stage_vdim is named.
    IntArray arrays[] = {
        {"stage_dims", &ZapformerStageHParams::dim, stage_entry(16384, "the width ceiling"), {}},
        {"stage_heads", &ZapformerStageHParams::heads, stage_entry(256, "the head ceiling"), {}},
        {"stage_qdim", &ZapformerStageHParams::qdim, stage_entry(4096, "the head-width ceiling"), {}},
        {"stage_vdim", &ZapformerStageHParams::vdim, stage_entry(4096, "the head-width ceiling"), {}},
        {"stage_ff_mult", &ZapformerStageHParams::ff_mult, stage_entry(64, "the feed-forward ceiling"), {}},
        {"stage_conv_kernel", &ZapformerStageHParams::conv_kernel, stage_entry(1023, "the kernel ceiling"), {}},
        // Above the largest factor the window plan takes, refused with the geometry.
        {"stage_downsampling", &ZapformerStageHParams::downsampling, stage_entry(INT32_MAX, "the stage geometry"), {}}};
    // Every array is read before any length is compared, so a missing stage_downsampling is
    // reported ahead of a short stage_dims.
    for (IntArray& a : arrays)
        RAVLIN_TRY(i32_array(r, (std::string("encoder.") + a.name).c_str(), k_stages, a.entry, a.values).status());
    std::vector<float> input_scales;
    RAVLIN_TRY(f32_array(r, "encoder.stage_input_scales", k_stages, k_scale, input_scales).status());

    // Between 1 and 64 here, since i32_array refuses an empty list and k_stages caps the length.
    const size_t n = layers.size();
    // Builds the shared message for any array whose length differs from stage_layers, as in
    // "stage_vdim has 1 entries, expected 2".
    const auto length_mismatch = [&](const char* name, size_t got) {
        return refuse("gigaam: stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                    "stt.gigaam.encoder.stage_layers)",
                    name, got, n);
    };
    // These checks must stay ahead of the fill loop, which reads values[s] for every s below n
    // without a bounds test.
    for (const IntArray& a : arrays)
        if (a.values.size() != n) return length_mismatch(a.name, a.values.size());
    if (input_scales.size() != n) return length_mismatch("stage_input_scales", input_scales.size());

    // Replaces whatever stages the struct held, so each starts from the struct's defaults.
    hp.stages.assign(n, {});
    for (size_t s = 0; s < n; ++s) {
        ZapformerStageHParams& st = hp.stages[s];
        st.layers = layers[s];
        for (const IntArray& a : arrays) st.*a.field = a.values[s];
        st.input_scale = input_scales[s];
        // The residual scales differ in number from stage to stage, so each stage has a key of its
        // own, such as encoder.stage_1.residual_scales.
        const std::string key = "encoder.stage_" + std::to_string(s) + ".residual_scales";
        // 257 is the ceiling of 256 layers plus the one extra scale.
        RAVLIN_TRY(f32_array(r, key.c_str(), {0, 257, "the layer ceiling"}, k_scale, st.residual_scales).status());
        // Checked inside the loop, so a fault in stage 0 is reported before any key of stage 1 is
        // read.
        RAVLIN_TRY(check_stage(s, st));
    }
    // The largest factor is known only when all stages are filled, hence a second pass for the
    // rules below.
    int32_t largest = 1;
    for (const ZapformerStageHParams& st : hp.stages) largest = std::max(largest, st.downsampling);
    int64_t total_layers = 0;
    for (size_t s = 0; s < n; ++s) {
        const ZapformerStageHParams& st = hp.stages[s];
        // Factors {1, 2} pass, and so does the same factor in every stage. With {1, 2, 4} the
        // largest is 4 and stage 1 is refused for its 2.
        if (st.downsampling != 1 && st.downsampling != largest)
            return refuse("gigaam: stage %zu downsampling %d is not supported (each stage must use 1 or the largest "
                        "factor, %d)",
                        s, st.downsampling, largest);
        // All stages must share one qdim; stage 0 gives the reference.
        if (st.qdim != hp.stages[0].qdim)
            return refuse("gigaam: stage %zu qdim %d differs from stage 0 qdim %d", s, st.qdim, hp.stages[0].qdim);
        total_layers += st.layers;
    }
    hp.max_stage_downsampling = largest;
    // Two stages of one layer each need n_layers = 2. The language check later bounds film_layers
    // by n_layers, so it relies on this sum.
    if (total_layers != hp.n_layers) return refuse("gigaam: Zapformer stage layer counts do not match n_layers");
    return RAVLIN_OK;
}

// Expects d_model, feat_in and subsampling_factor from read_kinds. Settings the encoder does not
// support are refused, not ignored.
ravlin_status read_zapformer(KeyReader& r, GigaamHParams& hp) {
    std::string activation;
    RAVLIN_TRY(r.opt_str("encoder.activation", "silu", k_any, activation).status());
    if (activation != "silu" && activation != "swish")
        return refuse("gigaam: unsupported Zapformer activation '%s'", activation.c_str());
    hp.swish = true;  // silu and swish name the same function
    RAVLIN_TRY(r.opt_bool("encoder.causal_frontend", true, hp.causal_frontend).status());
    // An absent key means true and a stored false ends the load, so the flag is true whenever this
    // function succeeds.
    if (!hp.causal_frontend)
        return refuse("gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of "
                    "GigaAM-v4 is validated)");
    std::vector<int32_t> channels;
    // The norm takes the square of its epsilon.
    r.f32("encoder.out_norm.scale", k_scale, hp.out_norm_scale)
        .f32("encoder.out_norm.eps", ceiling::epsilon(), hp.out_norm_eps)
        .f32("encoder.rope_base", ceiling::rope_base(), hp.rope_base);
    // The three float reads above are not checked one by one: a failure among them stays in the
    // reader, passes through i32_array and surfaces in this status().
    RAVLIN_TRY(i32_array(r, "encoder.frontend_channels", {0, 16, "the channel-list ceiling"},
                         {INT32_MIN, 16384, "the width ceiling"}, channels)
                   .status());
    // The size test comes first because min_element is dereferenced next and the copy below writes
    // into an array of exactly three. The smallest feat_in taken is 7, and the only subsampling
    // factor is 4.
    if (channels.size() != 3 || *std::min_element(channels.begin(), channels.end()) < 1 || hp.d_model < 1 ||
        hp.feat_in < 7 || hp.subsampling_factor != 4)
        return refuse("gigaam: invalid Zapformer frontend dimensions");
    std::copy(channels.begin(), channels.end(), hp.frontend_channels);
    return read_stages(r, hp);
}

// Uses d_model from read_kinds. Heads come first because the width per head has to be known before
// the rotary check.
ravlin_status read_conformer(KeyReader& r, GigaamHParams& hp) {
    RAVLIN_TRY(r.u32("encoder.n_heads", ceiling::heads(), hp.n_heads).status());
    // The test for n_heads < 1 guards the modulo and the division below against zero. With d_model
    // 16, 2 heads give 8 channels each, while 3 heads leave a remainder of 1 and are refused.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return refuse("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    // The rotary embedding turns pairs of each head's channels.
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.gigaam.encoder.d_model / n_heads", hp.d_model / hp.n_heads));
    // Zero or even kernels can pass these bounds and are refused at the end of the function. With
    // K = 4 the padding would be (4 - 1) / 2 = 1 on each side, and n frames would become n + 2 - 3
    // = n - 1.
    RAVLIN_TRY(r.u32("encoder.d_ff", ceiling::ff_width(), hp.d_ff)
                   .u32("encoder.conv_kernel", ceiling::kernel(), hp.conv_kernel)
                   .u32("encoder.subs_kernel_size", ceiling::kernel(), hp.subs_kernel_size)
                   .u32("encoder.pos_emb_max_len", ceiling::positions(), hp.pos_emb_max_len)
                   .str("encoder.self_attention_model", k_any, hp.self_attention_model)
                   .status());
    if (hp.self_attention_model != "rotary")
        return refuse("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
    // Read only after the attention model has been accepted, so an unsupported attention model is
    // the error reported if both are wrong.
    RAVLIN_TRY(r.str("encoder.conv_norm_type", k_any, hp.conv_norm_type).status());
    if (hp.conv_norm_type != "layer_norm")
        return refuse("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    // The convolutions pad (K - 1) / 2 on each side: only odd kernels keep the length.
    if (!odd_positive(hp.conv_kernel) || !odd_positive(hp.subs_kernel_size))
        return refuse("gigaam: conformer conv_kernel=%d and subs_kernel_size=%d must be positive and odd", hp.conv_kernel,
                    hp.subs_kernel_size);
    return RAVLIN_OK;
}

// Reads only the keys of the chosen head; the fields of the other one keep their defaults. Needs
// head_kind and d_model from read_kinds.
ravlin_status read_head(KeyReader& r, GigaamHParams& hp) {
    if (hp.head_kind == k_head_ctc) {
        RAVLIN_TRY(r.u32("head.feat_in", ceiling::width(), hp.ctc_feat_in).status());
        // The CTC head takes the encoder output directly, so the two widths must agree.
        if (hp.ctc_feat_in != hp.d_model)
            return refuse("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in, hp.d_model);
        return r.u32("head.num_classes", ceiling::vocabulary(1), hp.ctc_num_classes).status();
    }
    RAVLIN_TRY(r.u32("predictor.hidden", ceiling::width(1), hp.predictor_hidden)
                   .u32("predictor.n_layers", ceiling::layers(), hp.predictor_n_layers)
                   .u32("predictor.vocab", ceiling::vocabulary(1), hp.predictor_vocab)
                   .u32("joint.hidden", ceiling::width(1), hp.joint_hidden)
                   .u32("joint.num_classes", ceiling::vocabulary(1), hp.joint_num_classes)
                   .status());
    // Both counts are stored in the file, and a file in which they disagree is refused: 11 against
    // 10 fails.
    if (hp.predictor_vocab != hp.joint_num_classes)
        return refuse("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.predictor_vocab, hp.joint_num_classes);
    // max_symbols may be absent and is then 10. Stored as u32 instead of i32 it is an error, not a
    // fallback to the default.
    RAVLIN_TRY(r.str("joint.activation", k_any, hp.joint_activation)
                   .opt_i32("rnnt.max_symbols", 10, k_symbols, hp.max_symbols)
                   .status());
    // k_symbols has no useful lower bound, so zero and negative values arrive here.
    if (hp.max_symbols < 1) return refuse("gigaam: stt.gigaam.rnnt.max_symbols must be positive, got %d", hp.max_symbols);
    return RAVLIN_OK;
}

// Runs last, because it moves the shared reader to another key prefix and nothing switches it
// back.
ravlin_status read_frontend(KeyReader& r, GigaamHParams& hp) {
    RAVLIN_TRY(r.prefix("stt.frontend.")
                   .str("type", k_any, hp.frontend_type)
                   .u32("num_mels", ceiling::mel_bins(), hp.num_mels)
                   .status());
    // The first convolution of either encoder reads num_mels channels as feat_in.
    if (hp.feat_in != hp.num_mels)
        return refuse("gigaam: stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d", hp.feat_in,
                    hp.num_mels);
    // Sizes below 1 are refused by the front end's own checks.
    RAVLIN_TRY(r.u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
                   .u32("n_fft", ceiling::frontend_samples(), hp.n_fft)
                   .u32("win_length", ceiling::frontend_samples(), hp.win_length)
                   .u32("hop_length", ceiling::frontend_samples(), hp.hop_length)
                   .str("window", k_any, hp.window)
                   .str("normalize", k_any, hp.normalize)
                   .f32("dither", ceiling::unit(), hp.dither)
                   .f32("pre_emphasis", ceiling::unit(), hp.pre_emphasis)
                   .f32("f_min", ceiling::hertz(), hp.f_min)
                   .f32("f_max", ceiling::hertz(), hp.f_max)
                   .opt_bool("center", false, hp.center)
                   .str("mel_norm", k_any, hp.mel_norm)
                   .f32("log_clamp_min", k_clamp, hp.log_clamp_min)
                   .f32("log_clamp_max", k_clamp, hp.log_clamp_max)
                   .status());
    // Needs num_mels, n_fft, win_length and hop_length already filled. A window of 400 samples
    // with n_fft 320 is refused in this call.
    return check_frontend_geometry(hp);
}

}  // namespace

// Conditioning is all or nothing: either the three keys are absent and the lists stay empty, or
// all are present and valid. encoder_type, head_kind and n_layers must be set beforehand. It
// builds its own reader, so the prefix of the caller's reader does not matter.
ravlin_status read_language_conditioning(const gguf_context* ctx, GigaamHParams& hp) {
    const char* codes_key = "stt.gigaam.language.codes";
    const char* dim_key = "stt.gigaam.language.embedding_dim";
    const char* film_key = "stt.gigaam.language.film_layers";
    // Cleared before the first check, so a refusal or an unconditioned file leaves no values from
    // an earlier read.
    hp.language_codes.clear();
    hp.language_embedding_dim = 0;
    hp.film_layers.clear();
    const KvResult codes_stored = stored_as(ctx, codes_key, KeyType::str_array);
    if (codes_stored == KvResult::absent) {
        // Only absent counts as absent: an embedding_dim or film_layers key without codes is
        // refused, even when it has the wrong type.
        if (stored_as(ctx, dim_key, KeyType::u32) == KvResult::absent &&
            stored_as(ctx, film_key, KeyType::i32_array) == KvResult::absent)
            return RAVLIN_OK;
        return refuse("gigaam: invalid language conditioning metadata");
    }
    if (codes_stored != KvResult::found || hp.encoder_type != k_encoder_zapformer || hp.head_kind != k_head_rnnt ||
        stored_as(ctx, dim_key, KeyType::u32) != KvResult::found ||
        stored_as(ctx, film_key, KeyType::i32_array) != KvResult::found)
        return refuse("gigaam: invalid language conditioning metadata");
    // Read into locals and moved into hp at the very end, so hp never holds unchecked
    // conditioning.
    std::vector<std::string> codes;
    std::vector<int32_t> film;
    int32_t dim = 0;
    // Empty lists, a zero width and layers outside the encoder are refused below.
    KeyReader r(ctx, k_tag, "stt.gigaam.language.");
    RAVLIN_TRY(r.str_array("codes", ceiling::list(), k_any, codes)
                   .u32("embedding_dim", ceiling::width(), dim)
                   .i32_array("film_layers", {0, 256, "the layer ceiling"}, {INT32_MIN, 255, "the layer ceiling"}, film)
                   .status());
    // adjacent_find looks for a neighbour pair that does not rise, so {1, 1} fails. In a strictly
    // rising list the first entry is the smallest and the last the largest, and testing these two
    // bounds them all: {0, 2} fails for 2 layers. The emptiness tests come first because front()
    // and back() need an entry.
    const bool valid = !codes.empty() && dim >= 1 && !film.empty() &&
                       std::adjacent_find(film.begin(), film.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
                           film.end() &&
                       film.front() >= 0 && film.back() < hp.n_layers;
    if (!valid) return refuse("gigaam: invalid language conditioning metadata");
    std::set<std::string> seen;
    // "auto" is reserved, since read_model_header registers it as an alias beside these codes.
    // insert().second is false for a code already seen, which catches repeats that are not
    // neighbours.
    for (const std::string& code : codes)
        if (code.empty() || code == "auto" || !seen.insert(code).second)
            return refuse("gigaam: invalid or duplicate language code '%s'", code.c_str());
    hp.language_codes = std::move(codes);
    hp.language_embedding_dim = dim;
    hp.film_layers = std::move(film);
    return RAVLIN_OK;
}

// A null context returns before hp is touched and without a message from here. On a later failure
// hp may be partly filled, so callers should use it only after RAVLIN_OK.
ravlin_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.gigaam.");
    RAVLIN_TRY(read_kinds(r, hp));
    // Both branches and the steps after them depend on the values read_kinds has stored.
    RAVLIN_TRY(hp.encoder_type == k_encoder_zapformer ? read_zapformer(r, hp) : read_conformer(r, hp));
    RAVLIN_TRY(read_language_conditioning(ctx, hp));
    RAVLIN_TRY(read_head(r, hp));
    return read_frontend(r, hp);
}

// Handed to read_recognition_header as a callback, which sets what holds for this family whatever
// the file says.
void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_TOKEN, uint64_t{1} << 2);
}

// The common header goes first, because the language settings below replace values it has read
// from the file.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, GigaamHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_gigaam_hparams(loader.gguf, hp));
    // Non-empty only for a conditioned Zapformer with an RNN-T head. Other models keep the
    // languages and the detection flag of the common header.
    if (!hp.language_codes.empty()) {
        model.set_languages(hp.language_codes);
        model.set_language_aliases({"auto"});
        // Overrides the file's own lang_detect capability, even when that is true.
        model.caps.supports_lang_detect = 0;
    }
    model.caps.max_audio_ms = 0;
    return RAVLIN_OK;
}

}  // namespace ravlin::gigaam
