// Granite Speech hyper-parameters, chat pieces, capabilities and the header load.
#include <set>
#include <utility>

#include "arch/granite/granite.h"
#include "arch/granite/granite_context.h"
#include "core/gguf_keys.h"
#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin::granite {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

constexpr int k_feature_bit3 = 3;  // set by every recognition family
constexpr int32_t k_query_rows = 3;  // rows of "proj.query"
constexpr int32_t k_context_reserve = 320;  // prompt (64) and output (256) positions
constexpr int32_t k_prompt_reserve = 64;
constexpr int32_t k_output_reserve = 256;

ravlin_status read_keys(const gguf_context* ctx, GraniteHParams& hp) {
    GraniteEncoderHParams& e = hp.encoder;
    GraniteProjectorHParams& p = hp.projector;
    GraniteDecoderHParams& d = hp.decoder;
    GraniteFrontendHParams& f = hp.frontend;
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                              {
                                  {"stt.variant", hp.variant, ""},
                                  {"stt.granite.encoder.n_layers", e.n_layers},
                                  {"stt.granite.encoder.hidden", e.hidden},
                                  {"stt.granite.encoder.n_heads", e.n_heads},
                                  {"stt.granite.encoder.head_dim", e.head_dim},
                                  {"stt.granite.encoder.input_dim", e.input_dim},
                                  {"stt.granite.encoder.output_dim", e.output_dim},
                                  {"stt.granite.encoder.feedforward_mult", e.feedforward_mult},
                                  {"stt.granite.encoder.conv_kernel_size", e.conv_kernel_size},
                                  {"stt.granite.encoder.conv_expansion", e.conv_expansion},
                                  {"stt.granite.encoder.max_pos_emb", e.max_pos_emb},
                                  {"stt.granite.encoder.context_size", e.context_size},
                              }));
    e.cat_hidden_layers.clear();
    if (read_int32_array_kv(ctx, "stt.granite.encoder.cat_hidden_layers", e.cat_hidden_layers) ==
        KvResult::wrong_type)
        return fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    RAVLIN_TRY(read_key_table(ctx, k_tag,
                          {
                              {"stt.granite.projector.n_layers", p.n_layers},
                              {"stt.granite.projector.hidden", p.hidden},
                              {"stt.granite.projector.intermediate", p.intermediate},
                              {"stt.granite.projector.n_heads", p.n_heads},
                              {"stt.granite.projector.encoder_hidden_size", p.encoder_hidden_size},
                              {"stt.granite.projector.cross_attn_frequency", p.cross_attn_frequency},
                              {"stt.granite.projector.hidden_act", p.hidden_act},
                              {"stt.granite.projector.layer_norm_eps", p.layer_norm_eps},
                              {"stt.granite.projector.max_pos_emb", p.max_pos_emb},
                              {"stt.granite.projector.position_embedding_type", p.position_embedding_type},
                              {"stt.granite.decoder.n_layers", d.n_layers},
                              {"stt.granite.decoder.hidden_size", d.hidden_size},
                              {"stt.granite.decoder.intermediate_size", d.intermediate_size},
                              {"stt.granite.decoder.n_heads", d.n_heads},
                              {"stt.granite.decoder.n_kv_heads", d.n_kv_heads},
                              {"stt.granite.decoder.head_dim", d.head_dim},
                              {"stt.granite.decoder.hidden_act", d.hidden_act},
                              {"stt.granite.decoder.rms_norm_eps", d.rms_norm_eps},
                              {"stt.granite.decoder.rope_theta", d.rope_theta},
                              {"stt.granite.decoder.max_position_embeddings", d.max_position_embeddings},
                              {"stt.granite.decoder.tie_word_embeddings", d.tie_word_embeddings, false},
                              {"stt.granite.decoder.vocab_size", d.vocab_size},
                              {"stt.granite.decoder.embedding_multiplier", d.embedding_multiplier},
                              {"stt.granite.decoder.logits_scaling", d.logits_scaling},
                              {"stt.granite.decoder.attention_multiplier", d.attention_multiplier},
                              {"stt.granite.decoder.residual_multiplier", d.residual_multiplier},
                              {"stt.granite.audio_token_id", hp.audio_token_id},
                              {"stt.granite.downsample_rate", hp.downsample_rate},
                              {"stt.granite.window_size", hp.window_size},
                          }));
    encdec::FamilyKeys fam{};
    fam.tag = k_tag;
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, fam, f));
    return read_key_table(ctx, k_tag,
                          {
                              {"stt.frontend.mel_norm", f.mel_norm, "htk"},
                              {"stt.frontend.center", f.center, true},
                          });
}

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v <= 0) return false;
    return true;
}

