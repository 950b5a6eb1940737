/*
 * Turns a GGUF header into checked hyperparameters, session limits and the fixed token ids around
 * the audio, and holds two numeric helpers for preparing weights and positions.
 * `read_canary_qwen_header` drives the work: the tokenizer and capabilities come first, then the
 * keys and the relations between them, then the limits, and last the vocabulary checks and prompt
 * ids, which need both tokenizer and hyperparameters. The first failing step ends the load with
 * its status. The locator's upper bound is left to `check_file_token_ids`, so a header can be read
 * for its metadata even when that id lies past the vocabulary.
 */
#include <cmath>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/granite_nar/granite_nar_invariants.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "graph/rel_pos_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary_qwen {

// The entries are matched by position and used as format strings, so their order and their
// placeholders must stay in step with `FamilyMessages`. The vocabulary-range line, for example,
// takes a name, an id and the vocabulary size.
const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "canary_qwen: chat-template piece \"%s\" not in tokenizer",
    "canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "canary_qwen: GGUF tokenizer has no eos_token_id",
    "canary_qwen: %s (%d) is outside the vocabulary (%d)",
    "canary_qwen: frontend sample_rate and hop_length must be positive",
    "canary_qwen: frontend settings rejected: %s",
    "canary_qwen: \"%s\" has wrong type",
};

namespace {

// Logs the formatted line and yields the load error, so a check can refuse in a single return
// statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Spelled in full because it serves a raw GGUF lookup, a reader without a prefix and the log
// lines.
constexpr const char* k_locator_key = "stt.canary_qwen.perception.audio_locator_id";

// Checks relations between keys, which the range of a single key cannot express. The order
// matters: head counts are known to be positive before anything divides by them.
ravlin_status check_hparams(const CanaryQwenHParams& hp) {
    const audio_llm::DecoderKeys& d = hp.decoder;
    // Head counts divide below and in the positional-bias shapes.
    if (hp.encoder.n_heads <= 0 || d.n_heads <= 0 || d.n_kv_heads <= 0)
        return fail("%s: encoder n_heads and decoder n_heads / n_kv_heads must be positive", k_tag);
    // Each key/value head serves an equal group of attention heads, so 2 heads with 3 key/value
    // heads are refused.
    if (d.n_heads % d.n_kv_heads != 0)
        return fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", k_tag, d.n_heads, d.n_kv_heads);
    // Multiplied in 64 bits. Once this equals the 32-bit hidden size, the plain 32-bit product in
    // the next check cannot overflow.
    if (int64_t{d.n_heads} * d.head_dim != d.hidden_size)
        return fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", k_tag, d.n_heads, d.head_dim,
                    d.hidden_size);
    if (hp.perception.output_dim != d.n_heads * d.head_dim)
        return fail("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                    k_tag, hp.perception.output_dim, d.hidden_size);
    // An odd head size can pass the product check above, as 16 heads of size 1 do for a width of
    // 16, so it needs its own refusal.
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.canary_qwen.decoder.head_dim", d.head_dim));
    if (hp.perception.audio_locator_id < 0) return fail("%s: audio_locator_id must be >= 0", k_tag);
    if (hp.encoder.subsampling_factor != 8 || hp.frontend.num_mels != 128)
        return fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", k_tag,
                    hp.encoder.subsampling_factor, hp.frontend.num_mels);
    // A context without room for one audio frame after the prompt and output
    // reserves would refuse every clip as too long.
    return audio_llm::check_context_room(k_tag, "stt.canary_qwen.decoder.max_position_embeddings",
                                         d.max_position_embeddings, k_prompt_reserve + k_output_reserve, 1);
}

}  // namespace

