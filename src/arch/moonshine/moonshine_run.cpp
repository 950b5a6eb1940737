// Moonshine runs: one utterance (encoder, cross keys and values, greedy
// decoding token by token or through one reusable step graph) and a batch
// decoded in lockstep; the greedy decode both Moonshine families share, and
// the host work around them (cache spans, masks, transcripts).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "arch/moonshine/moonshine.h"
#include "base/env.h"
#include "base/log.h"
#include "core/repetition_guard.h"
#include "core/run_batch.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "runtime/backend.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine {

// Rounds a position count up to a power of two, with 64 as the floor: 0 and 64 give 64, 65 gives
// 128, 194 gives 256. The 64-bit type keeps the doubling from overflowing for large counts.
int64_t step_kv_span(int32_t max_positions) {
    int64_t span = 64;
    while (span < max_positions) span *= 2;
    return span;
}

// Builds a rows x width mask in which each row shows its first `visible` columns. For 2 rows,
// width 4 and visible 3, each row is 0, 0, 0, -inf. The values are added to attention scores
// before the softmax, so 0 changes nothing and -inf takes the weight away.
std::vector<ggml_fp16_t> prefix_mask(int32_t rows, int32_t width, int32_t visible) {
    // Must come before the size computation, where a negative count cast to size_t would become a
    // huge one.
    if (rows < 1 || width < 1) return {};
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    // Clamps to 0..width. Without it, fill_n would run into the next row or past the end of the
    // mask.
    const int32_t n_open = visible < 0 ? 0 : (visible < width ? visible : width);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows) * static_cast<size_t>(width), hidden);
    for (int32_t r = 0; r < rows; ++r)
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * width, n_open, open);
    return mask;
}

// One row per utterance over t_max encoder positions, open on the frames that utterance really
// has. With t_max 4 and frames {3, 0} the rows are 0, 0, 0, -inf and 0, -inf, -inf, -inf.
std::vector<ggml_fp16_t> cross_padding_mask(int32_t t_max, const std::vector<int32_t>& frames) {
    if (t_max < 1) return {};
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(frames.size() * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t b = 0; b < frames.size(); ++b) {
        // At least one column stays open, even for a row without frames. A row of nothing but -inf
        // would make the softmax divide zero by zero and give NaN.
        const int32_t n = frames[b] < 1 ? 1 : (frames[b] < t_max ? frames[b] : t_max);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * t_max, n, open);
    }
    return mask;
}

// Turns token ids into one segment that covers the whole text. Entries are appended, so the result
// should be empty on entry; begin_run sees to that for a session. With no ids the result is left
// as it was, and has_result is not set.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool token_entries) {
    if (ids.empty()) return;
    const int n = static_cast<int>(ids.size());
    result.raw_text = tokenizer.decode(ids.data(), n);
    // Drops a single leading space, which word-start pieces can leave at the front. raw_text keeps
    // it.
    result.text = !result.raw_text.empty() && result.raw_text.front() == ' ' ? result.raw_text.substr(1)
                                                                               : result.raw_text;
    RecognitionResult::SegmentEntry segment;
    segment.text = result.text;
    if (token_entries) {
        for (const int32_t id : ids) {
            RecognitionResult::TokenEntry t;
            t.id = id;
            t.text = tokenizer.decode(&id, 1);
            result.tokens.push_back(std::move(t));
        }
        // Set only together with the token entries, so the segment does not claim tokens that the
        // list does not hold.
        segment.n_tokens = n;
    }
    result.segments.push_back(std::move(segment));
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
}

// ---- greedy decoding -----------------------------------------------------------------

