// Pieces shared by the diarization, language-identification, voice-activity
// and end-of-turn entry points.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "base/boundary.h"
#include "core/model.h"
#include "base/records.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin::role {

// True when every sample is finite.
bool samples_finite(const float* pcm, int64_t n);

// Zeroes the session's three run-time counters.
void clear_timings(SessionCore& s);

// Timings of a role session: 1 for null arguments, 14 below 24 bytes.
ravlin_status get_timings(const SessionCore* s, ravlin_timings* out);

// Stores the callback and its data in the session (null session: nothing).
inline void set_abort_callback(SessionCore* s, ravlin_abort_callback callback, void* user_data) {
    if (!s) return;
    s->abort_cb = callback;
    s->abort_ud = user_data;
}

// Releases the session's compute scratch when it goes out of scope.
class ScratchRelease {
public:
    explicit ScratchRelease(SessionCore& s) : s_(s) {}
    ScratchRelease(const ScratchRelease&) = delete;
    ScratchRelease& operator=(const ScratchRelease&) = delete;
    ~ScratchRelease();

private:
    SessionCore& s_;
};

// 0, 1 (null model or record) or 20 (the role or its table is missing).
inline ravlin_status check_role(const ravlin_model* model, uint32_t role, const void* table) {
    if (!model) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!(model->roles & role) || !model->arch || !table) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return RAVLIN_OK;
}

// The role table of a model's family, or null.
template <typename Ops>
const Ops* table(const ravlin_model* model, const Ops* Arch::*slot) {
    return model && model->arch ? model->arch->*slot : nullptr;
}

// The steps every role session init shares: checks, the family's new session,
// model pointer and thread count; `after` (returning a status) runs on the new
// session before it is handed out. `Params` has struct_size and n_threads.
template <typename Session, typename Params, typename Ops, typename After>
ravlin_status init_session(const char* fn, ravlin_model* model, const Params* params, uint32_t role,
                           const Ops* ops, Session** out, After&& after) {
    if (!out) return RAVLIN_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!model) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (ravlin_status st = check_role(model, role, ops); st != RAVLIN_OK) return st;
    if (reject_metadata_only(model, fn) != RAVLIN_OK) return RAVLIN_ERR_INVALID_ARGUMENT;
    Params p{};
    p.struct_size = sizeof(Params);
    if (ravlin_status st = read_params(params, p, 12); st != RAVLIN_OK) return st;
    if (p.n_threads < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    return guard(fn, [&]() -> ravlin_status {
        std::unique_ptr<Session> s(ops->new_session());
        if (!s) return RAVLIN_ERR_OUT_OF_MEMORY;
        s->model = model;
        s->threads = p.n_threads;
        if (ravlin_status st = after(*ops, s.get()); st != RAVLIN_OK) return st;
        *out = s.release();
        return RAVLIN_OK;
    });
}

}  // namespace ravlin::role
