// The Voxtral Realtime decoder graphs as configurations of the skeleton's
// decoder: audio added at every position, the ada scales as FFN norms.
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"

#include "base/log.h"

namespace ravlin::voxtral_realtime {
namespace {

// Builds the five decoder graphs by checking the arguments, describing the model as a skeleton
// Decoder and handing both to the matching skeleton builder. A refused call logs one error and
// returns a record without a graph, before the context or the cache is touched. The descriptor
// comes from decoder_of and carries a pointer to a static table of messages, node budgets and
// tensor names. The batched step has a table of its own, because it fills the same step_* name
// fields as the single step. Nothing is computed here: the caller still allocates the graph, fills
// its inputs by way of the returned record and runs it.
constexpr const char* k_prefill_invalid = "voxtral_realtime prefill: invalid arg (T=%d)";
constexpr const char* k_prefill_graph = "voxtral_realtime prefill: graph alloc failed";
constexpr const char* k_step_invalid = "voxtral_realtime step: invalid arg (max_n_kv=%d)";
constexpr const char* k_step_graph = "voxtral_realtime step: graph alloc failed";
constexpr const char* k_verify_invalid = "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)";
constexpr const char* k_verify_graph = "voxtral_realtime verify: graph alloc failed";
constexpr const char* k_bprefill_invalid = "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)";
constexpr const char* k_bprefill_graph = "voxtral_realtime prefill(batched): graph alloc failed";
constexpr const char* k_bstep_invalid = "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)";
constexpr const char* k_bstep_graph = "voxtral_realtime step(batched): graph alloc failed";

// Graph-creation messages; the argument checks are made (and logged) before
// the skeleton is called, so its own checks never fire.
audio_llm::DecoderTable base_table() {
    audio_llm::DecoderTable t{};
    audio_llm::DecoderMessages& m = t.msg;
    // Both fields get a format with a single %d, the same one that build_prefill_graph logs with
    // T. The two batched "invalid arg" formats have no field here, since the batched builders log
    // them directly.
    m.prefill_invalid = m.prefill_exceeds = k_prefill_invalid;
    m.prefill_graph = k_prefill_graph;
    m.chunk_invalid = k_verify_invalid;
    m.chunk_graph = k_verify_graph;
    m.step_invalid = m.step_exceeds = k_step_invalid;
    m.step_graph = k_step_graph;
    m.bprefill_graph = k_bprefill_graph;
    m.bstep_graph = k_bstep_graph;
    t.prefill_nodes = t.bprefill_nodes = k_prefill_nodes;
    // Verify and both step forms share the smaller budget of 8192 nodes, while the two prefills
    // above get 16384.
    t.chunk_nodes = t.step_nodes = t.bstep_nodes = k_step_nodes;
    t.name_middle = true;
    return t;
}

// Prefill, step, verify (the skeleton's chunk graph) and batched prefill.
const audio_llm::DecoderTable& single_table() {
    // Built once, on first use, and kept for the life of the program. That matters because a
    // Decoder stores only the table's address. Name fields not assigned below keep the values that
    // DecoderTable's own initialisation gives them.
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d = base_table();
        audio_llm::DecoderNames& n = d.names;
        n.audio = "dec.audio_in";
        n.chunk_ids = "verify.input_ids";
        n.chunk_audio = "verify.audio";
        n.chunk_positions = "verify.positions";
        n.chunk_kv_idx = "verify.kv_idx";
        n.chunk_mask = "verify.mask";
        n.chunk_logits = "verify.logits";
        n.chunk_argmax = "verify.argmax";
        n.b_ids = "dec.batched.input_ids";
        n.b_audio = "dec.batched.audio_dense";
        n.b_positions = "dec.batched.positions";
        n.b_mask = "dec.batched.mask";
        n.b_kv_idx = "dec.batched.kv_idx";
        n.b_last_idx = "dec.batched.last_idx";
        n.b_logits = "dec.batched.logits";
        n.b_argmax = "dec.batched.argmax";
        return d;
    }();
    return t;
}

const audio_llm::DecoderTable& batched_step_table() {
    static const audio_llm::DecoderTable t = [] {
        audio_llm::DecoderTable d = base_table();
        audio_llm::DecoderNames& n = d.names;
        // The batched names go into the step_* fields and not into b_* ones, because a batched
        // step is returned as the same StepGraph record as a single step. Sharing one table would
        // give both graphs the same tensor names.
        n.step_ids = "step.batched.input_ids";
        n.step_audio = "step.batched.audio_in";
        n.step_position = "step.batched.position";
        n.step_kv_idx = "step.batched.kv_idx";
        n.step_mask = "step.batched.mask";
        n.step_logits = "step.batched.logits";
        n.step_argmax = "step.batched.argmax";
        return d;
    }();
    return t;
}

// A default KvCache has neither tensor, so a cache that was not set up is turned away before its
// sizes matter.
bool has_cache(const KvCache& kv) { return kv.k && kv.v; }

audio_llm::Decoder with_table(const Weights& w, const HParams& hp, ggml_tensor* ada,
                              const audio_llm::DecoderTable& table) {
    audio_llm::Decoder d = decoder_of(w, hp, ada);
    // Only the table chosen by decoder_of is replaced. The address is kept, so `table` must
    // outlive the returned Decoder; a temporary would leave it dangling.
    d.table = &table;
    return d;
}

}  // namespace

