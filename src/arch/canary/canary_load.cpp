/*
 * Turns the metadata and tensors of a GGUF file into a loaded Canary model and registers the
 * family's table of entry points. load_header creates the model and has read_canary_header fill
 * its tokenizer and hyper-parameters; load_weights then relies on those values to check the
 * embedding and hand the rest to the shared encoder-decoder loader. Key reading goes through a
 * KeyReader that holds the error state, so the helpers return nothing and their caller tests
 * r.ok() between stages. Token ids are compared with the vocabulary size only after every key has
 * been read.
 */
#include "arch/canary/canary.h"
#include "arch/canary/canary_prompt.h"

#include <memory>
#include <set>

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "runtime/tensor_table.h"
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

// Logs the message and evaluates to the load error, so a check can refuse and return in one
// statement.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Feature-mask bit set by every recognition family.
constexpr int k_feature_bit3 = 3;

// One row ties a key name to its field through a member pointer. Reading and the vocabulary check
// both walk the same table, so an id added to CanarySpecialIds needs a row here to get either.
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

// "pad" gives "stt.canary.special.pad_id".
std::string special_key(const char* name) { return std::string("stt.canary.special.") + name + "_id"; }
// "de" gives "stt.canary.special.lang.de_id"; the "lang." part keeps language codes apart from the
// names in k_special_keys.
std::string language_key(const std::string& code) { return "stt.canary.special.lang." + code + "_id"; }

// Ids are checked against the vocabulary once it is known (-1 is no id).

// A string list read when it is one; absent or of another type it stays empty.
KeyReader& strings_if_stored(KeyReader& r, const char* key, std::vector<std::string>& out) {
    // Cleared first, so a list that is absent or of another type can't leave earlier contents
    // behind.
    out.clear();
    if (stored_as(r.ctx(), key, KeyType::str_array) == KvResult::found) r.opt_str_array(key, ceiling::list(), k_any, out);
    return r;
}

// Kept only when the codes are a string list and both integer lists match it.
void read_aggregate_table(KeyReader& r, CanaryHParams& hp) {
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    // With a single vocabulary the three lists stay empty even when the file stores them.
    if (hp.single_sp) return;
    strings_if_stored(r, "stt.canary.tokenizer.lang_codes", hp.lang_codes);
    if (hp.lang_codes.empty()) return;
    const auto ints = [&](const char* key, std::vector<int32_t>& out) {
        // The type is probed on the context, not through the reader, so an absent or mistyped list
        // drops the table without putting r into its failed state.
        if (stored_as(r.ctx(), key, KeyType::i32_array) != KvResult::found) return false;
        r.opt_i32_array(key, ceiling::list(), ceiling::vocabulary(), out);
        // Three codes with two offsets return false here, and the whole table is then emptied.
        return r.ok() && out.size() == hp.lang_codes.size();
    };
    if (ints("stt.canary.tokenizer.lang_offsets", hp.lang_offsets) &&
        ints("stt.canary.tokenizer.lang_sizes", hp.lang_sizes))
        return;
    // All three go together: read_canary_header takes non-empty lang_codes as the sign of a usable
    // table, and offsets or sizes without codes would have no owner.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
}

void read_special_ids(KeyReader& r, CanarySpecialIds& ids) {
    // Back to -1 everywhere, so an optional key that is absent reads as "no id".
    ids = CanarySpecialIds{};
    for (const SpecialKey& k : k_special_keys) {
        const std::string key = special_key(k.name);
        switch (stored_as(r.ctx(), key, KeyType::token_id)) {
            case KvResult::found:
                r.token_id(key.c_str(), ceiling::token_id(), ids.*k.field);
                break;
            case KvResult::absent:
                if (k.required) r.fail("required special-token KV missing: %s", key.c_str());
                break;
            case KvResult::wrong_type:
                // Being optional excuses only absence; a key stored with the wrong type fails the
                // load either way.
                r.fail(k.required ? "special-token KV %s has wrong type" : "optional special-token KV %s has wrong type",
                       key.c_str());
                break;
        }
    }
}

