/*
 * Reads the header of a moss GGUF model, checks that its numbers fit together and works out how
 * much audio one session can hold. read_moss_header drives it: the shared recognition header fills
 * the tokenizer first, then the keys go into MossHParams, and only then come the steps that need
 * both, namely the hotword test, the vocabulary check and the session limits. A failing step ends
 * the load with its status. Checking the file's token ids against the vocabulary is a separate
 * entry point that works on hparams already read.
 */
#include <exception>

#include "arch/moss/moss.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moss {

// The initialisers are positional, so their order must follow the fields of FamilyMessages. The
// placeholders also fix the argument order: the vocabulary line takes the tokenizer's count first
// and the decoder's second.
const audio_llm::FamilyMessages k_messages = {
    k_tag,
    nullptr,
    "moss: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "moss: GGUF tokenizer has no eos_token_id",
    "moss: %s (%d) is outside the vocabulary (%d)",
    "moss: frontend sample_rate and hop_length must be positive",
    "moss: frontend settings rejected: %s",
    "moss: \"%s\" has wrong type",
};

namespace {

// Logs a line and yields the load error as a value, so that a check can be written as one return
// statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The order of the tests matters: gguf_find_key gives a negative id for an absent key, and the
// element type may be asked only of an array. An array of uint32 does not count, even when its
// values would fit.
bool is_i32_array(const gguf_context* ctx, const char* key) {
    const int64_t id = gguf_find_key(ctx, key);
    return id >= 0 && gguf_get_kv_type(ctx, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) == GGUF_TYPE_INT32;
}

// Prompt pieces of up to 4096 ids each, every id below the vocabulary ceiling.
constexpr Length k_prompt_ids{1, 4096, "ceiling"};

// The order decides which line a file with several faults gets. The positive checks come before
// the head checks, so no head count of zero reaches a divisibility test.
ravlin_status check_hparams(const MossHParams& hp) {
    const MossEncoder& e = hp.encoder;
    const audio_llm::DecoderKeys& d = hp.decoder;
    RAVLIN_TRY(audio_llm::require_positive(k_tag, "encoder",
                                           {e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.num_mel_bins}));
    RAVLIN_TRY(audio_llm::check_encoder_heads(k_tag, e.d_model, e.n_heads));
    RAVLIN_TRY(audio_llm::check_encoder_gelu(k_tag, e.activation));
    // The product is taken in 64 bits so that it cannot wrap. With hidden_size 16 and a merge of 4
    // the adaptor must take 64. The merge is tested on its own because 16 x 0 would agree with an
    // adaptor_input_dim of 0.
    if (hp.audio_merge_size <= 0 ||
        int64_t{hp.adaptor_input_dim} != int64_t{d.hidden_size} * hp.audio_merge_size)
        return fail("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                    d.hidden_size, hp.audio_merge_size);
    RAVLIN_TRY(audio_llm::require_positive(
        k_tag, "decoder", {d.hidden_size, d.n_layers, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}));
    RAVLIN_TRY(audio_llm::check_decoder_heads(k_tag, d));
    RAVLIN_TRY(audio_llm::check_decoder_act(k_tag, d));
    RAVLIN_TRY(audio_llm::check_frontend_type(k_tag, hp.frontend));
    if (!d.tie_word_embeddings)
        return fail("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The merged encoder rows are merge x d_model wide and the adaptor takes
    // merge x hidden_size: only equal widths fit.
    if (e.d_model != d.hidden_size)
        return fail("moss: encoder d_model (%d) != decoder hidden_size (%d)", e.d_model, d.hidden_size);
    // Every chunk hands the encoder's first convolution the front-end's rows.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return fail("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels, e.num_mel_bins);
    return RAVLIN_OK;
}

}  // namespace

// Absent, mistyped and empty arrays each get their own line here. The reader is left with the
// upper limit on the count and the range of each id.
ravlin_status read_required_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return fail("moss: missing required KV %s", key);
    if (!is_i32_array(ctx, key)) return fail("moss: KV %s has wrong type (want i32 array)", key);
    if (gguf_get_arr_n(ctx, id) == 0) return fail("moss: KV %s is an empty array", key);
    return KeyReader(ctx, k_tag).i32_array(key, k_prompt_ids, audio_llm::k_token_id_bounds, out).status();
}

// The reads share one reader that keeps its first failure, so the status is asked for once, after
// the last key. check_hparams compares fields with each other and therefore runs only when all
// reads succeeded.
ravlin_status read_moss_hparams(const gguf_context* ctx, MossHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    using audio_llm::count_to;
    MossEncoder& e = hp.encoder;
    // Wraps the read as a step for then(). The keys are spelled out in full because
    // read_required_i32_array makes its own reader without the prefix. The target is captured by
    // reference, which holds because it is a member of hp.
    const auto array = [&](const char* key, std::vector<int32_t>& out) {
        return [ctx, key, &out]() -> ravlin_status { return read_required_i32_array(ctx, key, out); };
    };
    KeyReader r(ctx, k_tag, "stt.moss.");
    audio_llm::read_encoder_size(r, e.n_layers, e.d_model, e.n_heads);
    // These ranges start at 0, as in [0, 64] for audio_merge_size. A merge of 0 therefore passes
    // here and is refused in check_hparams.
    r.u32("encoder.ffn_dim", count_to(audio_llm::k_max_width), e.ffn_dim)
        .u32("encoder.num_mel_bins", count_to(audio_llm::k_max_mels), e.num_mel_bins)
        // The positional table: 1500 rows (30 s) in the published model.
        .u32("encoder.max_source_positions", count_to(1 << 16), e.max_source_positions)
        .str("encoder.activation", k_any, e.activation)
        .u32("adaptor.input_dim", count_to(audio_llm::k_max_width), hp.adaptor_input_dim)
        .u32("audio_merge_size", count_to(64), hp.audio_merge_size);
    audio_llm::read_decoder_core(r, hp.decoder);
    audio_llm::read_decoder_limits(r, hp.decoder);
    r.u32("audio_token_id", audio_llm::k_token_id_bounds, hp.audio_token_id)
        // Markers every E seconds of E x rate tokens; below one token they are off.
        .f32("audio_tokens_per_second", closed(0.0, 1000.0), hp.audio_tokens_per_second)
        .u32("time_marker_every_seconds", count_to(3600), hp.time_marker_every_seconds)
        .opt_bool("enable_time_marker", true, hp.enable_time_marker)
        .then(array("stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens))
        .then(array("stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens))
        .then(array("stt.moss.digit_tokens", hp.digit_tokens))
        .opt_str("prompt_instruction", "", k_any, hp.prompt_instruction);
    // Both instruction arrays as int32 arrays, or hotwords are off.
    if (r.ok() && is_i32_array(ctx, "stt.moss.prompt_instruction_head_tokens") &&
        is_i32_array(ctx, "stt.moss.prompt_instruction_tail_tokens")) {
        // Unlike the prompt arrays, head and tail may be empty, so the instruction can stand at
        // either end of the suffix.
        const Length n{0, k_prompt_ids.max, "ceiling"};
        r.opt_i32_array("prompt_instruction_head_tokens", n, audio_llm::k_token_id_bounds,
                        hp.prompt_instruction_head_tokens)
            .opt_i32_array("prompt_instruction_tail_tokens", n, audio_llm::k_token_id_bounds,
                           hp.prompt_instruction_tail_tokens);
    } else {
        // All three are cleared together, so a file with only one usable array leaves no half
        // instruction. The empty text is what moss_supports_hotwords takes as the sign that
        // hotwords are off.
        hp.prompt_instruction.clear();
        hp.prompt_instruction_head_tokens.clear();
        hp.prompt_instruction_tail_tokens.clear();
    }
    // Running this as a reader step skips it after an earlier failure. A missing digit_tokens
    // array would otherwise add a second line about 0 entries.
    r.then([&]() -> ravlin_status {
        if (hp.digit_tokens.size() == k_digits) return RAVLIN_OK;
        return fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    });
    // A chunk is padded to its full length before the encoder runs: up to
    // 60 s (the published model takes 30 s).
    audio_llm::FrontendRules rules;
    // 60 s at 16 kHz are 960000 samples.
    rules.n_samples = {0, 60 * 16000, "ceiling"};
    rules.wrong_type = k_messages.key_wrong_type;
    audio_llm::read_frontend_keys(r, hp.frontend, rules);
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

// Handed to read_recognition_header as a callback. 0x48 is bits 3 and 6, and it is OR-ed in so
// that bits already set survive.
void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_SEGMENT;
    model.caps.supports_translate = 0;
    model.features |= 0x48;  // bit 3 (every recognition family), diarization
}

// Rebuilds the suffix as head + encoded instruction + tail and demands the very ids the file
// stores. With head {1, 2}, an instruction encoding to {7, 8} and tail {3}, only {1, 2, 7, 8, 3}
// passes. One extra id means that the tokenizer or the pieces do not reproduce the prompt.
bool moss_supports_hotwords(const Tokenizer& tok, const MossHParams& hp) {
    if (hp.prompt_instruction.empty() || !tok.has_encoder()) return false;
    std::vector<int32_t> candidate = hp.prompt_instruction_head_tokens, ids;
    // An instruction that cannot be encoded turns hotwords off, while the load itself goes on.
    try {
        if (tok.encode(hp.prompt_instruction, ids) != RAVLIN_OK) return false;
    } catch (const std::exception&) {  // text that is not UTF-8
        return false;
    }
    candidate.insert(candidate.end(), ids.begin(), ids.end());
    candidate.insert(candidate.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    return candidate == hp.prompt_suffix_tokens;
}

namespace {

// Signed on purpose: callers subtract this from the context size, and the difference may be
// negative.
int64_t fixed_prompt_tokens(const MossHParams& hp) {
    return static_cast<int64_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
}

// Milliseconds of one audio token: merge x 2 x hop samples.
double ms_per_audio_token(const MossHParams& hp) {
    // Merge 4, hop 160 and rate 16000 give 4 x 320 = 1280 samples, or 80 ms. Both callers rule out
    // a rate below 1 first, since it is the divisor.
    return hp.audio_merge_size * (2.0 * hp.frontend.hop_length) * 1000.0 / hp.frontend.sample_rate;
}

}  // namespace

// Searches for the largest audio token count whose span, time markers included, fits beside the
// fixed prompt and the output reserve. With 30 positions free, 28 tokens and two marker digits
// fill them, giving 28 x 80 = 2240 ms. Settings that leave no room yield a zero result.
MaxAudio moss_max_audio_ms(const MossHParams& hp) {
    const int64_t P = hp.decoder.max_position_embeddings;
    if (P < 1 || hp.frontend.hop_length < 1 || hp.frontend.sample_rate < 1) return {};
    const int64_t B = P - fixed_prompt_tokens(hp);
    if (B < k_min_output_tokens + 1) return {};
    const int64_t avail = B - k_min_output_tokens;
    std::vector<int32_t> span, positions;
    // Markers only add positions to the tokens, so the free positions bound the token count from
    // above.
    int64_t lo = 0, hi = avail;
    while (lo < hi) {
        // Rounds up, because lo = mid would never advance otherwise: with lo 3 and hi 4, rounding
        // down gives 3 again.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        build_audio_span(hp, static_cast<int32_t>(mid), span, positions);
        if (static_cast<int64_t>(span.size()) > avail)
            hi = mid - 1;
        else
            lo = mid;
    }
    return {static_cast<int64_t>(ms_per_audio_token(hp) * static_cast<double>(lo)), static_cast<double>(lo)};
}

void set_session_limits(ravlin_model& model, const MossHParams& hp) {
    const MaxAudio max = moss_max_audio_ms(hp);
    // Written before the early return below, so unusable settings still set it, to 0.
    model.caps.max_audio_ms = max.ms;
    const int64_t P = hp.decoder.max_position_embeddings, K = fixed_prompt_tokens(hp);
    if (P < 1 || hp.frontend.hop_length < 1 || hp.frontend.sample_rate < 1) return;
    model.context_limited = true;
    model.fixed_max_audio = false;
    model.max_context = static_cast<int32_t>(P);
    model.prompt_tokens = static_cast<int32_t>(K);
    model.reserve_tokens = k_min_output_tokens;
    // Spreads the maximum over all free positions, so the cost of markers is averaged in: 2240.5 /
    // 30 is about 74.7 ms, against 80 for a bare audio token. The added 0.5 lets the product, cut
    // to whole milliseconds, come back to 2240 despite rounding. With no audio the divisor could
    // be 0, hence the other branch.
    model.ms_per_context_token = max.ms > 0 && P - K >= k_min_output_tokens + 1
                                     ? (static_cast<double>(max.ms) + 0.5) / static_cast<double>(P - K - k_min_output_tokens)
                                     : ms_per_audio_token(hp);
    const audio_llm::DecoderKeys& d = hp.decoder;
    // Keys and values for each layer; the 64-bit factor comes first so that the whole product is
    // 64 bits wide.
    model.kv_values_per_token = int64_t{2} * d.n_kv_heads * d.head_dim * d.n_layers;
}

// load_header comes with the weight table and the family record; it runs:
//   auto model = std::make_unique<MossModel>();
//   model->arch = &arch;
//   RAVLIN_TRY(read_moss_header(loader, *model, model->tokenizer, model->hparams));
ravlin_status read_moss_header(const Loader& loader, ravlin_model& model, Tokenizer& tok, MossHParams& hp) {
    // Must run first: the hotword test, eos_id and the vocabulary size below all read the
    // tokenizer.
    RAVLIN_TRY(read_recognition_header(loader, model, tok, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_moss_hparams(loader.gguf, hp));
    // A context without room for one audio token after the fixed prompt and
    // the output reserve would refuse every clip as too long.
    RAVLIN_TRY(audio_llm::check_context_room(k_tag, "stt.moss.decoder.max_position_embeddings",
                                             hp.decoder.max_position_embeddings,
                                             fixed_prompt_tokens(hp) + k_min_output_tokens, 1));
    // Both branches write the bit, so a value set earlier does not outlive a failed rebuild.
    const uint64_t vocabulary_bit = uint64_t{1} << RAVLIN_FEATURE_VOCABULARY;
    if (moss_supports_hotwords(tok, hp))
        model.features |= vocabulary_bit;
    else
        model.features &= ~vocabulary_bit;
    // These two come from the tokenizer, not from moss keys, and must be set before
    // check_vocabulary compares them with the decoder's size.
    hp.eos_id = tok.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(tok.pieces.size());
    RAVLIN_TRY(audio_llm::check_vocabulary(k_messages, hp.tokenizer_vocab, hp.decoder.vocab_size, hp.eos_id));
    set_session_limits(model, hp);
    return RAVLIN_OK;
}

// Reading only held the ids to a general ceiling; here the limit is this model's vocab_size, so
// the id equal to vocab_size is already refused. Each entry carries its key and index, which lets
// the message name prompt_prefix_tokens[1] rather than just the array.
ravlin_status check_file_token_ids(const MossHParams& hp) {
    std::vector<audio_llm::TokenIdKey> ids = {{"stt.moss.audio_token_id", hp.audio_token_id}};
    audio_llm::add_token_id_array(ids, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens);
    audio_llm::add_token_id_array(ids, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens);
    audio_llm::add_token_id_array(ids, "stt.moss.prompt_instruction_head_tokens", hp.prompt_instruction_head_tokens);
    audio_llm::add_token_id_array(ids, "stt.moss.prompt_instruction_tail_tokens", hp.prompt_instruction_tail_tokens);
    audio_llm::add_token_id_array(ids, "stt.moss.digit_tokens", hp.digit_tokens);
    return audio_llm::check_token_ids(k_messages, ids, hp.decoder.vocab_size);
}

}  // namespace ravlin::moss
