/*
 * Loads a cohere_v2 speech model from a GGUF file and opens the sessions that run it. Loading has
 * two phases: load_header fills the hyperparameters and the text tables from the file's keys, then
 * load_weights builds the front end, binds the tensors and prepares the weights from those
 * hyperparameters, so the order cannot be swapped. Keys pass through a chained reader that bounds
 * single values, while the checks called along the chain compare values with each other.
 * init_context ties a session to a loaded model, and run validates its input and hands the audio
 * to the decoder. The Arch table at the end exposes these steps as function pointers.
 */
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/cohere_v2_text.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/weights.h"

namespace ravlin::cohere_v2 {
namespace {

// Logs the reason and yields the load error, so a check can end with a single return. The format
// has to be a string literal, because the prefix is pasted onto it at compile time.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, "cohere_v2: " __VA_ARGS__)

// Keys that only confirm the one supported layout.
struct LayoutKeys {
    // These values are compared during the read and then dropped with the local struct. A model
    // that needs another value of one of them needs new graph support, not just a relaxed check.
    bool attention_bias = false, qk_norm = true;
    int32_t cross_n_heads = 0, encoder_d_model = 0;
    bool dec_mlp_bias = false, dec_attention_bias = false, tied_head = true;
    std::string dec_rope_style;
    int32_t gn_groups = 0;
    std::string boundary_act;
    std::string frontend_type, frontend_window;
    int32_t frontend_mels = 0;
};

// The published model has 24 blocks of 1024 with 8 heads of 128, a decoder of 8
// blocks of 1024, 128 mel bins and 16384 tokens; the sizes read with the shared
// ceilings start at 0 where the checks below refuse a value in the family's own
// words. Ids are checked against the vocabulary below (-1 is no id).
constexpr Bounds k_frames{0, 1 << 16, "the frame ceiling"};
// Chunker lengths in seconds: refused below when not positive.
constexpr FloatRange k_seconds = closed(-86400.0, 86400.0);

// The keys the family reports absent or mistyped in words of its own.
KeyReader& token(KeyReader& r, const char* key, int32_t& out) {
    // The stored type is probed before the value is read, so an absent or mistyped key gets this
    // message instead of the reader's generic one. The ok() test skips the probe after an earlier
    // failure, which keeps the first error as the reported one.
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::token_id) != KvResult::found)
        return r.fail("missing or malformed token id \"%s\"", r.key(key).c_str());
    return r.token_id(key, ceiling::token_id(), out);
}

KeyReader& ints(KeyReader& r, const char* key, Bounds entry, std::vector<int32_t>& out) {
    // Same probe as in token(). The entry bounds come from the caller because the lists differ:
    // token ids use the shared id ceiling, dilations a range of their own.
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::i32_array) != KvResult::found)
        return r.fail("missing or malformed int32 array \"%s\"", r.key(key).c_str());
    return r.i32_array(key, ceiling::list(), entry, out);
}

KeyReader& strings(KeyReader& r, const char* key, std::vector<std::string>& out) {
    if (r.ok() && stored_as(r.ctx(), r.key(key), KeyType::str_array) != KvResult::found)
        return r.fail("missing or malformed string array \"%s\"", r.key(key).c_str());
    return r.str_array(key, ceiling::list(), k_any, out);
}

// A string key that must hold one value.
KeyReader& fixed(KeyReader& r, const char* key, const char* want, const char* what) {
    // The value is only compared, never kept. A failed read stops at ok(), so an unread string is
    // not reported as an unsupported value.
    std::string v;
    if (r.str(key, k_any, v).ok() && v != want) r.fail("unsupported %s \"%s\"", what, v.c_str());
    return r;
}

