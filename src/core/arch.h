// The family record and the registry of model families.
#pragma once

#include <cstdint>

#include "ravlin.h"

struct ravlin_stream_params;
struct ravlin_stream_update;

namespace ravlin {

class Loader;
struct DiarizeOps;
struct LangidOps;
struct VadOps;
struct TurnOps;

// How a streaming family's committed text follows its tokens: no rule, the
// longest common beginning of successive texts, or the committed token entries.
enum class StablePrefix : int { none = 0, common_beginning = 1, token_entries = 2 };

// One constant record per family. A null slot: the family does not offer it
// (slots left out of a record are null).
struct Arch {
    const char* name;  // the general.architecture value
    ravlin_status (*load_header)(Loader& loader, const ravlin_model_load_params& params, ravlin_model** out) = nullptr;
    ravlin_status (*load_weights)(Loader& loader, const ravlin_model_load_params& params,
                                  ravlin_model* model) = nullptr;
    ravlin_status (*init_context)(ravlin_model* model, const ravlin_session_params& params,
                                  ravlin_session** out) = nullptr;
    ravlin_status (*run)(ravlin_session* session, const float* samples, int n_samples,
                         const ravlin_run_params& params) = nullptr;
    ravlin_status (*run_batch)(ravlin_session* session, const float* const* samples, const int* n_samples,
                               int n_utterances, const ravlin_run_params& params) = nullptr;
    ravlin_status (*stream_validate)(ravlin_session* session, const ravlin_run_params& params,
                                     const ravlin_stream_params& stream) = nullptr;
    ravlin_status (*stream_begin)(ravlin_session* session, const ravlin_run_params& params,
                                  const ravlin_stream_params& stream) = nullptr;
    ravlin_status (*stream_feed)(ravlin_session* session, const float* samples, int n_samples,
                                 ravlin_stream_update* update) = nullptr;
    ravlin_status (*stream_finalize)(ravlin_session* session, ravlin_stream_update* update) = nullptr;
    void (*stream_reset)(ravlin_session* session) = nullptr;
    bool (*accepts_ext_kind)(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) = nullptr;
    ravlin_status (*run_validate)(ravlin_session* session, const ravlin_run_params& params) = nullptr;
    const DiarizeOps* diarize_ops = nullptr;
    const LangidOps* langid_ops = nullptr;
    const VadOps* vad_ops = nullptr;
    const TurnOps* turn_ops = nullptr;
    StablePrefix stable_prefix = StablePrefix::none;  // the family's stream policy
};

// The 25 family names, in registry order.
constexpr int k_n_families = 25;
extern const char* const k_family_names[k_n_families];

// The registered record of `name` (exact, case-sensitive), or null when the
// name is unknown or its family is not part of this build.
const Arch* find_arch(const char* name);

// Installs `arch` under its name and returns the record it replaces (null when
// none). Returns `arch` itself, doing nothing, when the name is not one of the
// 25 families. Families call it through RAVLIN_REGISTER_ARCH.
const Arch* register_arch(const Arch* arch);
// Removes the record registered under `name`; returns it.
const Arch* unregister_arch(const char* name);

// Readers of legacy single-file models, filled in by the families that own them.
enum class LegacyKind : int { whisper = 0, silero = 1 };
struct LegacyLoader {
    ravlin_status (*load_header)(const char* path, ravlin_model** out);
    ravlin_status (*load_weights)(const ravlin_model_load_params& params, ravlin_model* model);
};
// Installs a reader; returns the previous one ({null, null} when none).
LegacyLoader register_legacy_loader(LegacyKind kind, LegacyLoader loader);
LegacyLoader legacy_loader(LegacyKind kind);

namespace detail {
struct ArchRegistrar {
    explicit ArchRegistrar(const Arch& arch) { register_arch(&arch); }
};
struct LegacyRegistrar {
    LegacyRegistrar(LegacyKind kind, LegacyLoader loader) { register_legacy_loader(kind, loader); }
};
}  // namespace detail

}  // namespace ravlin

#define RAVLIN_CONCAT_INNER(a, b) a##b
#define RAVLIN_CONCAT(a, b) RAVLIN_CONCAT_INNER(a, b)
// At namespace scope in a family source: registers the record at program start.
#define RAVLIN_REGISTER_ARCH(record) \
    static const ::ravlin::detail::ArchRegistrar RAVLIN_CONCAT(ravlin_arch_registrar_, __LINE__) { record }
#define RAVLIN_REGISTER_LEGACY_LOADER(kind, header_fn, weights_fn)                                     \
    static const ::ravlin::detail::LegacyRegistrar RAVLIN_CONCAT(ravlin_legacy_registrar_, __LINE__) { \
        kind, ::ravlin::LegacyLoader { header_fn, weights_fn }                                         \
    }