// Candidates: the aggregate codes (whatever single_sp says), then the declared
// languages, each once; a code without its key is left out.
void read_language_tokens(KeyReader& r, CanaryHParams& hp) {
    hp.lang_token_codes.clear();
    hp.lang_token_ids.clear();
    std::vector<std::string> candidates, declared;
    // Read again from the file instead of taken from hp.lang_codes, which is empty under single_sp
    // or when the aggregate table was dropped.
    strings_if_stored(r, "stt.canary.tokenizer.lang_codes", candidates);
    strings_if_stored(r, "general.languages", declared);
    candidates.insert(candidates.end(), declared.begin(), declared.end());
    std::set<std::string> seen;
    for (const std::string& code : candidates) {
        // insert().second is false for a code already seen. Codes {en, de} followed by languages
        // {de, fr} are tried as en, de, fr. After a failure the remaining candidates are skipped.
        if (!r.ok() || !seen.insert(code).second) continue;
        const std::string key = language_key(code);
        switch (stored_as(r.ctx(), key, KeyType::token_id)) {
            case KvResult::absent: break;
            case KvResult::found: {
                int32_t id = -1;
                // This break leaves the switch before either push, so the code list and the id
                // list keep the same length and order.
                if (!r.token_id(key.c_str(), ceiling::token_id(), id).ok()) break;
                hp.lang_token_codes.push_back(code);
                hp.lang_token_ids.push_back(id);
                break;
            }
            case KvResult::wrong_type: r.fail("%s wrong type", key.c_str()); break;
        }
    }
}

// Unlike the language lists, a value of the wrong type is an error here: an empty list allows
// every pair, so dropping it quietly would lift the restriction the file meant to set.
void read_translation_pairs(KeyReader& r, CanaryHParams& hp) {
    hp.translation_pairs.clear();
    if (stored_as(r.ctx(), "stt.translation.pairs", KeyType::str_array) == KvResult::wrong_type)
        r.fail("stt.translation.pairs wrong type");
    else
        r.opt_str_array("stt.translation.pairs", ceiling::list(), k_any, hp.translation_pairs);
}

// Ids that would reach the embedding lookup must lie inside it; negative
// optional ids mean absent.
ravlin_status check_ids_in_vocabulary(const CanaryHParams& hp) {
    // With a vocabulary of 100, id 99 passes and 100 is refused; -1 passes because only the upper
    // bound is tested.
    for (const SpecialKey& k : k_special_keys) {
        const int32_t id = hp.special.*k.field;
        if (id >= hp.vocab_size)
            return refuse("%s: special-token KV %s (%d) is outside the %d-token vocabulary", k_tag,
                          special_key(k.name).c_str(), id, hp.vocab_size);
    }
    // One index serves both lists, which read_language_tokens fills in step.
    for (size_t i = 0; i < hp.lang_token_ids.size(); ++i)
        if (hp.lang_token_ids[i] >= hp.vocab_size)
            return refuse("%s: language-token KV %s (%d) is outside the %d-token vocabulary", k_tag,
                          language_key(hp.lang_token_codes[i]).c_str(), hp.lang_token_ids[i], hp.vocab_size);
    return RAVLIN_OK;
}

}  // namespace

