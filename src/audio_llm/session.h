// The run skeleton of the audio-language-model families: the model and
// session bases, the weight load, the compute scratch, and the two drivers
// of the decoder (one row greedily; many rows in one batch). The family hands
// every piece its own `RunTable` (messages, context sizes, call sites) and
// `Decoder` (audio_llm/decoder.h); the host pieces its header load uses are
// listed in audio_llm/audio_llm.h.
//
// What a family fills in, slot by slot:
//   model / session   derive from `Model` and `Session`; the family's model
//                     adds its keys and weights record (with a
//                     `DecoderWeights` member and its rows from
//                     `decoder_block_group`), its session what its encoder keeps.
//   init_context      `init_session` with the decoder keys, the first cache
//                     size and the family's kv message.
//   load_weights      `load_weights` with a `LoadSpec`: its messages, front-end
//                     and decoder keys, the file's token ids the prefill embeds
//                     (`token_ids`, refused outside the vocabulary), `bind` (its
//                     tensor table into its weights) and optionally `prepare`
//                     (weights computed at load, e.g. fused norms or tables).
//   decoder           a `Decoder` over its `DecoderTable` (messages, names,
//                     node counts, `audio_optional`, `name_middle`), keys and
//                     weights; `ffn_norms` replaces the blocks' FFN norms by
//                     per-layer weights computed at run time; `output` set in
//                     the weights gives a separate head, else it is tied.
//   run               its own encoder, then `moss::reset_compute_ctx` and
//                     `ensure_scheduler`, `ensure_cache` (N from
//                     `pow2_positions`), `prefill` with the audio mode that
//                     suits it (`Audio::concat`, `keep` or `add`), and
//                     `greedy_decode` (end token, budget, first and largest
//                     window); `GreedyHooks::after_step` sees every step (dumps,
//                     bookkeeping, an early stop); `RunTable::poll_abort` makes
//                     the loop poll the abort callback before each step.
//   run_batch         its encoder over all utterances, one `BatchRow` per
//                     utterance (prompt, frames, audio positions; invalid rows
//                     keep their status), `batch_decode` (keep-mask injection,
//                     the shared batched step loop), then `push_batch_results`
//                     with its `FinalizeFn` (`front_ends`, `batch_results` and
//                     `decode_and_push` do the common parts). Batches that
//                     cannot run batched (flash off, one utterance, dumps on)
//                     go through `run` (`run_serially`).
// A chunked prefill (`build_prefill_chunk_graph`) and the batched graphs are
// there for families whose prompts exceed one graph or that batch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "audio_llm/decoder.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/model.h"
#include "core/session.h"
#include "core/slots.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moss {

// Replaces the session's compute context by a fresh metadata-only one of
// n_mib MiB: 0, or 7 (and no context) when it cannot be made. Nothing is
// logged. The batch runs of several audio-language-model families call it.
ravlin_status reset_compute_ctx(SessionCore* session, int n_mib);

}  // namespace ravlin::moss

namespace ravlin::audio_llm {

// ---- Model and session ---------------------------------------------------------------

// Base of the families' models: tokenizer, the weight context, the packed
// gate+up tensors and the front-end. The family adds its keys and weights.
class Model : public ravlin_model {
public:
    ~Model() override;
    Tokenizer* tokenizer() override { return &tok; }
    // The session limit is the longest clip whose `context_need` fits n_ctx;
    // while the need is unknown, the linear estimate of the limit block.
    int64_t max_audio_ms_within(int32_t n_ctx) const override;
    // Positions a default run needs for n samples by the family's own
    // admission rule (see `ContextNeed`); every context-limited family gives
    // it. Negative: unknown (no front end yet).
    virtual int64_t context_need(int64_t n_samples) const;

