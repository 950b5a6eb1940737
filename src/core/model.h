// The model base class, the GGUF opener handed to families, and the role checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/arch.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

namespace ravlin {

class Tokenizer;

// Opens a GGUF file without tensor data, collects its string metadata and
// keeps the tensor records for the family's binder.
class Loader {
public:
    Loader() = default;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    ~Loader();

    // 0, or 1 (null path), 3 (no such path), 4 (unreadable GGUF, missing or
    // mistyped general.architecture, mistyped stt.variant).
    ravlin_status open(const char* path);

    std::string path;
    std::string arch;
    std::string variant;
    std::map<std::string, std::string> meta;  // every string key; the first value wins
    gguf_context* gguf = nullptr;
    ggml_context* tensors = nullptr;  // the file's tensor records (no data)

    // Hands the tensor records over to the caller, who frees them.
    ggml_context* take_tensors() {
        ggml_context* t = tensors;
        tensors = nullptr;
        return t;
    }
};

}  // namespace ravlin

// Base of every family's model.
struct ravlin_model {
    ravlin_model() = default;
    ravlin_model(const ravlin_model&) = delete;
    ravlin_model& operator=(const ravlin_model&) = delete;
    // Frees the weight storage, then the plan's backends. A family's destructor
    // frees its weight context first.
    virtual ~ravlin_model();
    virtual ravlin::Tokenizer* tokenizer() { return nullptr; }
    // The longest clip (ms) a session of n_ctx positions accepts when the
    // maximum audio is not fixed: by default free positions (n_ctx - prompt -
    // reserve) x ms per position. A family whose run admits audio by another
    // rule gives that rule's answer.
    virtual int64_t max_audio_ms_within(int32_t n_ctx) const;

    // Language checks of the run path.
    bool accepts_language(const char* code) const;
    bool allows_translation_pair(const char* source, const char* target) const;

    void set_languages(std::vector<std::string> codes);
    void set_translate_target_languages(std::vector<std::string> codes);
    void set_translation_pairs(std::vector<std::string> pairs);
    void set_language_aliases(std::vector<std::string> aliases);
    const std::vector<std::string>& languages() const { return languages_; }
    const std::vector<std::string>& translate_targets() const { return translate_targets_; }
    const std::vector<std::string>& translation_pairs() const { return translation_pairs_; }
    const std::vector<std::string>& language_aliases() const { return language_aliases_; }

    // Records the plan's primary backend as the model's backend name.
    void adopt_primary_backend_name();

    const ravlin::Arch* arch = nullptr;
    uint32_t roles = 0;
    std::string variant;
    std::map<std::string, std::string> meta;
    std::string backend_name;
    ravlin_capabilities caps{sizeof(ravlin_capabilities), 16000, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr};
    uint64_t features = 0;
    bool context_limited = false;
    bool fixed_max_audio = false;
    int32_t max_context = 0;
    int32_t prompt_tokens = 0;
    int32_t reserve_tokens = 0;
    double ms_per_context_token = 0.0;
    int64_t kv_values_per_token = 0;
    int64_t load_time_us = 0;
    bool metadata_only = false;

    ravlin::BackendPlan plan;
    ravlin::load_common::WeightStorage weights;

private:
    static void rebuild_views(const std::vector<std::string>& list, std::vector<const char*>& views,
                              int32_t& count, const char* const*& array);

    std::vector<std::string> languages_;
    std::vector<const char*> language_views_;
    std::vector<std::string> translate_targets_;
    std::vector<const char*> translate_target_views_;
    std::vector<std::string> translation_pairs_;
    std::vector<std::string> language_aliases_;
};

namespace ravlin {

// 0 unless the model was loaded metadata-only; then logs and returns 1.
ravlin_status reject_metadata_only(const ravlin_model* model, const char* fn);

// Settles the roles after a load: 0, or 2 with a logged reason.
ravlin_status resolve_roles(ravlin_model* model);

// The reason a turn table does not fit its model, or null when it fits.
const char* turn_ops_mismatch(const TurnOps* ops, const ravlin_model* model);

// Shared recognition keys: capability flags and language lists.
// `tag` starts the error lines (the family's name; default "ravlin_model_load_file").
ravlin_status read_capability_kv(const gguf_context* ctx, ravlin_capabilities& caps, const char* tag = nullptr);
ravlin_status read_languages_kv(const gguf_context* ctx, ravlin_model& model, const char* tag = nullptr);

// The fixed capabilities of a recognition family, set before the capability
// keys are read: sample rate 16000, no translation, `timestamps` as the finest
// timestamp kind, feature bit 3 and `feature_bits`. Nothing else.
void set_fixed_capabilities(ravlin_model& model, int32_t timestamps, uint64_t feature_bits = 0);

// The opening steps of a recognition family's header load: the file's variant
// (else `default_variant`), no backend name yet, the family's fixed
// capabilities, empty language lists, then the capability keys (which may turn
// flags back on), the languages and the vocabulary. 0 or the failing status.
ravlin_status read_recognition_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                      const char* default_variant, void (*invariants)(ravlin_model&));
// The same steps without the vocabulary, for families with a text processor of
// their own.
ravlin_status read_recognition_keys(const Loader& loader, ravlin_model& model, const char* default_variant,
                                    void (*invariants)(ravlin_model&));

}  // namespace ravlin
