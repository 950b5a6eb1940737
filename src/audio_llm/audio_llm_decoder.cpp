// The decoder graphs of the audio-language-model families.
#include <cmath>

#include "audio_llm/decoder.h"
#include "base/log.h"
#include "graph/build.h"
#include "graph/graph_ops.h"

namespace ravlin::audio_llm {

// Looks up an embedding tensor by name and returns it only if its shape and kind are as expected.
// A missing tensor or a wrong shape is logged with the tag and gives null; so does a missing
// context.
ggml_tensor* find_tied_token_embd(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne,
                                  const char* tag) {
    ggml_tensor* t = ctx ? ggml_get_tensor(ctx, name.c_str()) : nullptr;
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "%s: missing tensor \"%s\"", tag, name.c_str());
        return nullptr;
    }
    for (int k = 0; k < 4; ++k) {
        // Dimensions past the second, and those `ne` does not list, must be 1. For `ne` = {1024,
        // 32000} the tensor must measure 1024, 32000, 1, 1.
        const int64_t want = k < 2 && size_t(k) < ne.size() ? ne[size_t(k)] : 1;
        if (t->ne[k] != want) {
            log_msg(RAVLIN_LOG_ERROR, "%s: %s ne[%d]=%lld, expected %lld", tag, name.c_str(), k,
                    static_cast<long long>(t->ne[k]), static_cast<long long>(want));
            return nullptr;
        }
    }
    return weights::kinds_checked(t, weights::Kinds::matrix, tag, name);
}

// Requires the separate gate and up weights of a block to share one tensor type, and stops at the
// first block where they differ. Blocks that lack either tensor pass. `message` must be a format
// that takes three ints: the layer, the gate type and the up type.
ravlin_status check_gate_up_types(const DecoderWeights& dec, const char* message) {
    for (size_t l = 0; l < dec.blocks.size(); ++l) {
        const DecoderBlock& b = dec.blocks[l];
        if (b.gate && b.up && b.gate->type != b.up->type)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, message, static_cast<int>(l), static_cast<int>(b.gate->type),
                                    static_cast<int>(b.up->type));
    }
    return RAVLIN_OK;
}

namespace {

using causal_lm::KvCache;
using graph::GraphContext;

// Logs a family format with its arguments; a null format logs nothing.
template <typename... Args>
void say(const char* format, Args... args) {
    if (!format) return;
    if constexpr (sizeof...(Args) == 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s", format);
    } else {
        log_msg(RAVLIN_LOG_ERROR, format, args...);
    }
}

// Both tensors are needed; a cache with only one of them counts as not made.
bool has_cache(const KvCache& c) { return c.k && c.v; }

// The graph of a builder: the family's message when it cannot be made.
bool open_graph(GraphContext& g, ggml_context* ctx, int nodes, const char* failed) {
    g = GraphContext(ctx, nodes, "", true);
    if (g.gf) return true;
    say(failed);
    return false;
}

// Gives one column of hidden size for each id, so n ids become [hidden, n].
ggml_tensor* embed(GraphContext& g, const Decoder& d, ggml_tensor* ids) {
    return ggml_get_rows(g.ctx, d.w->token_embd, ids);
}

// Final norm and head over h [hidden, n]: logits [vocab, n].
ggml_tensor* head(ggml_context* ctx, const Decoder& d, ggml_tensor* h) {
    // Only the projection and its scale are applied here, so callers pass in a state that has
    // already been through final_norm. A scale of exactly 1 adds no node to the graph.
    ggml_tensor* logits = graph::linear(ctx, d.head(), h, nullptr);
    return d.logits_scale == 1.0f ? logits : ggml_scale(ctx, logits, d.logits_scale);
}

// The decoder input times the embedding factor.
ggml_tensor* scaled_input(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    // The builders call this after audio has been put in, so the factor applies to audio
    // embeddings as well as to token embeddings.
    return d.embedding_scale == 1.0f ? x : ggml_scale(ctx, x, d.embedding_scale);
}

ggml_tensor* final_norm(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    return graph::rms_norm(ctx, x, d.w->output_norm, d.keys->rms_norm_eps);
}

// A contiguous copy of columns [from, from + n) of x [hidden, T].
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
    // The view starts `from` columns into x by its byte stride, and the copy makes the result
    // contiguous for the operations that follow. The range must lie within the columns of x.
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]));
}