// The keys are read in one chain whose status is looked at once, at the end. On failure `hp` may
// be partly filled and must not be used.
ravlin_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    using audio_llm::count_to;
    CanaryQwenEncoder& e = hp.encoder;
    audio_llm::DecoderKeys& d = hp.decoder;
    audio_llm::FrontendKeys& f = hp.frontend;
    KeyReader r(ctx, k_tag, "stt.canary_qwen.");
    audio_llm::read_encoder_size(r, e.n_layers, e.d_model, e.n_heads);
    // These count ranges let 0 through. A head count of 0 is therefore refused later, in
    // `check_hparams`, and a projection width of 0 means "same as the decoder".
    r.u32("encoder.d_ff", count_to(audio_llm::k_max_width), e.d_ff)
        .u32("encoder.conv_kernel", {1, 1023, "ceiling"}, e.conv_kernel)
        .u32("encoder.subsampling_factor", count_to(64), e.subsampling_factor)
        .u32("encoder.subsampling_channels", count_to(audio_llm::k_max_width), e.subsampling_channels)
        .u32("encoder.pos_emb_max_len", count_to(1 << 20), e.pos_emb_max_len)
        .then([&]() -> ravlin_status {
            // Not an error when absent or of another type: the required reader's
            // line is logged and the width follows the decoder.
            const int64_t id = gguf_find_key(ctx, "stt.canary_qwen.perception.output_dim");
            // The index is tested first because the type query needs a key that exists.
            if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) {
                log_msg(RAVLIN_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", k_tag,
                        "stt.canary_qwen.perception.output_dim");
                // 0 marks the width as unset until `decoder.hidden_size` has been read further
                // down the chain.
                hp.perception.output_dim = 0;
                return RAVLIN_OK;
            }
            return KeyReader(ctx, k_tag, "stt.canary_qwen.")
                .u32("perception.output_dim", count_to(audio_llm::k_max_width), hp.perception.output_dim)
                .status();
        })
        .then([&]() -> ravlin_status {
            const int64_t id = gguf_find_key(ctx, k_locator_key);
            // `GGUF_TYPE_COUNT` is not the type of any real key, so an absent key fails the same
            // test as a mistyped one.
            const gguf_type type = id < 0 ? GGUF_TYPE_COUNT : gguf_get_kv_type(ctx, id);
            // Files may store the id signed or unsigned. An unsigned 4294967295 is refused by the
            // range below instead of wrapping to -1.
            if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32)
                return fail("%s: missing or invalid %s", k_tag, k_locator_key);
            // A negative id is refused below in the family's words.
            return KeyReader(ctx, k_tag)
                .token_id(k_locator_key, {INT32_MIN, audio_llm::k_token_id_bounds.hi, "the vocabulary ceiling"},
                          hp.perception.audio_locator_id)
                .status();
        })
        .u32("decoder.n_layers", count_to(audio_llm::k_max_blocks), d.n_layers)
        .u32("decoder.hidden_size", count_to(audio_llm::k_max_width), d.hidden_size)
        .u32("decoder.intermediate_size", count_to(audio_llm::k_max_width), d.intermediate_size)
        .u32("decoder.n_heads", count_to(audio_llm::k_max_heads), d.n_heads)
        .u32("decoder.n_kv_heads", count_to(audio_llm::k_max_heads), d.n_kv_heads)
        .u32("decoder.head_dim", count_to(audio_llm::k_max_head_dim), d.head_dim)
        .u32("decoder.max_position_embeddings", {1, audio_llm::k_max_context_positions, "the context ceiling"},
             d.max_position_embeddings)
        .u32("decoder.vocab_size", {1, audio_llm::k_max_vocab, "ceiling"}, d.vocab_size)
        .f32("decoder.rms_norm_eps", audio_llm::k_eps_range, d.rms_norm_eps)
        .f32("decoder.rope_theta", audio_llm::k_rope_theta_range, d.rope_theta)
        .opt_bool("decoder.tie_word_embeddings", true, d.tie_word_embeddings)
        .then([&]() -> ravlin_status {
            // Has to come after `decoder.hidden_size` in the chain; earlier it would copy a width
            // that had not been read.
            if (hp.perception.output_dim == 0) hp.perception.output_dim = d.hidden_size;
            return RAVLIN_OK;
        })
        .prefix("stt.frontend.")
        .u32("sample_rate", count_to(audio_llm::k_max_sample_rate), f.sample_rate)
        .u32("num_mels", count_to(audio_llm::k_max_mels), f.num_mels)
        .u32("n_fft", count_to(audio_llm::k_max_fft), f.n_fft)
        .u32("win_length", count_to(audio_llm::k_max_fft), f.win_length)
        .u32("hop_length", count_to(audio_llm::k_max_fft), f.hop_length)
        .f32("pre_emphasis", closed(0.0, 1.0), f.pre_emphasis)
        .f32("f_min", closed(0.0, audio_llm::k_max_sample_rate), f.f_min)
        .f32("f_max", closed(0.0, audio_llm::k_max_sample_rate), f.f_max)
        .str("pad_mode", k_any, f.pad_mode)
        .str("normalize", k_any, f.normalize);
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

// Longest clip that fits the context, at one position per encoder frame. A factor of 8 and a hop
// of 160 make 1280 samples, or 80 ms at 16 kHz, so 4096 positions less the 288 reserved give 3808
// x 80 = 304640 ms.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp) {
    const int64_t P = hp.decoder.max_position_embeddings, factor = hp.encoder.subsampling_factor;
    const int64_t hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    const int64_t reserve = k_prompt_reserve + k_output_reserve;
    // This also keeps `P - reserve` positive before it is cast to unsigned. A context equal to the
    // reserve gives 0.
    if (P <= reserve || factor <= 0 || hop <= 0 || sr <= 0) return 0;
    // Dividing once, at the end, loses less than a millisecond in total: 100 frames of 1280
    // samples at 22050 Hz give 5804 ms, where rounding each frame to 58 ms would give 5800.
    return static_cast<int64_t>(static_cast<uint64_t>(factor) * static_cast<uint64_t>(hop) *
                                static_cast<uint64_t>(P - reserve) * 1000u / static_cast<uint64_t>(sr));
}

