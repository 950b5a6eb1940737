// Prompt tokens of a Whisper run: the transcript prefix and the generic
// vocabulary and context prompt of the run parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "ravlin.h"

namespace ravlin::whisper {

class WhisperModel;

ravlin_status whisper_prefix_ids(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out);
ravlin_status whisper_generic_prompt_ids(const WhisperModel& model, const ravlin_run_params& params, int budget,
                                         int eot, std::vector<int32_t>& out);

}  // namespace ravlin::whisper
