// The Whisper family: model object, session object and family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/whisper/whisper_graph.h"
#include "arch/whisper/whisper_hparams.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "runtime/stage_clock.h"
#include "frontend/mel.h"
#include "legacy/bin_loader.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::whisper {

extern const Arch arch;
constexpr const char* k_default_variant = "whisper";

// Plan and weight storage are the base model's `plan` and `weights`.
class WhisperModel : public ravlin_model {
public:
    ~WhisperModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights tensors;
    std::string bin_path;
    std::vector<bin_loader::BinStreamSlot> bin_slots;
    std::vector<float> bin_mel_filters;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_token_ids;
    std::optional<MelFrontend> mel;
};

class WhisperSession : public ravlin_session {
public:
    ~WhisperSession() override;

    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    std::vector<float> mel_features;
    WhisperKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<ravlin_whisper_chunk_trace> chunk_traces;
    std::vector<double> sample_scratch;
    int32_t n_enc = 0;
};

// The family's capability and feature defaults.
void apply_family_invariants(ravlin_model& model);
// The family's tensor table: every weight, its shape, types and legacy name.
const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_tensor_table();
// Binds the whole catalogue from `ctx` (status 4 at the first tensor that does not fit).
ravlin_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);

// Legacy whisper.cpp files: header and weight phases.
ravlin_status load_from_bin_header(const char* path, ravlin_model** out);
ravlin_status load_from_bin_weights(const ravlin_model_load_params* params, ravlin_model* model);

// Family slots.
ravlin_status whisper_run(ravlin_session* session, const float* samples, int n_samples,
                          const ravlin_run_params& params);
bool whisper_accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);
ravlin_status whisper_run_validate(ravlin_session* session, const ravlin_run_params& params);

}  // namespace ravlin::whisper