// Names the outputs of the first, middle and last blocks as the table asks.
void name_block(GraphContext& g, const Decoder& d, DecoderDumps& dumps, ggml_tensor* x, int layer) {
    // With 24 layers the middle is layer 12; -1 matches no layer and so turns the middle name off.
    const int n = d.n_layers(), middle = d.table->name_middle ? n / 2 : -1;
    const char* pattern = d.table->names.block;
    if (layer == 0) dumps.block_first = g.cb(x, pattern, 0);
    if (layer == middle && layer != 0) dumps.block_middle = g.cb(x, pattern, layer);
    if (layer == n - 1) {
        // With 2 layers the middle is also the last block. It is then recorded as the middle only,
        // and `block_last` stays null, so the same tensor is not named twice.
        if (layer == middle && layer != 0) return;
        // A decoder of one layer reuses the tensor already named as the first block.
        dumps.block_last = layer == 0 ? dumps.block_first : g.cb(x, pattern, layer);
    }
}

}  // namespace

// These settings do not depend on the layer, so a builder makes them once and passes them to every
// block.
causal_lm::BlockParams Decoder::params() const {
    causal_lm::BlockParams p;
    p.n_head = keys->n_heads;
    p.n_head_kv = keys->n_kv_heads;
    p.head_dim = keys->head_dim;
    p.rope_n_ctx_orig = keys->max_position_embeddings;
    p.rms_eps = keys->rms_norm_eps;
    p.rope_theta = keys->rope_theta;
    p.attn_scale = attention_scale;
    p.residual_scale = residual_scale;
    return p;
}

// Gathers the weights of one layer in the form the block functions take. `layer` must be a valid
// index, as it is not checked. Fields are copied as they stand, so a tensor the model lacks stays
// null in the view.
causal_lm::BlockView Decoder::view(ggml_context* ctx, int layer) const {
    const DecoderBlock& b = w->blocks[static_cast<size_t>(layer)];
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    // When the feed-forward norms of all layers are stored in one matrix, column `layer` of it
    // replaces the block's own norm. The view is created in the graph's context and shares the
    // matrix's data.
    if (ffn_norms) {
        const int64_t H = ffn_norms->ne[0];
        v.ffn_norm = ggml_view_1d(ctx, ffn_norms, H, static_cast<size_t>(layer) * ffn_norms->nb[1]);
    }
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.w_qkv = b.qkv;
    v.qk_norm = b.qk_norm;
    v.wo = b.o;
    v.q_norm = b.q_norm;
    v.k_norm = b.k_norm;
    v.w_gate_up = b.gate_up;
    v.w_down = b.down;
    return v;
}