namespace {

using Clock = StageClock::Clock;

constexpr size_t k_mib = size_t{1} << 20;

// The first of equal maxima.
int32_t host_argmax(const std::vector<float>& v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace

// Feeds the start token at position 0, then lets run_step_loop extend the transcript, either by
// rebuilding a graph per token or by reusing one step graph. Both ways leave the chosen id in
// `next`, which the choose hook hands to the loop. The cache must already hold the cross keys and
// values of this utterance. Tokens come back without the end token when it is the first one
// chosen.
GreedyResult greedy_decode(ravlin_session& s, const DecoderParts& p, MoonshineKvCache& cache,
                           const GreedyOptions& o) {
    GreedyResult r;
    // One score per vocabulary entry: ne[1] of the head matrix is the length of its output.
    std::vector<float> logits(static_cast<size_t>(p.head->ne[1]));
    // One token at n_past through a decoder graph of exactly n_past + 1 positions.
    auto token_step = [&](int32_t n_past, int32_t token, bool on_host, bool dump_first, const char* dump_name,
                          int32_t& next) -> ravlin_status {
        // Shared by the three callbacks below: build fills it, then inputs and read use its
        // tensors. They capture it by reference, so the pass must not outlive this call.
        DecoderGraph g;
        graph::GraphRunner::Pass pass;
        pass.stage = Stage::step;
        pass.what = "decoder step";
        pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
            g = build_decoder_graph_kv(ctx, p, cache, 1, n_past, o.t_enc, !on_host, o.flash);
            return g.logits && g.graph ? g.graph : nullptr;
        };
        pass.inputs = [&] {
            graph::upload(g.token_ids, &token, 0, sizeof token);
            graph::upload(g.pos_ids, &n_past, 0, sizeof n_past);
        };
        pass.read = [&] {
            // The argmax node exists when the choice was asked of the graph, and then just one id
            // is copied back. Otherwise the whole logits row is fetched and the choice is made
            // here.
            if (g.argmax) {
                ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
            } else {
                ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
                next = host_argmax(logits);
            }
        };
        RAVLIN_TRY(s.runner.run(pass));
        if (dump_first) dump_stages(g.dumped);
        if (dump_name) debug::dump_tensor(dump_name, g.logits, "decoder.logits_raw.gen");
        // Advanced only after the pass succeeded, so a failed step leaves the counters at the last
        // good position. After the token at n_past 0 both are 1.
        cache.n_filled = cache.n_pos = n_past + 1;
        return RAVLIN_OK;
    };

    int32_t next = 0;
    r.status = token_step(0, o.start_token, o.first_on_host, o.dumps, nullptr, next);
    // An end token as the first choice is a valid, empty transcript: the status stays OK and no
    // token is stored.
    if (r.status != RAVLIN_OK || next == o.end_token) return r;
    r.tokens.push_back(next);
    r.generated = 1;
    // The first token has already used up a limit of 1, so the loop is not entered.
    if (o.limit <= 1) {
        r.reason = decode::StopReason::budget;
        return r;
    }

    decode::StepLoopOptions lo;
    lo.tag = o.tag;
    lo.session = &s;
    lo.end_token = o.end_token;
    lo.budget = o.limit;
    lo.cap = o.limit;
    lo.repetition_guard = true;
    // The loop leaves the tokens as they are when the budget runs out; run_one trims a repeated
    // tail itself after its warning.
    lo.trim_at_budget = false;
    lo.level = o.level;
    decode::StepLoopHooks hooks;
    StepGraph sg;
    // The span can be larger than the cache, for example 256 for a limit of 194, so the window is
    // the smaller of the span and n_ctx.
    if (o.step_graph) {
        // One graph over the whole window; each step changes its small inputs only.
        const int32_t window = static_cast<int32_t>(std::min<int64_t>(step_kv_span(o.limit), cache.n_ctx));
        if (!ensure_compute_ctx(s, std::max(8 * k_mib, graph::graph_context_bytes(8192)))) {
            r.status = RAVLIN_ERR_OUT_OF_MEMORY;
            return r;
        }
        sg = build_step_graph(s.runner.ctx, p, cache, window, o.t_enc, o.flash);
        if (!sg.graph || !sg.argmax) {
            log_msg(RAVLIN_LOG_ERROR, "%s: build_step_graph failed", o.tag);
            r.status = RAVLIN_ERR_GGUF_LOAD;
            return r;
        }
        // Allocated once and computed again for each token, which is why the steps below upload
        // inputs but build nothing.
        if ((r.status = s.runner.alloc(sg.graph, "step")) != RAVLIN_OK) return r;
        lo.window = window;
        // Captures the graph, `next` and the cache by reference. All of them live in this call,
        // and run_step_loop finishes before it returns.
        hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
            const int64_t slot = f.slots[0];
            graph::upload(sg.token_ids, &f.tokens[0], 0, sizeof(int32_t));
            graph::upload(sg.pos_ids, &f.positions[0], 0, sizeof(int32_t));
            graph::upload(sg.kv_idx, &slot, 0, sizeof slot);
            // The mask is sent again at each step because the visible part of the window grows
            // with the position.
            graph::upload(sg.self_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
            auto t = s.runner.clock.time(Stage::step, Phase::compute);
            RAVLIN_TRY(s.runner.compute(sg.graph, "step"));
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            // The next position to write is one past the token just fed, the same rule that
            // token_step follows.
            cache.n_filled = cache.n_pos = f.positions[0] + 1;
            return RAVLIN_OK;
        };
    } else {
        // The per-token graph covers exactly the positions in use, so there is no rounded window
        // and the limit itself serves.
        lo.window = o.limit;
        hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
            const int32_t pos = f.positions[0];
            const char* dump = o.dumps && pos == 20 ? "dec.logits_raw.gen20" : nullptr;
            return token_step(pos, f.tokens[0], false, false, dump, next);
        };
    }
    // There is one row, so the arguments are ignored and the id left by the latest step is
    // returned.
    hooks.choose = [&](size_t, bool) { return next; };
    decode::StepRow row;
    // The first chosen token has not been fed to the decoder yet. It goes in next, at position 1,
    // behind the start token at 0.
    row.feed = {next};
    row.n_past = 1;
    // Seeded with the first token, so that the list taken back after the loop is the complete
    // transcript and its size is the generated count.
    std::vector<std::vector<int32_t>> out(1, r.tokens);
    const decode::StepLoopResult res = decode::run_step_loop(lo, hooks, {row}, out);
    r.status = res.status;
    r.tokens = std::move(out[0]);
    r.generated = static_cast<int32_t>(r.tokens.size());
    r.reason = res.reasons.empty() ? decode::StopReason::end : res.reasons[0];
    return r;
}