// The maximum length is written in every case, but the other limits only when all their inputs are
// positive. A context of exactly the reserve still counts as limited, with a maximum of 0 ms.
void set_session_limits(ravlin_model& model, const CanaryQwenHParams& hp) {
    model.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
    const audio_llm::DecoderKeys& d = hp.decoder;
    const int32_t factor = hp.encoder.subsampling_factor, hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    if (d.max_position_embeddings <= 0 || factor <= 0 || hop <= 0 || sr <= 0) return;
    model.context_limited = true;
    model.max_context = d.max_position_embeddings;
    model.prompt_tokens = k_prompt_reserve;
    model.reserve_tokens = k_output_reserve;
    // The cast comes first, so the product is made in double and fractions of a millisecond
    // survive.
    model.ms_per_context_token = static_cast<double>(hop) * factor * 1000.0 / sr;
    // The 2 stands for one key and one value. Two key/value heads of size 4 over 3 layers store 2
    // x 2 x 4 x 3 = 48 values per token.
    model.kv_values_per_token = int64_t{2} * d.n_kv_heads * d.head_dim * d.n_layers;
}

// Each piece must exist in the vocabulary under this exact text, or the load fails with the
// family's message naming it. The prompt builder below takes only the two markers from here; the
// role words go through the encoder with their newline.
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    return audio_llm::resolve_chat_pieces(tok, k_messages,
                                          {{"<|im_start|>", &chat.im_start},
                                           {"<|im_end|>", &chat.im_end},
                                           {"user", &chat.user},
                                           {"assistant", &chat.assistant}});
}

// Encodes the parts of the chat template that do not depend on the clip, so that a run only has to
// put the audio between them. The prefix is the start marker, "user", a newline and the
// instruction; the suffix closes that turn and opens the assistant's.
ravlin_status build_static_prompt_segments(const Tokenizer& tok, const ChatTokens& chat, std::vector<int32_t>& prefix,
                                           std::vector<int32_t>& suffix) {
    if (!tok.has_encoder())
        return fail("canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
    // Reused for each piece, which relies on `encode` replacing the old contents; appended ids
    // would repeat earlier text in the suffix.
    std::vector<int32_t> ids;
    if (ravlin_status st = tok.encode("user\nTranscribe the following: ", ids); st != RAVLIN_OK)
        return log_error_status(st, "canary_qwen: prefix BPE encode failed");
    // Assignment discards whatever the caller's vector held, so a second call does not lengthen
    // the prompt.
    prefix = {chat.im_start};
    prefix.insert(prefix.end(), ids.begin(), ids.end());
    suffix = {chat.im_end};
    RAVLIN_TRY(tok.encode("\n", ids));
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.push_back(chat.im_start);
    RAVLIN_TRY(tok.encode("assistant\n", ids));
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    return RAVLIN_OK;
}

ravlin_status read_canary_qwen_header(const Loader& loader, ravlin_model& model, Tokenizer& tok,
                                      CanaryQwenHParams& hp, ChatTokens& chat, std::vector<int32_t>& prefix_ids,
                                      std::vector<int32_t>& suffix_ids) {
    // The fixed capabilities are one operation with Granite NAR's.
    RAVLIN_TRY(read_recognition_header(loader, model, tok, k_default_variant, granite_nar::apply_family_invariants));
    RAVLIN_TRY(read_canary_qwen_hparams(loader.gguf, hp));
    set_session_limits(model, hp);
    // Copied before the vocabulary check, which compares the tokenizer's size with the decoder's
    // and needs the end token. A missing start token is not refused here.
    hp.tokenizer_vocab = static_cast<int32_t>(tok.pieces.size());
    hp.bos_id = tok.bos_id;
    hp.eos_id = tok.eos_id;
    RAVLIN_TRY(audio_llm::check_vocabulary(k_messages, hp.tokenizer_vocab, hp.decoder.vocab_size, hp.eos_id));
    RAVLIN_TRY(resolve_chat_tokens(tok, chat));
    return build_static_prompt_segments(tok, chat, prefix_ids, suffix_ids);
}

// Covers the upper end of the locator's range, which depends on the model's own vocabulary;
// negative ids were already refused with the hyperparameters.
ravlin_status check_file_token_ids(const CanaryQwenHParams& hp) {
    return audio_llm::check_token_ids(k_messages, {{k_locator_key, hp.perception.audio_locator_id}},
                                      hp.decoder.vocab_size);
}

// Folds batch normalisation into one multiply and one add per channel: gamma * (x - mean) /
// sqrt(var + eps) + beta equals x * scale + shift. With gamma 1, beta 0, mean -2 and var + eps =
// 0.25, the scale is 2 and the shift 4. The eps keeps a channel of zero variance from dividing by
// zero.
void fuse_batch_norm(const float* gamma, const float* beta, const float* mean, const float* var, int64_t n,
                     float* scale, float* shift) {
    for (int64_t c = 0; c < n; ++c) {
        scale[c] = gamma[c] / std::sqrt(var[c] + k_bn_eps);
        shift[c] = beta[c] - mean[c] * scale[c];
    }
}

// `n` counts encoder frames, not rows: 3 frames give 5 rows, for the offsets 2 down to -2, the
// same shape as the graph's position input.
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t width, int32_t n) {
    conformer::relative_position_table(width, 2 * n - 1, table, inv_freq);
}

}  // namespace ravlin::canary_qwen