ravlin_status check_decoder_layout(const HParams& hp, const LayoutKeys& k) {
    // Cross attention has no sizes of its own: its head count must equal the decoder's and its
    // source width the encoder's. With 8 decoder heads and an encoder width of 1024, only 8 and
    // 1024 pass. Both hp fields must already have been read when this runs.
    if (k.cross_n_heads == hp.dec_n_heads && k.encoder_d_model == hp.enc_d_model && !k.dec_mlp_bias &&
        !k.dec_attention_bias && k.tied_head && k.dec_rope_style == "neox")
        return RAVLIN_OK;
    return refuse("unsupported decoder layout (cross heads %d, encoder_d_model %d, mlp_bias %d, attention_bias %d, "
                "tied %d, rope %s)",
                k.cross_n_heads, k.encoder_d_model, k.dec_mlp_bias ? 1 : 0, k.dec_attention_bias ? 1 : 0,
                k.tied_head ? 1 : 0, k.dec_rope_style.c_str());
}

ravlin_status check_boundary_head(const LayoutKeys& k) {
    // Both values have to match exactly; a boundary head with more than one normalization group is
    // refused even if its activation is the expected one.
    if (k.gn_groups == 1 && k.boundary_act == "gelu_erf") return RAVLIN_OK;
    return refuse("unsupported boundary head (groups %d, act %s)", k.gn_groups, k.boundary_act.c_str());
}

ravlin_status check_frontend(HParams& hp, const LayoutKeys& k) {
    // The mel count is stored twice, once for the front end and once for the encoder input. They
    // must agree, since install_frontend sizes the filterbank from the encoder's count alone.
    if (k.frontend_type != "mel" || k.frontend_window != "hann" || hp.normalize != "per_feature" ||
        hp.pad_mode != "constant" || k.frontend_mels != hp.n_mels)
        return refuse("unsupported frontend (type %s, window %s, normalize %s, pad %s, mels %d vs encoder %d)",
                    k.frontend_type.c_str(), k.frontend_window.c_str(), hp.normalize.c_str(), hp.pad_mode.c_str(),
                    k.frontend_mels, hp.n_mels);
    // Dither is the one setting that is overridden rather than refused, which is why hp is not
    // const here. The negated comparison also catches NaN, so the field is exactly 0 afterwards.
    if (!(hp.dither == 0.0f)) {
        log_msg(RAVLIN_LOG_WARN, "cohere_v2: stt.frontend.dither=%g ignored (no dither)", static_cast<double>(hp.dither));
        hp.dither = 0.0f;
    }
    return RAVLIN_OK;
}

// An odd kernel has a centre, so equal padding of (v - 1) / 2 on both sides keeps the length: 9
// pads 4 and 4. Testing v >= 1 first settles negative values, whose remainder in C++ is -1 or 0.
bool odd_positive(int32_t v) { return v >= 1 && v % 2 == 1; }

// A chunker length in samples must be a finite count the splitter can hold.
bool fits_samples(float seconds, int32_t sample_rate) {
    // Infinity and NaN go first. A negative length passes this function; the sign tests in
    // validate() refuse it.
    if (!std::isfinite(seconds)) return false;
    if (sample_rate < 1) return true;  // the front-end check refuses the rate
    // The product is formed in double, so it cannot overflow an integer before it is compared, and
    // 2^62 leaves headroom below the int64 limit. For example, 30 s at 16000 Hz is 480000 samples.
    return static_cast<double>(seconds) * sample_rate < 0x1p62;
}

// The first prompt token outside [0, vocab_size), with the key it came from.
ravlin_status check_prompt_ids(const HParams& hp) {
    // The single id is wrapped in a vector so it can share the loop with the lists. The table
    // below holds references, so this vector must outlive it and cannot be a temporary inside the
    // initializer.
    const std::vector<int32_t> auto_id = {hp.auto_language_id};
    const struct {
        const char* key;
        const std::vector<int32_t>& ids;
    } lists[] = {
        {"stt.cohere_v2.prompt.prefix_token_ids", hp.prefix_ids},
        {"stt.cohere_v2.prompt.language_token_ids", hp.language_ids},
        {"stt.cohere_v2.prompt.auto_language_token_id", auto_id},
        {"stt.cohere_v2.prompt.transcript_style_token_ids", hp.style_ids},
    };
    // Stops at the first bad id and names its key. An id equal to vocab_size is already outside:
    // with 16384 tokens the last valid id is 16383.
    for (const auto& l : lists)
        for (int32_t id : l.ids)
            if (id < 0 || id >= hp.vocab_size)
                return refuse("prompt token id %d of \"%s\" is outside the vocabulary (%d tokens)", id, l.key,
                            hp.vocab_size);
    return RAVLIN_OK;
}