// ---- batched decoding ---------------------------------------------------------------

ravlin_status stop_status(decode::StopReason reason) {
    switch (reason) {
        case decode::StopReason::repetition: return RAVLIN_ERR_OUTPUT_REPETITION;
        case decode::StopReason::budget: return RAVLIN_ERR_OUTPUT_TRUNCATED;
        case decode::StopReason::end: break;
    }
    return RAVLIN_OK;
}

// Computes the cross keys and values for all rows in one pass, then steps the rows in lockstep
// through one graph. A null entry in `frames` marks a row that takes no part but keeps its place,
// so indices match the caller's. The cache must be laid out for this many rows, and its n_enc sets
// the padded length.
decode::StepLoopResult batched_decode(ravlin_session& s, const DecoderParts& p, MoonshineKvCache& cache,
                                      const std::vector<const std::vector<float>*>& frames,
                                      const std::vector<int32_t>& t_enc, const BatchedDecode& o,
                                      std::vector<std::vector<int32_t>>& tokens) {
    decode::StepLoopResult res;
    const int32_t n = static_cast<int32_t>(frames.size());
    const int32_t t_max = cache.n_enc;
    CrossKvGraph cg;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "batched cross_kv";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        cg = build_cross_kv_graph_batched(ctx, p, cache, t_max, n);
        return cg.encoder_out ? cg.graph : nullptr;
    };
    pass.inputs = [&] {
        // Zeros past each row's own frames.
        const size_t per_row = static_cast<size_t>(t_max) * static_cast<size_t>(p.d_model);
        // Shorter rows keep zeros at their end: with t_max 5, width 32 and 3 real frames, the last
        // 2 * 32 = 64 floats stay 0. A row may hold at most per_row values, or the copy would run
        // into its neighbour.
        std::vector<float> packed(per_row * static_cast<size_t>(n), 0.0f);
        for (size_t b = 0; b < frames.size(); ++b)
            if (frames[b]) std::copy(frames[b]->begin(), frames[b]->end(), packed.begin() + static_cast<ptrdiff_t>(b * per_row));
        graph::upload(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    };
    if ((res.status = s.runner.run(pass)) != RAVLIN_OK) return res;
    cache.cross_ready = true;

    // The zero padding alone does not keep attention away from the padded frames; this mask does.
    // It depends on the frame counts only, so one copy serves each graph that is built.
    const std::vector<ggml_fp16_t> cross_mask = cross_padding_mask(t_max, t_enc);
    StepGraph sg;
    std::vector<int32_t> ids(frames.size(), 0);
    decode::StepLoopHooks hooks;
    // Builds and allocates a step graph for a given window, replacing the previous one. The hooks
    // see the replacement because they capture sg by reference.
    auto build = [&](int32_t window) -> ravlin_status {
        if (!ensure_compute_ctx(s, std::max(16 * k_mib, graph::graph_context_bytes(16384)))) return RAVLIN_ERR_OUT_OF_MEMORY;
        sg = build_step_graph_batched(s.runner.ctx, p, cache, window, t_max, n, true);
        if (!sg.graph || !sg.argmax) return RAVLIN_ERR_GGUF_LOAD;
        RAVLIN_TRY(s.runner.alloc(sg.graph, "batched step"));
        // Possible only after alloc has given the tensor memory. It is repeated for each new
        // graph, while the step hook does not send it.
        graph::upload(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        return RAVLIN_OK;
    };
    // A fixed window gets its graph before the loop starts. With window 0 the graph is built from
    // the grow hook instead, at the size the loop asks for.
    if (o.window > 0) {
        if ((res.status = build(o.window)) != RAVLIN_OK) return res;
    } else {
        hooks.grow = [&](const decode::StepFeed& f) { return build(f.window); };
    }
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        graph::upload(sg.token_ids, f.tokens.data(), 0, f.tokens.size() * sizeof(int32_t));
        graph::upload(sg.pos_ids, f.positions.data(), 0, f.positions.size() * sizeof(int32_t));
        graph::upload(sg.kv_idx, f.slots.data(), 0, f.slots.size() * sizeof(int64_t));
        graph::upload(sg.self_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        auto t = s.runner.clock.time(Stage::step, Phase::compute);
        return s.runner.compute(sg.graph, "batched step");
    };
    hooks.observe = [&](const decode::StepFeed&, bool choosing) -> ravlin_status {
        // The ids are copied back only when a choice is due, which saves a transfer on steps whose
        // output is not used.
        if (choosing) ggml_backend_tensor_get(sg.argmax, ids.data(), 0, ids.size() * sizeof(int32_t));
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t b, bool) { return ids[b]; };
    std::vector<decode::StepRow> rows(frames.size());
    for (size_t b = 0; b < frames.size(); ++b) {
        // An inactive row gets no feed. The others start from the start token alone.
        rows[b].active = frames[b] != nullptr;
        if (rows[b].active) rows[b].feed = {o.start_token};
        // The list of budgets may be shorter than the batch; rows beyond its end keep the default
        // of StepRow.
        if (b < o.budgets.size()) rows[b].budget = o.budgets[b];
    }
    decode::StepLoopOptions lo;
    lo.tag = o.tag;
    lo.session = &s;
    lo.end_token = o.end_token;
    // Budget and cap are separate limits. For a model of 194 positions, run_batched passes a
    // budget of 194 and a cap of 256, the rounded window.
    lo.budget = o.budget;
    lo.cap = o.cap;
    lo.window = o.window;
    lo.first_window = 64;
    lo.repetition_guard = true;
    return decode::run_step_loop(lo, hooks, rows, tokens);
}

// ---- run ------------------------------------------------------------------------------

namespace {

// Narrows a public session to the Moonshine types. The cast of the session yields null for another
// kind, and the arch comparison is what makes the unchecked cast of the model valid. A model
// without backends cannot run and is refused too.
ravlin_status session_of(ravlin_session* session, MoonshineSession*& s, MoonshineModel*& m) {
    s = dynamic_cast<MoonshineSession*>(session);
    if (!s || !s->model || s->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    m = static_cast<MoonshineModel*>(s->model);
    return m->plan.backends.empty() ? RAVLIN_ERR_INVALID_ARGUMENT : RAVLIN_OK;
}

// The encoder over n samples into `out` (T_enc x D); T_enc in `t_enc`.
ravlin_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int n, bool dumps,
                     std::vector<float>& out, int32_t& t_enc) {
    EncoderGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_encoder_graph(ctx, m.tensors, m.hparams, n, s.flash_enc);
        return g.samples && g.output && g.graph ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(g.samples, samples, 0, static_cast<size_t>(n) * sizeof(float));
        // The number of positions is known only once the graph is built, so this list cannot be
        // prepared earlier. It counts 0, 1, 2 and so on up to t_enc - 1.
        std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
        std::iota(pos.begin(), pos.end(), 0);
        graph::upload(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    };
    pass.read = [&] {
        out.resize(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    };
    s.runner.set_threads(s.threads);
    RAVLIN_TRY(s.runner.run(pass));
    if (dumps) dump_stages(g.dumped);
    // Written only on success, so after a failure the caller still has its earlier value.
    t_enc = g.t_enc;
    return RAVLIN_OK;
}

// Encodes one utterance, readies the cache, computes the cross keys and values, decodes and fills
// the session's result. Truncated and repeating output is stored before its status is returned, so
// the caller receives both.
ravlin_status run_one(MoonshineSession& s, MoonshineModel& m, const float* samples, int n) {
    const MoonshineHParams& hp = m.hparams;
    const auto t0 = Clock::now();
    const bool dumps = debug::enabled();
    RAVLIN_TRY(encode(s, m, samples, n, dumps, s.enc_out, s.t_enc));

    MoonshineKvCache& kv = s.kv;
    // A cache of this encoder length is reused as it is (a batch's several rows are not).
    if (kv.buffer && kv.n_rows == 1 && kv.n_enc == s.t_enc) {
        // The buffer still holds the previous utterance. Resetting the counters makes the decoder
        // start at position 0 again, and cross_ready stays false until the pass below has replaced
        // the old cross entries.
        kv.n_filled = kv.n_pos = 0;
        kv.cross_ready = false;
    } else if (!kv_cache_init(kv, m.plan.primary, hp.max_position_embeddings, s.t_enc, hp.dec_d_model,
                              hp.dec_n_layers, kv_element_type(s.kv_type))) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    CrossKvGraph cg;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        cg = build_cross_kv_graph(ctx, m.tensors, hp, kv, s.t_enc);
        return cg.graph;
    };
    pass.inputs = [&] {
        graph::upload(cg.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    };
    RAVLIN_TRY(s.runner.run(pass));
    kv.cross_ready = true;
    // Covers the encoder, the cache set-up and the cross pass, since the clock started before all
    // three.
    s.encode_us = us_since(t0);

    const auto t_dec = Clock::now();
    GreedyOptions o;
    o.tag = "moonshine run";
    o.start_token = hp.decoder_start_token_id;
    o.end_token = hp.eos_token_id;
    o.limit = hp.max_position_embeddings;
    o.t_enc = s.t_enc;
    // The reusable graph is left to devices that are not CPU-like. Dumps also rule it out, because
    // the dump calls sit in token_step and the step graph does not go through it after the first
    // token.
    o.step_graph = !is_cpu_like_kind(m.plan.primary_kind) && !dumps;
    o.first_on_host = true;
    o.dumps = dumps;
    o.flash = s.flash_dec;
    GreedyResult r = greedy_decode(s, decoder_parts(m.tensors, hp), kv, o);
    if (r.status != RAVLIN_OK) return r.status;
    if (r.reason == decode::StopReason::repetition) {
        // Repetition counts as truncation as well, so the return below has to test the repetition
        // flag first.
        s.truncated = s.repetition = true;
    } else if (r.reason == decode::StopReason::budget) {
        s.truncated = true;
        log_msg(RAVLIN_LOG_WARN,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "ravlin_capabilities.max_audio_ms.",
                r.generated, hp.max_position_embeddings);
        // Runs after the warning, so the count in the log is the number generated, not the number
        // kept.
        trim_repetition_at_budget_stop(r.tokens, "moonshine run", RAVLIN_LOG_WARN);
    }
    s.decode_us = us_since(t_dec);
    fill_transcript(s, m.tok, r.tokens, false);
    return s.repetition ? RAVLIN_ERR_OUTPUT_REPETITION : s.truncated ? RAVLIN_ERR_OUTPUT_TRUNCATED : RAVLIN_OK;
}

}  // namespace

// Prepares a session for a new run. An aborted session returns before anything is cleared, so its
// previous result survives; past that point results and timings start from zero.
ravlin_status begin_run(ravlin_session& s, const char* tag) {
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    s.clear_result();
    s.mel_us = s.encode_us = s.decode_us = 0;
    RAVLIN_TRY(s.runner.ensure(s.model->plan.backends, s.threads, tag));
    s.runner.clock.reset();
    return RAVLIN_OK;
}

// Drops the result after a real failure. Truncation and repetition are exempt, since their partial
// transcript is meant to be read.
ravlin_status end_run(ravlin_session& s, ravlin_status st) {
    if (st != RAVLIN_OK && st != RAVLIN_ERR_OUTPUT_TRUNCATED && st != RAVLIN_ERR_OUTPUT_REPETITION) s.clear_result();
    return st;
}

ravlin_status moonshine_run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params&) {
    if (!session || !samples || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    MoonshineSession* s = nullptr;
    MoonshineModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    RAVLIN_TRY(begin_run(*s, "moonshine run"));
    // run_one's status passes through end_run, so any early return inside it gets the same
    // clean-up.
    return end_run(*s, run_one(*s, *m, samples, n_samples));
}

// ---- batch --------------------------------------------------------------------------

namespace {

// One utterance on its way through a batch. batched_decode receives pointers to enc, so these rows
// must stay in place until it returns.
struct BatchRow {
    bool active = false;
    int32_t t_enc = 0;
    std::vector<float> enc;
    std::vector<int32_t> tokens;
};

ravlin_status run_batched(MoonshineSession& s, MoonshineModel& m, const float* const* samples, const int* lengths,
                          int n) {
    const MoonshineHParams& hp = m.hparams;
    const int32_t d = hp.dec_d_model;
    std::vector<BatchRow> rows(static_cast<size_t>(n));
    int32_t t_max = 0;
    int64_t enc_us = 0;
    for (int i = 0; i < n; ++i) {
        // Asked before each utterance, because the encoder runs them one after another and a long
        // batch could otherwise not be stopped here.
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        BatchRow& r = rows[static_cast<size_t>(i)];
        // A null or empty input leaves its row inactive. It fails alone, with an invalid-argument
        // status in its own result slot.
        if (!samples[i] || lengths[i] <= 0) continue;
        const auto t0 = Clock::now();
        // An utterance that cannot be encoded stays inactive; the others go on.
        if (encode(s, m, samples[i], lengths[i], false, r.enc, r.t_enc) != RAVLIN_OK || r.t_enc < 1) continue;
        enc_us += us_since(t0);
        r.active = true;
        t_max = std::max(t_max, r.t_enc);
    }
    // Nothing could be encoded. The call itself still succeeds and returns one failed result per
    // input, so the caller can index results by utterance.
    if (t_max < 1) {
        for (int i = 0; i < n; ++i) {
            ravlin_session::ResultSet rs;
            rs.status = RAVLIN_ERR_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(rs));
        }
        return RAVLIN_OK;
    }

    const int32_t max_n_kv = static_cast<int32_t>(step_kv_span(hp.max_position_embeddings));
    MoonshineKvCache& kv = s.kv;
    const ggml_type type = kv_element_type(s.kv_type);
    // Reuse needs the same row count, padded encoder length, window and element type. If one of
    // them differs, the buffer has the wrong shape and the cache is set up anew.
    if (kv.buffer && kv.n_rows == n && kv.n_enc == t_max && kv.n_ctx == max_n_kv && kv.k->type == type) {
        kv.clear();
    } else if (!kv_cache_init_batched(kv, m.plan.primary, max_n_kv, t_max, d, hp.dec_n_layers, n, type)) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    const auto t_dec = Clock::now();
    std::vector<const std::vector<float>*> frames(rows.size(), nullptr);
    std::vector<int32_t> t_enc(rows.size(), 0);
    for (size_t b = 0; b < rows.size(); ++b)
        if (rows[b].active) frames[b] = &rows[b].enc, t_enc[b] = rows[b].t_enc;
    BatchedDecode o;
    o.start_token = hp.decoder_start_token_id;
    o.end_token = hp.eos_token_id;
    // The budget is the model's real position count, while cap and window use the rounded one. A
    // non-zero window makes batched_decode build its graph once, up front.
    o.budget = hp.max_position_embeddings;
    o.cap = max_n_kv;
    o.window = max_n_kv;
    std::vector<std::vector<int32_t>> tokens(rows.size());
    const decode::StepLoopResult res = batched_decode(s, decoder_parts(m.tensors, hp), kv, frames, t_enc, o, tokens);
    // Returns before any result is appended, so a failed decode leaves no partial list from this
    // function.
    if (res.status != RAVLIN_OK) return res.status;
    const int64_t dec_us = us_since(t_dec);

    int n_active = 0, n_cut = 0;
    for (size_t b = 0; b < rows.size(); ++b) {
        if (!rows[b].active) continue;
        ++n_active;
        if (res.reasons[b] != decode::StopReason::end) ++n_cut;
    }
    if (n_cut > 0) {
        s.truncated = true;
        log_msg(RAVLIN_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) or "
                "began repeating before end-of-stream; those transcripts may be incomplete. This model is intended "
                "for short utterances. See ravlin_capabilities.max_audio_ms.",
                n_cut, n, hp.max_position_embeddings);
    }
    // Time is shared evenly among the rows that ran: 900 us over 3 active rows gives 300 us each.
    // The lower bound of 1 keeps the divisor from being zero.
    const int64_t parts_n = std::max(n_active, 1);
    // Goes over the rows in input order and appends exactly one result for each, inactive ones
    // included.
    for (size_t b = 0; b < rows.size(); ++b) {
        ravlin_session::ResultSet rs;
        if (!rows[b].active) {
            rs.status = RAVLIN_ERR_INVALID_ARGUMENT;
        } else {
            fill_transcript(rs, m.tok, tokens[b], false);
            rs.status = stop_status(res.reasons[b]);
            rs.encode_us = enc_us / parts_n;
            rs.decode_us = dec_us / parts_n;
        }
        s.batch_results.push_back(std::move(rs));
    }
    if (env::flag("RAVLIN_PERF_DEBUG"))
        log_msg(RAVLIN_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, t_max, max_n_kv, static_cast<double>(enc_us) / 1e3, n, static_cast<double>(dec_us) / 1e3);
    return RAVLIN_OK;
}

}  // namespace

// Chooses between a serial and a lockstep batch. CPU-like devices, single utterances and dump runs
// take the serial path, where each input goes through moonshine_run.
ravlin_status moonshine_run_batch(ravlin_session* session, const float* const* samples, const int* lengths, int n,
                                  const ravlin_run_params& params) {
    if (n < 1 || !samples || !lengths || !session) return RAVLIN_ERR_INVALID_ARGUMENT;
    MoonshineSession* s = nullptr;
    MoonshineModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    // Comes before the choice below, which asks whether dumps are enabled.
    debug::init();
    if (is_cpu_like_kind(m->plan.primary_kind) || n == 1 || debug::enabled())
        return run_batch_serial(s, samples, lengths, n,
                                [&](const float* x, int count) { return moonshine_run(s, x, count, params); });
    RAVLIN_TRY(s->runner.ensure(m->plan.backends, s->threads, "moonshine run_batch"));
    return run_batched(*s, *m, samples, lengths, n);
}

}  // namespace ravlin::moonshine