ravlin_status check(const GraniteHParams& hp) {
    const GraniteEncoderHParams& e = hp.encoder;
    const GraniteProjectorHParams& p = hp.projector;
    const GraniteDecoderHParams& d = hp.decoder;
    const GraniteFrontendHParams& f = hp.frontend;
    if (!positive({e.n_layers, e.hidden, e.n_heads, e.head_dim, e.input_dim, e.output_dim, e.feedforward_mult,
                   e.conv_kernel_size, e.conv_expansion, e.max_pos_emb, e.context_size}))
        return fail("granite: encoder hparams must be positive");
    if (int64_t{e.n_heads} * e.head_dim != e.hidden)
        return fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", e.n_heads, e.head_dim, e.hidden);
    if (e.context_size > e.max_pos_emb)
        return fail("granite: context_size (%d) > max_pos_emb (%d)", e.context_size, e.max_pos_emb);
    const int64_t n_cat = static_cast<int64_t>(e.cat_hidden_layers.size());
    const int64_t cat_width = int64_t{e.hidden} * (1 + n_cat);
    if (p.encoder_hidden_size != cat_width)
        return fail("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
                    "%lld) = %lld",
                    p.encoder_hidden_size, e.hidden, static_cast<long long>(n_cat), static_cast<long long>(cat_width));
    for (int32_t entry : e.cat_hidden_layers)
        if (static_cast<uint32_t>(entry) >= static_cast<uint32_t>(e.n_layers))
            return fail("granite: cat_hidden_layers entry %d out of range [0, %d)", entry, e.n_layers);
    if (!positive({p.n_layers, p.hidden, p.intermediate, p.n_heads, p.encoder_hidden_size}))
        return fail("granite: projector hparams must be positive");
    if (p.hidden % p.n_heads != 0)
        return fail("granite: projector hidden (%d) not divisible by n_heads (%d)", p.hidden, p.n_heads);
    if (p.hidden_act != "gelu")
        return fail("granite: unsupported projector hidden_act \"%s\" (only gelu)", p.hidden_act.c_str());
    if (p.position_embedding_type != "absolute")
        return fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                    p.position_embedding_type.c_str());
    if (!positive({d.n_layers, d.hidden_size, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate_size}))
        return fail("granite: decoder hparams must be positive");
    if (d.n_heads % d.n_kv_heads != 0)
        return fail("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    if (int64_t{d.n_heads} * d.head_dim != d.hidden_size)
        return fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", d.n_heads, d.head_dim, d.hidden_size);
    if (d.hidden_act != "silu" && d.hidden_act != "swish")
        return fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
    // NaN counts as not positive: it would turn every logit into NaN.
    if (!(d.embedding_multiplier > 0) || !(d.logits_scaling > 0) || !(d.attention_multiplier > 0) ||
        !(d.residual_multiplier > 0))
        return fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                    static_cast<double>(d.embedding_multiplier), static_cast<double>(d.logits_scaling),
                    static_cast<double>(d.attention_multiplier), static_cast<double>(d.residual_multiplier));
    if (f.type != "mel") return fail("granite: unsupported frontend type \"%s\"", f.type.c_str());
    if (f.normalize != "per_utterance")
        return fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", f.normalize.c_str());
    if (f.mel_norm != "htk")
        return fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", f.mel_norm.c_str());
    // Taps the encoder cannot honour: entries count blocks from 1, and each
    // block is tapped once, so the projector would read a narrower output.
    std::set<int32_t> seen;
    for (int32_t entry : e.cat_hidden_layers) {
        if (entry == 0) return fail("granite: cat_hidden_layers entry 0 taps no block (entries count blocks from 1)");
        if (!seen.insert(entry).second) return fail("granite: cat_hidden_layers entry %d is listed twice", entry);
    }
    if (int64_t{e.input_dim} != int64_t{2} * f.num_mels)
        return fail("granite: encoder input_dim (%d) != 2 * num_mels (%d): the stacked frames would not fill it",
                    e.input_dim, f.num_mels);
    return RAVLIN_OK;
}