ravlin_status validate(HParams& hp) {
    // The head width must be even because rotary embedding rotates dimensions in pairs. Heads
    // times head width must rebuild the model width exactly, as in 8 * 128 = 1024, and the product
    // is widened to 64 bits before multiplying.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_d_ff < 1 ||
        hp.enc_head_dim % 2 != 0 || !odd_positive(hp.conv_kernel) ||
        int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_d_model)
        return refuse("invalid encoder dimensions");

    // A stride and a factor of at least 2 are what give the stage count below a meaning: a stride
    // of 1 would never reduce the length.
    if (hp.subsampling_stride < 2 || !odd_positive(hp.subsampling_kernel) || hp.subsampling_channels < 1 ||
        hp.subsampling_factor < 2)
        return refuse("invalid subsampling parameters");
    // Counts the doublings that fit in the factor, which is log2 rounded down. For 8 the values 2,
    // 4 and 8 fit and 16 does not, giving 3; for 6 only 2 and 4 fit, giving 2.
    int32_t stages = 0;
    while ((int64_t{2} << stages) <= hp.subsampling_factor) ++stages;
    // Computes stride^stages and stops once the factor is passed, so the 64-bit product cannot
    // overflow. Stride 2 with 3 stages gives 2, 4, 8.
    int64_t power = 1;
    for (int32_t i = 0; i < stages && power <= hp.subsampling_factor; ++i) power *= hp.subsampling_stride;
    // The first test demands a power of two: factor 6 gives 2 stages and 4 != 6. The second
    // demands that the strides multiply to the same factor: stride 4 with factor 8 reaches 16 and
    // is refused.
    if ((int64_t{1} << stages) != hp.subsampling_factor || power != hp.subsampling_factor)
        return refuse("subsampling factor %d is not stride^log2(factor)", hp.subsampling_factor);
    // The stage count is derived, not read from the file, and is stored only after both tests
    // agree on it.
    hp.subsampling_stages = stages;

    // Decoder heads share key/value heads in equal groups, so the counts must divide evenly: 8
    // heads with 2 key/value heads make groups of 4. The test for a count below 1 has to come
    // before the remainder, or a zero would divide.
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_d_ff < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0 || hp.dec_head_dim % 2 != 0)
        return refuse("invalid decoder dimensions");

    // The limit must exceed the prefix length plus 2. With 4 prefix ids, 6 is refused and 7 is the
    // smallest value accepted.
    if (int64_t{hp.max_length} <= static_cast<int64_t>(hp.prefix_ids.size()) + 2)
        return refuse("generation.max_length %d leaves no room after the prompt", hp.max_length);

    // Names and ids are parallel lists, so their lengths must match for an index in one to be
    // usable in the other. The language lists may both be empty, but at least one style and one
    // prefix id are required.
    if (hp.prefix_ids.empty() || hp.languages.size() != hp.language_ids.size() || hp.styles.empty() ||
        hp.styles.size() != hp.style_ids.size())
        return refuse("malformed prompt KVs");

    // The default is stored by name, so it must appear among the listed styles to have an id.
    // Names are compared exactly, including case.
    bool listed = false;
    for (const std::string& s : hp.styles) listed = listed || s == hp.default_style;
    if (!listed) return refuse("default transcript style \"%s\" is not a listed style", hp.default_style.c_str());

    // An empty list is refused as well as one with a dilation below 1.
    bool dilations_ok = !hp.boundary_dilations.empty();
    for (int32_t d : hp.boundary_dilations) dilations_ok = dilations_ok && d >= 1;
    // Layer numbers count from 0, so with 24 encoder blocks 23 is the last valid tap. The CTC
    // blank must be the last class: 100 classes put it at 99. The timestamp head's own subsampling
    // factor must repeat the encoder's, since both describe the same frames.
    if (hp.ctc_layer < 0 || hp.ctc_layer >= hp.enc_n_layers || hp.boundary_layer < 0 ||
        hp.boundary_layer >= hp.enc_n_layers || hp.ctc_n_classes < 1 || hp.ctc_blank_id != hp.ctc_n_classes - 1 ||
        hp.boundary_hidden < 1 || !odd_positive(hp.boundary_kernel) || !odd_positive(hp.boundary_mel_kernel) ||
        !dilations_ok || hp.ts_subsampling_factor != hp.subsampling_factor)
        return refuse("invalid word-timestamp head parameters");

    // NaN fails every comparison, so the tests are written to pass only good values. An
    // overlap as long as the piece would let the cut fall on the piece's own start.
    if (!(hp.chunk_max_clip_s > 0.0f) || !(hp.chunk_overlap_s >= 0.0f) || hp.chunk_energy_window < 1 ||
        !fits_samples(hp.chunk_max_clip_s, hp.sample_rate) || !fits_samples(hp.chunk_overlap_s, hp.sample_rate) ||
        !(hp.chunk_overlap_s < hp.chunk_max_clip_s))
        return refuse("invalid chunker parameters");

    // The bit test accepts powers of two only: 512 & 511 is 0, while 400 & 399 is 384. It relies
    // on n_fft being at least 1, since 0 would also give 0. The window may be shorter than the
    // transform but not longer.
    if (hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1 ||
        (hp.n_fft & (hp.n_fft - 1)) != 0)
        return refuse("invalid frontend dimensions");

    // The reader's id range admits -1 as no id, but an end token is required, so that value is
    // refused here.
    if (hp.eos_id < 0 || hp.eos_id >= hp.vocab_size) return refuse("invalid eos token id %d", hp.eos_id);
    return check_prompt_ids(hp);
}

}  // namespace

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    LayoutKeys k;
    // Key names below are relative to the current prefix, which later calls switch for the
    // tokenizer and front-end groups. Moving a key across a prefix() call changes which key is
    // read.
    KeyReader r(ctx, k_tag, "stt.cohere_v2.");
    r.u32("encoder.n_layers", ceiling::layers(), hp.enc_n_layers)
        .u32("encoder.d_model", ceiling::width(), hp.enc_d_model)
        .u32("encoder.n_heads", ceiling::heads(), hp.enc_n_heads)
        .u32("encoder.head_dim", ceiling::width(), hp.enc_head_dim)
        .u32("encoder.d_ff", ceiling::ff_width(), hp.enc_d_ff)
        .opt_bool("encoder.mlp_bias", true, hp.enc_mlp_bias)
        .f32("encoder.ffn_residual_scale", closed(0.0, 16.0), hp.enc_ffn_residual_scale)
        .f32("encoder.rms_norm_eps", ceiling::epsilon(), hp.enc_rms_norm_eps)
        .opt_bool("encoder.attention_output_bias", true, hp.enc_attn_out_bias)
        .f32("encoder.rope_theta", ceiling::rope_base(), hp.enc_rope_theta)
        .u32("encoder.max_position_embeddings", ceiling::positions(), hp.enc_max_positions)
        .u32("encoder.conv_kernel", ceiling::kernel(), hp.conv_kernel)
        .opt_bool("encoder.conv_bias", true, hp.conv_bias)
        .f32("encoder.conv_bn_eps", ceiling::epsilon(), hp.conv_bn_eps)
        .u32("encoder.subsampling_factor", ceiling::subsampling(), hp.subsampling_factor)
        .u32("encoder.subsampling_channels", ceiling::width(), hp.subsampling_channels)
        .u32("encoder.subsampling_kernel", ceiling::kernel(), hp.subsampling_kernel)
        .u32("encoder.subsampling_stride", ceiling::subsampling(), hp.subsampling_stride)
        .u32("encoder.num_mel_bins", ceiling::mel_bins(), hp.n_mels);
    // These helpers take the reader as an argument, so they interrupt the chain; the status stays
    // in r and carries on into the next calls.
    fixed(r, "encoder.ffn_act", "swiglu_silu", "encoder ffn_act");
    fixed(r, "encoder.norm", "rms_norm", "encoder norm");
    fixed(r, "encoder.rope_style", "neox", "encoder rope_style");
    fixed(r, "encoder.conv_act", "silu", "encoder conv_act");
    fixed(r, "encoder.subsampling_act", "silu", "subsampling_act");
    // The lambdas capture by reference and look at what earlier calls stored, so each check must
    // stay after the keys it uses. The opt_ calls carry the value used for an absent key: here no
    // q/k/v bias and qk_norm on, which is the supported layout.
    r.opt_bool("encoder.attention_bias", false, k.attention_bias)
        .then([&] { return k.attention_bias ? refuse("encoder q/k/v biases are not supported") : RAVLIN_OK; })
        .opt_bool("encoder.qk_norm", true, k.qk_norm)
        .then([&] { return k.qk_norm ? RAVLIN_OK : refuse("encoder without qk_norm is not supported"); })
        .u32("decoder.n_layers", ceiling::layers(), hp.dec_n_layers)
        .u32("decoder.d_model", ceiling::width(), hp.dec_d_model)
        .u32("decoder.n_heads", ceiling::heads(), hp.dec_n_heads)
        .u32("decoder.n_kv_heads", ceiling::heads(), hp.dec_n_kv_heads)
        .u32("decoder.head_dim", ceiling::width(), hp.dec_head_dim)
        .u32("decoder.d_ff", ceiling::ff_width(), hp.dec_d_ff)
        .f32("decoder.rms_norm_eps", ceiling::epsilon(), hp.dec_rms_norm_eps)
        .f32("decoder.rope_theta", ceiling::rope_base(), hp.dec_rope_theta)
        .u32("decoder.max_position_embeddings", ceiling::positions(), hp.dec_max_positions)
        .u32("decoder.vocab_size", ceiling::vocabulary(), hp.vocab_size)
        .u32("decoder.cross_n_heads", ceiling::heads(), k.cross_n_heads)
        .u32("decoder.encoder_d_model", ceiling::width(), k.encoder_d_model)
        .opt_bool("decoder.mlp_bias", false, k.dec_mlp_bias)
        .opt_bool("decoder.attention_bias", false, k.dec_attention_bias)
        .opt_bool("decoder.tied_head", true, k.tied_head)
        .str("decoder.rope_style", k_any, k.dec_rope_style)
        .then([&] { return check_decoder_layout(hp, k); })
        .u32("decoder_start_token_id", ceiling::token_id(0), hp.decoder_start_id)
        // The decode loop and the cache run to max_length: nothing in the file bounds it.
        .u32("generation.max_length", {1, k_max_decoded_length, "the decoded length ceiling"}, hp.max_length)
        .prefix("tokenizer.ggml.");
    // The chain above ended by switching to the tokenizer prefix, which these four reads depend
    // on.
    token(r, "eos_token_id", hp.eos_id);
    token(r, "bos_token_id", hp.bos_id);
    token(r, "padding_token_id", hp.pad_id);
    token(r, "unknown_token_id", hp.unk_id);
    // Restores the family prefix; without it the prompt keys would be looked up under the
    // tokenizer's names.
    r.prefix("stt.cohere_v2.");
    // Prompt ids are checked against the vocabulary below.
    ints(r, "prompt.prefix_token_ids", ceiling::token_id(), hp.prefix_ids);
    strings(r, "prompt.languages", hp.languages);
    ints(r, "prompt.language_token_ids", ceiling::token_id(), hp.language_ids);
    r.u32("prompt.auto_language_token_id", ceiling::token_id(0), hp.auto_language_id);
    strings(r, "prompt.transcript_styles", hp.styles);
    ints(r, "prompt.transcript_style_token_ids", ceiling::token_id(), hp.style_ids);
    r.str("prompt.default_transcript_style", k_any, hp.default_style);
    strings(r, "no_space_languages", hp.no_space_languages);
    r.f32("chunk.max_audio_clip_s", k_seconds, hp.chunk_max_clip_s)
        .f32("chunk.overlap_s", k_seconds, hp.chunk_overlap_s)
        .u32("chunk.energy_window_samples", {0, 1 << 24, "the window ceiling"}, hp.chunk_energy_window)
        .u32("ts.ctc.layer", ceiling::layers(), hp.ctc_layer)
        .u32("ts.ctc.n_classes", ceiling::vocabulary(), hp.ctc_n_classes)
        .u32("ts.boundary.layer", ceiling::layers(), hp.boundary_layer)
        .u32("ts.boundary.hidden_size", ceiling::width(), hp.boundary_hidden)
        .u32("ts.boundary.kernel_size", ceiling::kernel(), hp.boundary_kernel);
    // Dilations below 1 are refused below; a larger one pads past any input (it overflowed the padding).
    ints(r, "ts.boundary.dilations", {INT32_MIN, 1024, "the dilation ceiling"}, hp.boundary_dilations);
    // Read into a local float first, because the hyperparameter is a double that must be recovered
    // from its decimal form, not just widened. The lambda below refers to this variable, so it has
    // to live until the chain ends.
    float penalty = 0.0f;
    r.u32("ts.boundary.mel_proj_kernel", ceiling::kernel(), hp.boundary_mel_kernel)
        .f32("ts.boundary.group_norm_eps", ceiling::epsilon(), hp.boundary_gn_eps)
        .u32("ts.subsampling_factor", ceiling::subsampling(), hp.ts_subsampling_factor)
        .u32("ts.window_frames", k_frames, hp.ts_window_frames)
        .u32("ts.min_duration_frames", k_frames, hp.ts_min_duration_frames)
        .f32("ts.penalty", closed(-1.0e6, 1.0e6), penalty)
        .then([&] {
            // A penalty written as 0.1 and stored as a 32-bit float widens to about 0.10000000149;
            // this gives back 0.1.
            hp.ts_penalty = python_float_from_f32(penalty);
            return RAVLIN_OK;
        })
        .u32("ts.boundary.group_norm_groups", k_frames, k.gn_groups)
        .str("ts.boundary.act", k_any, k.boundary_act)
        .then([&] { return check_boundary_head(k); })
        .u32("ctc.blank_id", ceiling::vocabulary(), hp.ctc_blank_id)
        .prefix("stt.frontend.")
        .str("type", k_any, k.frontend_type)
        .str("window", k_any, k.frontend_window)
        .u32("num_mels", ceiling::mel_bins(), k.frontend_mels)
        .u32("sample_rate", ceiling::sample_rate(), hp.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(), hp.n_fft)
        .u32("win_length", ceiling::frontend_samples(), hp.win_length)
        .u32("hop_length", ceiling::frontend_samples(), hp.hop_length)
        .str("normalize", k_any, hp.normalize)
        .f32("dither", ceiling::unit(), hp.dither)
        .f32("pre_emphasis", ceiling::unit(), hp.pre_emphasis)
        .f32("f_min", closed(-1.0e6, 1.0e6), hp.f_min)
        .f32("f_max", closed(-1.0e6, 1.0e6), hp.f_max)
        .opt_str("pad_mode", "constant", k_any, hp.pad_mode)
        .then([&] { return check_frontend(hp, k); })
        .then([&] { return validate(hp); });
    // One status stands for the whole read. On failure hp may be partly filled and should not be
    // used.
    return r.status();
}

