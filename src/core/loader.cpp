// ravlin_model_load_file: sniffing, the GGUF opener and the load phases.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/boundary.h"
#include "base/gguf_guard.h"
#include "base/gguf_read.h"
#include "core/gguf_keys.h"
#include "base/log.h"
#include "core/model.h"
#include "base/records.h"

namespace ravlin {
namespace {

// Compared with the first four bytes read as little-endian, so a matching file begins with 0x6c
// 0x6d 0x67 0x67.
constexpr uint32_t k_legacy_magic = 0x67676d6c;

// Only a definite not_found counts as absent. Another status error, such as a denied directory,
// still counts as existing and shows up later as a failed open. The error_code overload reports
// such errors without throwing.
bool path_exists(const char* path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return st.type() != std::filesystem::file_type::not_found;
}

enum class FileKind { gguf, legacy_whisper, legacy_silero };

// Tells the formats apart by their leading bytes. Without the legacy magic, any file of at least
// four bytes is passed on as GGUF, and the GGUF opener then decides whether it is valid.
ravlin_status sniff(const char* path, FileKind& kind) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
    if (!f) return RAVLIN_ERR_GGUF_LOAD;
    unsigned char b[4];
    if (std::fread(b, 1, 4, f.get()) != 4) return RAVLIN_ERR_GGUF_LOAD;
    // Built byte by byte, so the result does not depend on the host's byte order.
    const uint32_t magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    kind = FileKind::gguf;
    if (magic != k_legacy_magic) return RAVLIN_OK;
    kind = FileKind::legacy_whisper;
    unsigned char n[4];
    char tag[10];
    if (std::fread(n, 1, 4, f.get()) == 4) {
        // A length-prefixed tag follows the legacy magic. Only length 10 followed by exactly
        // "silero-16k" selects silero; a short read or another length leaves the kind at whisper.
        const uint32_t len = uint32_t(n[0]) | uint32_t(n[1]) << 8 | uint32_t(n[2]) << 16 | uint32_t(n[3]) << 24;
        if (len == 10 && std::fread(tag, 1, 10, f.get()) == 10 && std::memcmp(tag, "silero-16k", 10) == 0)
            kind = FileKind::legacy_silero;
    }
    return RAVLIN_OK;
}

using HeaderFn = std::function<ravlin_status(ravlin_model**)>;
using WeightsFn = std::function<ravlin_status(ravlin_model*)>;

// The two load phases shared by GGUF and legacy files.
ravlin_status load_phases(const ravlin_model_load_params& params, const HeaderFn& header, const WeightsFn& weights,
                          std::unique_ptr<ravlin_model>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    ravlin_model* raw = nullptr;
    const ravlin_status st = header(&raw);
    // Ownership is taken before the status is checked, so a model that a failing header call
    // already stored is still deleted.
    std::unique_ptr<ravlin_model> model(raw);
    if (st != RAVLIN_OK) return st;
    if (!model) return RAVLIN_ERR_NOT_IMPLEMENTED;
    // Without weights the model can only be queried; reject_metadata_only tests this flag later.
    if (params.metadata_only) {
        model->metadata_only = true;
    } else if (ravlin_status ws = weights(model.get()); ws != RAVLIN_OK) {
        // Returning here destroys the model and leaves out untouched.
        return ws;
    }
    model->load_time_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    out = std::move(model);
    return RAVLIN_OK;
}

ravlin_status load_legacy(const char* path, FileKind kind, const ravlin_model_load_params& params,
                          std::unique_ptr<ravlin_model>& out) {
    const bool silero = kind == FileKind::legacy_silero;
    const LegacyLoader reader = legacy_loader(silero ? LegacyKind::silero : LegacyKind::whisper);
    // Both hooks are required even for a metadata-only load, which would call just the first.
    if (!reader.load_header || !reader.load_weights) {
        log_msg(RAVLIN_LOG_ERROR, "ravlin_model_load_file: %s is a legacy %s model file; this build has no reader for it",
                path, silero ? "silero_vad" : "whisper");
        return RAVLIN_ERR_UNSUPPORTED_ARCH;
    }
    return load_phases(
        params, [&](ravlin_model** m) { return reader.load_header(path, m); },
        [&](ravlin_model* m) { return reader.load_weights(params, m); }, out);
}

// The Loader is a local that outlives both phases and is destroyed on return. A family that needs
// the tensor records afterwards has to claim them with take_tensors during a phase.
ravlin_status load_gguf(const char* path, const ravlin_model_load_params& params, std::unique_ptr<ravlin_model>& out) {
    Loader loader;
    if (ravlin_status st = loader.open(path); st != RAVLIN_OK) return st;
    const Arch* arch = find_arch(loader.arch.c_str());
    if (!arch) return RAVLIN_ERR_UNSUPPORTED_ARCH;
    if (!arch->load_header || !arch->load_weights) return RAVLIN_ERR_NOT_IMPLEMENTED;
    ravlin_status st = load_phases(
        params, [&](ravlin_model** m) { return arch->load_header(loader, params, m); },
        [&](ravlin_model* m) { return arch->load_weights(loader, params, m); }, out);
    // Copied only on success, when load_phases has stored a non-null model in out.
    if (st == RAVLIN_OK) out->meta = loader.meta;
    return st;
}

}  // namespace

