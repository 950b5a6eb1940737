// The decoder drivers: the single-row cache, the prefill, greedy decoding on
// the shared decode loop, and batches on the batched step loop.
#include <algorithm>
#include <numeric>

#include "audio_llm/session.h"
#include "core/run_batch.h"
#include "base/log.h"
#include "core/repetition_guard.h"
#include "decode/step_loop.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::audio_llm {

namespace {

// A null format logs nothing, so a table may leave a message out. A format without arguments goes
// through "%s", so that a percent sign in it is printed as text.
template <typename... Args>
void say(ravlin_log_level level, const char* format, Args... args) {
    if (!format) return;
    if constexpr (sizeof...(Args) == 0) {
        log_msg(level, "%s", format);
    } else {
        log_msg(level, format, args...);
    }
}

// A fresh compute context of the table's size for a phase (0: the caller's).
ravlin_status phase_context(Session& s, int mib, const char* failed) {
    // Without a size of its own the phase depends on an existing context; if there is none, the
    // call fails without a message.
    if (mib <= 0) return s.runner.ctx ? RAVLIN_OK : RAVLIN_ERR_OUT_OF_MEMORY;
    if (moss::reset_compute_ctx(&s, mib) == RAVLIN_OK) return RAVLIN_OK;
    say(RAVLIN_LOG_ERROR, failed);
    return RAVLIN_ERR_OUT_OF_MEMORY;
}

// Skips inputs that the graph did not declare. The byte count comes from the tensor, so `data`
// must hold at least as many bytes as the tensor does.
void set(ggml_tensor* t, const void* data) {
    if (t) graph::upload(t, data, 0, ggml_nbytes(t));
}

// Gives 0, 1, ... n - 1, and an empty vector for a negative n. Callers pass the data of the
// returned temporary straight on, which works because it lives until the end of that statement.
std::vector<int32_t> iota_i32(int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(std::max(n, 0)));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

void dump_prefill(const DecoderTable& table, const DecoderDumps& d, ggml_tensor* logits) {
    const std::pair<ggml_tensor*, const char*> kept[] = {
        {d.token_emb, nullptr},  {d.injected, table.injected_stage},           {d.block_first, "dec.block.0"},
        {d.block_middle, "dec.block.mid"}, {d.block_last, "dec.block.last"}, {d.before_head, nullptr},
        {logits, table.logits_stage}};
    // Null tensors are passed over, since not every graph has all of them; an entry without a
    // stage is dumped under the tensor's own name.
    for (const auto& [t, stage] : kept)
        if (t) debug::dump_tensor(ggml_get_name(t), t, stage ? stage : ggml_get_name(t));
}

}  // namespace

// Leaves the session with an empty single-row cache of at least N positions. A cache that is large
// enough is cleared and kept, so one with 4096 positions also serves a request for 1000; a smaller
// one, or one with several rows, is freed before the new one is made.
ravlin_status ensure_cache(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend, int32_t N) {
    if (s.kv.k && s.kv.n_rows == 1 && s.kv.n_ctx >= N) {
        s.kv.clear();
        return RAVLIN_OK;
    }
    s.kv.free();
    const DecoderKeys& k = *d.keys;
    if (causal_lm::kv_init(s.kv, backend, N, k.n_kv_heads, k.head_dim, k.n_layers, kv_cache_type(s)))
        return RAVLIN_OK;
    say(RAVLIN_LOG_ERROR, t.kv_failed, N, k.n_kv_heads, k.head_dim, k.n_layers);
    return RAVLIN_ERR_OUT_OF_MEMORY;
}

