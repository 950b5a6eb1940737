// The causal language-model decoder of the audio-language-model families: its
// weights and their table rows, and its five graphs over the `causal_lm`
// blocks (prefill, prefill chunk, step, batched prefill, batched step).
//
// A family describes its decoder once, in a `Decoder`: its `DecoderTable`
// (messages, tensor names and node counts, all the family's own), its keys,
// its weights and the optional per-layer FFN-norm override. The builders only
// describe computations; a record without its graph means the build failed
// after the family's message.
//
// Audio enters the prefill in one of three ways (`Audio`):
//   - concat: [token rows before | audio frames | token rows after], the
//     placeholder embeddings dropped (Qwen3-ASR, Canary-Qwen, Voxtral);
//   - keep:   token rows x keep (0 at audio positions) + audio rows (Moss,
//     Fun-ASR-Nano, and every batched prefill);
//   - add:    token rows + audio rows at every position (a decoder fed the sum
//     of a text and an audio embedding per position).
// The head is the token embedding (tied) unless the weights hold `output`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "causal_lm/causal_lm.h"
#include "ggml.h"
#include "runtime/tensor_table.h"

namespace ravlin::audio_llm {

// ---- Weights ----------------------------------------------------------------------

struct DecoderBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;  // optional
    ggml_tensor* k_norm = nullptr;  // optional
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;  // gate and up packed at load (`pack_gate_up`)
    ggml_tensor* qkv = nullptr;      // q, k and v packed at load (`pack_qkv`)
    ggml_tensor* qk_norm = nullptr;  // with qkv: q_norm per query head, then k_norm per key head
};

struct DecoderWeights {
    ggml_tensor* token_embd = nullptr;  // [hidden, vocab]
    std::vector<DecoderBlock> blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr;  // [hidden, vocab]; null: the head is token_embd
};

// Gate and up of every decoder layer must share their type before they are
// packed: else 4 after `message`, given the layer, the gate's and the up's type.
ravlin_status check_gate_up_types(const DecoderWeights& dec, const char* message);

// The `find` of a table row for a token embedding that is the head too: a
// matrix type of extents [hidden, vocab] and 1 beyond (its rows are looked up,
// and the head's product gives one row of logits per position); null after
// "<tag>: <name> ne[k]=<found>, expected <want>" (or the missing tensor's or
// the type's message) otherwise.
ggml_tensor* find_tied_token_embd(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne,
                                  const char* tag);

// Symbols of the family's table dimensions the decoder rows use.
struct DecoderDims {
    int hidden, q_width, kv_width, head_dim, inter, layers;
};

// The rows "dec.blocks.%d.*" (or, with `layers`, "dec.layers.%d.*") of a
// family's table, bound into the member `D` (by default `dec`) of its weights
// record: norm_attn, norm_ffn, q, k, v, o, q_norm and k_norm (with
// `qk_norms`), gate, up, down.
template <class W, DecoderWeights W::*D = &W::dec>
weights::TensorGroup<W> decoder_block_group(const DecoderDims& d, bool qk_norms, bool layers = false) {
    using weights::dim;
    using weights::Fill;
    using weights::Kinds;
    using Spec = weights::TensorSpec<W>;
#define RAVLIN_DEC_NAME(suffix) (layers ? "dec.layers.%d." suffix : "dec.blocks.%d." suffix)
#define RAVLIN_DEC(m) [](W& w, int b) -> ggml_tensor*& { return (w.*D).blocks[static_cast<size_t>(b)].m; }
    const auto H = dim(d.hidden), Q = dim(d.q_width), KV = dim(d.kv_width), I = dim(d.inter);
    weights::TensorGroup<W> g;
    g.count_sym = d.layers;
    g.specs = {
        Spec{RAVLIN_DEC_NAME("norm_attn.weight"), {H}, 1, Kinds::f32, Fill::ones, RAVLIN_DEC(norm_attn)},
        Spec{RAVLIN_DEC_NAME("norm_ffn.weight"), {H}, 1, Kinds::f32, Fill::ones, RAVLIN_DEC(norm_ffn)},
        Spec{RAVLIN_DEC_NAME("attn.q.weight"), {H, Q}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(q)},
        Spec{RAVLIN_DEC_NAME("attn.k.weight"), {H, KV}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(k)},
        Spec{RAVLIN_DEC_NAME("attn.v.weight"), {H, KV}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(v)},
        Spec{RAVLIN_DEC_NAME("attn.o.weight"), {Q, H}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(o)},
    };
    if (qk_norms) {
        g.specs.push_back(
            Spec{RAVLIN_DEC_NAME("attn.q_norm.weight"), {dim(d.head_dim)}, 1, Kinds::f32, Fill::ones, RAVLIN_DEC(q_norm)});
        g.specs.push_back(
            Spec{RAVLIN_DEC_NAME("attn.k_norm.weight"), {dim(d.head_dim)}, 1, Kinds::f32, Fill::ones, RAVLIN_DEC(k_norm)});
    }
    g.specs.push_back(Spec{RAVLIN_DEC_NAME("ffn.gate.weight"), {H, I}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(gate)});
    g.specs.push_back(Spec{RAVLIN_DEC_NAME("ffn.up.weight"), {H, I}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(up)});
    g.specs.push_back(Spec{RAVLIN_DEC_NAME("ffn.down.weight"), {I, H}, 2, Kinds::matrix, Fill::matrix, RAVLIN_DEC(down)});
#undef RAVLIN_DEC
#undef RAVLIN_DEC_NAME
    g.resize = [](W& w, int n) { (w.*D).blocks.assign(static_cast<size_t>(n), DecoderBlock{}); };
    return g;
}