// After take_tensors the pointer is null, so records handed to a caller are not freed twice.
Loader::~Loader() {
    if (gguf) gguf_free(gguf);
    if (tensors) ggml_free(tensors);
}

ravlin_status Loader::open(const char* p) {
    if (!p) return RAVLIN_ERR_INVALID_ARGUMENT;
    path = p;
    if (!path_exists(p)) return RAVLIN_ERR_FILE_NOT_FOUND;
    // A Loader can be opened again, so what the previous file left is freed before the pointers
    // are overwritten.
    if (gguf) {
        gguf_free(gguf);
        gguf = nullptr;
    }
    if (tensors) {
        ggml_free(tensors);
        tensors = nullptr;
    }
    // The true is no_alloc: ggml creates the tensor records in the context stored in tensors,
    // without reading their data.
    gguf_init_params gp{true, &tensors};
    gguf = open_gguf(p, gp, "ravlin_model_load_file");
    if (!gguf) return RAVLIN_ERR_GGUF_LOAD;
    variant.clear();
    KeyReader r(gguf, "ravlin_model_load_file");
    RAVLIN_TRY(r.str("general.architecture", k_any, arch).opt_str("stt.variant", "", k_any, variant).status());
    meta.clear();
    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        // gguf_get_val_str may only be called on a string key, so other types are skipped first.
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char* key = gguf_get_key(gguf, i);
        const char* val = gguf_get_val_str(gguf, i);
        if (key && val) meta.emplace(key, val);  // emplace keeps the first value
    }
    return RAVLIN_OK;
}

}  // namespace ravlin

extern "C" ravlin_status ravlin_model_load_file(const char* path, const ravlin_model_load_params* params,
                                                ravlin_model** out_model) {
    ravlin::ensure_ggml_time_init();
    // Checked before anything is written through it. The pointer is nulled right after, so each
    // later failure leaves the caller with null.
    if (!out_model) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (!path) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    // p already holds the defaults when the caller's values are read into it.
    if (ravlin_status st = ravlin::read_params(params, p, 24); st != RAVLIN_OK) return st;
    // Any nonzero byte becomes 1, so later code sees just 0 or 1.
    p.no_mmap = p.no_mmap ? 1 : 0;
    p.metadata_only = p.metadata_only ? 1 : 0;
    if (p.backend >= 7) {
        ravlin::log_msg(RAVLIN_LOG_ERROR, "ravlin_model_load_file: invalid backend request %d", int(p.backend));
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    // Declared outside the guarded lambda, so that a failed load can be destroyed under
    // guard_teardown below.
    std::unique_ptr<ravlin_model> model;
    const ravlin_status st = ravlin::guard("ravlin_model_load_file", [&]() -> ravlin_status {
        // Tested before sniff, which would report a missing file as RAVLIN_ERR_GGUF_LOAD.
        if (!ravlin::path_exists(path)) return RAVLIN_ERR_FILE_NOT_FOUND;
        ravlin::FileKind kind;
        if (ravlin_status s = ravlin::sniff(path, kind); s != RAVLIN_OK) return s;
        ravlin::prepare_backend_registry();
        ravlin_status s = kind == ravlin::FileKind::gguf ? ravlin::load_gguf(path, p, model)
                                                         : ravlin::load_legacy(path, kind, p, model);
        if (s != RAVLIN_OK) return s;
        // Roles are settled last, since the header phase may set them. A failure here discards a
        // model that is already fully loaded.
        return ravlin::resolve_roles(model.get());
    });
    if (st != RAVLIN_OK) {
        ravlin::guard_teardown("ravlin_model_load_file", [&] { model.reset(); });
        return st;
    }
    *out_model = model.release();
    return RAVLIN_OK;
}
