#include "arch/canary/canary.h"

#include <memory>
#include <set>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary {

const encdec::FamilyKeys k_keys = {
    k_tag,
    "stt.canary.",
    false,
    {"decoder.n_layers", "decoder.d_model", "decoder.n_heads", "decoder.d_ff", "decoder.max_position"},
    "d_model",
    false,
    " (only \"hann\")",
    "",
    "",
};

namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Feature-mask bit set by every recognition family.
constexpr int k_feature_bit3 = 3;

struct SpecialKey {
    const char* name;  // "stt.canary.special.<name>_id"
    int32_t CanarySpecialIds::*field;
    bool required;
};

// In reading order: the three required ids first.
constexpr SpecialKey k_special_keys[] = {
    {"startoftranscript", &CanarySpecialIds::startoftranscript, true},
    {"endoftext", &CanarySpecialIds::endoftext, true},
    {"pad", &CanarySpecialIds::pad, true},
    {"startofcontext", &CanarySpecialIds::startofcontext, false},
    {"nospeech", &CanarySpecialIds::nospeech, false},
    {"pnc", &CanarySpecialIds::pnc, false},
    {"nopnc", &CanarySpecialIds::nopnc, false},
    {"itn", &CanarySpecialIds::itn, false},
    {"noitn", &CanarySpecialIds::noitn, false},
    {"timestamp", &CanarySpecialIds::timestamp, false},
    {"notimestamp", &CanarySpecialIds::notimestamp, false},
    {"diarize", &CanarySpecialIds::diarize, false},
    {"nodiarize", &CanarySpecialIds::nodiarize, false},
    {"spkchange", &CanarySpecialIds::spkchange, false},
    {"audioseparator", &CanarySpecialIds::audioseparator, false},
    {"transcribe", &CanarySpecialIds::transcribe, false},
    {"translate", &CanarySpecialIds::translate, false},
};

std::string special_key(const char* name) { return std::string("stt.canary.special.") + name + "_id"; }
std::string language_key(const std::string& code) { return "stt.canary.special.lang." + code + "_id"; }

// Kept only when the codes are a string list and both integer lists match it.
void read_aggregate_table(const gguf_context* ctx, CanaryHParams& hp) {
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    if (hp.single_sp) return;
    if (read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) != KvResult::found) return;
    const bool ok = read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == KvResult::found &&
                    read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == KvResult::found &&
                    hp.lang_offsets.size() == hp.lang_codes.size() && hp.lang_sizes.size() == hp.lang_codes.size();
    if (ok) return;
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
}

ravlin_status read_special_ids(const gguf_context* ctx, CanarySpecialIds& ids) {
    ids = CanarySpecialIds{};
    for (const SpecialKey& k : k_special_keys) {
        const std::string key = special_key(k.name);
        switch (read_token_id_kv(ctx, key.c_str(), ids.*k.field)) {
            case KvResult::found: break;
            case KvResult::absent:
                if (k.required) return fail("%s: required special-token KV missing: %s", k_tag, key.c_str());
                break;
            case KvResult::wrong_type:
                if (k.required) return fail("%s: special-token KV %s has wrong type", k_tag, key.c_str());
                return fail("%s: optional special-token KV %s has wrong type", k_tag, key.c_str());
        }
    }
    return RAVLIN_OK;
}

// Candidates: the aggregate codes (whatever single_sp says), then the declared
// languages, each once; a code without its key is left out.
ravlin_status read_language_tokens(const gguf_context* ctx, CanaryHParams& hp) {
    hp.lang_token_codes.clear();
    hp.lang_token_ids.clear();
    std::vector<std::string> candidates, declared;
    if (read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", candidates) != KvResult::found) candidates.clear();
    if (read_string_array_kv(ctx, "general.languages", declared) == KvResult::found)
        candidates.insert(candidates.end(), declared.begin(), declared.end());
    std::set<std::string> seen;
    for (const std::string& code : candidates) {
        if (!seen.insert(code).second) continue;
        const std::string key = language_key(code);
        int32_t id = -1;
        switch (read_token_id_kv(ctx, key.c_str(), id)) {
            case KvResult::absent: break;
            case KvResult::found:
                hp.lang_token_codes.push_back(code);
                hp.lang_token_ids.push_back(id);
                break;
            case KvResult::wrong_type: return fail("%s: %s wrong type", k_tag, key.c_str());
        }
    }
    return RAVLIN_OK;
}

ravlin_status read_translation_pairs(const gguf_context* ctx, CanaryHParams& hp) {
    hp.translation_pairs.clear();
    if (read_string_array_kv(ctx, "stt.translation.pairs", hp.translation_pairs) == KvResult::wrong_type)
        return fail("%s: stt.translation.pairs wrong type", k_tag);
    return RAVLIN_OK;
}

// Ids that would reach the embedding lookup must lie inside it; negative
// optional ids mean absent.
ravlin_status check_ids_in_vocabulary(const CanaryHParams& hp) {
    for (const SpecialKey& k : k_special_keys) {
        const int32_t id = hp.special.*k.field;
        if (id >= hp.vocab_size)
            return fail("%s: special-token KV %s (%d) is outside the %d-token vocabulary", k_tag,
                        special_key(k.name).c_str(), id, hp.vocab_size);
    }
    for (size_t i = 0; i < hp.lang_token_ids.size(); ++i)
        if (hp.lang_token_ids[i] >= hp.vocab_size)
            return fail("%s: language-token KV %s (%d) is outside the %d-token vocabulary", k_tag,
                        language_key(hp.lang_token_codes[i]).c_str(), hp.lang_token_ids[i], hp.vocab_size);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(encdec::read_encoder_keys(ctx, k_keys, hp.encoder));
    RAVLIN_TRY(encdec::read_decoder_sizes(ctx, k_keys, hp.decoder));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.canary.decoder.vocab_size", k_tag, hp.vocab_size));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.canary.decoder.activation", k_tag, hp.decoder.activation));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.pre_ln", k_tag, true, hp.pre_ln));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.learn_positional_encodings", k_tag, false,
                                     hp.learn_positional_encodings));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.canary.decoder.encoder_decoder_proj", k_tag, false,
                                     hp.encoder_decoder_proj));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.canary.tokenizer.prompt_format", k_tag, hp.prompt_format));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.canary.tokenizer.single_sp", k_tag, false, hp.single_sp));
    read_aggregate_table(ctx, hp);
    RAVLIN_TRY(read_special_ids(ctx, hp.special));
    RAVLIN_TRY(read_language_tokens(ctx, hp));
    RAVLIN_TRY(read_translation_pairs(ctx, hp));
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, k_keys, hp.frontend));

    RAVLIN_TRY(encdec::check_encoder(k_keys, hp.encoder));
    RAVLIN_TRY(encdec::check_decoder(k_keys, hp.decoder, hp.vocab_size));
    // Without the bridge the encoder output feeds the decoder's cross attention directly.
    if (!hp.encoder_decoder_proj && hp.encoder.d_model != hp.decoder.d_model)
        return fail("%s: encoder d_model (%d) != decoder d_model (%d) and no encoder_decoder_proj bridge", k_tag,
                    hp.encoder.d_model, hp.decoder.d_model);
    RAVLIN_TRY(encdec::check_frontend(k_keys, hp.frontend));
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return fail("%s: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", k_tag,
                    hp.prompt_format.c_str());
    return check_ids_in_vocabulary(hp);
}

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 1;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.features |= (uint64_t{1} << k_feature_bit3) | (uint64_t{1} << RAVLIN_FEATURE_PNC);
}

