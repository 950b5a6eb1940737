/*
 * Holds the state that every family's model shares, the helpers that fill it from GGUF keys, and
 * the C queries that read it back. A recognition header load applies the family's fixed values
 * first and the file's keys after them, so the file has the last word. Once loading is done,
 * resolve_roles compares the role bits with the hooks of the arch and refuses a model that cannot
 * serve them. The queries accept a null model and answer with an empty value or an error status.
 * Variant, metadata and backend strings, and the language arrays in the capabilities, point into
 * the model and end with it.
 */
#include "core/model.h"

#include <cstring>

#include "base/boundary.h"
#include "base/gguf_read.h"
#include "core/gguf_keys.h"
#include "base/log.h"
#include "base/records.h"
#include "core/roles.h"
#include "tokenizer/tokenizer.h"

// A family's destructor has already finished when this body runs. Backend memory has to be given
// back before the backend that provided it goes away, hence weights before plan.
ravlin_model::~ravlin_model() {
    weights.reset();
    plan.release();
}

int64_t ravlin_model::max_audio_ms_within(int32_t n_ctx) const {
    // Computed in 64 bits, so a small n_ctx gives a negative number rather than wrapping. With
    // n_ctx 448, prompt 8, reserve 40 and 20 ms per token, 400 tokens remain and the result is
    // 8000 ms.
    const int64_t free_tokens = int64_t{n_ctx} - prompt_tokens - reserve_tokens;
    return free_tokens > 0 && ms_per_context_token > 0.0
               ? static_cast<int64_t>(static_cast<double>(free_tokens) * ms_per_context_token)
               : 0;
}

// An empty language list means no restriction: even null passes, and the aliases are not
// consulted. Otherwise the code must equal a listed language or alias exactly, including case.
bool ravlin_model::accepts_language(const char* code) const {
    if (languages_.empty()) return true;
    if (!code) return false;
    for (const auto& l : languages_)
        if (l == code) return true;
    for (const auto& a : language_aliases_)
        if (a == code) return true;
    return false;
}

bool ravlin_model::allows_translation_pair(const char* source, const char* target) const {
    if (translation_pairs_.empty()) return true;
    if (!source || !target || !*source || !*target) return false;
    // Pairs are directional: source "en" and target "de" match the entry "en>de" but not "de>en".
    const std::string pair = std::string(source) + ">" + target;
    for (const auto& p : translation_pairs_)
        if (p == pair) return true;
    return false;
}

// The views point into the strings of list, so they must be rebuilt whenever that list changes.
// The array has no terminating null; readers rely on count. An empty list gives count 0 and a null
// array.
void ravlin_model::rebuild_views(const std::vector<std::string>& list, std::vector<const char*>& views,
                                 int32_t& count, const char* const*& array) {
    views.clear();
    for (const auto& s : list) views.push_back(s.c_str());
    count = static_cast<int32_t>(views.size());
    array = views.empty() ? nullptr : views.data();
}

void ravlin_model::set_languages(std::vector<std::string> codes) {
    // Moved into the member first, because the views must point at strings the model owns and not
    // at the parameter.
    languages_ = std::move(codes);
    rebuild_views(languages_, language_views_, caps.n_languages, caps.languages);
}

void ravlin_model::set_translate_target_languages(std::vector<std::string> codes) {
    translate_targets_ = std::move(codes);
    rebuild_views(translate_targets_, translate_target_views_, caps.n_translate_targets, caps.translate_targets);
}

// Pairs and aliases have no view in caps, so replacing them needs no rebuild.
void ravlin_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs_ = std::move(pairs); }
void ravlin_model::set_language_aliases(std::vector<std::string> aliases) { language_aliases_ = std::move(aliases); }

void ravlin_model::adopt_primary_backend_name() {
    const char* name = plan.primary ? ggml_backend_name(plan.primary) : nullptr;
    // A std::string must not be assigned a null pointer, so a missing backend or name becomes the
    // empty string.
    backend_name = name ? name : "";
}

