// Sortformer diarize extension record: its initializer, the slot it is
// accepted in, and its checks.
#include "arch/sortformer/sortformer.h"
#include "base/records.h"
#include "ravlin.h"

// Stamps the same kind constant that the checks below compare against, so a record initialized
// here matches them.
extern "C" void ravlin_sortformer_diarize_ext_init(ravlin_sortformer_diarize_ext* p) {
    ravlin::init_ext(p, ravlin::sortformer::k_ext_kind);
}

namespace ravlin::sortformer {

bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind) {
    return model && slot == RAVLIN_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

ravlin_status diarize_run_validate(const ravlin_diarize_params& params) {
    // The cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused like 4,
    // while 0 to 3 pass.
    return validate_diarize_ext<ravlin_sortformer_diarize_ext>(params, k_ext_kind,
                                                               [](int32_t p) { return static_cast<uint32_t>(p) < 4; });
}

int32_t diarize_preset(const ravlin_diarize_params& params) {
    return diarize_ext_preset<ravlin_sortformer_diarize_ext>(params);
}

}  // namespace ravlin::sortformer
