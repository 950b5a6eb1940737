// The loaded Sortformer model: the Parakeet FastConformer encoder weights under
// their own names, the post-LN transformer head, its table and graph, and the
// family record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/stacked_attn.h"
#include "runtime/tensor_table.h"

namespace ravlin::sortformer {

// One post-LN transformer block of the head.
struct SortformerTfBlock {
    ggml_tensor* norm_1_w = nullptr;
    ggml_tensor* norm_1_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_2_w = nullptr;
    ggml_tensor* norm_2_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
    // q, k and v in one matrix, filled after the load (empty: separate products).
    graph::StackedAttn stacked;
};

// The head after the encoder; spk_head is bound and checked, never used.
struct SortformerWeights {
    ggml_tensor* encoder_proj_w = nullptr;
    ggml_tensor* encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* single_spk_head_w = nullptr;
    ggml_tensor* single_spk_head_b = nullptr;
    ggml_tensor* spk_head_w = nullptr;
    ggml_tensor* spk_head_b = nullptr;
};

using SortformerTensorTable = weights::TensorTable<SortformerWeights, SortformerHParams>;

// The head tensors in lookup order ("tf.blocks.%d." per block). Missing
// tensors log "sortformer: missing tensor <name>", misshapen ones
// "sortformer: tensor <name> shape mismatch: have [a,b] want [c,d]" (-1 as the
// second wanted extent of a vector).
const SortformerTensorTable& sortformer_tensor_table();

// The encoder tensors from `ctx` behind `prefix` (null: none): the first absent
// one logs "sortformer: missing conformer tensor <name>", then the Parakeet
// table's type and shape checks apply. 0, 1 for a null context, or 4.
ravlin_status load_conformer_weights(ggml_context* ctx, const parakeet::ParakeetHParams& enc,
                                     parakeet::ParakeetWeights& w, const char* prefix = nullptr);
// The head tensors from `ctx` behind `prefix`. 0, 1 for a null context, or 4.
ravlin_status build_sortformer_weights(ggml_context* ctx, const SortformerHParams& hp, SortformerWeights& w,
                                       const char* prefix = nullptr);

// One post-LN block over x [tf_d_model, T]: self-attention without mask
// (flash attention unless RAVLIN_NO_FLASH says otherwise), residual, layer
// norm 1, relu feed-forward, residual, layer norm 2.
ggml_tensor* tf_block(ggml_context* ctx, const SortformerTfBlock& b, ggml_tensor* x, int32_t tf_d_model,
                      int32_t tf_n_heads, int64_t T);

// The head over encoder frames x [d_model, T]: projection, every block, relu,
// fc1, relu, single-speaker head, sigmoid -> [max_speakers, T].
ggml_tensor* build_head(ggml_context* ctx, const SortformerWeights& w, const SortformerHParams& hp, ggml_tensor* x);

// What the chunk graphs of a diarizer read: its sizes, encoder and head
// weights, and the backends of the model holding them.
struct DiarizerParts {
    const SortformerHParams& hparams;
    const parakeet::ParakeetHParams& encoder;
    const parakeet::ParakeetWeights& encoder_weights;
    const SortformerWeights& head;
    const std::vector<ggml_backend_t>& backends;
    const std::string& backend_name;
};
// The two chunk graphs over `parts`, computed on `core`'s graph runner.
std::unique_ptr<ChunkGraphs> make_chunk_graphs(const DiarizerParts& parts, SessionCore& core);

// The weights of the diarizer a Parakeet multi-speaker file embeds (bound in
// that model's weight context).
struct EmbeddedWeights {
    parakeet::ParakeetWeights encoder;
    SortformerWeights head;
};
// Reads the Sortformer keys of the Parakeet file and binds the encoder and
// head tensors behind `prefix`. 0, 1 for a null context, or the first failure.
ravlin_status init_embedded_diarizer(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                     SortformerEmbedded& emb, EmbeddedWeights& w);
// Folds the embedded encoder's batch norm on `backend` into a context and
// buffer the caller owns. 0 or 7.
ravlin_status fuse_embedded_diar_bn(const SortformerEmbedded& emb, EmbeddedWeights& w, ggml_backend_t backend,
                                    ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

// Stacks every head block's q, k and v into one matrix on `backend` (blocks
// whose weights it cannot take keep their separate products). 0 or 5.
ravlin_status stack_head_attention(ggml_backend_t backend, const SortformerHParams& hp, SortformerWeights& w,
                                   graph::StackedHeads& out);

// The diarize operations over the model's chunk graphs.
extern const DiarizeOps k_diarize_ops;
extern const Arch arch;

class SortformerModel : public ravlin_model {
public:
    ~SortformerModel() override;

    SortformerHParams hparams;
    parakeet::ParakeetHParams encoder;
    parakeet::ParakeetWeights encoder_weights;
    SortformerWeights head;
    ggml_context* weight_ctx = nullptr;  // the file's tensor records
    ggml_context* bn_ctx = nullptr;      // folded batch norm
    ggml_backend_buffer_t bn_buffer = nullptr;
    graph::StackedHeads head_stacked;  // the head's stacked q, k, v
    std::optional<MelFrontend> frontend;
};

}  // namespace ravlin::sortformer