// ---- The family's table ---------------------------------------------------------------

// Message formats of the decoder builders. Each format takes the arguments
// listed (a format may use fewer, in order); a family that reports several
// checks with one message repeats it. Null: that failure is not logged.
struct DecoderMessages {
    // Single-row prefill.
    const char* prefill_invalid;   // T_prompt, T_audio
    const char* prefill_lengths;   // prefix_len, T_audio, suffix_len, T_prompt
    const char* prefill_no_cache;  //
    const char* prefill_exceeds;   // T_prompt, cache n_ctx
    const char* prefill_graph;     //
    // Prefill chunk.
    const char* chunk_invalid;   // T_chunk, max_n_kv
    const char* chunk_lengths;   // n_prefix, n_audio, n_suffix, T_chunk
    const char* chunk_no_cache;  //
    const char* chunk_exceeds;   // max_n_kv, cache n_ctx
    const char* chunk_graph;     //
    // Single-row step.
    const char* step_invalid;   // max_n_kv
    const char* step_no_cache;  //
    const char* step_exceeds;   // max_n_kv, cache n_ctx
    const char* step_graph;     //
    // Batched prefill.
    const char* bprefill_invalid;   // T, T_audio_max, rows
    const char* bprefill_cache;     // (no cache, or another row count)
    const char* bprefill_flash;     // (flash attention off)
    const char* bprefill_exceeds;   // T, cache n_ctx
    const char* bprefill_graph;     //
    const char* bprefill_block;     // layer
    // Batched step.
    const char* bstep_invalid;   // max_n_kv, rows
    const char* bstep_no_cache;  //
    const char* bstep_rows;      // cache rows, rows
    const char* bstep_exceeds;   // max_n_kv, cache n_ctx
    const char* bstep_flash;     //
    const char* bstep_graph;     //
    const char* bstep_block;     // layer
};

// Tensor names of the graphs (inputs, outputs and the intermediates kept for dumps).
struct DecoderNames {
    const char* ids = "dec.input_ids";
    const char* audio = "dec.enc_out";  // concat; "dec.audio_dense" suits keep and add
    const char* keep = "dec.keep_mask";
    const char* positions = "dec.positions";
    const char* mask = "dec.attn_mask";
    const char* logits = "dec.logits_raw";
    const char* token_emb = "dec.token_emb";
    const char* injected = "dec.audio_injected";
    const char* block = "dec.block.%d.out";
    const char* before_head = "dec.out_before_head";
    const char* chunk_ids = "dec.chunk.input_ids";
    const char* chunk_audio = "dec.chunk.audio_dense";
    const char* chunk_keep = "dec.chunk.keep_mask";
    const char* chunk_positions = "dec.chunk.positions";
    const char* chunk_kv_idx = "dec.chunk.kv_idx";
    const char* chunk_mask = "dec.chunk.attn_mask";
    const char* step_id = "step.input_id";
    const char* step_ids = "step.input_ids";  // batched
    const char* step_position = "step.position";
    const char* step_kv_idx = "step.kv_idx";
    const char* step_mask = "step.mask";
    const char* step_logits = "step.logits";
    const char* step_argmax = "step.argmax";
    const char* step_audio = "step.audio_in";  // with `Decoder::step_audio`
    const char* b_ids = "prefill.input_ids";
    const char* b_audio = "prefill.audio_dense";
    const char* b_keep = "prefill.keep_mask";
    const char* b_positions = "prefill.positions";
    const char* b_mask = "prefill.mask";
    const char* b_kv_idx = "prefill.kv_idx";
    const char* b_last_idx = "prefill.last_idx";
    const char* b_logits = "prefill.logits";
    const char* b_argmax = "prefill.argmax";
    const char* logits_all = "dec.logits_all";       // prefill with `all_logits`
    const char* chunk_logits = "dec.chunk.logits";   // chunk with `all_logits`
    const char* chunk_argmax = "dec.chunk.argmax";
};

