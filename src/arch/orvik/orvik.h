// The orvik family: one streaming model for voice activity and end of turn.
// Its record, weights, model, per-stream state, the step graph that advances
// one or several streams, and the two role sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "arch/orvik/orvik_frontend.h"
#include "arch/orvik/orvik_hparams.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "causal_lm/causal_lm.h"
#include "graph/graph_runner.h"
#include "runtime/tensor_table.h"

namespace ravlin::orvik {

extern const Arch arch;
extern const VadOps k_vad_ops;
extern const TurnOps k_turn_ops;

inline constexpr int k_max_step_frames = 64;  // frames of one stream per graph, streams per batched graph
inline constexpr int k_ring_extra = 64;       // cache slots beyond the window

struct AttnWeights {
    ggml_tensor* norm = nullptr;
    ggml_tensor* qkv = nullptr;  // rows: n query heads, k key heads, k value heads
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* out = nullptr;
    // Made at load: q_norm for every query head, then k_norm for every key head
    // ({head_dim, heads + kv heads}, F32); null: the two norms apart.
    ggml_tensor* qk_norm = nullptr;
};

struct MlpWeights {
    ggml_tensor* norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;  // packed at load: gate rows, then up rows; null: two products
};

struct Block {
    bool is_mamba = false;
    ggml_tensor* norm_mix = nullptr;
    ggml_tensor* ssm_in = nullptr;
    ggml_tensor* conv_w = nullptr;
    ggml_tensor* conv_b = nullptr;
    ggml_tensor* dt_bias = nullptr;
    ggml_tensor* a = nullptr;
    ggml_tensor* d = nullptr;
    ggml_tensor* norm_gated = nullptr;
    ggml_tensor* ssm_out = nullptr;
    AttnWeights attn;
    MlpWeights mlp;
};

struct Weights {
    ggml_tensor* mixer_proj = nullptr;
    ggml_tensor* mixer_norm = nullptr;
    std::vector<Block> blocks;
    ggml_tensor* trunk_norm = nullptr;
    ggml_tensor* vad_norm_in = nullptr;
    ggml_tensor* vad_down = nullptr;
    AttnWeights vad_attn;
    MlpWeights vad_mlp;
    ggml_tensor* vad_norm_out = nullptr;
    ggml_tensor* vad_readout_w = nullptr;
    ggml_tensor* vad_readout_b = nullptr;
    ggml_tensor* vad_la_w = nullptr;
    ggml_tensor* vad_la_b = nullptr;
    ggml_tensor* turn_norm_in = nullptr;
    ggml_tensor* turn_embed_w = nullptr;
    ggml_tensor* turn_embed_b = nullptr;
    ggml_tensor* turn_down = nullptr;
    AttnWeights turn_attn;
    MlpWeights turn_mlp;
    ggml_tensor* turn_norm_out = nullptr;
    ggml_tensor* turn_readout_w = nullptr;
    ggml_tensor* turn_readout_b = nullptr;
};

// Every tensor the graphs use ("rope.freqs" and the filterbank are read on the host).
const weights::TensorTable<Weights, HParams>& tensor_table();
// Binds the file tensors of `ctx` with their types and shapes: 0 or 4.
ravlin_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);

class Model : public ravlin_model {
public:
    Model() = default;
    ~Model() override;

    HParams hparams;
    Weights tensors;
    TurnModelInfo info;
    HostTables tables;  // rotary frequencies, filterbank, window and transform tables
    ggml_context* weight_ctx = nullptr;
    // What the load adds to the file's tensors: packed gate+up of the trunk and
    // of each branch, the q/k norm tables.
    causal_lm::PackedGateUpHandles gate_up[3], qk_norms;
};

// ---- streams and the step graph ---------------------------------------------

struct SsmState {
    ggml_tensor* conv = nullptr;  // {conv_kernel - 1, conv_dim}
    ggml_tensor* scan = nullptr;  // {state_size, head_dim, n_ssm_heads, 1}
};

struct AttnState {
    ggml_tensor* k = nullptr;  // {k*d, capacity}
    ggml_tensor* v = nullptr;  // {k*d, capacity}
    int32_t capacity = 0;      // window + 64
    int32_t window = 0;
};

// Per-frame values kept while debug dumps are on, written at reset.
struct DumpTrace {
    std::vector<float> mel, log_energy, mixer;
    std::vector<std::vector<float>> layer_mix, layer_out, scan_y;
    std::vector<float> trunk, vad_hidden, vad_logit, lookahead_logit, speech_in, turn_input, speech_embed,
        turn_hidden, turn_logits;
    int64_t frames = 0;
    void clear();
};