// The result borrows from `w` and `hp` by pointer, so both must stay in place for as long as the
// Decoder is used. A null `ada` is allowed and leaves the blocks with their own FFN norms.
audio_llm::Decoder decoder_of(const Weights& w, const HParams& hp, ggml_tensor* ada) {
    audio_llm::Decoder d;
    d.table = &single_table();
    d.keys = &hp.decoder;
    d.w = &w.dec;
    d.ffn_norms = ada;
    d.step_audio = true;
    return d;
}

PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                 ggml_tensor* ada, int T, bool use_flash, bool all_logits) {
    PrefillBuild out;
    // The cache must have a cell for every prompt position: with 64 cells, T=64 is accepted and
    // T=65 refused.
    if (!ctx || T <= 0 || !has_cache(kv) || kv.n_ctx < T) {
        log_msg(RAVLIN_LOG_ERROR, k_prefill_invalid, T);
        return out;
    }
    audio_llm::PrefillArgs a;
    // Each token has its own audio row, so the two lengths are always equal.
    a.T_prompt = a.T_audio = T;
    a.audio = audio_llm::Audio::add;
    a.flash = use_flash;
    // The two flags are kept opposite: either the last row's logits come out, or those of all T
    // rows.
    a.last_only = !all_logits;
    a.all_logits = all_logits;
    out = audio_llm::build_prefill_graph(ctx, decoder_of(w, hp, ada), kv, a);
    // Callers test `graph` to see whether a build worked, so a record that lacks its logits must
    // not keep one.
    if (!out.logits) out.graph = nullptr;
    return out;
}

StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv, ggml_tensor* ada,
                           int max_n_kv, bool use_flash) {
    // max_n_kv is the width of the attention window, and so the width of the mask. It may be
    // smaller than the cache but not larger.
    if (!ctx || max_n_kv <= 0 || !has_cache(kv) || kv.n_ctx < max_n_kv) {
        log_msg(RAVLIN_LOG_ERROR, k_step_invalid, max_n_kv);
        return {};
    }
    return audio_llm::build_step_graph(ctx, decoder_of(w, hp, ada), kv, max_n_kv, use_flash);
}

VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                               ggml_tensor* ada, int T_verify, int max_n_kv, bool use_flash) {
    VerifyBuild out;
    if (!ctx || T_verify <= 0 || max_n_kv <= 0 || !has_cache(kv) || kv.n_ctx < max_n_kv) {
        log_msg(RAVLIN_LOG_ERROR, k_verify_invalid, T_verify, max_n_kv);
        return out;
    }
    audio_llm::ChunkArgs a;
    a.T_chunk = T_verify;
    a.max_n_kv = max_n_kv;
    a.audio = audio_llm::Audio::add;
    a.flash = use_flash;
    // Verification compares a choice at each of the T_verify positions, so the last row alone
    // would not do.
    a.all_logits = true;
    out = audio_llm::build_prefill_chunk_graph(ctx, decoder_of(w, hp, ada), kv, a);
    // The per-position argmax is the result that counts here, so a record without it is reported
    // as a failed build.
    if (!out.argmax) out.graph = nullptr;
    return out;
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                                ggml_tensor* ada, int T_prompt, int n_batch, bool use_flash) {
    // `use_flash` is a precondition here and not a choice: false is refused like a bad size. The
    // cache must have been made for exactly n_batch rows; a larger one is refused too.
    if (!use_flash || !ctx || T_prompt <= 0 || n_batch <= 0 || !has_cache(kv) || kv.n_rows != n_batch ||
        kv.n_ctx < T_prompt) {
        log_msg(RAVLIN_LOG_ERROR, k_bprefill_invalid, T_prompt, n_batch);
        return {};
    }
    // T_prompt is passed twice, as the token length and as the audio length, matching T_prompt =
    // T_audio in the single prefill.
    return audio_llm::build_prefill_graph_batched(ctx, decoder_of(w, hp, ada), kv, T_prompt, T_prompt, n_batch,
                                                  audio_llm::Audio::add, true);
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                          ggml_tensor* ada, int max_n_kv, int n_batch, bool use_flash) {
    if (!use_flash || !ctx || max_n_kv <= 0 || n_batch <= 0 || !has_cache(kv) || kv.n_rows != n_batch ||
        kv.n_ctx < max_n_kv) {
        log_msg(RAVLIN_LOG_ERROR, k_bstep_invalid, max_n_kv, n_batch);
        return {};
    }
    return audio_llm::build_step_graph_batched(ctx, with_table(w, hp, ada, batched_step_table()), kv, max_n_kv,
                                               n_batch, true);
}

}  // namespace ravlin::voxtral_realtime