// Builds the graph for a whole prompt that starts at position 0. `out.graph` is set on the last
// step only, so after any failure it is null even if some inputs have already been created;
// callers must test it before use.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, const PrefillArgs& a) {
    PrefillGraph out;
    const DecoderMessages& m = d.table->msg;
    const DecoderNames& nm = d.table->names;
    // A family with optional audio may pass 0 audio positions, while the others need at least 1.
    const int32_t min_audio = d.table->audio_optional ? 0 : 1;
    if (!ctx || a.T_prompt < 1 || a.T_audio < min_audio) {
        say(m.prefill_invalid, a.T_prompt, a.T_audio);
        return out;
    }
    // The three parts are joined into one sequence, so they must add up to the prompt: 4 + 10 + 6
    // fits a prompt of 20. A mismatch would give a width that disagrees with the positions and the
    // mask.
    if (a.audio == Audio::concat &&
        (a.prefix_len < 0 || a.suffix_len < 0 || a.prefix_len + a.T_audio + a.suffix_len != a.T_prompt)) {
        say(m.prefill_lengths, a.prefix_len, a.T_audio, a.suffix_len, a.T_prompt);
        return out;
    }
    if (!has_cache(cache)) {
        say(m.prefill_no_cache);
        return out;
    }
    if (cache.n_ctx < a.T_prompt) {
        say(m.prefill_exceeds, a.T_prompt, cache.n_ctx);
        return out;
    }
    const int64_t H = d.keys->hidden_size, T = a.T_prompt;
    GraphContext g;
    if (!open_graph(g, ctx, d.table->prefill_nodes, m.prefill_graph)) return out;
    out.ids = g.input(GGML_TYPE_I32, {T}, nm.ids);
    // With no audio positions a concat prompt declares no audio input, and the token embeddings
    // are used as they are.
    if (a.audio == Audio::concat && a.T_audio > 0) out.audio = g.input(GGML_TYPE_F32, {H, a.T_audio}, nm.audio);
    if (a.audio == Audio::keep || a.audio == Audio::add) out.audio = g.input(GGML_TYPE_F32, {H, T}, nm.audio);
    if (a.audio == Audio::keep) out.keep = g.input(GGML_TYPE_F32, {1, T}, nm.keep);
    out.positions = g.input(GGML_TYPE_I32, {T}, nm.positions);
    // Square, because the prompt is the sole content of the window: T tokens over T slots.
    out.mask = g.input(GGML_TYPE_F16, {T, T}, nm.mask);

    ggml_tensor* e = out.dumps.token_emb = g.cb(embed(g, d, out.ids), nm.token_emb);
    ggml_tensor* x = e;
    switch (a.audio) {
        case Audio::concat:
            if (out.audio) {
                // The ids cover the whole prompt, including the places audio will take. For 4 + 10
                // + 6, columns 0 to 3 and 14 to 19 are kept around the audio, and the embeddings
                // of columns 4 to 13 are dropped.
                x = out.audio;
                if (a.prefix_len > 0) x = ggml_concat(ctx, columns(ctx, e, 0, a.prefix_len), x, 1);
                if (a.suffix_len > 0)
                    x = ggml_concat(ctx, x, columns(ctx, e, a.prefix_len + a.T_audio, a.suffix_len), 1);
            }
            break;
        // `keep` has one factor per position, spread over the hidden size: 1 retains the token
        // embedding, 0 removes it so that the audio row stands in its place.
        case Audio::keep: x = ggml_add(ctx, ggml_mul(ctx, e, out.keep), out.audio); break;
        case Audio::add: x = ggml_add(ctx, e, out.audio); break;
        case Audio::none: break;
    }
    x = out.dumps.injected = g.cb(x, nm.injected);
    x = scaled_input(ctx, d, x);

    const causal_lm::BlockParams p = d.params();
    const int n = d.n_layers();
    for (int l = 0; l < n; ++l) {
        causal_lm::BlockOpts o;
        o.flash = a.flash;
        // Only the final block may drop positions, because each earlier block has to hand every
        // column to the next one. Asking for all logits rules it out altogether.
        o.last_only = a.last_only && !a.all_logits && l == n - 1;
        o.row = a.row;
        o.n_rows = a.n_rows;
        x = causal_lm::block_prefill(ctx, g.gf, x, d.view(ctx, l), p, cache, l, a.T_prompt, out.mask, out.positions, o);
        if (!x) return out;
        name_block(g, d, out.dumps, x, l);
    }
    ggml_tensor* h = out.dumps.before_head = g.cb(final_norm(ctx, d, x), nm.before_head);
    if (a.all_logits) {
        out.logits = g.output(g.cb(head(ctx, d, h), nm.logits_all));
    } else {
        // The final block may already have narrowed the state to one column; otherwise the last
        // column is cut out here, so the head runs for a single position.
        if (h->ne[1] > 1) h = columns(ctx, h, h->ne[1] - 1, 1);
        out.logits = g.output(g.cb(ggml_reshape_1d(ctx, head(ctx, d, h), d.head()->ne[1]), nm.logits));
    }
    // These tensors are added to the graph only while dumping, so an ordinary run does not ask for
    // them.
    for (ggml_tensor* t : {out.dumps.token_emb, out.dumps.injected, out.dumps.block_first, out.dumps.block_middle,
                           out.dumps.block_last, out.dumps.before_head})
        if (g.dumping()) g.expand(t);
    out.graph = g.gf;
    return out;
}