struct DecoderTable {
    DecoderMessages msg;
    DecoderNames names = {};
    int prefill_nodes = 16384;
    int chunk_nodes = 16384;
    int step_nodes = 8192;
    int bprefill_nodes = 16384;
    int bstep_nodes = 8192;
    bool audio_optional = false;  // a single-row prefill may hold no audio (T_audio 0)
    bool name_middle = false;     // block n_layers / 2 is named (and kept) too; it wins over the last
    // Dump stage labels of the spliced embeddings and the prefill logits
    // (null: the tensor's name).
    const char* injected_stage = nullptr;
    const char* logits_stage = nullptr;
};

// What the builders read of a model.
struct Decoder {
    const DecoderTable* table = nullptr;
    const DecoderKeys* keys = nullptr;
    const DecoderWeights* w = nullptr;
    // Optional [hidden, n_layers]: per layer the FFN-norm weight used in place
    // of the block's norm_ffn (a weight the family computes at run time).
    ggml_tensor* ffn_norms = nullptr;
    // Scaled decoders (Granite): the factor on the input embeddings (audio
    // rows included), the softmax scale (0: 1 / sqrt(head_dim)), the factor on
    // both residual branches and the factor on the logits. The defaults leave
    // the graphs as they are.
    float embedding_scale = 1.0f;
    float attention_scale = 0.0f;
    float residual_scale = 1.0f;
    float logits_scale = 1.0f;
    // The step graphs take one audio row per token, added to its embedding
    // (a decoder fed text and audio at every position).
    bool step_audio = false;

    causal_lm::BlockParams params() const;
    causal_lm::BlockView view(ggml_context* ctx, int layer) const;
    ggml_tensor* head() const { return w->output ? w->output : w->token_embd; }
    int32_t n_layers() const { return static_cast<int32_t>(w->blocks.size()); }
};

enum class Audio { none, concat, keep, add };

// ---- Graphs ---------------------------------------------------------------------------

// Intermediates a prefill names (and keeps when dumping).
struct DecoderDumps {
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_middle = nullptr;  // with `name_middle`
    ggml_tensor* block_last = nullptr;    // null when it is the middle one
    ggml_tensor* before_head = nullptr;
};

struct PrefillArgs {
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;  // concat: token rows before the audio
    int32_t suffix_len = 0;  // concat: token rows after it
    Audio audio = Audio::concat;
    bool flash = true;
    bool last_only = true;  // the last block keeps only the final position
    int row = 0;            // the cache row written, of n_rows
    int n_rows = 1;
    bool all_logits = false;  // logits of every position ([vocab, T_prompt], `logits_all`)
};

struct PrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [T_prompt]
    ggml_tensor* audio = nullptr;      // F32 [hidden, T_audio] (concat) or [hidden, T_prompt]
    ggml_tensor* keep = nullptr;       // F32 [1, T_prompt] (keep)
    ggml_tensor* positions = nullptr;  // I32 [T_prompt]
    ggml_tensor* mask = nullptr;       // F16 [T_prompt, T_prompt]
    ggml_tensor* logits = nullptr;     // F32 [vocab]: the last position ([vocab, T_prompt] with all_logits)
    DecoderDumps dumps;
    ggml_cgraph* graph = nullptr;
};

// The whole prompt into positions [0, T_prompt) of the cache row.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                                 const PrefillArgs& a);