    Tokenizer tok;
    ggml_context* weight_ctx = nullptr;  // the file's tensor records
    causal_lm::PackedGateUpHandles packed;      // gate+up
    causal_lm::PackedGateUpHandles packed_qkv;  // q+k+v
    causal_lm::PackedGateUpHandles qk_norms;    // the blocks' per-head q/k norm tables
    std::optional<MelFrontend> mel;
};

// Base of the families' sessions: the single-row cache of `run`, the
// batched cache of `run_batch` (with the rows and positions it was made
// for), the last run's host buffers and the flash switches.
class Session : public ravlin_session {
public:
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t batched_rows = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;      // the last run's log-mel matrix
    std::vector<float> enc_out;  // the last run's audio frames
    bool enc_use_flash = true;
    bool dec_use_flash = true;
};

// F32 caches for a session KV type of 1, F16 otherwise.
ggml_type kv_cache_type(const SessionCore& s);
// The context limit v of a run: the session's n_ctx when positive and below
// the model's maximum, else the maximum.
int32_t session_context(const SessionCore& s, const DecoderKeys& keys);

// The session's fields from the parameters (threads, KV type, n_ctx), both
// flash switches on and then the environment overrides, and a single-row
// cache of n_ctx positions on the primary backend. 7 after `kv_failed`
// (kv heads, head_dim, layers) when the cache cannot be made.
ravlin_status init_session(Session& s, ravlin_model* model, const ravlin_session_params& p, const DecoderKeys& keys,
                           int32_t n_ctx, const char* kv_failed);

// What `load_weights` needs of a family.
struct LoadSpec {
    const FamilyMessages* messages = nullptr;
    const FrontendKeys* frontend = nullptr;  // null: no log-mel front end (the family builds its own)
    const DecoderKeys* decoder = nullptr;
    DecoderWeights* dec = nullptr;
    std::vector<TokenIdKey> token_ids;                    // the file's ids the prefill embeds
    std::function<ravlin_status(ggml_context*)> bind;     // the family's table into its weights
    std::function<ravlin_status(Model&)> frontend_rules;  // optional: the built front-end against the keys
    std::function<ravlin_status(Model&)> prepare;         // optional: anything else before the first run
    std::function<ravlin_status(Model&)> before_pack;     // optional: weights changed before gate+up packing
    // Optional: the bound matrices of many-row products (the encoder's), widened before placement.
    std::function<std::vector<ggml_tensor*>()> batched;
};

// The load_weights slot's steps: the token ids against the vocabulary, the
// front-end and its `frontend_rules`, the file's tensor records, the family's binder, backends and
// weight data, `before_pack`, `pack_decoder`, then `prepare`. The first failing status.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, Model& model,
                           const LoadSpec& spec);

// Every decoder block's gate and up, and its q, k and v, packed into one
// tensor each on the model's primary backend (`pack_gate_up`, `pack_qkv`):
// over the loaded weights where they lie back to back, else copied; blocks
// with q and k norms get their per-head table (`qk_norm`). The first failing
// status (nothing kept then).
ravlin_status pack_decoder(Model& m, const DecoderKeys& keys, DecoderWeights& dec, const char* tag);

// ---- The family's slots ---------------------------------------------------------------------

// The load_header slot (core/slots.h).
using ravlin::new_model;

// The spec most families hand `load_weights`: their messages, front-end and
// decoder keys, `m.weights.dec`, and `bind(ctx, m.hparams, m.weights)` as the
// binder; with `table`, the batched matrices of that table in `m.weights`.
// The family adds token ids or `prepare`.
template <class M, class Bind, class Table = std::nullptr_t>
LoadSpec family_load_spec(M& m, const FamilyMessages& messages, const FrontendKeys& frontend,
                          const DecoderKeys& decoder, Bind bind, const Table* table = nullptr) {
    LoadSpec spec;
    spec.messages = &messages;
    spec.frontend = &frontend;
    spec.decoder = &decoder;
    spec.dec = &m.weights.dec;
    spec.bind = [&m, bind](ggml_context* ctx) { return bind(ctx, m.hparams, m.weights); };
    if constexpr (!std::is_same_v<Table, std::nullptr_t>)
        if (table) spec.batched = [&m, table] { return weights::batched_matrices(*table, m.hparams, m.weights); };
    return spec;
}