// Builds the graph for a piece of a prompt whose earlier pieces are already in the cache. Unlike
// the whole-prompt graph it takes explicit cache slots, and its mask spans the filled part of the
// cache as well as the piece. A null `graph` in the result means failure.
ChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, const ChunkArgs& a) {
    ChunkGraph out;
    const DecoderMessages& m = d.table->msg;
    const DecoderNames& nm = d.table->names;
    // The window includes the piece itself, so it can never be shorter than the piece.
    if (!ctx || a.T_chunk < 1 || a.max_n_kv < a.T_chunk) {
        say(m.chunk_invalid, a.T_chunk, a.max_n_kv);
        return out;
    }
    if (a.audio == Audio::concat &&
        (a.n_prefix < 0 || a.n_audio < 0 || a.n_suffix < 0 || a.n_prefix + a.n_audio + a.n_suffix != a.T_chunk)) {
        say(m.chunk_lengths, a.n_prefix, a.n_audio, a.n_suffix, a.T_chunk);
        return out;
    }
    if (!has_cache(cache)) {
        say(m.chunk_no_cache);
        return out;
    }
    if (cache.n_ctx < a.max_n_kv) {
        say(m.chunk_exceeds, a.max_n_kv, cache.n_ctx);
        return out;
    }
    const int64_t H = d.keys->hidden_size, T = a.T_chunk;
    GraphContext g;
    if (!open_graph(g, ctx, d.table->chunk_nodes, m.chunk_graph)) return out;
    ggml_tensor* x = nullptr;
    if (a.audio == Audio::concat) {
        // Only text positions have ids here, and a piece made of audio alone declares no id input.
        // The uploader must therefore leave out the ids of the audio span and test for a null
        // tensor.
        if (a.n_prefix + a.n_suffix > 0) out.ids = g.input(GGML_TYPE_I32, {a.n_prefix + a.n_suffix}, nm.chunk_ids);
        if (a.n_audio > 0) out.audio = g.input(GGML_TYPE_F32, {H, a.n_audio}, nm.chunk_audio);
        ggml_tensor* e = out.ids ? embed(g, d, out.ids) : nullptr;
        if (a.n_prefix > 0) x = columns(ctx, e, 0, a.n_prefix);
        if (out.audio) x = x ? ggml_concat(ctx, x, out.audio, 1) : out.audio;
        if (a.n_suffix > 0) {
            // The suffix follows the prefix directly in `e`, as no audio ids lie between them.
            // With prefix 2, audio 5 and suffix 3, `e` has 5 columns and the suffix is columns 2
            // to 4.
            ggml_tensor* s = columns(ctx, e, a.n_prefix, a.n_suffix);
            x = x ? ggml_concat(ctx, x, s, 1) : s;
        }
    } else {
        out.ids = g.input(GGML_TYPE_I32, {T}, nm.chunk_ids);
        x = embed(g, d, out.ids);
        if (a.audio == Audio::keep || a.audio == Audio::add) out.audio = g.input(GGML_TYPE_F32, {H, T}, nm.chunk_audio);
        if (a.audio == Audio::keep) {
            out.keep = g.input(GGML_TYPE_F32, {1, T}, nm.chunk_keep);
            x = ggml_mul(ctx, x, out.keep);
        }
        if (out.audio) x = ggml_add(ctx, x, out.audio);
    }
    x = scaled_input(ctx, d, x);
    out.positions = g.input(GGML_TYPE_I32, {T}, nm.chunk_positions);
    out.kv_idx = g.input(GGML_TYPE_I64, {T}, nm.chunk_kv_idx);
    // One row per token of the piece, each over all `max_n_kv` slots: a piece of 4 tokens ending
    // at position 12 has a mask of 12 by 4.
    out.mask = g.input(GGML_TYPE_F16, {a.max_n_kv, T}, nm.chunk_mask);
    const causal_lm::BlockParams p = d.params();
    for (int l = 0; l < d.n_layers(); ++l) {
        x = causal_lm::block_step_n(ctx, g.gf, x, d.view(ctx, l), p, cache, l, a.T_chunk, a.max_n_kv, out.mask,
                                    out.positions, out.kv_idx, a.flash);
        if (!x) return out;
    }
    // Gives logits and the best token for every position of the piece, whether or not it is the
    // last.
    if (a.all_logits) {
        out.logits = g.cb(head(ctx, d, final_norm(ctx, d, x)), nm.chunk_logits);
        ggml_set_output(out.logits);
        out.argmax = g.output(g.cb(graph::argmax(ctx, out.logits), nm.chunk_argmax));
        g.expand(out.logits);
    } else if (a.is_last) {
        // The last column is cut out before the norm, so norm and head work on one position
        // instead of T.
        ggml_tensor* h = final_norm(ctx, d, columns(ctx, x, T - 1, 1));
        out.logits = g.output(g.cb(ggml_reshape_1d(ctx, head(ctx, d, h), d.head()->ne[1]), nm.logits));
    } else {
        // A middle piece has no logits to pull the blocks in, so the output of the last block is
        // added to the graph itself. The piece runs for what it leaves in the cache.
        g.expand(x);
    }
    out.graph = g.gf;
    return out;
}

