// The _init functions of the shared caller-owned records.
#include "base/records.h"

#include "ravlin.h"

extern "C" {

// Null is accepted by all the one-line functions here, because init_record checks for it.
void ravlin_model_load_params_init(ravlin_model_load_params* p) { ravlin::init_record(p); }
void ravlin_capabilities_init(ravlin_capabilities* p) { ravlin::init_record(p); }
void ravlin_session_params_init(ravlin_session_params* p) { ravlin::init_record(p); }

void ravlin_run_params_init(ravlin_run_params* p) {
    // init_record tolerates null by itself, but the assignments after it would not.
    if (!p) return;
    // This must come before the fields below, since it zeroes the whole record and would wipe
    // their defaults.
    ravlin::init_record(p);
    p->timestamps = RAVLIN_TIMESTAMPS_AUTO;
    // Zero is not the default here, so a caller who only clears the record gets a different
    // setting from one who calls this function.
    p->spec_k_drafts = -1;
}

void ravlin_timings_init(ravlin_timings* p) { ravlin::init_record(p); }
void ravlin_session_limits_init(ravlin_session_limits* p) { ravlin::init_record(p); }
void ravlin_segment_init(ravlin_segment* p) { ravlin::init_record(p); }
void ravlin_word_init(ravlin_word* p) { ravlin::init_record(p); }
void ravlin_token_init(ravlin_token* p) { ravlin::init_record(p); }
void ravlin_speaker_segment_init(ravlin_speaker_segment* p) { ravlin::init_record(p); }
void ravlin_device_info_init(ravlin_device_info* p) { ravlin::init_record(p); }

void ravlin_backend_init_params_init(ravlin_backend_init_params* p) {
    if (!p) return;
    ravlin::init_record(p);
    // A zeroed mask would name no backend, so the default has to be set explicitly.
    p->allowed_backends = RAVLIN_BACKENDS_ALL;
}

}  // extern "C"
