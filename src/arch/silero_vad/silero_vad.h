// The Silero VAD family: its record, model and voice-activity session.
#pragma once

#include <string>
#include <vector>

#include "arch/silero_vad/legacy.h"
#include "arch/silero_vad/net.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"

namespace ravlin::silero_vad {

inline constexpr const char* k_default_variant = "silero-vad-v6.2";

extern const Arch arch;
extern const VadOps k_vad_ops;

class Model : public ravlin_model {
public:
    Model() = default;
    ~Model() override;

    Net net;                           // geometry, file and derived weights, host arrays
    ggml_context* weight_ctx = nullptr;  // descriptors of the file's tensors
    std::string legacy_path;           // legacy files only
    std::vector<BinRecord> legacy_records;
};

class Session : public ravlin_vad_session {
public:
    ~Session() override = default;
    void on_scratch_released() override { forget_graph(state); }

    ScoreState state;
};

// Builds the derived weights on the model's primary backend: 0 or 7.
ravlin_status build_derived_weights(Model& model);

// The legacy "silero-16k" file: header phase (0 or 4) and weights phase.
ravlin_status load_from_bin_header(const char* path, ravlin_model** out);
ravlin_status load_from_bin_weights(const ravlin_model_load_params& params, ravlin_model* model);

}  // namespace ravlin::silero_vad
