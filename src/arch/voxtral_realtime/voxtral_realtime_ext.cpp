// Voxtral Realtime streaming extension record: its initializer, the slot it
// is accepted in, and the delay and interval it resolves to.
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/records.h"
#include "ravlin.h"

// Sets both fields to -1, which resolve_stream_ext reads as "keep the default". Zero would not do:
// a delay of 0 is refused, and an interval of 0 is taken as given.
extern "C" void ravlin_voxtral_realtime_stream_ext_init(ravlin_voxtral_realtime_stream_ext* p) {
    ravlin::init_ext(p, ravlin::voxtral_realtime::k_ext_kind);
    if (p) p->num_delay_tokens = p->interval_ms = -1;
}

namespace ravlin::voxtral_realtime {

bool trained_delay(int32_t d) { return (d >= 1 && d <= 15) || d == 30; }

// Starts from the model's delay and the default interval and lets the record override each one
// separately. Either output pointer may be null, and neither is written on an error. A delay of 20
// is refused, while 30 passes.
ravlin_status resolve_stream_ext(const ravlin_stream_params* params, const HParams& hp, int32_t* delay_out,
                                 int32_t* interval_out) {
    int32_t delay = hp.time.default_num_delay_tokens;
    int32_t interval = k_default_interval_ms;
    if (params) {
        // The record's kind and size are checked before the cast below reads it by this layout.
        if (ravlin_status st = ravlin_ext_check(params->ext, k_ext_kind, sizeof(ravlin_voxtral_realtime_stream_ext));
            st != RAVLIN_OK)
            return st;
        if (const auto* ext = static_cast<const ravlin_voxtral_realtime_stream_ext*>(params->ext)) {
            const bool delay_ok = ext->num_delay_tokens == -1 || trained_delay(ext->num_delay_tokens);
            if (!delay_ok || ext->interval_ms < -1) return RAVLIN_ERR_INVALID_ARGUMENT;
            if (ext->interval_ms != -1) interval = ext->interval_ms;
            if (ext->num_delay_tokens >= 0) delay = ext->num_delay_tokens;
        }
    }
    if (delay_out) *delay_out = delay;
    if (interval_out) *interval_out = interval;
    return RAVLIN_OK;
}

bool accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_STREAM && kind == k_ext_kind;
}

}  // namespace ravlin::voxtral_realtime
