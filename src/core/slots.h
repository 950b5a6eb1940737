// Slot pieces many families share: the model object of load_header, the
// tensor-table weight load of load_weights and the plain session of
// init_context.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/log.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin {

// The load_header slot: a fresh M of `arch`, filled by `read(M&)`; handed out
// only when that succeeds.
template <class M, class Read>
ravlin_status new_model(const Arch& arch, ravlin_model** out, Read&& read) {
    auto m = std::make_unique<M>();
    m->arch = &arch;
    RAVLIN_TRY(read(*m));
    *out = m.release();
    return RAVLIN_OK;
}

// The weights of a family that binds its tensor table: the file's tensor
// records into `ctx` (4 after "<tag>: failed to reopen \"<path>\" for tensor
// data" when there are none), `bind` over them, the backends of the load
// parameters and the weight data; the matrices `batched` gives (bound ones)
// are widened before placement. The first failing status.
ravlin_status load_table_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model& model,
                                 const char* tag, ggml_context*& ctx,
                                 const std::function<ravlin_status(ggml_context*)>& bind,
                                 const std::function<std::vector<ggml_tensor*>()>& batched = {});

// The init_context slot of a family whose session needs nothing but its
// runner: invalid argument unless `model` is of `arch`, then a fresh S with
// the parameters' threads and KV type and, with a `scheduler_tag` and a model
// with backends, its scheduler; handed out only when that succeeds.
template <class S>
ravlin_status new_plain_session(const Arch& arch, ravlin_model* model, const ravlin_session_params& params,
                                ravlin_session** out, const char* scheduler_tag) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<S>();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    if (scheduler_tag && !model->plan.backends.empty())
        RAVLIN_TRY(s->runner.ensure(model->plan.backends, s->threads, scheduler_tag));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace ravlin