// The init_context slot: invalid argument unless `model` is an M of `arch`, then a fresh S
// from `init_session` over the keys of `decoder_of(M)`, the first cache size
// and the family's kv message; handed out only when that succeeds.
template <class M, class S>
ravlin_status new_session(const Arch& arch, ravlin_model* model, const ravlin_session_params& params,
                          ravlin_session** out, Decoder (*decoder_of)(const M&), int32_t n_ctx,
                          const char* kv_failed) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto& m = static_cast<const M&>(*model);
    auto s = std::make_unique<S>();
    RAVLIN_TRY(init_session(*s, model, params, *decoder_of(m).keys, n_ctx, kv_failed));
    *out = s.release();
    return RAVLIN_OK;
}

// ---- Compute scratch --------------------------------------------------------------------

// The session scheduler over the model's backends, made on first use; 8
// after "<run_tag>: ggml_backend_sched_new failed".
ravlin_status ensure_scheduler(SessionCore& s, const char* run_tag);
// Resets the scheduler, allocates `gf` (tag and call site for the scheduler's
// size log) and sets the session's thread count; false when it cannot be
// allocated. Callers log their own message.
bool alloc_graph(SessionCore& s, ggml_cgraph* gf, const char* tag, int site);
// Computes `gf` on the session scheduler; ggml's status.
ggml_status compute_graph(SessionCore& s, ggml_cgraph* gf);

// ---- The family's run table -----------------------------------------------------------------

struct RunTable {
    const char* tag = "";  // allocation tag
    const char* run = "";  // scheduler message, repetition guard and truncation tag ("<family> run")
    // Compute contexts of the phases in MiB; 0 keeps the context the caller made.
    int prefill_mib = 16;
    int step_mib = 8;
    int bprefill_mib = 32;
    int bstep_mib = 16;
    // Call-site numbers of the allocations.
    int site_prefill = 0;
    int site_step = 0;
    int site_bprefill = 0;
    int site_bstep = 0;
    // Messages (null: the failure is not logged).
    const char* context_failed = nullptr;   // prefill context
    const char* kv_failed = nullptr;        // n_ctx, kv heads, head_dim, layers
    const char* prefill_alloc = nullptr;    // T_prompt
    const char* prefill_compute = nullptr;  // ggml status
    const char* step_context = nullptr;     //
    const char* step_alloc = nullptr;       //
    const char* step_compute = nullptr;     // ggml status
    const char* truncated = nullptr;        // tokens kept (warning)
    const char* bkv_failed = nullptr;       // n_ctx, rows
    const char* bprefill_alloc = nullptr;   //
    const char* bprefill_compute = nullptr; // ggml status
    const char* bstep_alloc = nullptr;      //
    bool poll_abort = false;                // the greedy loop polls the abort callback before every step
    const char* chunk_alloc = nullptr;      // chunk, chunks (chunked prefill)
    const char* chunk_compute = nullptr;    // chunk, chunks
};

// ---- Single row ---------------------------------------------------------------------------

// Makes the single-row cache hold at least N positions: an existing cache of
// N or more is cleared and kept (caches never shrink), else a new one of N.
// 7 after `kv_failed` (N, kv heads, head_dim, layers).
ravlin_status ensure_cache(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend, int32_t N);

struct PrefillInput {
    const std::vector<int32_t>* prompt = nullptr;
    PrefillArgs args;
    const float* audio = nullptr;            // concat: T_audio frames; keep and add: T_prompt rows
    const std::vector<float>* keep = nullptr;  // keep: one value per position
};

