// Fun-ASR-Nano hyper-parameters: keys, checks, chat pieces, capabilities,
// context limits, the header load and the front end.
#include <cstdint>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm/audio_llm.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::funasr_nano {
namespace {

// Logs the message and yields the load error, so each rule below can be a single return statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Zeros are left to the positive rules below; the tensors pin the exact sizes.
using audio_llm::count_to;
// For a value that is read and kept but that no rule in check() looks at; zero is allowed, and the
// ceiling is 1048576.
constexpr Bounds k_kept{0, 1 << 20, "ceiling"};

// The bounds here limit each number on its own. How the numbers must relate to each other is left
// to check(), which runs once all of them are read. A file without the low frame rate key counts
// as using it.
void read_adaptor_keys(KeyReader& r, FunAsrNanoHParams& hp) {
    r.u32("adaptor.n_blocks", count_to(audio_llm::k_max_blocks), hp.adaptor_n_blocks)
        .u32("adaptor.encoder_dim", count_to(audio_llm::k_max_width), hp.encoder_dim)
        .u32("adaptor.llm_dim", count_to(audio_llm::k_max_width), hp.llm_dim)
        .u32("adaptor.pre_ffn_dim", {1, audio_llm::k_max_width, "ceiling"}, hp.pre_ffn_dim)
        .u32("adaptor.block_ffn_dim", count_to(audio_llm::k_max_width), hp.block_ffn_dim)
        .u32("adaptor.n_heads", count_to(audio_llm::k_max_heads), hp.adaptor_n_heads)
        .u32("adaptor.d_head", count_to(audio_llm::k_max_head_dim), hp.d_head)
        .f32("adaptor.layer_norm_eps", audio_llm::k_eps_range, hp.layer_norm_eps)
        .str("adaptor.activation", k_any, hp.adaptor_activation)
        .u32("adaptor.downsample_rate", k_kept, hp.downsample_rate)
        .opt_bool("adaptor.use_low_frame_rate", true, hp.use_low_frame_rate);
}

// A file without the tie key counts as tied, the only form that check() accepts.
void read_decoder_keys(KeyReader& r, FunAsrNanoHParams& hp) {
    r.u32("decoder.n_layers", count_to(audio_llm::k_max_blocks), hp.n_layers)
        .u32("decoder.hidden_size", count_to(audio_llm::k_max_width), hp.hidden_size)
        .u32("decoder.intermediate_size", count_to(audio_llm::k_max_width), hp.intermediate_size)
        .u32("decoder.n_heads", count_to(audio_llm::k_max_heads), hp.dec_n_heads)
        .u32("decoder.n_kv_heads", count_to(audio_llm::k_max_heads), hp.n_kv_heads)
        .u32("decoder.head_dim", count_to(audio_llm::k_max_head_dim), hp.head_dim)
        .u32("decoder.vocab_size", {1, audio_llm::k_max_vocab, "ceiling"}, hp.vocab_size)
        .u32("decoder.max_position_embeddings", {1, audio_llm::k_max_context_positions, "the context ceiling"},
             hp.max_position_embeddings)
        .f32("decoder.rms_norm_eps", audio_llm::k_eps_range, hp.rms_norm_eps)
        .f32("decoder.rope_theta", audio_llm::k_rope_theta_range, hp.rope_theta)
        .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .str("decoder.activation", k_any, hp.dec_activation);
}

// One reader passes through all the groups, and an error in any of them comes out in the status at
// the end. The numbers are therefore not to be used until that status is good.
ravlin_status read_keys(const gguf_context* ctx, FunAsrNanoHParams& hp) {
    KeyReader r(ctx, k_tag, "stt.funasr_nano.");
    sanm::read_sanm_encoder_keys(r, hp.enc);
    read_adaptor_keys(r, hp);
    read_decoder_keys(r, hp);
    read_kaldi_frontend_keys(r, "stt.frontend.", hp.fe);
    return r.opt_bool("apply_cmvn", false, hp.apply_cmvn).status();
}

// The order matters: sizes are shown to be positive before they divide anything, and the first
// broken rule ends the check, so each message can rely on the rules above it.
ravlin_status check(const FunAsrNanoHParams& hp) {
    RAVLIN_TRY(sanm::check_sanm_encoder(hp.enc, k_tag));
    RAVLIN_TRY(sanm::check_sanm_input_width(hp.enc, hp.fe.num_mels, hp.fe.lfr_m, k_tag));
    if (hp.enc.attention_type != "sanm")
        return fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc.attention_type.c_str());
    // The product is taken in 64 bits so that large values from the file cannot overflow: 8 heads
    // of 64 need a width of exactly 512. The adaptor graph splits and rejoins its rows on this
    // rule.
    if (hp.adaptor_n_heads < 1 || hp.d_head < 1 || int64_t{hp.llm_dim} != int64_t{hp.adaptor_n_heads} * hp.d_head)
        return fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.llm_dim, hp.adaptor_n_heads,
                    hp.d_head);
    if (hp.adaptor_activation != "relu")
        return fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                    hp.adaptor_activation.c_str());
    // This must come before the remainder below, which would otherwise divide by zero for a file
    // with no key/value heads.
    if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1)
        return fail("funasr_nano: decoder hparams must be positive");
    // Every key/value head serves the same number of query heads: 16 over 8 gives pairs, 16 over 6
    // is refused.
    if (hp.dec_n_heads % hp.n_kv_heads != 0)
        return fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.n_kv_heads);
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.funasr_nano.decoder.head_dim", hp.head_dim));
    // Two names for the same function, so both are accepted.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return fail("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                    "dec.token_embd.weight as the lm_head)");
    // The adaptor's rows take the place of token embeddings at the placeholders, so both need the
    // same width.
    if (hp.llm_dim != hp.hidden_size)
        return fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.llm_dim, hp.hidden_size);
    if (hp.fe.type != "kaldi_fbank_lfr")
        return fail("funasr_nano: unsupported frontend type \"%s\"", hp.fe.type.c_str());
    if (hp.fe.window != "hamming") return fail("funasr_nano: unsupported frontend window \"%s\"", hp.fe.window.c_str());
    if (hp.fe.normalize != "none")
        return fail("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
                    "at convert)",
                    hp.fe.normalize.c_str());
    if (hp.fe.fbank_style != "kaldi_htk")
        return fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fe.fbank_style.c_str());
    // The adaptor reads the encoder's output rows.
    if (hp.encoder_dim != hp.enc.d_model)
        return fail("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.encoder_dim, hp.enc.d_model);
    if (!kaldi_frontend_sizes_positive(hp.fe)) return fail("funasr_nano: frontend dimensions must be positive");
    // The front end is later built with empty CMVN tables, so a file that asks for CMVN has to
    // stop here.
    if (hp.apply_cmvn)
        return fail("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN tables)");
    // A context without room for one placeholder after the prompt and output
    // reserves would refuse every clip as too long.
    return audio_llm::check_context_room(k_tag, "stt.funasr_nano.decoder.max_position_embeddings",
                                         hp.max_position_embeddings, k_prompt_reserve + k_output_reserve, 1);
}

}  // namespace

