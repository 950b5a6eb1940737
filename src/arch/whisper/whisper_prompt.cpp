#include "arch/whisper/whisper_prompt.h"

#include "arch/whisper/whisper_model.h"

namespace ravlin::whisper {

ravlin_status whisper_prefix_ids(const WhisperModel&, const char* prefix, std::vector<int32_t>& out) {
    out.clear();
    return (prefix && *prefix) ? RAVLIN_ERR_NOT_IMPLEMENTED : RAVLIN_OK;
}

ravlin_status whisper_generic_prompt_ids(const WhisperModel&, const ravlin_run_params&, int, int,
                                         std::vector<int32_t>& out) {
    out.clear();
    return RAVLIN_ERR_NOT_IMPLEMENTED;
}

}  // namespace ravlin::whisper
