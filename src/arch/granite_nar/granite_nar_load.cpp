// Granite Speech NAR hyper-parameters, capabilities, limits and the header load.
#include <algorithm>
#include <climits>

#include "arch/granite/granite_context.h"
#include "arch/granite_nar/granite_nar.h"
#include "audio_llm/audio_llm.h"
#include "core/gguf_keys.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite_nar {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr int k_feature_bit3 = 3;  // set by every recognition family
constexpr int32_t k_text_reserve = 256;  // decoder positions kept for the slotted hypothesis

ravlin_status read_keys(const gguf_context* ctx, GraniteNarHParams& hp) {
    GraniteNarEncoderHParams& e = hp.encoder;
    GraniteNarProjectorHParams& p = hp.projector;
    GraniteNarTextHParams& t = hp.text;
    GraniteNarFrontendHParams& f = hp.frontend;
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                              {
                                  {"stt.granite_nar.encoder.n_layers", e.n_layers},
                                  {"stt.granite_nar.encoder.hidden", e.hidden},
                                  {"stt.granite_nar.encoder.n_heads", e.n_heads},
                                  {"stt.granite_nar.encoder.head_dim", e.head_dim},
                                  {"stt.granite_nar.encoder.input_dim", e.input_dim},
                                  {"stt.granite_nar.encoder.output_dim", e.output_dim},
                                  {"stt.granite_nar.encoder.bpe_output_dim", e.bpe_output_dim},
                                  {"stt.granite_nar.encoder.bpe_pool_window", e.bpe_pool_window},
                              }));
    // Logged like any required key, then read as 0.
    if (read_required_u32_kv(ctx, "stt.granite_nar.encoder.bpe_blank_id", k_tag, e.bpe_blank_id) != RAVLIN_OK)
        e.bpe_blank_id = 0;
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                              {
                                  {"stt.granite_nar.encoder.self_cond_layer", e.self_cond_layer},
                                  {"stt.granite_nar.encoder.feedforward_mult", e.feedforward_mult},
                                  {"stt.granite_nar.encoder.conv_kernel_size", e.conv_kernel_size},
                                  {"stt.granite_nar.encoder.conv_expansion", e.conv_expansion},
                                  {"stt.granite_nar.encoder.max_pos_emb", e.max_pos_emb},
                                  {"stt.granite_nar.encoder.context_size", e.context_size},
                              }));
    switch (read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", e.layer_indices)) {
        case KvResult::absent: e.layer_indices = {-1}; break;
        case KvResult::found: break;
        case KvResult::wrong_type: return fail("%s: encoder.layer_indices wrong type", k_tag);
    }
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                              {
                                  {"stt.granite_nar.projector.n_layers", p.n_layers},
                                  {"stt.granite_nar.projector.hidden", p.hidden},
                                  {"stt.granite_nar.projector.mlp_ratio", p.mlp_ratio},
                                  {"stt.granite_nar.projector.n_heads", p.n_heads},
                                  {"stt.granite_nar.projector.encoder_dim", p.encoder_dim},
                                  {"stt.granite_nar.projector.num_encoder_layers", p.num_encoder_layers},
                                  {"stt.granite_nar.projector.block_size", p.block_size},
                                  {"stt.granite_nar.projector.downsample_rate", p.downsample_rate},
                                  {"stt.granite_nar.projector.llm_dim", p.llm_dim},
                                  {"stt.granite_nar.projector.layernorm_eps", p.layernorm_eps},
                                  {"stt.granite_nar.projector.attn_bias", p.attn_bias, true},
                                  {"stt.granite_nar.projector.mlp_bias", p.mlp_bias, true},
                                  {"stt.granite_nar.scale_projected_embeddings", hp.scale_projected_embeddings, true},
                                  {"stt.granite_nar.text.n_layers", t.n_layers},
                                  {"stt.granite_nar.text.hidden", t.hidden},
                                  {"stt.granite_nar.text.intermediate", t.intermediate},
                                  {"stt.granite_nar.text.n_heads", t.n_heads},
                                  {"stt.granite_nar.text.n_kv_heads", t.n_kv_heads},
                                  {"stt.granite_nar.text.head_dim", t.head_dim},
                                  {"stt.granite_nar.text.hidden_act", t.hidden_act},
                                  {"stt.granite_nar.text.rms_norm_eps", t.rms_norm_eps},
                                  {"stt.granite_nar.text.rope_theta", t.rope_theta},
                                  {"stt.granite_nar.text.max_position_embeddings", t.max_position_embeddings},
                                  {"stt.granite_nar.text.tie_word_embeddings", t.tie_word_embeddings, true},
                                  {"stt.granite_nar.text.vocab_size", t.vocab_size},
                                  {"stt.granite_nar.text.embedding_multiplier", t.embedding_multiplier},
                                  {"stt.granite_nar.text.logits_scaling", t.logits_scaling},
                                  {"stt.granite_nar.text.attention_multiplier", t.attention_multiplier},
                                  {"stt.granite_nar.text.residual_multiplier", t.residual_multiplier},
                                  {"stt.granite_nar.text.bos_id", t.bos_id},
                                  {"stt.granite_nar.text.eos_id", t.eos_id},
                                  {"stt.granite_nar.text.pad_id", t.pad_id},
                                  {"stt.frontend.type", f.type},
                                  {"stt.frontend.sample_rate", f.sample_rate},
                                  {"stt.frontend.num_mels", f.num_mels},
                                  {"stt.frontend.n_fft", f.n_fft},
                                  {"stt.frontend.win_length", f.win_length},
                                  {"stt.frontend.hop_length", f.hop_length},
                                  {"stt.frontend.window", f.window},
                                  {"stt.frontend.normalize", f.normalize},
                                  {"stt.frontend.pad_mode", f.pad_mode, "reflect"},
                                  {"stt.frontend.mel_norm", f.mel_norm, "htk"},
                              }));
    hp.ctc_chars.clear();
    if (read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KvResult::wrong_type)
        return fail("%s: ctc_chars wrong type", k_tag);
    return RAVLIN_OK;
}