// Passed to read_recognition_keys as a callback. The capability fields are overwritten with fixed
// values, while the feature bits are ORed in so that bits already set survive.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    model.caps.max_audio_ms = 0;
    model.features |= 0x80c;  // long audio cut internally, recognition, transcript style
}

// Finds the shortest decimal that reads back as the same float, then parses that text as a double.
// This matches code that held the value as a Python float before it was stored in 32 bits.
double python_float_from_f32(float x) {
    char buf[64];
    // Nine significant digits are enough to round-trip any finite 32-bit float, so the loop needs
    // no higher precision. Starting at 1 makes the first match the shortest: 0.25 fails as 0.2 and
    // succeeds with two digits.
    for (int precision = 1; precision <= 9; ++precision) {
        const auto written =
            std::to_chars(buf, buf + sizeof buf, static_cast<double>(x), std::chars_format::general, precision);
        if (written.ec != std::errc{}) continue;
        float back = 0.0f;
        // The end pointer is passed explicitly because to_chars writes no terminating null. A
        // candidate counts only if the whole text was consumed and the float compares equal.
        const auto parsed = std::from_chars(buf, written.ptr, back);
        if (parsed.ec != std::errc{} || parsed.ptr != written.ptr || back != x) continue;
        double out = 0.0;
        // The same characters are parsed again, now at double precision; this second parse is what
        // drops the 32-bit rounding error.
        std::from_chars(buf, written.ptr, out);
        return out;
    }
    // NaN ends up here, since it never compares equal to itself.
    return static_cast<double>(x);
}