namespace {

// Embeddings, blocks, norm, head and argmax of a step graph over the inputs in `out`.
bool finish_step(GraphContext& g, const Decoder& d, const KvCache& cache, StepGraph& out, bool flash, bool batched) {
    // The caller must have filled in the id, position, slot and mask inputs and the window of
    // `out`, plus the row count for a batch. `out.graph` is set only when every block could be
    // built.
    ggml_context* ctx = g.ctx;
    const DecoderNames& nm = d.table->names;
    ggml_tensor* x = embed(g, d, out.ids);
    // Families with audio at each step get an extra input of one column per row, added to the
    // token embedding before scaling. Whoever runs the step has to upload it.
    if (d.step_audio) {
        out.audio = g.input(GGML_TYPE_F32, {d.keys->hidden_size, out.n_rows}, nm.step_audio);
        x = ggml_add(ctx, x, out.audio);
    }
    x = scaled_input(ctx, d, x);
    const causal_lm::BlockParams p = d.params();
    for (int l = 0; l < d.n_layers(); ++l) {
        x = batched ? causal_lm::block_step_batched(ctx, g.gf, x, d.view(ctx, l), p, cache, l, out.max_n_kv,
                                                    out.n_rows, out.mask, out.positions, out.kv_idx, flash)
                    : causal_lm::block_step(ctx, g.gf, x, d.view(ctx, l), p, cache, l, out.max_n_kv, out.mask,
                                            out.positions, out.kv_idx, flash);
        if (!x) {
            // Only the batched case has a message for a failed block; a single-row failure shows
            // only in the null graph.
            if (batched) say(d.table->msg.bstep_block, l);
            return false;
        }
    }
    ggml_tensor* logits = head(ctx, d, final_norm(ctx, d, x));
    // A single row is flattened to [vocab]; a batch stays [vocab, rows], so that the argmax gives
    // one token per row.
    if (!batched) logits = ggml_reshape_1d(ctx, logits, logits->ne[0]);
    out.logits = g.cb(logits, nm.step_logits);
    // Marked as an output so that the logits can still be read after the compute, next to the
    // argmax.
    ggml_set_output(out.logits);
    out.argmax = g.output(g.cb(graph::argmax(ctx, out.logits), nm.step_argmax));
    g.expand(out.logits);
    out.graph = g.gf;
    return true;
}

}  // namespace