granite_context::Geometry windows_of(const GraniteNarHParams& hp) {
    return {hp.projector.block_size,          hp.projector.downsample_rate, hp.frontend.hop_length,
            hp.frontend.sample_rate,          hp.text.max_position_embeddings, k_text_reserve};
}

}  // namespace

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.features |= uint64_t{1} << k_feature_bit3;
}

ravlin_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    if (static_cast<size_t>(hp.projector.num_encoder_layers) != hp.encoder.layer_indices.size())
        return fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_tag,
                    hp.projector.num_encoder_layers, hp.encoder.layer_indices.size());
    if (hp.text.hidden != hp.projector.llm_dim)
        return fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_tag, hp.text.hidden, hp.projector.llm_dim);
    return RAVLIN_OK;
}

int64_t GraniteNarModel::max_audio_ms_within(int32_t n_ctx) const {
    const int32_t B = hp.projector.block_size, rate = hp.projector.downsample_rate, q = rate > 0 ? B / rate : 0;
    const auto need = [&](int64_t n) -> int64_t {
        if (!mel || B < 1 || q < 1) return -1;
        const int64_t T = granite_conformer::paired_frame_rows(mel->frames_out_for(static_cast<uint64_t>(n)));
        if (T < 1) return 0;
        if (T > INT32_MAX) return INT64_MAX;
        const int64_t windows = (T + B - 1) / B;
        return audio_embedding_count(static_cast<int32_t>(std::min<int64_t>(q * windows, INT32_MAX)),
                                     static_cast<int32_t>(T), rate) +
               int64_t{k_text_reserve};
    };
    return audio_llm::longest_clip_ms(need, n_ctx, caps.sample_rate);
}

int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp) {
    return granite_context::max_audio_ms(windows_of(hp));
}