// One prefill over the whole prompt into the single-row cache: compute
// context (`prefill_mib`), graph, allocation, inputs (ids, audio, positions
// 0 ... T - 1, causal mask), compute; the cache counters become T_prompt and
// `logits` the last position's. With debug dumps on, the kept intermediates
// are written. 4 (graph), 7, 8 after the table's messages. Phases are timed
// on the session clock under Stage::prompt.
ravlin_status prefill(Session& s, const Decoder& d, const RunTable& t, const PrefillInput& in,
                      std::vector<float>& logits);

// The prompt in chunks of `chunk` positions (keep or add audio: `in.audio`
// holds T_prompt rows), each a fresh compute context of `prefill_mib` whose
// graph writes its positions and attends to those filled so far; the cache
// counters become T_prompt and `logits` the last position's. With debug
// dumps on, the logits are written. 4 (graph), 7, 8 after the table's messages.
// Pieces of any other shape: `audio_llm/chunked_prefill.h`.
ravlin_status prefill_chunked(Session& s, const Decoder& d, const RunTable& t, const PrefillInput& in, int32_t chunk,
                              std::vector<float>& logits);

// The index of the largest value, the first of equals.
int32_t argmax_first(const std::vector<float>& values);

struct GreedyArgs {
    int32_t T_prompt = 0;   // positions in the cache
    int32_t first = 0;      // the prefill's token
    int32_t eos = -1;       // the end token
    int32_t budget = 0;     // tokens at most, the first one included
    int32_t max_n_kv = 0;   // positions the step graph attends to: the loop's cap
    int32_t first_window = 0;  // > 0: the window starts there and doubles up to max_n_kv (graph rebuilt)
    bool flash = true;
};

struct GreedyResult {
    std::vector<int32_t> tokens;  // the first token, then every chosen one (an end token kept)
    bool truncated = false;       // budget, cap or repetition stop
    bool repetition = false;
    int steps = 0;  // step graph computations (timed on the session clock under Stage::step)
};

struct GreedyHooks {
    // After each step's compute, with the tokens chosen before it and the
    // graph (for dumps or bookkeeping); a non-zero status stops the run.
    std::function<ravlin_status(const std::vector<int32_t>& tokens, const StepGraph& graph)> after_step;
    // Before the step graph is (re)built over `window` positions (a growing
    // window): may grow the single-row cache to hold them, keeping what is
    // written; a non-zero status stops the run.
    std::function<ravlin_status(int32_t window)> before_window;
};

// Greedy decoding of the single row after its prefill, on the one decode
// loop: a step graph built once (or per window), one mask entry per step,
// the end token, the repetition guard, the budget (a warning `truncated` and
// the trim of a repeating tail), the abort poll when the table asks.
ravlin_status greedy_decode(Session& s, const Decoder& d, const RunTable& t, const GreedyArgs& a, GreedyResult& r,
                            const GreedyHooks& hooks = {});

// ---- Batches ---------------------------------------------------------------------------------

struct BatchRow {
    bool valid = false;
    std::vector<int32_t> prompt;
    const std::vector<float>* frames = nullptr;  // audio frames (hidden floats each), one per position below
    std::vector<int64_t> audio_positions;
};

struct BatchDecode {
    std::vector<std::vector<int32_t>> tokens;  // per row: the prefill's token, then the chosen ones
    std::vector<uint8_t> reasons;              // 0 end, 1 budget or cap, 2 repetition
    int steps = 0;
    int64_t prefill_us = 0;
    int64_t step_us = 0;
};

// Rows padded to the longest prompt in a batched cache of N positions per
// row (kept for the same rows and N, else made anew; 7 after `bkv_failed`),
// one batched prefill with keep-mask injection, then the shared batched step
// loop with `budget` tokens per row. No valid row: nothing runs, 0.
ravlin_status batch_decode(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend,
                           const std::vector<BatchRow>& rows, int32_t budget, int32_t N, int32_t eos,
                           BatchDecode& out);