// Builds the graph for one token in a single-row cache. Token, position and slot are inputs, so
// the same graph serves many steps; it has to be rebuilt only when the window `max_n_kv` changes.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t max_n_kv, bool flash) {
    StepGraph out;
    const DecoderMessages& m = d.table->msg;
    const DecoderNames& nm = d.table->names;
    if (!ctx || max_n_kv < 1) {
        say(m.step_invalid, max_n_kv);
        return out;
    }
    if (!has_cache(cache)) {
        say(m.step_no_cache);
        return out;
    }
    if (cache.n_ctx < max_n_kv) {
        say(m.step_exceeds, max_n_kv, cache.n_ctx);
        return out;
    }
    GraphContext g;
    if (!open_graph(g, ctx, d.table->step_nodes, m.step_graph)) return out;
    out.max_n_kv = max_n_kv;
    out.ids = g.input(GGML_TYPE_I32, {1}, nm.step_id);
    out.positions = g.input(GGML_TYPE_I32, {1}, nm.step_position);
    out.kv_idx = g.input(GGML_TYPE_I64, {1}, nm.step_kv_idx);
    out.mask = g.input(GGML_TYPE_F16, {max_n_kv, 1}, nm.step_mask);
    // A null graph is the sign of failure that callers test, even though the inputs have been
    // created by then.
    if (!finish_step(g, d, cache, out, flash, false)) out.graph = nullptr;
    return out;
}

// The batched form of the step graph: one token for each row per run. Flash attention is required,
// not optional, and a request without it is refused.
StepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t max_n_kv,
                                   int32_t n_rows, bool flash) {
    StepGraph out;
    const DecoderMessages& m = d.table->msg;
    const DecoderNames& nm = d.table->names;
    if (!ctx || n_rows < 1 || max_n_kv < 1) {
        say(m.bstep_invalid, max_n_kv, n_rows);
        return out;
    }
    if (!has_cache(cache)) {
        say(m.bstep_no_cache);
        return out;
    }
    // The row count must match the cache exactly, whereas the window may be shorter than the
    // cache.
    if (cache.n_rows != n_rows) {
        say(m.bstep_rows, cache.n_rows, n_rows);
        return out;
    }
    if (cache.n_ctx < max_n_kv) {
        say(m.bstep_exceeds, max_n_kv, cache.n_ctx);
        return out;
    }
    if (!flash) {
        say(m.bstep_flash);
        return out;
    }
    GraphContext g;
    if (!open_graph(g, ctx, d.table->bstep_nodes, m.bstep_graph)) return out;
    out.max_n_kv = max_n_kv;
    out.n_rows = n_rows;
    out.ids = g.input(GGML_TYPE_I32, {n_rows}, nm.step_ids);
    out.positions = g.input(GGML_TYPE_I32, {n_rows}, nm.step_position);
    out.kv_idx = g.input(GGML_TYPE_I64, {1, n_rows}, nm.step_kv_idx);
    // Each row has its own mask, because rows with prompts of different lengths have different
    // slots open at the same step.
    out.mask = g.input(GGML_TYPE_F16, {max_n_kv, 1, 1, n_rows}, nm.step_mask);
    if (!finish_step(g, d, cache, out, true, true)) out.graph = nullptr;
    return out;
}