// The hyperparameters must be read before the tokenizer check, which compares against
// hp.vocab_size. Each step returns on failure, so later ones can rely on earlier results.
ravlin_status read_header(const Loader& loader, ravlin_model& model, HParams& hp, TextProcessor& text) {
    RAVLIN_TRY(read_recognition_keys(loader, model, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    RAVLIN_TRY(static_cast<ravlin_status>(text.load(loader.gguf)));
    // Prompt and end ids were checked against vocab_size only; equal counts make those ids valid
    // for the tokenizer as well.
    if (text.n_pieces() != hp.vocab_size)
        return refuse("tokenizer has %d tokens, decoder vocab_size %d", text.n_pieces(), hp.vocab_size);
    return RAVLIN_OK;
}

CohereV2Model::~CohereV2Model() {
    // Buffers and contexts go before the backends that own them (the base frees those).
    for (ggml_context** c : {&promoted_ctx, &bn_ctx, &packed_ctx, &weight_ctx}) {
        // The loop runs over pointers to the members, so the assignment after this clears the
        // member itself and no stale handle is left behind.
        if (*c) ggml_free(*c);
        *c = nullptr;
    }
    for (ggml_backend_buffer_t* b : {&promoted_buffer, &bn_buffer}) {
        safe_buffer_free(*b);
        *b = nullptr;
    }
    mel.reset();
}

// Caches are released one at a time from the newest to the oldest. This happens in the destructor
// body, while the session's other members still exist.
CohereV2Session::~CohereV2Session() {
    while (!kv_caches.empty()) kv_caches.pop_back();
}

void dump_list(const DumpList& dumps) {
    for (const auto& [name, t] : dumps) debug::dump_tensor(name.c_str(), t, k_tag);
}

namespace {

// The front end from the model keys and the file's filterbank and window.
ravlin_status install_frontend(const Loader& loader, CohereV2Model& model) {
    // Depends on the checked hyperparameters from load_header: the table sizes below are computed
    // from them without further tests.
    const HParams& hp = model.hparams;
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.n_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    // check_frontend has already refused other padding modes, so the fallback matters only for an
    // empty string.
    cfg.pad_mode = hp.pad_mode.empty() ? "constant" : hp.pad_mode;
    cfg.window = "hann_symmetric";
    // Written as a literal because check_frontend accepts no other normalization.
    cfg.normalize = "per_feature";
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 512 gives 257. With 128
    // mel bands the filterbank must then hold 128 * 257 = 32896 values.
    const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    const int fb = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                                        static_cast<size_t>(hp.n_mels) * bins, k_tag,
                                                        cfg.mel_filterbank);
    // The window is read only if the filterbank succeeded; otherwise win takes over the first
    // error code. The two tests below therefore cover both tables.
    const int win = fb != 0 ? fb
                            : load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                                                   static_cast<size_t>(hp.win_length), k_tag,
                                                                   cfg.window_values);
    // An absent table has no message of its own; the others were reported by the reader.
    if (win == 1) return refuse("frontend.mel_filterbank / frontend.window missing or malformed");
    if (win != 0) return RAVLIN_ERR_GGUF_LOAD;
    model.mel.reset();
    // The constructor reports bad settings by throwing. Catching that here turns it into a load
    // status, so the exception does not leave the loader.
    try {
        model.mel.emplace(cfg);
    } catch (const std::invalid_argument& e) {
        return refuse("front-end settings refused (%s)", e.what());
    }
    return RAVLIN_OK;
}

}  // namespace