struct GraphTensors {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mixer_in = nullptr;  // {2 F, rows}: each row's predecessor, then the row ([mel, energy] each)
    ggml_tensor* scan_index = nullptr;
    ggml_tensor* rope_cos = nullptr;
    ggml_tensor* rope_sin = nullptr;
    std::vector<ggml_tensor*> slot_index;  // [cache * count + stream]
    std::vector<ggml_tensor*> mask;        // likewise
    ggml_tensor* vad_logit = nullptr;
    ggml_tensor* lookahead_logit = nullptr;
    ggml_tensor* turn_logits = nullptr;
    // Kept for debug dumps only.
    ggml_tensor* mixer = nullptr;
    std::vector<ggml_tensor*> layer_mix, layer_out, scan_y;
    ggml_tensor* trunk = nullptr;
    ggml_tensor* vad_hidden = nullptr;
    ggml_tensor* speech_in = nullptr;
    ggml_tensor* turn_input = nullptr;
    ggml_tensor* speech_embed = nullptr;
    ggml_tensor* turn_hidden = nullptr;
};

// A built graph with its scheduler, kept while stepped with the same streams
// in the same order and the same frame count.
class StepGraph {
public:
    StepGraph() = default;
    StepGraph(const StepGraph&) = delete;
    StepGraph& operator=(const StepGraph&) = delete;
    ~StepGraph() { release(); }

    // Frees the compute resources; the next step rebuilds.
    void release() noexcept;
    bool built() const { return frames > 0; }

    graph::GraphRunner runner;  // scheduler and metadata context
    size_t capacity = 0;        // node capacity of the built graph
    std::vector<uint64_t> uids;
    int32_t rows = 0;
    int32_t rows_per_stream = 0;
    int32_t frames = 0;  // real frames per stream; 0 = nothing built
    bool dumps = false;
    GraphTensors t;
    std::vector<float> features, energies, mixer_in, rope, mask;
    std::vector<float> carry;  // a stream's carried feature row
    std::vector<ggml_fp16_t> mask_f16;  // the mask as the attention reads it
    std::vector<int64_t> slots;
    std::vector<float> vad_logits, lookahead_logits, turn_logits;
    int64_t builds = 0;  // graphs built so far
};

extern std::atomic<uint64_t> g_stream_uid;

class Stream {
public:
    Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    bool has_state() const { return state_buffer != nullptr; }

    ggml_context* state_ctx = nullptr;
    ggml_backend_buffer_t state_buffer = nullptr;
    ggml_tensor* feature_carry = nullptr;  // {frame_input_size}
    ggml_tensor* speech_carry = nullptr;   // {1}
    std::vector<SsmState> ssm;             // per trunk layer
    std::vector<AttnState> attn;           // per attention cache
    std::vector<float> audio_context;
    int64_t position = 0;
    FrontendBuffers frontend;
    StepGraph graph;
    DumpTrace trace;
    uint64_t uid = 0;
};

// Allocates the stream's state on first use and clears it: 0 or 7.
ravlin_status stream_reset(Stream& s, const Model& m);
// stream_reset only when the stream has no state yet.
ravlin_status ensure_state(Stream& s, const Model& m);

// Steps `count` streams by `frames` frames each (count > 1 only with one
// frame): samples[i] holds frames * frame_samples samples of stream i; the
// outputs (either may be null) receive frames values per stream, stream
// after stream. `cores` (may be null) get the call's time. 0, 7 or 8.
ravlin_status step(StepGraph& g, const Model& m, Stream* const* streams, SessionCore* const* cores, int count,
                   int frames, int threads, const float* const* samples, float* turn, float* speech);

// ---- sessions -----------------------------------------------------------------

class VadSession : public ravlin_vad_session {
public:
    ~VadSession() override = default;
    void on_scratch_released() override { stream.graph.release(); }

    Stream stream;
};

class TurnSession : public ravlin_turn_session {
public:
    ~TurnSession() override = default;
    void on_scratch_released() override {
        stream.graph.release();
        batch_graph.release();
    }

    Stream stream;
    StepGraph batch_graph;  // used when this session leads a batch
};

// Steps one stream by n frames in graphs of at most 64, polling the core's
// abort callback before each: 0, 13 or the step's status.
ravlin_status stream_step(SessionCore& core, Stream& s, const Model& m, const float* samples, int64_t n, float* turn,
                          float* speech);
// Writes the stream's trace to the debug dumps (when on) and clears it.
void stream_dump(Stream& s, const Model& m);

}  // namespace ravlin::orvik