struct BatchTotals {
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// One ResultSet per utterance, in order, into the session's batch results:
// valid rows through `finalize`, with status 18 (budget) or 19 (repetition,
// both also setting the session's truncated flag) or 0, and the totals shared
// out over the valid rows; the others empty with their own status.
using FinalizeFn = std::function<void(ravlin_session::ResultSet& out, int row, std::vector<int32_t> tokens)>;
void push_batch_results(ravlin_session& s, const std::vector<uint8_t>& valid, const std::vector<int32_t>& statuses,
                        const BatchDecode& decoded, const BatchTotals& totals, const FinalizeFn& finalize);

// What a batch did (tests and benchmarks).
struct BatchStats {
    int batched = 0;  // utterances decoded in the batch
    int serial = 0;   // utterances run one at a time
};

// The opening of a family's batched run: the session an S over an M with
// backends and a front-end, and at least one utterance; invalid argument
// otherwise.
template <class S, class M>
ravlin_status batch_session(ravlin_session* session, const float* const* pcm, const int* n_samples, int n, S*& s,
                            const M*& m) {
    return batch_session(session, pcm, n_samples, n, s, m, [](const M& x) { return x.mel.has_value(); });
}

// The same for a family with its own front end: `has_frontend(M)` says
// whether the model has one.
template <class S, class M, class HasFrontend>
ravlin_status batch_session(ravlin_session* session, const float* const* pcm, const int* n_samples, int n, S*& s,
                            const M*& m, HasFrontend&& has_frontend) {
    s = dynamic_cast<S*>(session);
    if (n < 1 || !pcm || !n_samples || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    m = dynamic_cast<const M*>(s->model);
    if (!m || m->plan.backends.empty() || !has_frontend(*m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    return RAVLIN_OK;
}

// A family's single-utterance run slot.
using RunFn = ravlin_status (*)(ravlin_session*, const float*, int, const ravlin_run_params&);

// The batch through `run`, one utterance after another (`run_batch_serial`),
// counted in `stats`: the way of batches that cannot run batched.
ravlin_status run_serially(Session& s, RunFn run, const float* const* pcm, const int* n_samples, int n,
                           const ravlin_run_params& params, BatchStats* stats);

// What a batched run hands back per utterance: its flag, its status (kept
// for the utterances that are not decoded) and the writer of a decoded one's
// result.
struct BatchResults {
    std::vector<uint8_t> valid;
    std::vector<int32_t> statuses;
    FinalizeFn finalize;
};

// The flags and statuses of utterances that hold `valid` and `status`.
template <class U>
BatchResults batch_results(const std::vector<U>& u, FinalizeFn finalize) {
    BatchResults r;
    r.valid.resize(u.size());
    r.statuses.resize(u.size());
    for (size_t i = 0; i < u.size(); ++i) r.valid[i] = u[i].valid, r.statuses[i] = u[i].status;
    r.finalize = std::move(finalize);
    return r;
}

// The front ends of a batched run side by side: `one(i)` for every utterance
// i with samples, on the session's threads (8 when it names none). The
// microseconds it took.
int64_t front_ends(const SessionCore& s, const float* const* pcm, const int* n_samples, int n,
                   const std::function<void(int)>& one);

// A batch with no valid utterance: every result holds its own status. 0.
ravlin_status push_statuses(ravlin_session& s, const BatchResults& results);

// The close of a batched run: `batch_decode` of the rows (`budget` tokens in
// N positions a row), then `push_batch_results` with the front-end and
// encoder times of `totals` and the step loop's time, and the valid
// utterances counted in `stats`. `decoded` keeps what the decode did.
ravlin_status decode_and_push(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend,
                              const std::vector<BatchRow>& rows, int32_t budget, int32_t N, int32_t eos,
                              const BatchResults& results, BatchTotals totals, BatchStats* stats,
                              BatchDecode& decoded);

}  // namespace ravlin::audio_llm