ravlin_status read_granite_nar_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                      GraniteNarHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_granite_nar_hparams(loader.gguf, hp));
    hp.text.bos_id = tokenizer.bos_id;
    hp.text.eos_id = tokenizer.eos_id;
    if (tokenizer.eos_id < 0) return fail("granite_nar: tokenizer has no eos_token_id");
    const int32_t vocab = static_cast<int32_t>(tokenizer.pieces.size());
    if (vocab != hp.text.vocab_size)
        return fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", vocab, hp.text.vocab_size);
    // The end-of-text id fills the insertion slots of the decoder's input rows, and
    // the BPE classes but the blank are decoder ids too.
    RAVLIN_TRY(check_row_id(k_tag, "tokenizer.ggml.eos_token_id", tokenizer.eos_id, vocab, "token embedding"));
    RAVLIN_TRY(check_count(k_tag, "stt.granite_nar.encoder.bpe_output_dim", hp.encoder.bpe_output_dim, 0,
                           int64_t{vocab} + 1, "the text vocabulary and the blank"));
    model.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    // A BPE window pads the encoder frames to its width.
    RAVLIN_TRY(check_window_frames(k_tag, "stt.granite_nar.encoder.bpe_pool_window", hp.encoder.bpe_pool_window,
                                   model.caps.max_audio_ms, hp.frontend.sample_rate, hp.frontend.hop_length));
    const GraniteNarTextHParams& t = hp.text;
    granite_context::set_context_limits(model, windows_of(hp), 0, k_text_reserve, t.n_kv_heads, t.head_dim,
                                        t.n_layers);
    return RAVLIN_OK;
}

ravlin_status check_weight_geometry(const GraniteNarHParams& hp) {
    const GraniteNarEncoderHParams& e = hp.encoder;
    const GraniteNarProjectorHParams& p = hp.projector;
    const GraniteNarTextHParams& t = hp.text;
    if (e.context_size <= 0 || p.block_size <= 0 || p.downsample_rate <= 0 || p.n_heads <= 0 || t.n_kv_heads <= 0)
        return fail("granite_nar: encoder context_size, projector block_size, downsample_rate and n_heads and text "
                    "n_kv_heads must be positive (got %d, %d, %d, %d, %d)",
                    e.context_size, p.block_size, p.downsample_rate, p.n_heads, t.n_kv_heads);
    if (p.block_size % p.downsample_rate != 0)
        return fail("granite_nar: projector block_size (%d) is not a multiple of downsample_rate (%d)", p.block_size,
                    p.downsample_rate);
    if (p.encoder_dim != e.hidden)
        return fail("granite_nar: projector encoder_dim (%d) != encoder hidden (%d)", p.encoder_dim, e.hidden);
    if (e.layer_indices.empty())
        return fail("granite_nar: encoder.layer_indices is empty; the projector has no encoder layer to read");
    if (e.n_layers < 2)
        return fail("granite_nar: %d encoder block(s); the mid-stack CTC head needs at least 2", e.n_layers);
    // Query heads share key/value heads in whole groups.
    if (t.n_heads <= 0 || t.n_heads % t.n_kv_heads != 0)
        return fail("granite_nar: text n_heads (%d) is not a positive multiple of n_kv_heads (%d)", t.n_heads,
                    t.n_kv_heads);
    // The block attention reads table rows max_pos_emb - c + 1 .. max_pos_emb + c - 1.
    if (int64_t{e.max_pos_emb} < int64_t{e.context_size} - 1)
        return fail("granite_nar: max_pos_emb (%d) < context_size - 1 (%d): the block attention would read past the "
                    "relative-position table",
                    e.max_pos_emb, e.context_size - 1);
    return RAVLIN_OK;
}

ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows) {
    return granite_conformer::compute_mel_encoder_input(frontend, pcm, n, threads, k_tag, rows, n_rows);
}

}  // namespace ravlin::granite_nar
