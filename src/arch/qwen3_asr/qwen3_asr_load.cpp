#include "arch/qwen3_asr/qwen3_asr.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::qwen3_asr {

const audio_llm::FamilyMessages k_messages = {
    k_tag,
    "qwen3_asr: chat-template piece \"%s\" not in tokenizer",
    "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)",
    "qwen3_asr: GGUF tokenizer has no eos_token_id",
    "qwen3_asr: %s (%d) is outside the vocabulary (%d)",
    "qwen3_asr: frontend sample_rate and hop_length must be positive",
    "qwen3_asr: frontend settings rejected: %s",
    "qwen3_asr: \"%s\" has wrong type",
};

namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

ravlin_status check_hparams(const QwenAsrHParams& hp) {
    const QwenAsrEncoder& e = hp.encoder;
    const QwenAsrDecoder& d = hp.decoder;
    RAVLIN_TRY(audio_llm::require_positive(
        k_tag, "encoder",
        {e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.downsample_hidden, e.output_dim, e.num_mel_bins}));
    RAVLIN_TRY(audio_llm::check_encoder_heads(k_tag, e.d_model, e.n_heads));
    RAVLIN_TRY(audio_llm::require_positive(
        k_tag, "decoder", {d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}));
    RAVLIN_TRY(audio_llm::check_decoder_heads(k_tag, d));
    RAVLIN_TRY(audio_llm::check_decoder_act(k_tag, d));
    RAVLIN_TRY(audio_llm::check_encoder_gelu(k_tag, e.activation));
    RAVLIN_TRY(audio_llm::check_frontend_type(k_tag, hp.frontend));
    if (!d.tie_word_embeddings)
        return fail("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
                    "lm_head)");
    const int32_t sections = d.rope_mrope_section_t + d.rope_mrope_section_h + d.rope_mrope_section_w;
    if (sections != d.head_dim / 2)
        return fail("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer "
                    "valid",
                    sections, d.head_dim / 2);
    if (!d.rope_mrope_interleaved)
        return fail("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                    "interleaved MRoPE layout");
    if (e.output_dim != d.hidden_size)
        return fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                    e.output_dim, d.hidden_size);
    // The single-utterance path packs the front-end's rows, the convolutions
    // and the batch packing read encoder.num_mel_bins of them.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return fail("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                    e.num_mel_bins);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    QwenAsrEncoder& e = hp.encoder;
    QwenAsrDecoder& d = hp.decoder;
    audio_llm::KeyReader r(ctx, k_messages, "stt.qwen3_asr.");
    r.u32("encoder.n_layers", e.n_layers)
        .u32("encoder.d_model", e.d_model)
        .u32("encoder.n_heads", e.n_heads)
        .u32("encoder.ffn_dim", e.ffn_dim)
        .u32("encoder.num_mel_bins", e.num_mel_bins)
        .u32("encoder.downsample_hidden", e.downsample_hidden)
        .u32("encoder.output_dim", e.output_dim)
        .u32("encoder.max_source_positions", e.max_source_positions)
        .u32("encoder.n_window", e.n_window)
        .u32("encoder.n_window_infer", e.n_window_infer)
        .u32("encoder.conv_chunksize", e.conv_chunksize)
        .str("encoder.activation", e.activation);
    audio_llm::read_decoder_core(r, d);
    r.u32("decoder.rope_mrope_section_t", d.rope_mrope_section_t)
        .u32("decoder.rope_mrope_section_h", d.rope_mrope_section_h)
        .u32("decoder.rope_mrope_section_w", d.rope_mrope_section_w)
        .opt_bool("decoder.rope_mrope_interleaved", true, d.rope_mrope_interleaved);
    audio_llm::read_decoder_limits(r, d);
    r.u32("audio_token_id", hp.audio_token_id)
        .u32("audio_start_token_id", hp.audio_start_token_id)
        .u32("audio_end_token_id", hp.audio_end_token_id);
    audio_llm::read_frontend_keys(r, hp.frontend);
    RAVLIN_TRY(r.status());
    return check_hparams(hp);
}

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.features |= 0x188;  // bit 3 (every recognition family), vocabulary, context prompt
}

ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    return audio_llm::resolve_chat_pieces(tok, k_messages,
                                          {{"<|im_start|>", &chat.im_start},
                                           {"<|im_end|>", &chat.im_end},
                                           {"\xC4\x8A", &chat.newline},  // "Ċ", U+010A
                                           {"system", &chat.system},
                                           {"user", &chat.user},
                                           {"assistant", &chat.assistant}});
}

int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp) {
    const int64_t P = hp.decoder.max_position_embeddings, h = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    const int64_t reserve = k_limit_prompt_tokens + k_min_output_tokens;
    if (P <= reserve || h < 1 || sr < 1) return 0;
    return (P - reserve) * h * (k_frames_per_token * 1000) / sr;
}

void set_session_limits(ravlin_model& model, const QwenAsrHParams& hp) {
    const QwenAsrDecoder& d = hp.decoder;
    if (d.max_position_embeddings < 1) {
        model.caps.max_audio_ms = 0;
        return;
    }
    model.caps.max_audio_ms = qwen3_asr_max_audio_ms(hp);
    const int32_t h = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    if (h < 1 || sr < 1) return;
    model.context_limited = true;
    model.max_context = d.max_position_embeddings;
    model.prompt_tokens = k_limit_prompt_tokens;
    model.reserve_tokens = k_limit_reserve_tokens;
    model.ms_per_context_token = h * static_cast<double>(k_frames_per_token) * 1000.0 / sr;
    model.kv_values_per_token = int64_t{2} * d.n_kv_heads * d.head_dim * d.n_layers;
}

// load_header comes with the weight table and the family record; it runs:
//   auto model = std::make_unique<QwenAsrModel>();
//   model->arch = &arch;
//   RAVLIN_TRY(read_qwen3_asr_header(loader, *model, model->tokenizer, model->hparams, model->chat));
ravlin_status read_qwen3_asr_header(const Loader& loader, ravlin_model& model, Tokenizer& tok, QwenAsrHParams& hp,
                                    ChatTokens& chat) {
    RAVLIN_TRY(read_recognition_header(loader, model, tok, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(resolve_chat_tokens(tok, chat));
    RAVLIN_TRY(read_qwen3_asr_hparams(loader.gguf, hp));
    set_session_limits(model, hp);
    hp.eos_id = tok.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(tok.pieces.size());
    return audio_llm::check_vocabulary(k_messages, hp.tokenizer_vocab, hp.decoder.vocab_size, hp.eos_id);
}

ravlin_status check_file_token_ids(const QwenAsrHParams& hp) {
    return audio_llm::check_token_ids(k_messages,
                                          {{"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
                                           {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
                                           {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id}},
                                          hp.decoder.vocab_size);
}

}  // namespace ravlin::qwen3_asr
