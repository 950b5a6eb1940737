// The loaded Nemotron-3 diarizer: its weights, tensor table, model object,
// step graph and family record.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/build.h"
#include "runtime/tensor_table.h"

namespace ravlin::nemotron3_diar {

// One encoder layer ("enc.blocks.%d."); the attention has no q/k/v biases.
struct Nemotron3DiarBlock {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* qkv_w = nullptr;  // [d, 3d]: query heads, key heads, value heads
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

struct Nemotron3DiarWeights {
    ggml_tensor* window = nullptr;
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* pre_encode_proj_w = nullptr;
    ggml_tensor* embed_norm_w = nullptr;
    ggml_tensor* embed_norm_b = nullptr;
    std::vector<Nemotron3DiarBlock> blocks;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    ggml_tensor* encoder_proj_w = nullptr;
    ggml_tensor* encoder_proj_b = nullptr;
    ggml_tensor* upsample_conv_w = nullptr;  // [3, h, h x U]
    ggml_tensor* upsample_conv_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* spk_head_w = nullptr;
    ggml_tensor* spk_head_b = nullptr;
    ggml_tensor* sil_emb = nullptr;  // [d], F32
};

using Nemotron3DiarTensorTable = weights::TensorTable<Nemotron3DiarWeights, Nemotron3DiarHParams>;

// Every tensor in binding order. A missing one logs "nemotron3_diar: missing
// tensor <name>", one of other extents "nemotron3_diar: tensor <name> shape
// mismatch: have [a,b,c] want [x,y,z]" (-1 where an extent is not checked).
const Nemotron3DiarTensorTable& nemotron3_diar_tensor_table();

// The tensor `name` when its first three extents are the expected ones (a
// negative expectation is not checked); null after the message above.
ggml_tensor* get_checked(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2);

// Binds every tensor of the table: besides the three extents, a tensor with
// more values than its extents give, or of a type its entry does not take
// ("nemotron3_diar: tensor <name> has type <t>"; norms, biases, the front-end
// tables and the silence embedding are F32), is refused. 0, 1 for a null
// context, or 4.
ravlin_status build_weights(ggml_context* ctx, const Nemotron3DiarHParams& hp, Nemotron3DiarWeights& w);

// The weight slots in promotion order (see PromotionOrder).
std::vector<ggml_tensor**> promotion_slots(Nemotron3DiarWeights& w);

// F32 copies of the tensors the slots point at, on `backend`, in a new
// context and buffer; each slot then points at its copy. 0, 8 when the
// context or buffer cannot be made, 4 for a type without a conversion.
ravlin_status promote_to_f32(const std::vector<ggml_tensor**>& slots, ggml_backend_t backend, ggml_context** out_ctx,
                             ggml_backend_buffer_t* out_buf);

// The step graph over [cache; FIFO; chunk]: inputs "step.mel.in" [feat_in x S,
// n_chunk], "step.prev.in" [d, n_prev] when n_prev > 0, "step.positions";
// outputs the projected chunk frames and the probabilities [n, U x T_cat].
struct StepGraphBuild {
    graph::GraphContext g;
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* prev_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* chunk_embs = nullptr;
    ggml_tensor* probs = nullptr;
};
inline constexpr int k_step_graph_nodes = 16384;
StepGraphBuild build_step_graph(ggml_context* ctx, const Nemotron3DiarWeights& w, const Nemotron3DiarHParams& hp,
                                int32_t n_prev, int32_t n_chunk, bool flash, bool dumps);

class Nemotron3DiarModel;
extern const DiarizeOps k_diarize_ops;
extern const Arch arch;

class Nemotron3DiarModel : public ravlin_model {
public:
    ~Nemotron3DiarModel() override;
    Tokenizer* tokenizer() override { return nullptr; }

    Nemotron3DiarHParams hparams;
    Nemotron3DiarWeights tensors;  // (the base's `weights` is the storage)
    ggml_context* weights_ctx = nullptr;
    ggml_context* f32_ctx = nullptr;
    ggml_backend_buffer_t f32_buf = nullptr;
    std::vector<float> sil_emb_host;
    bool flash_attn = false;
    std::optional<MelFrontend> mel;
};

// The step graph of a loaded model on the session's scheduler and threads.
std::unique_ptr<StepGraph> model_step_graph(const Nemotron3DiarModel& m, Nemotron3DiarSession& s);

}  // namespace ravlin::nemotron3_diar