namespace ravlin {

ravlin_status reject_metadata_only(const ravlin_model* model, const char* fn) {
    // A null model passes, so callers need their own null check.
    if (!model || !model->metadata_only) return RAVLIN_OK;
    log_msg(RAVLIN_LOG_ERROR, "%s: the model was loaded with metadata_only (no weights); load it again without it to run",
            fn);
    return RAVLIN_ERR_INVALID_ARGUMENT;
}

const char* turn_ops_mismatch(const TurnOps* ops, const ravlin_model* model) {
    // The table is checked before info is called through it.
    if (!ops || !ops->info || !ops->new_session) return "sets the TURN role with a turn ops table missing info / new_session";
    const TurnModelInfo& info = ops->info(model);
    if (info.max_audio_samples < 0 || info.frame_samples < 0 || info.speech_lookahead_frames < 0)
        return "reports negative turn sizes";
    // frame_samples selects the kind: 0 is a clip model, which needs only score_clip, and a
    // positive value is a streaming model. For example, 512 with step, reset and max_audio_samples
    // 0 fits, while the same table with max_audio_samples 16000 is refused.
    if (info.frame_samples == 0) return ops->score_clip ? nullptr : "is a clip TURN model without score_clip";
    if (!ops->step || !ops->reset) return "is a streaming TURN model without step / reset";
    if (info.max_audio_samples != 0) return "is a streaming TURN model with max_audio_samples > 0";
    return nullptr;
}

ravlin_status resolve_roles(ravlin_model* model) {
    if (!model || !model->arch) return RAVLIN_ERR_NOT_IMPLEMENTED;
    const Arch& a = *model->arch;
    const bool asr_hooks = a.init_context && a.run;
    // A family that sets no role but has both hooks is taken as a recognition model. Roles that
    // are already set are left alone.
    if (model->roles == 0 && asr_hooks) model->roles = RAVLIN_ROLE_RECOGNITION;
    const uint32_t r = model->roles;
    const char* reason = nullptr;
    // The first matching reason wins. Values above 31 have a bit beyond the lowest five, so 33 is
    // refused even though its bit 0 is in range. The turn table is examined last, when it is known
    // to be non-null.
    if (r == 0) reason = "serves no role";
    else if (r > 31) reason = "sets an unknown role bit";
    else if ((r & RAVLIN_ROLE_RECOGNITION) && !asr_hooks) reason = "sets the ASR role without init_context / run hooks";
    else if ((r & RAVLIN_ROLE_DIARIZATION) && !a.diarize_ops) reason = "sets the DIARIZE role without a diarize ops table";
    else if ((r & RAVLIN_ROLE_LANGUAGE_ID) && !a.langid_ops) reason = "sets the LANGID role without a langid ops table";
    else if ((r & RAVLIN_ROLE_VAD) && !a.vad_ops) reason = "sets the VAD role without a vad ops table";
    else if ((r & RAVLIN_ROLE_TURN) && !a.turn_ops) reason = "sets the TURN role without a turn ops table";
    else if (r & RAVLIN_ROLE_TURN) reason = turn_ops_mismatch(a.turn_ops, model);
    if (!reason) return RAVLIN_OK;
    log_msg(RAVLIN_LOG_ERROR, "ravlin_model_load_file: arch '%s' %s (roles 0x%x)", a.name ? a.name : "(unknown)", reason,
            r);
    return RAVLIN_ERR_NOT_IMPLEMENTED;
}

ravlin_status read_capability_kv(const gguf_context* ctx, ravlin_capabilities& caps, const char* tag) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const struct {
        const char* key;
        uint8_t ravlin_capabilities::*field;
    } keys[] = {
        {"translate", &ravlin_capabilities::supports_translate},
        {"lang_detect", &ravlin_capabilities::supports_lang_detect},
        {"streaming", &ravlin_capabilities::supports_streaming},
    };
    KeyReader r(ctx, tag ? tag : "ravlin_model_load_file", "stt.capability.");
    for (const auto& k : keys) {
        // present separates a missing key from an explicit false. A missing key keeps the family's
        // value; a false one clears it, so a streaming flag preset to 1 becomes 0.
        bool v = false, present = false;
        RAVLIN_TRY(r.opt_bool(k.key, false, v, &present).status());
        if (present) caps.*k.field = v ? 1 : 0;
    }
    return RAVLIN_OK;
}

ravlin_status read_languages_kv(const gguf_context* ctx, ravlin_model& model, const char* tag) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    constexpr Length k_lists{0, 1 << 16, "the language-list ceiling"};
    const struct {
        const char* key;
        void (ravlin_model::*set)(std::vector<std::string>);
    } keys[] = {
        {"general.languages", &ravlin_model::set_languages},
        {"stt.translation.target_languages", &ravlin_model::set_translate_target_languages},
        {"stt.translation.pairs", &ravlin_model::set_translation_pairs},
    };
    KeyReader r(ctx, tag ? tag : "ravlin_model_load_file");
    for (const auto& k : keys) {
        std::vector<std::string> list;
        bool present = false;
        RAVLIN_TRY(r.opt_str_array(k.key, k_lists, k_any, list, &present).status());
        // A missing key keeps the current list. A key with an empty list still calls the setter,
        // and an empty language or pair list lifts that restriction.
        if (present) (model.*k.set)(std::move(list));
    }
    return RAVLIN_OK;
}

