/*
 * Reads the header keys that audio language models share into key records, checks them against
 * each other and against the tokenizer, and builds the mel front-end from them. The read functions
 * chain onto the caller's KeyReader and return no status, so the caller has to get a failure from
 * the reader before it relies on the records. The checks return a status and log the reason for a
 * refusal. Family wording comes in as a tag or through FamilyMessages; several of those texts
 * serve as format strings, so their conversions must match the arguments passed here.
 */
#include <exception>

#include "audio_llm/audio_llm.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::audio_llm {

namespace {

// The text goes through "%s" and is printed as it stands: a percent sign in it is not taken as a
// conversion. Use it for messages without arguments.
ravlin_status fail_with(const char* format) {
    log_msg(RAVLIN_LOG_ERROR, "%s", format);
    return RAVLIN_ERR_GGUF_LOAD;
}

}  // namespace

// ---- Shared key records ----------------------------------------------------------

ravlin::KeyReader& opt_window_u32(ravlin::KeyReader& r, const char* key, Bounds b, int32_t& out,
                                  const char* wrong_type) {
    // The type is checked ahead of the read so that a key of another type is reported in the
    // family's own words. An absent key passes here, since the key is optional. The wrong_type
    // text is a format that receives the key name as its one argument.
    r.then([&]() -> ravlin_status {
        const std::string k = r.key(key);
        const int64_t id = gguf_find_key(r.ctx(), k.c_str());
        if (id < 0 || gguf_get_kv_type(r.ctx(), id) == GGUF_TYPE_UINT32) return RAVLIN_OK;
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, wrong_type, k.c_str());
    });
    // The current value of out is passed as the default too, so the caller must set it before the
    // call; an absent key leaves that value in place.
    return r.opt_u32(key, out, b, out);
}

// Only the sizes are bounded here. That the width divides evenly among the heads is left to
// check_encoder_heads, once the values have been read.
void read_encoder_size(ravlin::KeyReader& r, int32_t& n_layers, int32_t& d_model, int32_t& n_heads) {
    r.u32("encoder.n_layers", count_to(k_max_blocks), n_layers)
        .u32("encoder.d_model", count_to(k_max_width), d_model)
        .u32("encoder.n_heads", count_to(k_max_heads), n_heads);
}

// The activation is taken as any string here and narrowed by check_decoder_act; the relation
// between the two head counts is left to check_decoder_heads.
void read_decoder_core(ravlin::KeyReader& r, DecoderKeys& d) {
    r.u32("decoder.n_layers", count_to(k_max_blocks), d.n_layers)
        .u32("decoder.hidden_size", count_to(k_max_width), d.hidden_size)
        .u32("decoder.intermediate_size", count_to(k_max_width), d.intermediate_size)
        .u32("decoder.n_heads", count_to(k_max_heads), d.n_heads)
        .u32("decoder.n_kv_heads", count_to(k_max_heads), d.n_kv_heads)
        .u32("decoder.head_dim", count_to(k_max_head_dim), d.head_dim)
        .str("decoder.hidden_act", k_any, d.hidden_act)
        .f32("decoder.rms_norm_eps", k_eps_range, d.rms_norm_eps)
        .f32("decoder.rope_theta", k_rope_theta_range, d.rope_theta);
}

// Both ceilings start at 1, so a zero context or an empty vocabulary is out of range. Only the tie
// flag may be absent, and the family chooses what that means through tie_default.
void read_decoder_limits(ravlin::KeyReader& r, DecoderKeys& d, bool tie_default) {
    r.u32("decoder.max_position_embeddings", {1, k_max_context_positions, "the context ceiling"},
          d.max_position_embeddings)
        .opt_bool("decoder.tie_word_embeddings", tie_default, d.tie_word_embeddings)
        .u32("decoder.vocab_size", {1, k_max_vocab, "ceiling"}, d.vocab_size);
}

