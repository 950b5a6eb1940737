// Voxtral Realtime hyper-parameters: keys, checks, capabilities and the header load.
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral_realtime {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

const std::string k_prefix = "stt.voxtral_realtime.";

// Absent keeps 32; another type than u32 is refused.
ravlin_status read_pad_id(const gguf_context* ctx, int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, (k_prefix + "streaming_pad_token_id").c_str(), v)) {
        case KvResult::absent: return RAVLIN_OK;
        case KvResult::found: out = static_cast<int32_t>(v); return RAVLIN_OK;
        default: return fail("voxtral_realtime: streaming_pad_token_id wrong type");
    }
}

ravlin_status read_keys(const gguf_context* ctx, HParams& hp) {
    const char* t = k_tag;
    const auto req = [&](const char* name, int32_t& out) {
        return read_required_u32_kv(ctx, (k_prefix + name).c_str(), t, out);
    };
    const auto req_f32 = [&](const char* name, float& out) {
        return read_required_f32_kv(ctx, (k_prefix + name).c_str(), t, out);
    };
    EncoderHParams& e = hp.encoder;
    RAVLIN_TRY(req("encoder.n_layers", e.n_layers));
    RAVLIN_TRY(req("encoder.d_model", e.d_model));
    RAVLIN_TRY(req("encoder.n_heads", e.n_heads));
    RAVLIN_TRY(req("encoder.n_kv_heads", e.n_kv_heads));
    RAVLIN_TRY(req("encoder.head_dim", e.head_dim));
    RAVLIN_TRY(req("encoder.ffn_dim", e.ffn_dim));
    RAVLIN_TRY(req("encoder.num_mel_bins", e.num_mel_bins));
    RAVLIN_TRY(req("encoder.max_position_embeddings", e.max_position_embeddings));
    RAVLIN_TRY(req("encoder.sliding_window", e.sliding_window));
    RAVLIN_TRY(req_f32("encoder.rope_theta", e.rope_theta));
    RAVLIN_TRY(req_f32("encoder.rms_norm_eps", e.rms_norm_eps));
    RAVLIN_TRY(read_required_string_kv(ctx, (k_prefix + "encoder.hidden_act").c_str(), t, e.hidden_act));
    RAVLIN_TRY(voxtral::read_projector_keys(ctx, k_prefix, t, hp.projector));
    RAVLIN_TRY(req("projector.audio_length_per_tok", hp.projector.audio_length_per_tok));
    RAVLIN_TRY(voxtral::read_decoder_keys(ctx, k_prefix, t, hp.decoder, true, &hp.decoder.sliding_window));
    TimeHParams& tm = hp.time;
    RAVLIN_TRY(req("time.default_num_delay_tokens", tm.default_num_delay_tokens));
    RAVLIN_TRY(req_f32("time.embed_theta", tm.embed_theta));
    RAVLIN_TRY(req("time.embed_dim", tm.embed_dim));
    RAVLIN_TRY(req("time.ada_hidden", tm.ada_hidden));
    RAVLIN_TRY(read_pad_id(ctx, hp.streaming_pad_token_id));
    FrontendHParams& f = hp.frontend;
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, t, f, &f.global_log_mel_max));
    return voxtral::read_mel_norm_and_center(ctx, t, f.mel_norm, f.center);
}

ravlin_status check(const HParams& hp) {
    const EncoderHParams& e = hp.encoder;
    const ProjectorHParams& p = hp.projector;
    const DecoderHParams& d = hp.decoder;
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.head_dim <= 0 || e.ffn_dim <= 0 ||
        e.num_mel_bins <= 0 || e.sliding_window <= 0)
        return fail("voxtral_realtime: encoder hparams must be positive");
    if (e.n_heads != e.n_kv_heads) return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    RAVLIN_TRY(voxtral::check_projector_width(k_tag, p, e.d_model));
    RAVLIN_TRY(voxtral::check_decoder_sizes(k_tag, d));
    if (!d.tie_word_embeddings) return fail("voxtral_realtime: decoder expects tied lm_head");
    if (d.hidden_act != "silu" && d.hidden_act != "swish")
        return fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", d.hidden_act.c_str());
    if (e.hidden_act != "silu" && e.hidden_act != "swish")
        return fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", e.hidden_act.c_str());
    if (p.hidden_act != "gelu")
        return fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", p.hidden_act.c_str());
    if (hp.time.embed_dim != d.hidden_size)
        return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time.embed_dim, d.hidden_size);
    if (hp.frontend.type != "mel")
        return fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    // Every run divides by these (samples per token, encoder frames per token)
    // and a window of 0 would mask every key.
    if (p.downsample_factor < 1)
        return fail("voxtral_realtime: projector downsample_factor must be positive (got %d)", p.downsample_factor);
    if (p.audio_length_per_tok < 1)
        return fail("voxtral_realtime: projector audio_length_per_tok must be positive (got %d)",
                    p.audio_length_per_tok);
    if (d.sliding_window < 1)
        return fail("voxtral_realtime: decoder sliding_window must be positive (got %d)", d.sliding_window);
    // The audio-LLM skeleton's front-end check (sample rate and hop of at least 1) follows here.
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.caps.supports_translate = 0;
    model.caps.supports_streaming = 1;
    model.caps.supports_spec_decode = 1;
    model.features |= uint64_t{1} << 3;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, HParams& hp,
                                RealtimeSpecials& specials) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = 0;
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id;
    hp.n_vocab = static_cast<int32_t>(tokenizer.pieces.size());
    // The audio-LLM skeleton's vocabulary check (against decoder.vocab_size) follows here.
    specials = {hp.bos_id, hp.streaming_pad_token_id, hp.eos_id, k_left_pad_tokens};
    if (specials.bos_id < 0 || specials.eos_id < 0) return fail("voxtral_realtime: tokenizer missing bos/eos id");
    // The prompt embeds the pad id: it must name a row of the embedding.
    if (specials.streaming_pad_id < 0 || specials.streaming_pad_id >= hp.decoder.vocab_size)
        return fail("voxtral_realtime: invalid streaming_pad token id");
    return RAVLIN_OK;
}

}  // namespace ravlin::voxtral_realtime
