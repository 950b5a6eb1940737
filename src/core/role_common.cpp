/*
 * Checks samples for finite values, and resets, reports and releases what a role session gathers
 * while running. The microsecond counters live in the session and the load time in its model, so a
 * report joins both.
 */
#include "core/role_common.h"

namespace ravlin::role {

bool samples_finite(const float* pcm, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(pcm[i])) return false;
    return true;
}

void clear_timings(SessionCore& s) {
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
}

ravlin_status get_timings(const SessionCore* s, ravlin_timings* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_timings t;
    init_record(&t);
    // Without a model the load time reads 0; 1500 us gives 1.5 ms.
    t.load_ms = s->model ? static_cast<float>(static_cast<double>(s->model->load_time_us) / 1000.0) : 0.0f;
    t.mel_ms = static_cast<float>(static_cast<double>(s->mel_us) / 1000.0);
    t.encode_ms = static_cast<float>(static_cast<double>(s->encode_us) / 1000.0);
    t.decode_ms = static_cast<float>(static_cast<double>(s->decode_us) / 1000.0);
    return write_result(out, t, sizeof(ravlin_timings));
}

ScratchRelease::~ScratchRelease() {
    // The guard matters because an exception leaving a destructor ends the process.
    guard_teardown("release_scratch", [this] { s_.release_scratch(); });
}

}  // namespace ravlin::role