// The prefix set here is not put back, so a caller that goes on with the same reader must set its
// own prefix for other keys. Keys that the rules switch off are not read, and their fields keep
// what the caller put there.
void read_frontend_keys(ravlin::KeyReader& r, FrontendKeys& f, const FrontendRules& rules) {
    r.prefix("stt.frontend.")
        .str("type", k_any, f.type)
        .u32("num_mels", count_to(k_max_mels), f.num_mels)
        .u32("sample_rate", count_to(k_max_sample_rate), f.sample_rate)
        .u32("n_fft", count_to(k_max_fft), f.n_fft)
        .u32("win_length", count_to(k_max_fft), f.win_length)
        .u32("hop_length", count_to(k_max_fft), f.hop_length)
        .str("window", k_any, f.window)
        .str("normalize", k_any, f.normalize);
    // Read only for families whose rules ask for it, yet mel_config copies the field in either
    // case, so it needs a sensible value beforehand.
    if (rules.global_log_mel_max) r.f32("global_log_mel_max", closed(-1e4, 1e4), f.global_log_mel_max);
    r.f32("dither", closed(0.0, 1.0), f.dither)
        .f32("pre_emphasis", closed(0.0, 1.0), f.pre_emphasis)
        .f32("f_min", closed(0.0, k_max_sample_rate), f.f_min)
        .f32("f_max", closed(0.0, k_max_sample_rate), f.f_max)
        .opt_str("pad_mode", "reflect", k_any, f.pad_mode)
        .opt_str("mel_norm", "slaney", k_any, f.mel_norm)
        .opt_bool("center", true, f.center);
    // Without window keys the bounds and the wrong_type text in the rules go unused, so such a
    // family need not fill them.
    if (!rules.window_keys) return;
    opt_window_u32(r, "chunk_length", rules.chunk_length, f.chunk_length, rules.wrong_type);
    opt_window_u32(r, "n_samples", rules.n_samples, f.n_samples, rules.wrong_type);
    opt_window_u32(r, "nb_max_frames", rules.nb_max_frames, f.nb_max_frames, rules.wrong_type);
}

// The encdec conversion fills the common part, and the three fields set afterwards replace
// whatever it left in them. The encdec:: qualifier keeps the call from finding this function
// again.
MelConfig mel_config(const FrontendKeys& f) {
    MelConfig c = encdec::mel_config(f);
    c.window = f.window;
    c.normalize = f.normalize;
    c.global_log_mel_max = f.global_log_mel_max;
    return c;
}

// Zero is refused along with negative values. The message names the group given in what, not the
// single value, and an empty list passes.
ravlin_status require_positive(const char* tag, const char* what, std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v <= 0) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s hparams must be positive", tag, what);
    return RAVLIN_OK;
}

// The reserve is taken off first, and what remains must hold least_audio positions. With a reserve
// of 90 and at least 10 audio positions, a context of 100 passes (10 left) and 99 is refused (9
// left).
ravlin_status check_context_room(const char* tag, const char* key, int64_t max_positions, int64_t reserve,
                                 int64_t least_audio) {
    if (max_positions - reserve >= least_audio) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                            "%s: %s (%lld) leaves no room for %lld audio position(s) after the %lld positions of the "
                            "prompt and the output reserve",
                            tag, key, static_cast<long long>(max_positions), static_cast<long long>(least_audio),
                            static_cast<long long>(reserve));
}

// Requires a nonzero n_heads, because the remainder is an integer division. A width of 512 with 8
// heads gives 64 per head; with 7 heads it is refused.
ravlin_status check_encoder_heads(const char* tag, int32_t d_model, int32_t n_heads) {
    if (d_model % n_heads == 0) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: encoder d_model (%d) not divisible by n_heads (%d)", tag,
                            d_model, n_heads);
}

ravlin_status check_encoder_gelu(const char* tag, const std::string& activation) {
    if (activation == "gelu") return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: unsupported encoder activation \"%s\" (only gelu)", tag,
                            activation.c_str());
}

// Requires a nonzero n_kv_heads. Each key/value head is shared by a whole number of query heads: 8
// and 2 pass with 4 to a group, 8 and 3 are refused.
ravlin_status check_decoder_heads(const char* tag, const DecoderKeys& d) {
    if (d.n_heads % d.n_kv_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: n_heads (%d) not divisible by n_kv_heads (%d)", tag,
                                d.n_heads, d.n_kv_heads);
    // The tag has to equal the family part of the header key, or the name handed on points at a
    // key that is not in the file.
    const std::string key = std::string("stt.") + tag + ".decoder.head_dim";
    return causal_lm::check_rope_head_dim(tag, key.c_str(), d.head_dim);
}