// On failure hp may already hold some or all of the file's values; only a good status makes it
// usable.
ravlin_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

// Each piece has to be a single entry of the vocabulary, since the prompt is put together from
// these ids. The first missing piece ends the search, and the fields after it are not set.
ravlin_status lookup_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out) {
    const std::pair<const char*, int32_t ChatTokens::*> pieces[] = {
        {"<|im_start|>", &ChatTokens::im_start_id}, {"<|im_end|>", &ChatTokens::im_end_id},
        {"\xC4\x8A", &ChatTokens::newline_id},      {"system", &ChatTokens::system_id},
        {"user", &ChatTokens::user_id},             {"assistant", &ChatTokens::assistant_id}};
    for (const auto& [piece, field] : pieces) {
        out.*field = tokenizer.find(piece);
        if (out.*field < 0) return fail("funasr_nano: chat-template piece \"%s\" not in tokenizer", piece);
    }
    return RAVLIN_OK;
}

// Handed to the header reader, which applies it to the model. Each feature is one bit at the
// position of its enum value, and no timestamps are offered.
void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_NONE,
                           (uint64_t{1} << RAVLIN_FEATURE_ITN) | (uint64_t{1} << RAVLIN_FEATURE_VOCABULARY));
}

// Turns the context positions left after both reserves back into time. With a hop of 160 at 16
// kHz, lfr_n = 6 and the low frame rate, a placeholder stands for 8 * 6 * 160 = 7680 samples or
// 480 ms, so 100 placeholders give 48000 ms. Sizes that make no sense give 0.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp) {
    if (hp.max_position_embeddings <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.fe.lfr_n <= 0 ||
        hp.max_position_embeddings < k_prompt_reserve + k_output_reserve + 1)
        return 0;
    // The test above leaves at least one position, so the difference is positive and its cast to
    // unsigned cannot wrap.
    const uint64_t placeholders = static_cast<uint64_t>(hp.max_position_embeddings - k_prompt_reserve - k_output_reserve);
    const uint64_t frames = placeholders * (hp.use_low_frame_rate ? 8u : 1u);
    const uint64_t samples = frames * static_cast<uint64_t>(hp.fe.lfr_n) * static_cast<uint64_t>(hp.fe.hop_length);
    // Multiplying before dividing keeps the part below a full second; the result is rounded down
    // to a whole millisecond.
    return samples * 1000u / static_cast<uint64_t>(hp.fe.sample_rate);
}

