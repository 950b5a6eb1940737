// Nemotron-3 diarizer extension record: its initializer, the slot it is
// accepted in, and its checks.
#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "base/records.h"
#include "ravlin.h"

extern "C" void ravlin_nemotron3_diar_diarize_ext_init(ravlin_nemotron3_diar_diarize_ext* p) {
    ravlin::init_ext(p, ravlin::nemotron3_diar::k_ext_kind);
}

namespace ravlin::nemotron3_diar {

bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) {
    return model && slot == RAVLIN_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

ravlin_status diarize_run_validate(const ravlin_diarize_params& params) {
    return validate_diarize_ext<ravlin_nemotron3_diar_diarize_ext>(params, k_ext_kind, preset_is_valid);
}

int32_t diarize_preset(const ravlin_diarize_params& params) {
    return diarize_ext_preset<ravlin_nemotron3_diar_diarize_ext>(params);
}

}  // namespace ravlin::nemotron3_diar