// Both spellings are accepted because silu and swish name the same function. The comparison is
// case-sensitive.
ravlin_status check_decoder_act(const char* tag, const DecoderKeys& d) {
    if (d.hidden_act == "silu" || d.hidden_act == "swish") return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", tag,
                            d.hidden_act.c_str());
}

ravlin_status check_frontend_type(const char* tag, const FrontendKeys& f) {
    if (f.type == "mel") return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: unsupported frontend type \"%s\"", tag, f.type.c_str());
}

// ---- Header facts ------------------------------------------------------------

ravlin_status resolve_chat_pieces(const Tokenizer& tok, const FamilyMessages& m, const std::vector<ChatPiece>& pieces) {
    for (const ChatPiece& p : pieces) {
        *p.id = tok.find(p.piece);
        if (*p.id < 0) return log_error_status(RAVLIN_ERR_GGUF_LOAD, m.chat_piece_missing, p.piece);
    }
    return RAVLIN_OK;
}

// The sizes are compared first, so the end id is then checked against a count that tokenizer and
// model agree on. A negative end id gets its own message before the range check.
ravlin_status check_vocabulary(const FamilyMessages& m, int32_t tokenizer_vocab, int32_t vocab_size, int32_t eos_id) {
    if (tokenizer_vocab != vocab_size)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, m.vocab_mismatch, tokenizer_vocab, vocab_size);
    if (eos_id < 0) return fail_with(m.no_eos);
    // Finished rows of a batched decode feed the end id to the embedding.
    return check_row_id(m.tag, "tokenizer.ggml.eos_token_id", eos_id, vocab_size, "token embedding");
}

// ---- load_weights checks -----------------------------------------------------

ravlin_status check_token_ids(const FamilyMessages& m, const std::vector<TokenIdKey>& ids, int32_t vocab) {
    for (const TokenIdKey& t : ids)
        if (t.id < 0 || t.id >= vocab)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, m.token_outside, t.key.c_str(), t.id, vocab);
    return RAVLIN_OK;
}

// Gives each element its own name, so that check_token_ids can point at the one at fault: key "k"
// with values 5 and 7 adds "k[0]" with 5 and "k[1]" with 7.
void add_token_id_array(std::vector<TokenIdKey>& ids, const std::string& key, const std::vector<int32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) ids.push_back({key + "[" + std::to_string(i) + "]", values[i]});
}

ravlin_status check_frontend_rates(const FamilyMessages& m, const FrontendKeys& f) {
    if (f.sample_rate >= 1 && f.hop_length >= 1) return RAVLIN_OK;
    return fail_with(m.frontend_rates);
}

// The rates are checked before anything is read. Returns ahead of the reset leave out as it was;
// if the constructor throws, out is empty.
ravlin_status build_frontend(const gguf_context* gguf, const char* path, const FrontendKeys& f,
                             const FamilyMessages& m, std::optional<MelFrontend>& out) {
    RAVLIN_TRY(check_frontend_rates(m, f));
    MelConfig config = mel_config(f);
    // A table is read only for sizes the front-end can take: an expected count
    // of 0 would accept a table of any size.
    if (f.num_mels > 0 && f.n_fft > 0 &&
        load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank",
                                             static_cast<size_t>(f.num_mels) * static_cast<size_t>(f.n_fft / 2 + 1),
                                             m.tag, config.mel_filterbank) > 1)
        return RAVLIN_ERR_GGUF_LOAD;
    // The window table must have win_length values. As with the filterbank, results of 0 and 1 let
    // the load go on and only higher ones end it.
    if (f.win_length > 0 &&
        load_common::read_f32_tensor_checked(gguf, path, "frontend.window", static_cast<size_t>(f.win_length), m.tag,
                                             config.window_values) > 1)
        return RAVLIN_ERR_GGUF_LOAD;
    out.reset();
    try {
        out.emplace(config);
    } catch (const std::exception& e) {
        // The exception is turned into a status here, so callers need only look at the return
        // value.
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, m.frontend_rejected, e.what());
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::audio_llm