granite_context::Geometry windows_of(const GraniteHParams& hp) {
    return {hp.window_size,
            hp.downsample_rate,
            hp.frontend.hop_length,
            hp.frontend.sample_rate,
            hp.decoder.max_position_embeddings,
            k_context_reserve};
}

}  // namespace

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    model.caps.supports_translate = 1;
    model.features |= uint64_t{1} << k_feature_bit3;
}

ravlin_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& out) {
    const std::pair<const char*, int32_t*> required[] = {
        {"<|audio|>", &out.audio}, {"<|end_of_text|>", &out.end_of_text}, {"<|pad|>", &out.pad}};
    for (const auto& [piece, id] : required) {
        *id = tok.find(piece);
        if (*id < 0) return fail("granite: tokenizer missing required piece \"%s\"", piece);
    }
    out.start_of_role = tok.find("<|start_of_role|>");
    out.end_of_role = tok.find("<|end_of_role|>");
    return RAVLIN_OK;
}

int64_t granite_max_audio_ms(const GraniteHParams& hp) { return granite_context::max_audio_ms(windows_of(hp)); }

ravlin_status read_granite_header(const Loader& loader, GraniteModel& model) {
    const gguf_context* ctx = loader.gguf;
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    model.set_languages({});
    RAVLIN_TRY(read_capability_kv(ctx, model.caps));
    bool on = false;
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.word_timestamps", k_tag, false, on));
    if (!on) model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    const std::pair<const char*, int> switches[] = {
        {"stt.capability.speaker_diarization", RAVLIN_FEATURE_DIARIZATION},
        {"stt.capability.vocabulary", RAVLIN_FEATURE_VOCABULARY},
        {"stt.capability.transcript_prefix", RAVLIN_FEATURE_TRANSCRIPT_PREFIX},
    };
    for (const auto& [key, bit] : switches) {
        RAVLIN_TRY(read_optional_bool_kv(ctx, key, k_tag, false, on));
        if (on)
            model.features |= uint64_t{1} << bit;
        else
            model.features &= ~(uint64_t{1} << bit);
    }
    RAVLIN_TRY(read_languages_kv(ctx, model));
    RAVLIN_TRY(model.tok.load(ctx));
    // A template of another type is logged by the reader and otherwise ignored.
    if (read_optional_string_kv(ctx, "tokenizer.chat_template", k_tag, "", model.chat_template) != RAVLIN_OK)
        model.chat_template.clear();
    RAVLIN_TRY(resolve_chat_tokens(model.tok, model.chat));
    GraniteHParams& hp = model.hparams;
    RAVLIN_TRY(read_granite_hparams(ctx, hp));
    model.caps.max_audio_ms = granite_max_audio_ms(hp);
    const GraniteDecoderHParams& d = hp.decoder;
    granite_context::set_context_limits(model, windows_of(hp), k_prompt_reserve, k_output_reserve, d.n_kv_heads,
                                        d.head_dim, d.n_layers);
    hp.bos_id = model.tok.bos_id;
    hp.eos_id = model.tok.eos_id;
    hp.pad_id = model.chat.pad;
    hp.tokenizer_vocab_size = static_cast<int32_t>(model.tok.pieces.size());
    if (hp.tokenizer_vocab_size != d.vocab_size)
        return fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab_size, d.vocab_size);
    if (hp.eos_id < 0) return fail("granite: tokenizer has no eos_token_id");
    return RAVLIN_OK;
}

ravlin_status check_projector_windows(const GraniteHParams& hp) {
    if (hp.window_size < 1) return fail("granite: projector window_size must be at least 1 (got %d)", hp.window_size);
    if (hp.downsample_rate < 1)
        return fail("granite: projector downsample_rate must be at least 1 (got %d)", hp.downsample_rate);
    const int32_t q = hp.window_size / hp.downsample_rate;
    if (q != k_query_rows)
        return fail("granite: window_size / downsample_rate = %d / %d gives %d queries per window, but \"proj.query\" "
                    "has %d rows",
                    hp.window_size, hp.downsample_rate, q, k_query_rows);
    return RAVLIN_OK;
}

ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows) {
    return granite_conformer::compute_mel_encoder_input(frontend, pcm, n, threads, k_tag, rows, n_rows);
}

}  // namespace ravlin::granite