struct ChunkArgs {
    int32_t T_chunk = 0;
    int32_t max_n_kv = 0;  // positions attended: the chunk's end
    // concat: the chunk's token rows before its audio, its audio rows, its
    // token rows after; keep and add take audio rows for every position.
    int32_t n_prefix = 0;
    int32_t n_audio = 0;
    int32_t n_suffix = 0;
    Audio audio = Audio::keep;
    bool flash = true;
    bool is_last = false;  // only the last chunk has logits
    bool all_logits = false;  // logits and argmax of every chunk position (a verify run)
};

struct ChunkGraph {
    ggml_tensor* ids = nullptr;  // I32 [T_chunk] (concat: only with token rows)
    ggml_tensor* audio = nullptr;
    ggml_tensor* keep = nullptr;
    ggml_tensor* positions = nullptr;  // I32 [T_chunk]
    ggml_tensor* kv_idx = nullptr;     // I64 [T_chunk]
    ggml_tensor* mask = nullptr;       // F16 [max_n_kv, T_chunk]
    ggml_tensor* logits = nullptr;     // F32 [vocab], last chunk only; [vocab, T_chunk] with all_logits
    ggml_tensor* argmax = nullptr;     // I32 [T_chunk], with all_logits
    ggml_cgraph* graph = nullptr;
};

// One chunk of a prompt whose earlier chunks are in the cache: written at
// kv_idx, attending to positions [0, max_n_kv) under the mask.
ChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                                     const ChunkArgs& a);

struct StepGraph {
    ggml_tensor* ids = nullptr;        // I32 [rows]
    ggml_tensor* audio = nullptr;      // F32 [hidden, rows], with `Decoder::step_audio`
    ggml_tensor* positions = nullptr;  // I32 [rows]
    ggml_tensor* kv_idx = nullptr;     // I64 [1] or [1, rows]
    ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1] or [max_n_kv, 1, 1, rows]
    ggml_tensor* logits = nullptr;     // F32 [vocab] or [vocab, rows]
    ggml_tensor* argmax = nullptr;     // I32 [rows]
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_rows = 1;
};

// One token of a one-row cache.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache, int32_t max_n_kv,
                           bool flash);
// One token for each row of a several-row cache (flash attention only).
StepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                                   int32_t max_n_kv, int32_t n_rows, bool flash);

struct BatchedPrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [T, rows]
    ggml_tensor* audio = nullptr;      // F32 [hidden, T x rows]
    ggml_tensor* keep = nullptr;       // F32 [1, T x rows] (keep)
    ggml_tensor* positions = nullptr;  // I32 [T], shared
    ggml_tensor* mask = nullptr;       // F16 [T, T], shared
    ggml_tensor* kv_idx = nullptr;     // I64 [T, rows]
    ggml_tensor* last_idx = nullptr;   // I32 [1, rows]
    ggml_tensor* logits = nullptr;     // F32 [vocab, rows]
    ggml_tensor* argmax = nullptr;     // I32 [rows]
    ggml_cgraph* graph = nullptr;
};

// Prompts padded to T in the rows of a several-row cache (flash attention
// only); `audio` is keep or add.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                                                int32_t T, int32_t T_audio_max, int32_t n_rows, Audio audio,
                                                bool flash);

// ---- Host inputs ---------------------------------------------------------------------

// F16 rows of a causal mask: row r of T_chunk holds 0 at columns 0 ... n_past + r
// and -inf after, n_kv columns each.
std::vector<ggml_fp16_t> causal_mask(int32_t n_kv, int32_t T_chunk, int32_t n_past);

// Keep-mask injection on the host: rows = hidden x T zeros with audio frame i
// (hidden floats of `frames`) at position positions[i]; keep = 1 everywhere
// except 0 there. Positions outside [0, T) and frames `frames` lacks are skipped.
template <class Index>
void build_injection(int32_t hidden, int32_t T, const std::vector<float>& frames, const std::vector<Index>& positions,
                     std::vector<float>& rows, std::vector<float>& keep) {
    const size_t h = static_cast<size_t>(hidden > 0 ? hidden : 0), n = static_cast<size_t>(T > 0 ? T : 0);
    rows.assign(h * n, 0.0f);
    keep.assign(n, 1.0f);
    for (size_t i = 0; i < positions.size(); ++i) {
        const int64_t p = static_cast<int64_t>(positions[i]);
        if (p < 0 || static_cast<size_t>(p) >= n || (i + 1) * h > frames.size()) continue;
        std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(i * h), h,
                    rows.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(p) * h));
        keep[static_cast<size_t>(p)] = 0.0f;
    }
}

}  // namespace ravlin::audio_llm