// Works in two phases: all keys are read first, then the values are checked against each other.
// The order matters, since the prompt length and id checks use fields filled by several of the
// readers.
ravlin_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(encdec::read_encoder_keys(ctx, k_keys, hp.encoder));
    RAVLIN_TRY(encdec::read_decoder_sizes(ctx, k_keys, hp.decoder));
    KeyReader r(ctx, k_tag);
    r.u32("stt.canary.decoder.vocab_size", ceiling::vocabulary(), hp.vocab_size)
        .str("stt.canary.decoder.activation", k_any, hp.decoder.activation)
        .opt_bool("stt.canary.decoder.pre_ln", true, hp.pre_ln)
        .opt_bool("stt.canary.decoder.learn_positional_encodings", false, hp.learn_positional_encodings)
        .opt_bool("stt.canary.decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj)
        .str("stt.canary.tokenizer.prompt_format", k_any, hp.prompt_format)
        .opt_bool("stt.canary.tokenizer.single_sp", false, hp.single_sp);
    // Each stage runs only while the reader has no error; the status is returned once, after the
    // last of them.
    if (r.ok()) read_aggregate_table(r, hp);
    if (r.ok()) read_special_ids(r, hp.special);
    if (r.ok()) read_language_tokens(r, hp);
    if (r.ok()) read_translation_pairs(r, hp);
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(encdec::read_frontend_hparams(ctx, k_keys, hp.frontend));

    RAVLIN_TRY(encdec::check_encoder(k_keys, hp.encoder));
    RAVLIN_TRY(encdec::check_decoder(k_keys, hp.decoder, hp.vocab_size));
    // Without the bridge the encoder output feeds the decoder's cross attention directly.
    if (!hp.encoder_decoder_proj && hp.encoder.d_model != hp.decoder.d_model)
        return refuse("%s: encoder d_model (%d) != decoder d_model (%d) and no encoder_decoder_proj bridge", k_tag,
                      hp.encoder.d_model, hp.decoder.d_model);
    RAVLIN_TRY(encdec::check_frontend(k_keys, hp.frontend));
    RAVLIN_TRY(encdec::check_audio_window(k_keys, hp.encoder, hp.frontend));
    // Must come before the prompt length is chosen below, because that choice treats everything
    // other than "canary2" as the older format.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return refuse("%s: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", k_tag,
                      hp.prompt_format.c_str());
    // The prompt pass and at least one decoding step must fit the decoder context.
    const int32_t head = hp.prompt_format == "canary2" ? canary2_prompt_head(hp) : k_canary_prompt_tokens;
    // With a 10-token prompt, a limit of 11 is refused and 12 is accepted.
    if (hp.decoder.max_positions < head + 2)
        return refuse("%s: stt.canary.decoder.max_position = %d leaves no room after the %d-token decoder prompt",
                      k_tag, hp.decoder.max_positions, head);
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
    RAVLIN_TRY(encdec::read_common_header(loader.gguf, model, tokenizer, k_tag));
    RAVLIN_TRY(read_canary_hparams(loader.gguf, hp));

    // The feature needs the "canary2" prompt and a known vocabulary layout, either single or a
    // complete aggregate table. A table dropped as malformed therefore turns it off without
    // failing the load. The other branch clears the bit, so the result doesn't depend on what was
    // set before.
    const uint64_t prefix_bit = uint64_t{1} << RAVLIN_FEATURE_TRANSCRIPT_PREFIX;
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
        model.features |= prefix_bit;
    else
        model.features &= ~prefix_bit;
    encdec::set_session_limits(model, hp.encoder, hp.decoder, hp.frontend, k_prompt_reserve, k_extra_reserve);

    const auto n_tokens = static_cast<int32_t>(tokenizer.pieces.size());
    // A tokenizer without pieces skips the comparison, and vocab_size from the file then stands
    // alone.
    if (n_tokens > 0 && n_tokens != hp.vocab_size)
        return refuse("%s: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", k_tag, n_tokens, hp.vocab_size);
    hp.bos_id = tokenizer.bos_id;
    // The fallback was already held to the vocabulary in read_canary_hparams, but the tokenizer's
    // own id was not, so the result is range-checked again below.
    hp.eos_id = tokenizer.eos_id >= 0 ? tokenizer.eos_id : hp.special.endoftext;
    if (hp.eos_id < 0)
        return refuse("%s: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
                      "regenerate GGUF",
                      k_tag);
    // Finished rows of a batched decode feed this id to the embedding.
    if (hp.eos_id >= hp.vocab_size)
        return refuse("%s: eos_token_id %d is outside the %d-token vocabulary", k_tag, hp.eos_id, hp.vocab_size);
    return RAVLIN_OK;
}

const encdec::Family& family() {
    // Built on the first call and kept for the life of the program, so the pointer that
    // load_header stores in the model stays valid.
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

// Call only after the hyper-parameters are fully read; nothing is checked here.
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
    // The unique_ptr frees the half-built model on any early return; the caller's pointer is set
    // only after every step has succeeded.
    auto model = std::make_unique<CanaryModel>();
    model->arch = &arch;
    model->family = &family();
    RAVLIN_TRY(read_canary_header(loader, *model, model->tok, model->hp));
    // These three derive from hp and so must follow read_canary_header, which settles the
    // end-of-sequence id last.
    model->frontend = model->hp.frontend;
    model->eos_id = model->hp.eos_id;
    model->geo = geometry_of(model->hp);
    *out = model.release();
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    // The cast holds because this family's load_header creates a CanaryModel.
    auto& m = *static_cast<CanaryModel*>(base);
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    ggml_tensor* e = ggml_get_tensor(m.weight_ctx, "dec.embed.token.weight");
    if (!e) return refuse("canary: missing tensor \"dec.embed.token.weight\"");
    if (!weights::kinds_checked(e, weights::Kinds::matrix, k_tag, e->name)) return RAVLIN_ERR_GGUF_LOAD;
    // ggml puts the row length first: d_model 1024 with 5000 tokens must be stored as [1024,
    // 5000]. The earlier id checks compare with vocab_size, so they protect the embedding lookup
    // only because the table is held to exactly that many rows here.
    if (e->ne[0] != m.hp.decoder.d_model || e->ne[1] != m.hp.vocab_size || ggml_n_dims(e) > 2)
        return refuse("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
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