// The unique_ptr owns the model until every header step has passed. On failure the model is
// destroyed and *out is left untouched.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<CohereV2Model>();
    model->arch = &arch;
    RAVLIN_TRY(read_header(loader, *model, model->hparams, model->text));
    *out = model.release();
    return RAVLIN_OK;
}

// Expects the model made by load_header, which is what makes the downcast valid. Early returns
// leave the parts built so far in the model, whose destructor skips contexts that are still null.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& model = static_cast<CohereV2Model&>(*base);
    RAVLIN_TRY(install_frontend(loader, model));
    // The model takes over the tensor context here and frees it in its destructor.
    model.weight_ctx = loader.take_tensors();
    if (!model.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(build_weights(model.weight_ctx, model.hparams, model.tensors));
    // The backend plan must exist before the weights are loaded, because the loader is given that
    // plan.
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, k_tag, model.plan));
    model.adopt_primary_backend_name();
    RAVLIN_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, model.weight_ctx, model.plan, &params, k_tag,
                                         model.weights));
    // Decided before the promotion step, so the flag describes the weights as they were loaded.
    model.quantized_encoder = weights_are_quantized(model.tensors);
    log_msg(RAVLIN_LOG_INFO, "%s: %s weights: pre-encode depthwise convs %s on the CPU", k_tag,
            model.quantized_encoder ? "quantized" : "reference-dtype",
            model.quantized_encoder ? "use the direct op" : "keep the im2col form");
    RAVLIN_TRY(promote_weights_to_f32(model));
    RAVLIN_TRY(prepare_batch_norm(model));
    return pack_weights(model);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // Comparing the arch pointer rejects models of other families. run() later casts the session's
    // model without a check of its own and relies on this one.
    if (!model || model->arch != &arch || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CohereV2Session>();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    s->n_ctx_cap = params.n_ctx;  // 0 unless the caller's record reaches it
    // The scheduler is made here, with the session's thread count (again after a run released it).
    if (!model->plan.backends.empty()) RAVLIN_TRY(s->runner.ensure(model->plan.backends, s->threads, k_tag));
    *out = s.release();
    return RAVLIN_OK;
}

ravlin_status run(ravlin_session* base, const float* pcm, int n_samples, const ravlin_run_params& params) {
    auto* session = static_cast<CohereV2Session*>(base);
    // Derived only from a non-null session, so the combined test below can report any missing
    // argument without dereferencing null.
    auto* model = session ? static_cast<CohereV2Model*>(session->model) : nullptr;
    if (!session || !pcm || !model || n_samples <= 0 || model->plan.backends.empty() || !model->mel)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    // Checked before any work starts, so an abort that is already pending leaves the previous
    // result in place.
    if (session->should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    RunConfig config;
    // The configuration is built before the old result is cleared; refused parameters therefore do
    // not wipe what the session last produced.
    RAVLIN_TRY(make_run_config(model->hparams, session->n_ctx_cap, session->kv_type, &params, config));
    session->clear_result();
    return ravlin_one(*session, *model, pcm, static_cast<uint64_t>(n_samples), config, true);
}

// The address of this table also identifies the family: load_header stores it in the model and
// init_context compares against it, so the check needs a single shared instance.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::cohere_v2
