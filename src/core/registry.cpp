/*
 * Maps a fixed list of family names to architecture records, one atomic slot per name, so lookups
 * and updates can overlap without a mutex. Registering or unregistering swaps a slot's pointer and
 * hands back the previous one. Records are held by pointer, not copied, so each must stay alive
 * while it can be looked up.
 */
#include <atomic>
#include <cstring>

#include "core/arch.h"

namespace ravlin {

const char* const k_family_names[k_n_families] = {
    "parakeet",   "cohere_asr", "canary",          "qwen3_asr",          "voxtral",
    "voxtral_realtime", "canary_qwen", "whisper", "moonshine",         "moonshine_streaming",
    "sensevoice", "funasr_nano", "gigaam",         "granite_speech",     "granite_speech_nar",
    "medasr",     "moss",       "sortformer",      "granite_speech5_ctc", "ecapa_tdnn",
    "silero_vad", "smart_turn", "orvik",           "nemotron3_diar",     "cohere_v2",
};

namespace {

// Zero-initialised before any registrar runs.
std::atomic<const Arch*> g_records[k_n_families];
std::atomic<decltype(LegacyLoader::load_header)> g_legacy_header[2];
std::atomic<decltype(LegacyLoader::load_weights)> g_legacy_weights[2];

// The index in k_family_names is also the slot in g_records: "whisper" gives 7.
int family_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < k_n_families; ++i)
        if (std::strcmp(name, k_family_names[i]) == 0) return i;
    return -1;
}

}  // namespace

const Arch* find_arch(const char* name) {
    const int i = family_index(name);
    // Acquire pairs with the release half of the exchanges below, so a reader sees the record's
    // fields as written before registration.
    return i < 0 ? nullptr : g_records[i].load(std::memory_order_acquire);
}

const Arch* register_arch(const Arch* arch) {
    const int i = arch ? family_index(arch->name) : -1;
    // An arch with an unlisted name comes back unstored, and null gives null.
    if (i < 0) return arch;
    return g_records[i].exchange(arch, std::memory_order_acq_rel);
}

const Arch* unregister_arch(const char* name) {
    const int i = family_index(name);
    if (i < 0) return nullptr;
    return g_records[i].exchange(nullptr, std::memory_order_acq_rel);
}

LegacyLoader register_legacy_loader(LegacyKind kind, LegacyLoader loader) {
    const int k = static_cast<int>(kind);
    // An out-of-range kind changes nothing and yields two null functions.
    if (k < 0 || k > 1) return {nullptr, nullptr};
    LegacyLoader old{g_legacy_header[k].exchange(loader.load_header), g_legacy_weights[k].exchange(loader.load_weights)};
    return old;
}

LegacyLoader legacy_loader(LegacyKind kind) {
    const int k = static_cast<int>(kind);
    if (k < 0 || k > 1) return {nullptr, nullptr};
    return {g_legacy_header[k].load(), g_legacy_weights[k].load()};
}

}  // namespace ravlin
