/*
 * Loads weights in a fixed order: tensor records, the family's binding, backends, optional
 * widening, then the data. Widening comes after binding because it works on bound tensors, and
 * before loading because it changes the plan the load uses. A failed bind or backend setup returns
 * with `ctx` already set.
 */
#include "core/slots.h"

#include "base/log.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

namespace ravlin {

ravlin_status load_table_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model& model,
                                 const char* tag, ggml_context*& ctx,
                                 const std::function<ravlin_status(ggml_context*)>& bind,
                                 const std::function<std::vector<ggml_tensor*>()>& batched) {
    ctx = loader.take_tensors();
    if (!ctx)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: failed to reopen \"%s\" for tensor data", tag,
                                loader.path.c_str());
    RAVLIN_TRY(bind(ctx));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, tag, model.plan));
    model.adopt_primary_backend_name();
    if (batched) load_common::widen_batched_matrices(model.plan, batched(), tag);
    return load_common::load_weights(loader.path.c_str(), loader.gguf, ctx, model.plan, &params, tag, model.weights);
}

}  // namespace ravlin
