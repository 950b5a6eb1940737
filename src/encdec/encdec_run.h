// The one recognition pipeline of the attention encoder-decoder families:
// log-mel features, one encoder pass, cross keys and values computed once, a
// prompt pass, then greedy decoding one token per step (a graph rebuilt per
// step on CPU-type backends, one fixed step graph on GPU-type ones); and the
// batch run that decodes many utterances in one multi-stream cache. What a
// family adds (its prompt, feature post-processing, text filtering) comes in
// through `RunPolicy`.
#pragma once

#include <cstdint>
#include <vector>

#include "core/arch.h"
#include "encdec/encdec_graph.h"
#include "encdec/encdec_model.h"
#include "ravlin.h"

namespace ravlin::encdec {

struct RunPolicy {
    const Family* fam = nullptr;
    // The single run's decoder prompt and transcript-prefix ids; refusals logged.
    ravlin_status (*prompt)(const Model& m, const Session& s, const ravlin_run_params* params,
                            std::vector<int32_t>& prompt, std::vector<int32_t>& prefix) = nullptr;
    // The batch's prompt, without messages; `serial` sends the batch through the single run.
    ravlin_status (*batch_prompt)(const Model& m, const Session& s, const ravlin_run_params* params,
                                  std::vector<int32_t>& prompt, bool& serial) = nullptr;
    bool batch_prompt_first = false;  // resolved before the choice of the batch path
    bool drop_padding_frame = false;  // keep at most n / hop frames
    bool drop_specials = false;       // text without strippable specials unless the record keeps raw tokens
};

// What a run may do on its first call; the test seam forces the GPU-type path.
// 0, 18 (truncated), 19 (repetition) or an error status.
ravlin_status run(Session& s, const RunPolicy& policy, const float* samples, int n_samples,
                  const ravlin_run_params* params);

// Every utterance through run(), one result each.
ravlin_status run_batch_serial(Session& s, const RunPolicy& policy, const float* const* samples,
                               const int* n_samples, int n, const ravlin_run_params* params);

// The batch slot: batched on GPU-type backends with decoder flash attention
// and no dumps, else the serial fallback.
ravlin_status run_batch(Session& s, const RunPolicy& policy, const float* const* samples, const int* n_samples,
                        int n, const ravlin_run_params* params);

// ---- the family slots over the pipeline ----

// The family's session, or null for another family's (or none).
Session* session_of(ravlin_session* s, const Arch& arch);
// The slots: 1 for a session of another family.
ravlin_status init_context_slot(ravlin_model* model, const Arch& arch, const ravlin_session_params& params,
                                ravlin_session** out);
ravlin_status run_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy, const float* samples,
                       int n_samples, const ravlin_run_params& params);
ravlin_status run_batch_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy,
                             const float* const* samples, const int* n_samples, int n, const ravlin_run_params& params);
ravlin_status run_batch_serial_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy,
                                    const float* const* samples, const int* n_samples, int n,
                                    const ravlin_run_params& params);

// One utterance's encoder pass into `out` (d x T floats); the compute time is
// added to `encode_us`. 0, 1 for no frames, 4, 7 or 8.
ravlin_status encode_one_to_host(Session& s, const Model& m, const std::vector<float>& features, int frames,
                                 std::vector<float>& out, int32_t& t_out, int64_t& encode_us);

// The relative positional table the encoder's "pos_emb.in" takes.
void fill_positions(const EncoderBuild& g, int32_t d, std::vector<float>& table, std::vector<float>& inv_freq);

// The first step-graph length of a batch: 64, halved until it fits kv_cap.
int32_t initial_step_length(int32_t kv_cap);

}  // namespace ravlin::encdec