// Builds one prefill for `n_rows` prompts, each padded to T. Its outputs are the logits and the
// best token at one chosen position per row, which the caller names through `last_idx`.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t T,
                                                int32_t T_audio_max, int32_t n_rows, Audio audio, bool flash) {
    BatchedPrefillGraph out;
    const DecoderMessages& m = d.table->msg;
    const DecoderNames& nm = d.table->names;
    // Only the two modes with one audio column per position are accepted. `T_audio_max` is checked
    // and logged but does not affect the size of the inputs.
    if (!ctx || T < 1 || T_audio_max < 1 || n_rows < 1 || (audio != Audio::keep && audio != Audio::add)) {
        say(m.bprefill_invalid, T, T_audio_max, n_rows);
        return out;
    }
    if (!has_cache(cache) || cache.n_rows != n_rows) {
        say(m.bprefill_cache);
        return out;
    }
    if (!flash) {
        say(m.bprefill_flash);
        return out;
    }
    if (cache.n_ctx < T) {
        say(m.bprefill_exceeds, T, cache.n_ctx);
        return out;
    }
    // Columns of all rows laid end to end: 3 rows of 5 positions give 15. The sum is taken in 64
    // bits.
    const int64_t H = d.keys->hidden_size, TB = int64_t{T} * n_rows;
    GraphContext g;
    if (!open_graph(g, ctx, d.table->bprefill_nodes, m.bprefill_graph)) return out;
    out.ids = g.input(GGML_TYPE_I32, {T, n_rows}, nm.b_ids);
    out.audio = g.input(GGML_TYPE_F32, {H, TB}, nm.b_audio);
    if (audio == Audio::keep) out.keep = g.input(GGML_TYPE_F32, {1, TB}, nm.b_keep);
    // Positions and mask are shared by all rows, since each row starts at 0 and is padded to the
    // same T.
    out.positions = g.input(GGML_TYPE_I32, {T}, nm.b_positions);
    out.mask = g.input(GGML_TYPE_F16, {T, T}, nm.b_mask);
    out.kv_idx = g.input(GGML_TYPE_I64, {T, n_rows}, nm.b_kv_idx);
    out.last_idx = g.input(GGML_TYPE_I32, {1, n_rows}, nm.b_last_idx);

    // Ids are flattened so that audio and keep apply column by column. Position t of row r is
    // column r * T + t: with T = 5, position 1 of row 2 is column 11. The result is then split
    // into rows again for the blocks.
    ggml_tensor* x = embed(g, d, ggml_reshape_1d(ctx, out.ids, TB));
    if (out.keep) x = ggml_mul(ctx, x, out.keep);
    x = ggml_reshape_3d(ctx, scaled_input(ctx, d, ggml_add(ctx, x, out.audio)), H, T, n_rows);
    const causal_lm::BlockParams p = d.params();
    for (int l = 0; l < d.n_layers(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, g.gf, x, d.view(ctx, l), p, cache, l, T, n_rows, out.mask,
                                             out.positions, out.kv_idx, true);
        if (!x) {
            say(m.bprefill_block, l);
            return out;
        }
    }
    // Picks one column from each row before norm and head, so padding after a short prompt never
    // reaches the logits.
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), H, n_rows);
    out.logits = g.cb(head(ctx, d, final_norm(ctx, d, last)), nm.b_logits);
    ggml_set_output(out.logits);
    out.argmax = g.output(g.cb(graph::argmax(ctx, out.logits), nm.b_argmax));
    g.expand(out.logits);
    out.graph = g.gf;
    return out;
}

// Returns a mask of n_kv entries for each of T_chunk tokens, with n_past positions already in the
// cache: (12, 4, 8) gives 48 entries. A size of 0 or less gives an empty vector. For a whole
// prompt callers pass (T, T, 0).
std::vector<ggml_fp16_t> causal_mask(int32_t n_kv, int32_t T_chunk, int32_t n_past) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv > 0 ? n_kv : 0) * static_cast<size_t>(T_chunk > 0 ? T_chunk : 0));
    causal_lm::fill_prefill_chunk_mask(m.data(), n_kv, T_chunk, n_past);
    return m;
}

}  // namespace ravlin::audio_llm