// Gives the model the same limits in parts, so that a session with a smaller context can work out
// its own. If a size is not positive the model is left as it was, which also avoids a division by
// zero.
void set_context_limits(ravlin_model& model, const FunAsrNanoHParams& hp) {
    if (hp.max_position_embeddings <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.fe.lfr_n <= 0)
        return;
    model.context_limited = true;
    model.fixed_max_audio = false;
    model.max_context = hp.max_position_embeddings;
    model.prompt_tokens = k_prompt_reserve;
    model.reserve_tokens = k_output_reserve;
    // The time of one placeholder by the same rule as the audio limit, 480 ms in the example
    // there, but kept as a double because other sizes need not give whole milliseconds.
    model.ms_per_context_token = static_cast<double>(hp.fe.lfr_n) * (hp.use_low_frame_rate ? 8.0 : 1.0) *
                                 hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
    // The 2 counts keys and values. 8 heads of 64 over 4 layers store 8 * 64 * 4 * 2 = 4096 values
    // for each token. The first factor is 64-bit, which makes the whole product 64-bit.
    model.kv_values_per_token = int64_t{hp.n_kv_heads} * hp.head_dim * hp.n_layers * 2;
}

// The steps build on each other: the chat ids need the tokenizer, and the limits need checked
// hyper-parameters. A failure part of the way leaves the outputs partly filled.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                FunAsrNanoHParams& hp, ChatTokens& chat, std::string& chat_template) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    // A file without a chat template still loads; only a key that cannot be read properly is an
    // error.
    RAVLIN_TRY(KeyReader(loader.gguf, k_tag).opt_str("tokenizer.chat_template", "", k_any, chat_template).status());
    RAVLIN_TRY(lookup_chat_tokens(tokenizer, chat));
    RAVLIN_TRY(read_funasr_nano_hparams(loader.gguf, hp));
    // Done after the checks, so the limit is worked out from sizes that are known to be positive.
    model.caps.max_audio_ms = static_cast<int64_t>(funasr_nano_max_audio_ms(hp));
    set_context_limits(model, hp);
    hp.n_vocab = static_cast<int32_t>(tokenizer.pieces.size());
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    // Token ids are used as rows of the embedding, and the output layer shares that table, so the
    // tokenizer and the decoder must agree on the count.
    if (hp.vocab_size != hp.n_vocab)
        return fail("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
    // The decode loop recognises the end of an answer by this id; without it only the guard or the
    // budget could stop a run.
    if (hp.eos_id < 0) return fail("funasr_nano: GGUF tokenizer has no eos_token_id");
    // Finished rows of a batched decode feed the end id to the embedding.
    return check_row_id(k_tag, "tokenizer.ggml.eos_token_id", hp.eos_id, hp.vocab_size, "token embedding");
}

// The two empty lists are the CMVN tables. This relies on hp having passed check(), which refuses
// a file that wants CMVN applied. The caller owns the front end it gets through out.
ravlin_status make_frontend(const FunAsrNanoHParams& hp, std::unique_ptr<KaldiFbankFrontend>& out) {
    return make_kaldi_frontend(kaldi_fbank_params(hp.fe, hp.apply_cmvn, {}, {}), k_tag, out);
}

}  // namespace ravlin::funasr_nano