int64_t canary_max_audio_ms(const CanaryHParams& hp) { return encdec::max_audio_ms(hp.encoder, hp.frontend); }

ravlin_status read_canary_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, CanaryHParams& hp) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    RAVLIN_TRY(encdec::read_common_header(loader.gguf, model, tokenizer));
    RAVLIN_TRY(read_canary_hparams(loader.gguf, hp));

    const uint64_t prefix_bit = uint64_t{1} << RAVLIN_FEATURE_TRANSCRIPT_PREFIX;
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
        model.features |= prefix_bit;
    else
        model.features &= ~prefix_bit;
    encdec::set_session_limits(model, hp.encoder, hp.decoder, hp.frontend, k_prompt_reserve, k_extra_reserve);

    const auto n_tokens = static_cast<int32_t>(tokenizer.pieces.size());
    if (n_tokens > 0 && n_tokens != hp.vocab_size)
        return fail("%s: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", k_tag, n_tokens, hp.vocab_size);
    hp.bos_id = tokenizer.bos_id;
    hp.eos_id = tokenizer.eos_id >= 0 ? tokenizer.eos_id : hp.special.endoftext;
    if (hp.eos_id < 0)
        return fail("%s: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
                    "regenerate GGUF",
                    k_tag);
    // Finished rows of a batched decode feed this id to the embedding.
    if (hp.eos_id >= hp.vocab_size)
        return fail("%s: eos_token_id %d is outside the %d-token vocabulary", k_tag, hp.eos_id, hp.vocab_size);
    return RAVLIN_OK;
}

const encdec::Family& family() {
    static const encdec::Family f = {
        k_tag,
        encdec::Style::canary,
        {"dec.layer.%d", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down", "dec.norm", "dec.head.weight",
         "dec.head.bias", "enc.proj"},
        true,
        false,
    };
    return f;
}

const encdec::TensorTable& tensor_table() {
    static const encdec::TensorTable t = encdec::make_tensor_table(family());
    return t;
}

encdec::Geometry geometry_of(const CanaryHParams& hp) {
    encdec::Geometry g;
    g.encoder = hp.encoder;
    g.decoder = hp.decoder;
    g.num_mels = hp.frontend.num_mels;
    g.vocab = hp.vocab_size;
    g.bridge = hp.encoder_decoder_proj;
    g.log_softmax = true;
    return g;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<CanaryModel>();
    model->arch = &arch;
    model->family = &family();
    RAVLIN_TRY(read_canary_header(loader, *model, model->tok, model->hp));
    model->frontend = model->hp.frontend;
    model->eos_id = model->hp.eos_id;
    model->geo = geometry_of(model->hp);
    *out = model.release();
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto& m = *static_cast<CanaryModel*>(base);
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    ggml_tensor* e = ggml_get_tensor(m.weight_ctx, "dec.embed.token.weight");
    if (!e) return fail("canary: missing tensor \"dec.embed.token.weight\"");
    if (e->ne[0] != m.hp.decoder.d_model || e->ne[1] != m.hp.vocab_size || ggml_n_dims(e) > 2)
        return fail("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                    static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                    static_cast<long long>(m.hp.decoder.d_model), static_cast<long long>(m.hp.vocab_size));
    return encdec::load_model_weights(loader, params, tensor_table(), m, false);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return encdec::init_context_slot(model, arch, params, out);
}

}  // namespace

const Arch arch = {
    .name = k_arch_name,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = canary_run,
    .run_batch = canary_run_batch,
    .run_validate = canary_run_validate,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::canary