// The capability fields are overwritten, so calling this after read_capability_kv would undo a
// translate flag from the file. Feature bits are only added: feature_bits 32 on a model with none
// gives 8 | 32 = 40.
void set_fixed_capabilities(ravlin_model& model, int32_t timestamps, uint64_t feature_bits) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    model.caps.timestamp_granularity = timestamps;
    model.features |= (uint64_t{1} << 3) | feature_bits;
}

ravlin_status read_recognition_keys(const Loader& loader, ravlin_model& model, const char* default_variant,
                                    void (*invariants)(ravlin_model&)) {
    model.variant = loader.variant.empty() ? default_variant : loader.variant;
    model.backend_name.clear();
    // Runs before the file's keys are read, so that they can override it. The callback must not be
    // null.
    invariants(model);
    // Drops a language list the callback may have set. Translation targets, pairs and aliases are
    // not touched here.
    model.set_languages({});
    const char* tag = loader.arch.c_str();
    if (ravlin_status st = read_capability_kv(loader.gguf, model.caps, tag); st != RAVLIN_OK) return st;
    return read_languages_kv(loader.gguf, model, tag);
}

ravlin_status read_recognition_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                      const char* default_variant, void (*invariants)(ravlin_model&)) {
    if (ravlin_status st = read_recognition_keys(loader, model, default_variant, invariants); st != RAVLIN_OK)
        return st;
    // The vocabulary comes last, so on a failure here the model's fields are already filled in;
    // load_phases discards such a model.
    return tokenizer.load(loader.gguf, loader.arch.c_str());
}

}  // namespace ravlin

// ---- Model queries ----------------------------------------------------------

extern "C" {

void ravlin_model_free(ravlin_model* model) {
    if (!model) return;
    // The virtual destructor lets this delete run the family's own cleanup first.
    ravlin::guard_teardown("ravlin_model_free", [&] { delete model; });
}

uint32_t ravlin_model_roles(const ravlin_model* model) { return model ? model->roles : 0; }

const char* ravlin_model_arch_string(const ravlin_model* model) {
    return model && model->arch && model->arch->name ? model->arch->name : "";
}

const char* ravlin_model_variant_string(const ravlin_model* model) { return model ? model->variant.c_str() : ""; }

const char* ravlin_model_meta_val_str(const ravlin_model* model, const char* key) {
    if (!model || !key) return "";
    auto it = model->meta.find(key);
    // A missing key and a key with an empty value look the same to the caller.
    return it == model->meta.end() ? "" : it->second.c_str();
}

const char* ravlin_model_backend(const ravlin_model* model) { return model ? model->backend_name.c_str() : ""; }

bool ravlin_model_supports(const ravlin_model* model, unsigned bit) {
    // Shifting a 64-bit value by 64 or more is undefined, so such bits are answered before the
    // shift. With features 8, bit 3 gives true.
    if (!model || bit >= 64) return false;
    return (model->features >> bit) & 1u;
}

bool ravlin_model_accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) {
    // An arch without this hook accepts no extension kind.
    if (!model || !model->arch || !model->arch->accepts_ext_kind) return false;
    return model->arch->accepts_ext_kind(model, slot, kind);
}

ravlin_status ravlin_model_get_capabilities(const ravlin_model* model, ravlin_capabilities* out) {
    if (!model || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The result struct is checked before the role, so an unusable one is reported even for a
    // model that does not do recognition.
    if (ravlin_status st = ravlin::check_result(out, 31); st != RAVLIN_OK) return st;
    if (!(model->roles & RAVLIN_ROLE_RECOGNITION)) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::write_result(out, model->caps, 31);
}

}  // extern "C"

extern "C" ravlin_device ravlin_model_device(const ravlin_model* model) {
    return ravlin::guard_value("ravlin_model_device", static_cast<ravlin_device>(nullptr), [&]() -> ravlin_device {
        if (!model || !model->plan.primary) return nullptr;
        ggml_backend_dev_t dev = ggml_backend_get_device(model->plan.primary);
        // A device missing from the registry is answered with null, the same as a model without a
        // primary backend.
        return ravlin::device_is_registered(dev) ? dev : nullptr;
    });
}
