/*
 * Loads a Silero VAD model from a GGUF file or a legacy .bin file into the same Model type. Both
 * routes have two phases. The header phase creates the model, sets its hyper-parameters and role
 * and hands ownership to the caller. The weight phase then binds tensors, chooses backends, places
 * storage, reads the data and builds the derived weights, in that order. Between the phases the
 * GGUF route keeps its source in the Loader, while the legacy route keeps the path and tensor
 * records in the model itself.
 */
#include <memory>

#include "arch/silero_vad/silero_vad.h"
#include "base/log.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::silero_vad {

namespace {

constexpr uint64_t k_feature_bit3 = 1ull << 3;

// A model with the values of a new model, bound to this family.
std::unique_ptr<Model> new_model() {
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    return m;
}

// The role is assigned outright, while the feature bit (value 8) is or-ed in so that bits already
// set survive.
void set_roles(Model& m) {
    m.roles = RAVLIN_ROLE_VAD;
    m.features |= k_feature_bit3;
}

// Chooses the backends and places the file's weights: mapped or copied from a
// GGUF file, always copied for a legacy file (no GGUF context).
ravlin_status init_storage(Model& m, const ravlin_model_load_params* params, const char* path,
                           const gguf_context* gguf) {
    uint32_t request = params ? params->backend : 0;
    ggml_backend_dev_t device = params ? params->device : nullptr;
    // Automatic choice falls back to the CPU only when no device is named; with a device, the
    // automatic request is passed on unchanged.
    if (request == RAVLIN_BACKEND_AUTO && !device) request = RAVLIN_BACKEND_CPU;
    if (ravlin_status st = load_common::init_backends(request, device, k_family, m.plan)) return st;
    m.adopt_primary_backend_name();
    if (gguf) return load_common::allocate_weights(path, gguf, m.weight_ctx, m.plan, params, k_family, m.weights);
    return load_common::allocate_copied_weights(m.weight_ctx, m.plan, k_family, m.weights);
}

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    std::unique_ptr<Model> m = new_model();
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    // Until release() the unique_ptr owns the model, so a rejected header frees it and leaves *out
    // unassigned.
    if (ravlin_status st = read_hparams(loader.gguf, m->net.hp)) return st;
    set_roles(*m);
    *out = m.release();
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    const char* path = loader.path.c_str();
    // From here the model owns the context, so the early returns below leave it for ~Model to
    // free.
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx || !loader.gguf) {
        log_msg(RAVLIN_LOG_ERROR, "%s: \"%s\" has no tensor records", k_family, path);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    // Binding needs only the tensor records, so a mismatch ends the load before any weight memory
    // is allocated.
    if (ravlin_status st = bind_weights(m.weight_ctx, m.net.hp, m.net.w)) return st;
    if (ravlin_status st = init_storage(m, &params, path, loader.gguf)) return st;
    if (ravlin_status st = load_common::stream_tensor_data(path, loader.gguf, m.weight_ctx, k_family, &m.weights))
        return st;
    // Runs last: it uses plan.primary, which init_storage sets, and the tensor data streamed in
    // just above.
    if (ravlin_status st = build_derived_weights(m)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: derived weight allocation failed", k_family);
        return st;
    }
    return RAVLIN_OK;
}

}  // namespace

Model::~Model() {
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    // Weights and derived tensors go before the plan, since the derived ones were built on its
    // primary backend.
    weights.reset();
    net.release_derived();
    plan.release();
    legacy_records.clear();
    legacy_path.clear();
}

ravlin_status build_derived_weights(Model& model) { return build_derived(model.net, model.plan.primary); }

ravlin_status load_from_bin_header(const char* path, ravlin_model** out) {
    if (!out) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    BinHeader h;
    if (ravlin_status st = parse_bin_header(path ? path : "", h)) return st;
    std::unique_ptr<Model> m = new_model();
    // Major version 5 selects 5.1.2; each other version the parser accepts is treated as 6.2.0.
    const bool v5 = h.major == 5;
    m->variant = v5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
    m->meta["general.architecture"] = k_family;
    m->meta["general.version"] = v5 ? "5.1.2" : "6.2.0";
    m->meta["stt.variant"] = m->variant;
    m->net.hp = standard_hparams();
    set_roles(*m);
    m->legacy_path = path;
    // The header struct dies on return, so its records move into the model for the weight phase.
    m->legacy_records = std::move(h.records);
    *out = m.release();
    return RAVLIN_OK;
}

ravlin_status load_from_bin_weights(const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    // Also stops a second weight load on the same model, because a successful one empties the
    // records.
    if (m.legacy_records.size() != k_bin_tensors.size()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: invalid or unsupported Silero .bin", k_family);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    m.weight_ctx = new_bin_tensor_context();
    if (!m.weight_ctx)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "%s: tensor context allocation failed", k_family);
    if (ravlin_status st = bind_weights(m.weight_ctx, m.net.hp, m.net.w)) return st;
    if (ravlin_status st = init_storage(m, &params, m.legacy_path.c_str(), nullptr)) return st;
    if (ravlin_status st = read_bin_tensors(m.legacy_path, m.legacy_records, m.weight_ctx)) return st;
    if (ravlin_status st = build_derived_weights(m))
        return log_error_status(st, "%s: derived weight allocation failed", k_family);
    m.legacy_records.clear();
    return RAVLIN_OK;
}

const Arch arch = {
    .name = k_family,
    .load_header = load_header,
    .load_weights = load_weights,
    .vad_ops = &k_vad_ops,
};

RAVLIN_REGISTER_ARCH(arch);
RAVLIN_REGISTER_LEGACY_LOADER(LegacyKind::silero, load_from_bin_header, load_from_bin_weights);

}  // namespace ravlin::silero_vad