// Gives the index of the largest value, and of the first one among equals: {1, 3, 3} gives 1. An
// empty vector gives -1, which callers must tell apart from a token.
int32_t argmax_first(const std::vector<float>& values) {
    if (values.empty()) return -1;
    return static_cast<int32_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

// Runs the whole prompt in one graph and hands back the logits of that graph. On success the cache
// is marked as holding T positions, which is where decoding continues.
ravlin_status prefill(Session& s, const Decoder& d, const RunTable& t, const PrefillInput& in,
                      std::vector<float>& logits) {
    StageClock& clock = s.runner.clock;
    const int32_t T = in.args.T_prompt;
    PrefillGraph g;
    {
        auto tm = clock.time(Stage::prompt, Phase::build);
        RAVLIN_TRY(phase_context(s, t.prefill_mib, t.context_failed));
        g = build_prefill_graph(s.runner.ctx, d, s.kv, in.args);
    }
    // The size check matters for the upload below, which copies as many ids as the tensor holds,
    // not as many as the vector holds.
    if (!g.graph || !g.logits || !in.prompt || static_cast<int32_t>(in.prompt->size()) != T)
        return RAVLIN_ERR_GGUF_LOAD;
    {
        auto tm = clock.time(Stage::prompt, Phase::alloc);
        if (!alloc_graph(s, g.graph, t.tag, t.site_prefill)) {
            say(RAVLIN_LOG_ERROR, t.prefill_alloc, T);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        set(g.ids, in.prompt->data());
        // The audio mode decides which of these inputs exist, so the caller must supply `audio`
        // and `keep` whenever the mode asks for them.
        if (g.audio) set(g.audio, in.audio);
        if (g.keep) set(g.keep, in.keep->data());
        set(g.positions, iota_i32(T).data());
        set(g.mask, causal_mask(T, T, 0).data());
    }
    {
        auto tm = clock.time(Stage::prompt, Phase::compute);
        if (const ggml_status gs = compute_graph(s, g.graph); gs != GGML_STATUS_SUCCESS) {
            say(RAVLIN_LOG_ERROR, t.prefill_compute, static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
    }
    // Set once the compute has succeeded, so a failed prefill does not count its positions as
    // filled.
    s.kv.n_filled = s.kv.n_pos = T;
    auto tm = clock.time(Stage::prompt, Phase::read);
    if (debug::enabled()) dump_prefill(*d.table, g.dumps, g.logits);
    logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return RAVLIN_OK;
}

// Extends `a.first`, the token already chosen from the prefill, one token at a time on the shared
// step loop. The hooks below all refer to the same `g`, so a rebuilt graph takes effect at the
// next step. The tokens returned begin with `a.first`.
ravlin_status greedy_decode(Session& s, const Decoder& d, const RunTable& t, const GreedyArgs& a, GreedyResult& r,
                            const GreedyHooks& hooks) {
    r = GreedyResult{};
    std::vector<std::vector<int32_t>> out(1, std::vector<int32_t>{a.first});
    StageClock& clock = s.runner.clock;
    StepGraph g;
    bool full_mask = true;  // the next step uploads the whole mask
    auto build = [&](int32_t window) -> ravlin_status {
        // The caller's hook runs ahead of the context reset and the build, and its failure stops
        // the rebuild.
        if (hooks.before_window) RAVLIN_TRY(hooks.before_window(window));
        auto tm = clock.time(Stage::step, Phase::build);
        RAVLIN_TRY(phase_context(s, t.step_mib, t.step_context));
        g = build_step_graph(s.runner.ctx, d, s.kv, window, a.flash);
        if (!g.graph || !g.argmax) return RAVLIN_ERR_GGUF_LOAD;
        // The mask keeps its memory between steps (inputs alone may be
        // reused), so a step writes only the entry that opens.
        ggml_set_output(g.mask);
        if (!alloc_graph(s, g.graph, t.tag, t.site_step)) {
            say(RAVLIN_LOG_ERROR, t.step_alloc);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        // A newly allocated mask holds nothing yet, so the next step has to fill all of it, not
        // just one entry.
        full_mask = true;
        return RAVLIN_OK;
    };
    // With a first window of 256 and a maximum of 1024 the graph starts small and is rebuilt as
    // the loop asks. A first window of 0, or one not below the maximum, gives a single graph of
    // full size, built before the loop starts.
    const bool grows = a.first_window > 0 && a.first_window < a.max_n_kv;
    if (!grows) RAVLIN_TRY(build(a.max_n_kv));

    decode::StepLoopHooks h;
    if (grows) h.grow = [&](const decode::StepFeed& f) { return build(f.window); };
    h.step = [&](const decode::StepFeed& f) -> ravlin_status {
        {
            auto tm = clock.time(Stage::step, Phase::alloc);
            const int64_t slot = f.slots[0];
            graph::upload(g.ids, &f.tokens[0], 0, sizeof(int32_t));
            graph::upload(g.positions, &f.positions[0], 0, sizeof(int32_t));
            graph::upload(g.kv_idx, &slot, 0, sizeof(int64_t));
            // After the first full upload one entry per step is enough: for slot 300 it is the two
            // bytes at offset 600. This relies on the entries opened by earlier steps still being
            // in the tensor, so the slots must be taken in turn without gaps.
            if (full_mask) {
                graph::upload(g.mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
                full_mask = false;
            } else {
                const size_t at = static_cast<size_t>(slot);
                graph::upload(g.mask, &f.mask[at], at * sizeof(ggml_fp16_t), sizeof(ggml_fp16_t));
            }
        }
        auto tm = clock.time(Stage::step, Phase::compute);
        if (const ggml_status gs = compute_graph(s, g.graph); gs != GGML_STATUS_SUCCESS) {
            say(RAVLIN_LOG_ERROR, t.step_compute, static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
        return RAVLIN_OK;
    };
    // Carries the token from `observe`, which reads it from the graph, to `choose`, which returns
    // it; within a step `observe` therefore has to run first.
    int32_t next = 0;
    h.observe = [&](const decode::StepFeed& f, bool) -> ravlin_status {
        {
            auto tm = clock.time(Stage::step, Phase::read);
            ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        }
        // A token fed at position p fills slot p, so p + 1 positions are then in use.
        s.kv.n_filled = s.kv.n_pos = f.positions[0] + 1;
        return hooks.after_step ? hooks.after_step(out[0], g) : RAVLIN_OK;
    };
    h.choose = [&](size_t, bool) { return next; };

    decode::StepLoopOptions o;
    o.tag = t.run;
    o.session = t.poll_abort ? &s : nullptr;
    o.end_token = a.eos;
    o.budget = a.budget;
    o.cap = a.max_n_kv;
    // A window of 0 goes with the growing case, where `first_window` gives the starting size;
    // otherwise the window is that of the graph built above.
    o.window = grows ? 0 : a.max_n_kv;
    o.first_window = a.first_window;
    o.repetition_guard = true;
    o.trim_at_budget = false;  // after the truncation warning, below
    o.keep_end = true;
    // Budget is the starting value so that a prompt which leaves no room for a step is reported as
    // truncated. With a prompt of 1024 and a cache limit of 1024, 1025 exceeds the limit, no step
    // runs, and the result holds just the first token.
    decode::StopReason reason = decode::StopReason::budget;
    // An end token straight from the prefill finishes the decode without a step; it stays in the
    // output as its sole token.
    if (a.first == a.eos) {
        reason = decode::StopReason::end;
    } else if (a.T_prompt + 1 <= a.max_n_kv) {  // a prompt that fills the cache leaves no step
        decode::StepRow row;
        row.feed = {a.first};
        row.n_past = a.T_prompt;
        const decode::StepLoopResult res = decode::run_step_loop(o, h, {row}, out);
        // A failed loop leaves `r` as it was reset above, without the tokens gathered so far.
        if (res.status != RAVLIN_OK) return res.status;
        r.steps = res.steps;
        reason = res.reasons[0];
    }
    r.tokens = std::move(out[0]);
    // A repetition stop sets both flags. A budget stop sets `truncated` alone, and its warning
    // reports the token count from before the trimming that follows.
    if (reason == decode::StopReason::repetition) {
        r.truncated = r.repetition = true;
    } else if (reason == decode::StopReason::budget) {
        r.truncated = true;
        say(RAVLIN_LOG_WARN, t.truncated, static_cast<int>(r.tokens.size()));
        trim_repetition_at_budget_stop(r.tokens, t.run, RAVLIN_LOG_WARN);
    }
    return RAVLIN_OK;
}

// Decodes several prompts together: one padded prefill, then one step graph shared by the rows.
// Each row keeps its index throughout; a row that is not valid takes part as padding and ends with
// no tokens and reason 0.
ravlin_status batch_decode(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend,
                           const std::vector<BatchRow>& rows, int32_t budget, int32_t N, int32_t eos,
                           BatchDecode& out) {
    const int32_t n = static_cast<int32_t>(rows.size());
    const int64_t H = d.keys->hidden_size;
    out = BatchDecode{};
    out.tokens.assign(rows.size(), {});
    out.reasons.assign(rows.size(), 0);
    int32_t T = 0, T_audio = 0;
    for (const BatchRow& r : rows)
        if (r.valid) {
            T = std::max(T, static_cast<int32_t>(r.prompt.size()));
            T_audio = std::max(T_audio, static_cast<int32_t>(r.audio_positions.size()));
        }
    // With no valid row, or with empty prompts alone, there is nothing to run: the call succeeds
    // and the outputs keep one empty entry per row.
    if (T == 0) return RAVLIN_OK;

    // The batched cache: kept for the same rows and positions, else made anew.
    if (s.kv_batched.k && s.batched_rows == n && s.batched_n_ctx == N) {
        s.kv_batched.clear();
    } else {
        s.kv_batched.free();
        // Zeroed before the new cache is made, so that a failed allocation does not leave sizes
        // behind that describe the freed cache.
        s.batched_rows = s.batched_n_ctx = 0;
        const DecoderKeys& k = *d.keys;
        if (!causal_lm::kv_init_batched(s.kv_batched, backend, N, k.n_kv_heads, k.head_dim, k.n_layers, n,
                                        kv_cache_type(s))) {
            say(RAVLIN_LOG_ERROR, t.bkv_failed, N, n);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        s.batched_rows = n;
        s.batched_n_ctx = N;
    }

    // One prefill for every row, padded to the longest prompt.
    const int64_t t0 = ggml_time_us();
    RAVLIN_TRY(phase_context(s, t.bprefill_mib, nullptr));
    // The audio length is raised to at least 1 because the builder refuses 0, and a batch without
    // audio must still build. With flash attention off the builder returns no graph, and the batch
    // ends with a load error.
    const BatchedPrefillGraph g = build_prefill_graph_batched(s.runner.ctx, d, s.kv_batched, T, std::max(T_audio, 1),
                                                              n, Audio::keep, s.dec_use_flash);
    if (!g.graph || !g.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!alloc_graph(s, g.graph, t.tag, t.site_bprefill)) {
        say(RAVLIN_LOG_ERROR, t.bprefill_alloc);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    const size_t Tn = static_cast<size_t>(T), h = static_cast<size_t>(H);
    // Prompts are padded on the right with id 0. For prompts of 3 and 5 tokens T is 5, the second
    // row starts at ids[5], and `last` is 2 and 4, so each row's next token is read at its own
    // final token and not at the padding.
    std::vector<int32_t> ids(Tn * rows.size(), 0), last(rows.size(), 0);
    // Audio of 0 and keep of 1 leave a token embedding as it is, so rows without frames need no
    // further work.
    std::vector<float> audio(h * Tn * rows.size(), 0.0f), keep(Tn * rows.size(), 1.0f), row_audio, row_keep;
    std::vector<int64_t> kv_idx(Tn * rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Slots count from 0 to T - 1 afresh in each row, because every row has its own part of
        // the cache. Rows that are not valid get them too, as the graph covers every row.
        std::iota(kv_idx.begin() + static_cast<std::ptrdiff_t>(i * Tn),
                  kv_idx.begin() + static_cast<std::ptrdiff_t>((i + 1) * Tn), int64_t{0});
        const BatchRow& r = rows[i];
        if (!r.valid) continue;
        std::copy(r.prompt.begin(), r.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * Tn));
        last[i] = static_cast<int32_t>(r.prompt.size()) - 1;
        if (!r.frames) continue;
        // The row buffers are reused from row to row; each row is then copied to its own block of
        // T columns in the batch arrays.
        build_injection(static_cast<int32_t>(H), T, *r.frames, r.audio_positions, row_audio, row_keep);
        std::copy(row_audio.begin(), row_audio.end(), audio.begin() + static_cast<std::ptrdiff_t>(i * Tn * h));
        std::copy(row_keep.begin(), row_keep.end(), keep.begin() + static_cast<std::ptrdiff_t>(i * Tn));
    }
    set(g.ids, ids.data());
    set(g.audio, audio.data());
    set(g.keep, keep.data());
    set(g.positions, iota_i32(T).data());
    set(g.mask, causal_mask(T, T, 0).data());
    set(g.kv_idx, kv_idx.data());
    set(g.last_idx, last.data());
    if (const ggml_status gs = compute_graph(s, g.graph); gs != GGML_STATUS_SUCCESS) {
        say(RAVLIN_LOG_ERROR, t.bprefill_compute, static_cast<int>(gs));
        return RAVLIN_ERR_BACKEND;
    }
    std::vector<int32_t> first(rows.size());
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    out.prefill_us = ggml_time_us() - t0;

    causal_lm::StepBatchedState state;
    // Rows start inactive, with the end token as their last token; the loop below wakes the valid
    // ones.
    state.active.assign(rows.size(), 0);
    state.last_token.assign(rows.size(), eos);
    state.n_past.assign(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        state.active[i] = 1;
        state.last_token[i] = first[i];
        // The row's own prompt length, not the padded T: a prompt of 3 in a batch padded to 5 goes
        // on from position 3.
        state.n_past[i] = static_cast<int32_t>(rows[i].prompt.size());
        out.tokens[i] = {first[i]};
    }

    // One step graph for every step.
    RAVLIN_TRY(phase_context(s, t.bstep_mib, nullptr));
    const StepGraph sg = build_step_graph_batched(s.runner.ctx, d, s.kv_batched, N, n, s.dec_use_flash);
    if (!sg.graph || !sg.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (!alloc_graph(s, sg.graph, t.tag, t.site_bstep)) {
        say(RAVLIN_LOG_ERROR, t.bstep_alloc);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    const causal_lm::StepBatchedIO io{sg.ids, sg.positions, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
    causal_lm::StepLoopStats stats;
    // The loop extends `out.tokens`, which already hold the first token of each valid row, and
    // fills in the stop reasons that push_batch_results turns into statuses.
    RAVLIN_TRY(causal_lm::run_batched_step_loop(&s, s.runner.sched, io, n, N, eos, budget, state, out.tokens, &stats,
                                                &out.reasons));
    out.steps = stats.steps;
    out.step_us = stats.elapsed_us;
    return RAVLIN_OK;
}

// Appends one result per row in input order, whether the row was decoded or not, so that results
// line up with the clips passed in.
void push_batch_results(ravlin_session& s, const std::vector<uint8_t>& valid, const std::vector<int32_t>& statuses,
                        const BatchDecode& decoded, const BatchTotals& totals, const FinalizeFn& finalize) {
    // At least 1, so the divisions below also hold for a batch without valid rows. Times are
    // shared evenly: 900 us over 3 valid rows gives 300 us each, and any remainder is dropped.
    const int64_t n_valid = std::max<int64_t>(std::count(valid.begin(), valid.end(), uint8_t{1}), 1);
    for (size_t i = 0; i < valid.size(); ++i) {
        ravlin_session::ResultSet r;
        if (valid[i]) {
            // `decoded` may be empty, as it is when push_statuses calls; the row is then finalized
            // with no tokens and reason 0.
            finalize(r, static_cast<int>(i), i < decoded.tokens.size() ? decoded.tokens[i] : std::vector<int32_t>{});
            const uint8_t reason = i < decoded.reasons.size() ? decoded.reasons[i] : 0;
            // Written after `finalize`, so the stop reason has the last word on the status: 1
            // means truncated, 2 means repetition, and other values count as success.
            r.status = reason == 1 ? RAVLIN_ERR_OUTPUT_TRUNCATED : reason == 2 ? RAVLIN_ERR_OUTPUT_REPETITION : RAVLIN_OK;
            if (reason != 0) s.truncated = true;
            r.mel_us = totals.mel_us / n_valid;
            r.encode_us = totals.encode_us / n_valid;
            r.decode_us = totals.decode_us / n_valid;
        } else {
            // `finalize` is not called for such a row; it carries the status recorded for it, or
            // an invalid-argument error if none was recorded.
            r.status = i < statuses.size() ? statuses[i] : RAVLIN_ERR_INVALID_ARGUMENT;
        }
        s.batch_results.push_back(std::move(r));
    }
}

ravlin_status run_serially(Session& s, RunFn run, const float* const* pcm, const int* n_samples, int n,
                           const ravlin_run_params& params, BatchStats* stats) {
    // Counted before the run, so clips that fail are included.
    if (stats) stats->serial += n;
    return ravlin::run_batch_serial(&s, pcm, n_samples, n,
                                    [&](const float* samples, int count) { return run(&s, samples, count, params); });
}

// Calls `one` for each clip that has samples, on several threads, and returns the elapsed time of
// the whole pass, not the sum over clips. Calls for different indices can overlap, so `one` should
// write only to data belonging to its own index.
int64_t front_ends(const SessionCore& s, const float* const* pcm, const int* n_samples, int n,
                   const std::function<void(int)>& one) {
    const auto t0 = StageClock::Clock::now();
    parallel_for_all(n, s.threads > 0 ? s.threads : default_n_threads(8), [&](int i) {
        if (pcm[i] && n_samples[i] > 0) one(i);
        return true;
    });
    return us_since(t0);
}

// Pushes results for a batch without decoding it: valid rows are finalized with no tokens and zero
// times, the others report their recorded status.
ravlin_status push_statuses(ravlin_session& s, const BatchResults& results) {
    push_batch_results(s, results.valid, results.statuses, {}, {}, results.finalize);
    return RAVLIN_OK;
}

// Decodes the batch and pushes its results. If decoding fails, nothing is pushed and the
// statistics are unchanged, so the caller can still handle the rows in another way.
ravlin_status decode_and_push(Session& s, const Decoder& d, const RunTable& t, ggml_backend_t backend,
                              const std::vector<BatchRow>& rows, int32_t budget, int32_t N, int32_t eos,
                              const BatchResults& results, BatchTotals totals, BatchStats* stats,
                              BatchDecode& decoded) {
    RAVLIN_TRY(batch_decode(s, d, t, backend, rows, budget, N, eos, decoded));
    // Only the time of the step loop is shared out as decode time; the prefill time stays
    // available in `decoded`. `totals` is a copy, so the caller's figures do not change.
    totals.decode_us = decoded.step_us;
    push_batch_results(s, results.valid, results.statuses, decoded, totals, results.finalize);
    if (stats) stats->batched += static_cast<int>(std::count(results.valid.begin(), results.valid.end(), uint8_t{1}));
    return RAVLIN_OK;
}

}  // namespace ravlin::audio_llm
