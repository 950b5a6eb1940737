/*
 * Takes audio samples to a transcript, for one utterance (SingleRun) or several decoded together
 * (BatchRun). Both compute mel features, run the encoder one utterance at a time into host memory,
 * write the cross-attention keys and values into the session's KV cache and then pick tokens
 * greedily through the shared step loop. The order is fixed, since each stage reads what the one
 * before left in the session or the run object. Because the cache, the graph runner and the
 * results all live in the session, two runs must not use one session at once. The slot functions
 * at the end check the session's architecture before entering.
 */
#include "encdec/encdec_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "base/env.h"
#include "base/log.h"
#include "core/repetition_guard.h"
#include "core/run_batch.h"
#include "decode/step_loop.h"
#include "encdec/encdec_decode.h"
#include "graph/graph_runner.h"
#include "graph/rel_pos_table.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::encdec {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a stage time negative.
int64_t us_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

// An unchecked cast from the session's base model pointer. The public entry points test that
// pointer for null before they come here.
const Model& model_of(const Session& s) { return *static_cast<const Model*>(s.model); }

// Any value other than 1 gives F16.
ggml_type kv_type_of(const Session& s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

bool canary(const Family& f) { return f.style == Style::canary; }

std::string run_tag(const Family& f) { return std::string(f.tag) + " run"; }

void dump(const char* label, const ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(label, t, stage);
}

// label and stage are printf formats taking at most one number; a stage with no %d just ignores
// it. A negative stage_index means that the stage uses the same number as the label. Names are cut
// at 63 characters.
void dump_indexed(const char* label, int i, const ggml_tensor* t, const char* stage, int stage_index = -1) {
    if (!t) return;
    char name[64], st[64];
    std::snprintf(name, sizeof name, label, i);
    std::snprintf(st, sizeof st, stage, stage_index >= 0 ? stage_index : i);
    debug::dump_tensor(name, t, st);
}

void dump_encoder(const Family& fam, const EncoderBuild& g, int n_blocks) {
    if (!debug::enabled()) return;
    const bool co = !canary(fam);
    // The canary style gets no mel dump here. SingleRun::features() dumps the host features
    // instead when the policy drops the padding frame, because it can do so before the drop.
    if (co) dump("enc.mel.in", g.dump_mel, "encoder.mel");
    dump("enc.pos_emb", g.dump_pos, "encoder.pos_emb");
    dump("enc.pre_encode.out", g.dump_pre_encode, "encoder.pre_encode");
    dump("enc.block.0.out", g.dump_block0, "encoder.block0.out");
    if (co) {
        dump_indexed("enc.block.%d.out", g.mid_block, g.dump_block_mid, "encoder.block_mid.out");
        dump_indexed("enc.block.%d.out", n_blocks - 1, g.dump_block_last, "encoder.block_last.out");
        // The same label stands for different tensors in the two styles: here enc.final is the
        // native output, in the other branch it is the bridge's. Compare dumps within one style
        // only.
        dump("enc.final", g.dump_native, "encoder.final");
        dump("enc_dec_proj.out", g.dump_bridge, "encoder.enc_dec_proj");
    } else {
        dump_indexed("enc.block.%d.out", g.mid_block, g.dump_block_mid, "encoder.block%d.out");
        dump_indexed("enc.block.%d.out", n_blocks - 1, g.dump_block_last, "encoder.block%d.out");
        dump("enc.native", g.dump_native, "encoder.native_out");
        dump("enc.final", g.dump_bridge, "encoder.final");
    }
}

void dump_decoder(const Family& fam, const DecoderBuild& g, int n_layers) {
    if (!debug::enabled()) return;
    if (!canary(fam)) {
        dump("dec.token_emb", g.token_emb, "decoder.embedding");
        dump("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        dump("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
        // Recording stops at k_max_recorded_layers, so the loop stops there too and later layers
        // go without a dump.
        for (int l = 0; l < n_layers && l < k_max_recorded_layers; ++l)
            dump_indexed("dec.block.%d.out", l, g.block_out[static_cast<size_t>(l)], "decoder.block%d.out");
        dump("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
        dump("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump("dec.logits", g.logits, "decoder.logits");
        return;
    }
    for (int l = 0; l < n_layers && l < k_max_recorded_layers; ++l) {
        const size_t i = static_cast<size_t>(l);
        dump_indexed("dec.layer.%d.self_attn.out", l, g.self_out[i], "decoder.layer%d.self_attn");
        dump_indexed("dec.layer.%d.cross_attn.out", l, g.cross_out[i], "decoder.layer%d.cross_attn");
        dump_indexed("dec.layer.%d.ffn.out", l, g.ffn_out[i], "decoder.layer%d.ffn");
    }
}

// Argmax of the last row of logits [V, n]: the lowest index wins ties.
int32_t last_row_argmax(const ggml_tensor* logits) {
    const int64_t V = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(V));
    // Copies the last row alone, starting at (n - 1) row strides. The logits must be F32 and have
    // at least one row.
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(n - 1) * logits->nb[1], row.size() * sizeof(float));
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i)
        if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

// Builds n rows of n_past + n columns, with 0 for visible and -1e9 for later positions. With
// n_past = 2 and n = 2 the rows are four wide: row 0 blocks column 3, and row 1 blocks nothing.
// Added to the scores before softmax, -1e9 brings the weight to practically zero.
std::vector<float> causal_mask(int32_t n_past, int32_t n) {
    const int32_t w = n_past + n;
    std::vector<float> mask(static_cast<size_t>(w) * static_cast<size_t>(n), 0.0f);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < w; ++i)
            if (i > n_past + j) mask[static_cast<size_t>(j) * static_cast<size_t>(w) + static_cast<size_t>(i)] = -1e9f;
    return mask;
}

// The front end's features of one utterance (with the family's padding-frame drop).
int features_of(const Model& m, const RunPolicy& policy, const float* samples, int n, std::vector<float>& out,
                int& frames, int threads) {
    int mels = 0;
    // A front end failure is returned as it came, and frames must then not be relied on.
    const int st = m.mel->compute(samples, static_cast<uint64_t>(n), out, mels, frames, threads, 0);
    if (st != 0) return st;
    if (policy.drop_padding_frame && frames > 0)
        frames = m.mel->drop_nemo_padding_frame(out, frames, static_cast<uint64_t>(n));
    return 0;
}

bool too_long(const Model& m, int frames) {
    const int32_t limit = m.geo.encoder.pos_emb_max_len;
    // A limit of zero or below means that the model sets none.
    if (limit <= 0) return false;
    const int32_t t = t_enc_of(m.geo, frames);
    // Compared as unsigned, so a negative length turns into a huge one and counts as too long. The
    // limit itself is allowed: with 5000, a length of 5000 passes and 5001 does not.
    return static_cast<uint32_t>(t) > static_cast<uint32_t>(limit);
}

double max_audio_s(const Model& m) { return static_cast<double>(m.caps.max_audio_ms) / 1000.0; }

// State of one utterance from samples to transcript, made for a single call of go(). It keeps
// references to the session and the policy and a pointer to the parameters, so these must outlive
// it.
class SingleRun {
public:
    SingleRun(Session& s, const RunPolicy& p, const ravlin_run_params* params)
        : s_(s), m_(model_of(s)), p_(p), fam_(*p.fam), params_(params), tag_(run_tag(*p.fam)) {}

    ravlin_status go(const float* samples, int n);

private:
    ravlin_status features(const float* samples, int n);
    ravlin_status encoder();
    ravlin_status cache(int32_t prompt_len);
    ravlin_status cross();
    ravlin_status prompt_pass();
    ravlin_status per_step_loop();
    ravlin_status fixed_loop();
    ravlin_status loop(decode::StepLoopOptions o, const decode::StepLoopHooks& hooks);
    void after_loop(bool by_position, int32_t cap_for_message, bool trim);
    void finish();

    Session& s_;
    const Model& m_;
    const RunPolicy& p_;
    const Family& fam_;
    const ravlin_run_params* params_;
    std::string tag_;
    // Mel frames, after the padding frame has been dropped where the policy asks for that.
    int frames_ = 0;
    int32_t t_enc_ = 0;
    // The context length of the cache in use, which can be larger than a new cache would get when
    // an old one is kept.
    int32_t n_ctx_ = 0;
    int32_t max_new_ = 0;
    std::vector<int32_t> prompt_;
    // Filled by the policy's prompt hook along with the prompt, and handed to the transcript step
    // when not empty.
    std::vector<int32_t> prefix_;
    std::vector<int32_t> tokens_;
    // The token chosen by the prompt pass. It joins tokens_ unless it is the end token.
    int32_t first_ = -1;
    // Becomes the end token when the loop stops on it. go() compares it with eos_id to tell a
    // finished transcript from one that ran out of room.
    int32_t last_ = -1;
    bool repeated_ = false;
    Clock::time_point decode_t0_;
    bool decoding_ = false;
};

ravlin_status SingleRun::features(const float* samples, int n) {
    if (!m_.mel) {
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, canary(fam_) ? "%s: model has no MelFrontend"
                                                                           : "%s: model has no MelFrontend (load skipped?)",
                                tag_.c_str());
    }
    const auto t0 = Clock::now();
    int mels = 0;
    const int st = m_.mel->compute(samples, static_cast<uint64_t>(n), s_.mel, mels, frames_, 0, 0);
    if (st != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: MelFrontend::compute failed (%s)", tag_.c_str(), ravlin_status_string(st));
        return st;
    }
    s_.mel_us = us_since(t0);
    // The dump comes before the drop, so it shows the frames as the front end made them, with the
    // padding frame still present.
    if (p_.drop_padding_frame) {
        if (debug::enabled()) {
            const int64_t shape[2] = {mels, frames_};
            debug::dump_host_f32("enc.mel.in", s_.mel.data(), static_cast<int64_t>(s_.mel.size()), shape, 2,
                                 "encoder.mel");
        }
        if (frames_ > 0) frames_ = m_.mel->drop_nemo_padding_frame(s_.mel, frames_, static_cast<uint64_t>(n));
    }
    // Tested before the encoder runs, so audio beyond the limit costs no more than its mel
    // features.
    if (too_long(m_, frames_)) {
        log_msg(RAVLIN_LOG_ERROR,
                "%s: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "ravlin_capabilities.max_audio_ms.",
                tag_.c_str(), t_enc_of(m_.geo, frames_), m_.geo.encoder.pos_emb_max_len, max_audio_s(m_));
        return RAVLIN_ERR_AUDIO_TOO_LONG;
    }
    return RAVLIN_OK;
}

ravlin_status SingleRun::encoder() {
    // Starts at zero because encode_one_to_host adds to its argument, which lets the batch sum
    // over utterances.
    int64_t us = 0;
    const ravlin_status st = encode_one_to_host(s_, m_, s_.mel, frames_, s_.enc_out_host, t_enc_, us);
    s_.encode_us = us;
    if (st == RAVLIN_ERR_INVALID_ARGUMENT) return RAVLIN_ERR_GGUF_LOAD;  // no frames: the encoder cannot be built
    return st;
}

ravlin_status SingleRun::cache(int32_t prompt_len) {
    graph::KvCache& kv = s_.kv;
    // A cache of this encoder length is reused; one made for a batch (several
    // streams) or too small for the prompt is made anew.
    if (kv.buffer && (kv.n_enc != t_enc_ || kv.n_rows != 1 || kv.n_ctx < prompt_len)) kv.free();
    if (kv.buffer) {
        // A reused buffer keeps its old contents; only the counters go back to zero. The cross
        // part belongs to the previous audio even when the lengths match, so it is marked as not
        // ready until cross() has rewritten it.
        kv.n_filled = kv.n_pos = 0;
        kv.cross_ready = false;
    } else {
        // A new cache is sized for the full allowed context, not for this prompt, so that later
        // runs with longer prompts can reuse it.
        const int32_t ctx = decoder_context(m_.geo.decoder.max_positions, s_.n_ctx_cap);
        if (!kv_cache_init(kv, fam_, m_.plan.primary, ctx, t_enc_, m_.geo.decoder.d_model, m_.geo.decoder.n_layers,
                           kv_type_of(s_))) {
            if (canary(fam_))
                log_msg(RAVLIN_LOG_ERROR,
                        "%s: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out "
                        "of memory. Lower ravlin_session_params.n_ctx or shorten the audio.",
                        tag_.c_str(), ctx, t_enc_, m_.geo.decoder.d_model, m_.geo.decoder.n_layers);
            else
                log_msg(RAVLIN_LOG_ERROR,
                        "%s: KV cache allocation failed \xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx "
                        "or shorten the audio.",
                        tag_.c_str());
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
    }
    // Read from the cache and not from the computed context, so the token limits match the memory
    // that is really there.
    n_ctx_ = kv.n_ctx;
    return RAVLIN_OK;
}

ravlin_status SingleRun::cross() {
    // Declared outside the pass because the build lambda fills it and the input lambda needs its
    // tensors afterwards. The other passes follow the same pattern.
    DecoderBuild g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) {
        g = build_cross_kv_graph(ctx, fam_, m_.w, m_.geo, s_.kv, t_enc_);
        if (!g.graph) log_msg(RAVLIN_LOG_ERROR, "%s: build_cross_kv_graph failed", tag_.c_str());
        return g.graph;
    };
    pass.inputs = [&] {
        // The byte count comes from the tensor, so the host copy must hold t_enc_ rows of the
        // width the graph expects. encoder() has to have succeeded first.
        graph::upload(g.encoder_out, s_.enc_out_host.data(), 0, ggml_nbytes(g.encoder_out));
    };
    RAVLIN_TRY(s_.runner.run(pass));
    // Set after a successful run only; RAVLIN_TRY leaves the function on failure with the flag
    // still false.
    s_.kv.cross_ready = true;
    return RAVLIN_OK;
}

// Feeds the whole prompt at positions 0 to P - 1 in one graph, which fills the first P cache rows
// and yields the first generated token.
ravlin_status SingleRun::prompt_pass() {
    const int32_t P = static_cast<int32_t>(prompt_.size());
    // With dumps on, the graph is asked not to reduce the logits, so that they can be dumped. The
    // first token is then picked on the host.
    const bool argmax = !debug::enabled();
    DecoderBuild g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::prompt;
    pass.what = "prompt";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_decoder_graph_kv(ctx, fam_, m_.w, m_.geo, s_.kv, P, 0, t_enc_, argmax, s_.flash_attn_dec);
        if (!g.logits || !g.graph) {
            log_msg(RAVLIN_LOG_ERROR, "%s: build_decoder_graph_kv (prompt) failed", tag_.c_str());
            return nullptr;
        }
        return g.graph;
    };
    pass.inputs = [&] {
        std::vector<int32_t> pos(static_cast<size_t>(P));
        for (int32_t i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
        graph::upload(g.token_ids, prompt_.data(), 0, prompt_.size() * sizeof(int32_t));
        graph::upload(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // The mask is an optional input of the graph; when it is absent there is nothing to
        // upload.
        if (g.causal_mask) {
            const std::vector<float> mask = causal_mask(0, P);
            graph::upload(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
    };
    pass.read = [&] {
        if (g.argmax && argmax)
            ggml_backend_tensor_get(g.argmax, &first_, 0, sizeof first_);
        else
            first_ = last_row_argmax(g.logits);
    };
    RAVLIN_TRY(s_.runner.run(pass));
    s_.kv.n_filled = s_.kv.n_pos = P;
    // Has to come before the loop and finish(), which write flags, text and segments into the same
    // session.
    s_.clear_result();
    dump_decoder(fam_, g, static_cast<int>(m_.w.dec.size()));
    return RAVLIN_OK;
}

// The part common to both decode loops: fills in the shared options, runs a single row and turns
// the stop reason into session flags.
ravlin_status SingleRun::loop(decode::StepLoopOptions o, const decode::StepLoopHooks& hooks) {
    const std::string tag = tag_;
    // The options hold a bare character pointer, so the string behind it must live until
    // run_step_loop returns.
    o.tag = tag.c_str();
    o.session = &s_;
    o.end_token = m_.eos_id;
    o.budget = max_new_;
    o.repetition_guard = true;
    o.trim_at_budget = false;  // after the truncation warning, which counts what was decoded
    decode::StepRow row;
    // The first token has been chosen but is not in the cache yet, so it is the first one fed, at
    // the position right after the prompt.
    row.feed = {first_};
    row.n_past = static_cast<int32_t>(prompt_.size());
    // Starts from the list that already holds the first token, so that the output is one
    // continuous sequence.
    std::vector<std::vector<int32_t>> out(1, tokens_);
    const decode::StepLoopResult r = decode::run_step_loop(o, hooks, {row}, out);
    // Taken back before the status check: go() calls finish() after a failed step too, and the
    // tokens decoded so far then still become text.
    tokens_ = std::move(out[0]);
    if (r.status != RAVLIN_OK) return r.status;
    const decode::StopReason why = r.reasons[0];
    if (why == decode::StopReason::repetition) {
        repeated_ = true;
        s_.truncated = s_.repetition = true;
    } else if (why == decode::StopReason::end) {
        last_ = m_.eos_id;
    } else {
        // The decoder context, not the audio's token budget, set the limit reached.
        const bool by_context = max_new_ >= n_ctx_ - static_cast<int32_t>(prompt_.size());
        after_loop(by_context, o.cap, true);
    }
    return RAVLIN_OK;
}

void SingleRun::after_loop(bool by_position, int32_t cap, bool trim) {
    if (canary(fam_) && by_position) {
        // The last token was chosen but never fed, hence the minus one: a prompt of 10 with 5
        // tokens stands at position 14.
        const int32_t n_past = static_cast<int32_t>(prompt_.size() + tokens_.size()) - 1;
        if (is_gpu_kind(m_.plan.primary_kind))
            log_msg(RAVLIN_LOG_WARN, "%s: hit max_n_kv=%d at n_past=%d", tag_.c_str(), cap, n_past);
        else
            log_msg(RAVLIN_LOG_WARN, "%s: KV cache full at n_past=%d", tag_.c_str(), n_past);
    }
    // Reached when decoding stops without the end token; go() turns the flag into the truncated
    // status.
    s_.truncated = true;
    if (canary(fam_))
        log_msg(RAVLIN_LOG_WARN,
                "%s: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder context "
                "(%d) before end-of-stream; the transcript may be incomplete.",
                tag_.c_str(), static_cast<int>(tokens_.size()), n_ctx_);
    else
        log_msg(RAVLIN_LOG_WARN,
                "%s: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; "
                "transcript may be incomplete.",
                tag_.c_str(), static_cast<int>(tokens_.size()));
    // Trimming shortens tokens_, so it has to follow the warnings, which report the number of
    // tokens decoded.
    if (trim) trim_repetition_at_budget_stop(tokens_, tag_.c_str(), RAVLIN_LOG_WARN);
}

// Used when the primary backend is not a GPU. It builds a new graph for each token that spans just
// the filled positions, so early steps stay cheap.
ravlin_status SingleRun::per_step_loop() {
    const int32_t P = static_cast<int32_t>(prompt_.size());
    // One reservation sized for the longest step.
    if (ggml_context* ctx = s_.runner.begin(8192)) {
        // A one-token graph at the last position, n_ctx_ - 1, attends over the full context and so
        // stands for the largest step. It is not computed. If it cannot be built, the reservation
        // is skipped and decoding goes on.
        const DecoderBuild g =
            build_decoder_graph_kv(ctx, fam_, m_.w, m_.geo, s_.kv, 1, n_ctx_ - 1, t_enc_, true, s_.flash_attn_dec);
        if (g.graph) ggml_backend_sched_reserve(s_.runner.sched, g.graph);
    }
    // The loop needs at least two free positions and a first token that is not the end token. go()
    // repeats this test to find out whether the loop ran, so the two conditions must stay the
    // same.
    if (n_ctx_ - P < 2 || first_ == m_.eos_id) return RAVLIN_OK;
    int32_t next = -1;
    decode::StepLoopHooks hooks;
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        // There is one row, so index 0 is the whole feed.
        const int32_t tok = f.tokens[0], pos = f.positions[0];
        DecoderBuild g;
        graph::GraphRunner::Pass pass;
        pass.stage = Stage::step;
        pass.what = "decoder step";
        pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
            // The position doubles as the number of rows already in the cache: the token at
            // position 12 sees the 12 before it and itself.
            g = build_decoder_graph_kv(ctx, fam_, m_.w, m_.geo, s_.kv, 1, pos, t_enc_, true, s_.flash_attn_dec);
            if (!g.argmax || !g.graph) {
                log_msg(RAVLIN_LOG_ERROR, "%s: decoder step graph build failed", tag_.c_str());
                return nullptr;
            }
            return g.graph;
        };
        pass.inputs = [&] {
            graph::upload(g.token_ids, &tok, 0, sizeof tok);
            graph::upload(g.pos_ids, &pos, 0, sizeof pos);
        };
        pass.read = [&] { ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next); };
        RAVLIN_TRY(s_.runner.run(pass));
        // Updated after a successful step only, so the counters do not cover a row that was not
        // computed.
        s_.kv.n_filled = s_.kv.n_pos = pos + 1;
        return RAVLIN_OK;
    };
    // The token was already picked inside the graph, so the arguments are not needed.
    hooks.choose = [&](size_t, bool) { return next; };
    decode::StepLoopOptions o;
    o.cap = n_ctx_;
    o.window = n_ctx_;  // the graph is rebuilt per step over exactly the filled positions
    return loop(o, hooks);
}

// Used on GPU backends: one graph over a fixed cache length is built and allocated once, and each
// step changes nothing but its inputs.
ravlin_status SingleRun::fixed_loop() {
    const int32_t P = static_cast<int32_t>(prompt_.size());
    // The length is worked out from the prompt, the token budget and the context, so a short
    // utterance need not attend over the full context.
    const int32_t kv_len = fixed_kv_len(P, max_new_, n_ctx_);
    StepBuild sg;
    {
        ggml_context* ctx = s_.runner.begin(8192);
        if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
        sg = build_step_graph(ctx, fam_, m_.w, m_.geo, s_.kv, kv_len, t_enc_, s_.flash_attn_dec);
        if (!sg.graph || !sg.argmax) {
            log_msg(RAVLIN_LOG_ERROR, "%s: build_step_graph failed", tag_.c_str());
            return RAVLIN_ERR_GGUF_LOAD;
        }
        RAVLIN_TRY(s_.runner.alloc(sg.graph, "step"));
    }
    if (n_ctx_ - P < 2 || first_ == m_.eos_id) return RAVLIN_OK;
    int32_t next = -1;
    StageClock& clock = s_.runner.clock;
    decode::StepLoopHooks hooks;
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        const int32_t tok = f.tokens[0], pos = f.positions[0];
        // The cache row to write goes in as a 64-bit index. It is an input tensor, so the graph
        // need not be rebuilt when the row changes.
        const int64_t row = f.slots[0];
        {
            // The uploads are booked under the alloc phase; compute and read back are timed apart.
            auto t = clock.time(Stage::step, Phase::alloc);
            graph::upload(sg.token_id, &tok, 0, sizeof tok);
            graph::upload(sg.pos_id, &pos, 0, sizeof pos);
            graph::upload(sg.kv_idx, &row, 0, sizeof row);
            // The graph spans all kv_len rows at every step, so the mask has to tell the rows in
            // use from the others. The loop supplies it in half precision.
            graph::upload(sg.mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        }
        {
            auto t = clock.time(Stage::step, Phase::compute);
            RAVLIN_TRY(s_.runner.compute(sg.graph, "step"));
        }
        auto t = clock.time(Stage::step, Phase::read);
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        s_.kv.n_filled = s_.kv.n_pos = pos + 1;
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t, bool) { return next; };
    decode::StepLoopOptions o;
    // Cap and window are equal because the graph cannot grow: the mask the loop makes must fit the
    // length built above.
    o.cap = kv_len;
    o.window = kv_len;
    return loop(o, hooks);
}

void SingleRun::finish() {
    if (decoding_) s_.decode_us = us_since(decode_t0_);
    // When the first token is already the end token the list is empty, and has_result is not set
    // here.
    if (tokens_.empty()) return;
    TranscriptOptions opt;
    // A caller who asks for raw tokens keeps the special ones, whatever the policy says.
    opt.drop_specials = p_.drop_specials && !(params_ && params_->raw_tokens);
    if (!prefix_.empty()) opt.prefix = &prefix_;
    const TranscriptText t = transcript_text(m_.tok, tokens_, opt);
    s_.text = t.text;
    s_.raw_text = t.raw_text;
    // The whole text goes out as a single segment with no times set, in line with the granularity
    // reported below.
    RecognitionResult::SegmentEntry seg;
    seg.text = t.text;
    s_.segments.push_back(std::move(seg));
    s_.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    s_.has_result = true;
}

ravlin_status SingleRun::go(const float* samples, int n) {
    // Asked once before any work is done, so that a request cancelled early costs nothing.
    if (s_.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    RAVLIN_TRY(features(samples, n));
    RAVLIN_TRY(encoder());
    RAVLIN_TRY(p_.prompt(m_, s_, params_, prompt_, prefix_));
    const int32_t P = static_cast<int32_t>(prompt_.size());
    // The prompt pass writes P positions: a smaller session context cannot hold them.
    const int32_t ctx = decoder_context(m_.geo.decoder.max_positions, s_.n_ctx_cap);
    if (P > ctx)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "%s: ravlin_session_params.n_ctx %d leaves no room for the %d-token decoder prompt",
                                tag_.c_str(), ctx, P);
    RAVLIN_TRY(cache(P));
    // The decode time covers the cross pass, the prompt pass and the loop, but not the allocation
    // of the cache.
    decode_t0_ = Clock::now();
    decoding_ = true;
    RAVLIN_TRY(cross());
    RAVLIN_TRY(prompt_pass());
    // Must follow cache(), which sets n_ctx_; the budget depends on it as well as on the length of
    // the audio.
    max_new_ = max_new_tokens(encoder_frame_ms(m_.geo.encoder, m_.frontend), t_enc_, n_ctx_, P);
    last_ = first_;
    // The end token is kept out of the list, so it does not reach the transcript or the token
    // counts.
    if (first_ != m_.eos_id) tokens_.push_back(first_);
    const ravlin_status st = is_gpu_kind(m_.plan.primary_kind) ? fixed_loop() : per_step_loop();
    // Handles a loop that returned at once for lack of room. With a context of 64 and a prompt of
    // 63 one position is free, fewer than the two needed, so the single token already chosen is
    // reported as truncated output.
    if (st == RAVLIN_OK && !repeated_ && !s_.truncated && last_ != m_.eos_id) {
        const bool ran = n_ctx_ - P >= 2 && first_ != m_.eos_id;
        if (!ran) after_loop(false, n_ctx_, true);
    }
    // Comes before the status check, so that the text decoded up to a failure is still stored in
    // the session.
    finish();
    if (st != RAVLIN_OK) return st;
    // Tested before truncation because a stop on repetition sets both flags, and the more specific
    // status should win.
    if (s_.repetition) return RAVLIN_ERR_OUTPUT_REPETITION;
    return s_.truncated ? RAVLIN_ERR_OUTPUT_TRUNCATED : RAVLIN_OK;
}

// ---- batch -----------------------------------------------------------------------

class BatchRun {
public:
    // The sample pointers and counts are borrowed, not copied, and must stay valid until go()
    // returns.
    BatchRun(Session& s, const RunPolicy& p, const float* const* samples, const int* counts, int n,
             const ravlin_run_params* params)
        : s_(s), m_(model_of(s)), p_(p), fam_(*p.fam), samples_(samples), counts_(counts), n_(n), params_(params),
          tag_(std::string(p.fam->tag) + " run_batch") {}

    ravlin_status go();

private:
    struct Utterance {
        bool active = false;
        std::vector<float> features;
        int frames = 0;
        // The initial value is also the final status of an utterance that features() leaves
        // inactive: null samples, a count of zero or less, a front end error or no frames.
        ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
        std::vector<float> enc;
        int32_t t_enc = 0;
    };

    void features();
    ravlin_status encoders();
    ravlin_status cache();
    ravlin_status cross();
    ravlin_status build_step(int32_t length);
    ravlin_status decode();
    void results();

    Session& s_;
    const Model& m_;
    const RunPolicy& p_;
    const Family& fam_;
    const float* const* samples_;
    const int* counts_;
    const int n_;
    const ravlin_run_params* params_;
    std::string tag_;
    std::vector<Utterance> u_;
    std::vector<int32_t> prompt_;
    // Length of the longest encoder output. It stays zero when no utterance got through, and go()
    // then stops before the decoder.
    int32_t t_max_ = 0;
    int32_t max_new_ = 0;
    int32_t kv_cap_ = 0;
    std::vector<ggml_fp16_t> cross_mask_;
    StepBuildBatched sg_;
    std::vector<int32_t> argmax_;
    std::vector<std::vector<int32_t>> tokens_;
    std::vector<decode::StopReason> reasons_;
    int64_t mel_us_ = 0, enc_us_ = 0, decode_us_ = 0;
};

// Utterances are spread over the threads, so the front end itself gets one thread. Each worker
// writes to its own entry of u_, which is why no lock is needed and why u_ must be sized
// beforehand.
void BatchRun::features() {
    const auto t0 = Clock::now();
    parallel_for_all(n_, compute_threads(s_.threads), [&](int k) {
        Utterance& u = u_[static_cast<size_t>(k)];
        if (!samples_[k] || counts_[k] <= 0) return true;
        int frames = 0;
        if (features_of(m_, p_, samples_[k], counts_[k], u.features, frames, 1) == 0 && frames >= 1) {
            u.frames = frames;
            u.active = true;
        }
        // Returned for bad utterances too: their failure is recorded by active staying false.
        return true;
    });
    mel_us_ = us_since(t0);
}

ravlin_status BatchRun::encoders() {
    for (int k = 0; k < n_; ++k) {
        // Asked before each encoder pass, the long serial part. An abort ends the whole batch, not
        // one utterance.
        if (s_.should_abort()) return RAVLIN_ERR_ABORTED;
        Utterance& u = u_[static_cast<size_t>(k)];
        if (!u.active) continue;
        if (m_.geo.encoder.subsampling_factor > 0 && too_long(m_, u.frames)) {
            log_msg(RAVLIN_LOG_ERROR,
                    "%s: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                    "max). See ravlin_capabilities.max_audio_ms.",
                    tag_.c_str(), k, t_enc_of(m_.geo, u.frames), m_.geo.encoder.pos_emb_max_len, max_audio_s(m_));
            u.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            // An utterance that is too long drops out with its own status, and the others go on.
            u.active = false;
            continue;
        }
        if (encode_one_to_host(s_, m_, u.features, u.frames, u.enc, u.t_enc, enc_us_) != RAVLIN_OK) {
            u.active = false;
            continue;
        }
        // Swapping with an empty vector gives the memory back, while clear() would keep the
        // capacity. The features are not needed after the encoder.
        std::vector<float>().swap(u.features);
        t_max_ = std::max(t_max_, u.t_enc);
    }
    return RAVLIN_OK;
}

ravlin_status BatchRun::cache() {
    graph::KvCache& kv = s_.kv;
    const ggml_type type = kv_type_of(s_);
    // Rows, encoder length, context and type must all match exactly, since the batched graphs are
    // built for these dimensions. The single run is looser and accepts a larger context.
    const bool fits = kv.buffer && kv.n_rows == n_ && kv.n_enc == t_max_ && kv.n_ctx == kv_cap_ && kv.k->type == type;
    if (fits) {
        kv.clear();
        return RAVLIN_OK;
    }
    kv.free();
    if (!kv_cache_init_batched(kv, fam_, m_.plan.primary, kv_cap_, t_max_, m_.geo.decoder.d_model,
                               m_.geo.decoder.n_layers, n_, type)) {
        if (canary(fam_))
            log_msg(RAVLIN_LOG_ERROR,
                    "%s: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) "
                    "\xE2\x80\x94 out of memory.",
                    tag_.c_str(), kv_cap_, t_max_, m_.geo.decoder.d_model, m_.geo.decoder.n_layers, n_);
        else
            log_msg(RAVLIN_LOG_ERROR, "%s: batched KV cache allocation failed \xE2\x80\x94 out of memory.",
                    tag_.c_str());
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    return RAVLIN_OK;
}

ravlin_status BatchRun::cross() {
    DecoderBuild g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv";
    pass.build = [&](ggml_context* ctx) {
        g = build_cross_kv_graph_batched(ctx, fam_, m_.w, m_.geo, s_.kv, t_max_, n_);
        return g.graph;
    };
    pass.inputs = [&] {
        // Padding frames and inactive rows stay zero; the cross mask hides them.
        const size_t d = static_cast<size_t>(m_.geo.decoder.d_model), per = d * static_cast<size_t>(t_max_);
        // Row k starts at k * per. With a width of 16 and t_max_ = 5, per is 80: utterance 2
        // starts at 160, and if it has 3 frames it fills 48 values and leaves 32 at zero.
        std::vector<float> packed(per * static_cast<size_t>(n_), 0.0f);
        for (size_t k = 0; k < u_.size(); ++k) {
            if (!u_[k].active) continue;
            std::copy(u_[k].enc.begin(), u_[k].enc.end(), packed.begin() + static_cast<std::ptrdiff_t>(k * per));
            // Each host copy is freed as soon as it is packed, so the encoder outputs are not all
            // held twice.
            std::vector<float>().swap(u_[k].enc);
        }
        graph::upload(g.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    };
    RAVLIN_TRY(s_.runner.run(pass));
    s_.kv.cross_ready = true;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Closed everywhere at first, then opened per row for the frames that are real. With t_max_ =
    // 5 and 3 frames the row gets three zeros and two entries of minus infinity.
    cross_mask_.assign(static_cast<size_t>(n_) * static_cast<size_t>(t_max_), ggml_fp32_to_fp16(-INFINITY));
    for (size_t k = 0; k < u_.size(); ++k) {
        // An inactive row keeps one open frame. A row of nothing but minus infinity would make
        // softmax return NaN.
        const int32_t visible = u_[k].active ? std::min(t_max_, u_[k].t_enc) : 1;
        std::fill_n(cross_mask_.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(t_max_)), visible, open);
    }
    return RAVLIN_OK;
}

ravlin_status BatchRun::build_step(int32_t length) {
    ggml_context* ctx = s_.runner.begin(16384);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Replaces the previous graph and its tensors, so inputs must be uploaded through the new sg_
    // from here on.
    sg_ = build_step_graph_batched(ctx, fam_, m_.w, m_.geo, s_.kv, length, t_max_, n_, s_.flash_attn_dec);
    if (!sg_.graph || !sg_.argmax) return RAVLIN_ERR_GGUF_LOAD;
    // Uploaded once per graph: kept out of the allocator's reuse as an output.
    ggml_set_output(sg_.cross_mask);
    RAVLIN_TRY(s_.runner.alloc(sg_.graph, "batched step"));
    // A new graph has a new mask tensor, so this upload is repeated each time the window grows.
    graph::upload(sg_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
    return RAVLIN_OK;
}

ravlin_status BatchRun::decode() {
    std::vector<decode::StepRow> rows(static_cast<size_t>(n_));
    for (size_t k = 0; k < rows.size(); ++k) {
        rows[k].active = u_[k].active;
        // The prompt goes through the same step graph as the generated tokens, with no separate
        // prompt pass. Inactive rows keep an empty feed but still take up their place in the
        // batch.
        if (rows[k].active) rows[k].feed = prompt_;
    }
    argmax_.assign(static_cast<size_t>(n_), 0);
    decode::StepLoopHooks hooks;
    // The loop asks for a graph of the window it needs; build_step makes it before the next step
    // uploads its inputs.
    hooks.grow = [&](const decode::StepFeed& f) { return build_step(f.window); };
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        graph::upload(sg_.token_ids, f.tokens.data(), 0, f.tokens.size() * sizeof(int32_t));
        graph::upload(sg_.pos_ids, f.positions.data(), 0, f.positions.size() * sizeof(int32_t));
        graph::upload(sg_.kv_idx, f.slots.data(), 0, f.slots.size() * sizeof(int64_t));
        graph::upload(sg_.self_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        return s_.runner.compute(sg_.graph, "batched step");
    };
    hooks.observe = [&](const decode::StepFeed&, bool choosing) -> ravlin_status {
        // The result is copied back only when the loop is about to choose, which spares a transfer
        // on the other steps.
        if (choosing) ggml_backend_tensor_get(sg_.argmax, argmax_.data(), 0, argmax_.size() * sizeof(int32_t));
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t k, bool) { return argmax_[k]; };
    const std::string tag = tag_;
    decode::StepLoopOptions o;
    o.tag = tag.c_str();
    o.session = &s_;
    o.end_token = m_.eos_id;
    o.budget = max_new_;
    o.cap = kv_cap_;
    // Begins with a short window and lets it grow towards the cap, so early steps do not attend
    // over the whole cache.
    o.first_window = initial_step_length(kv_cap_);
    o.repetition_guard = true;
    tokens_.assign(static_cast<size_t>(n_), {});
    const decode::StepLoopResult r = decode::run_step_loop(o, hooks, rows, tokens_);
    reasons_ = r.reasons;
    return r.status;
}

void BatchRun::results() {
    int n_active = 0;
    for (const Utterance& u : u_) n_active += u.active ? 1 : 0;
    // At least 1, because the times below are divided by it.
    n_active = std::max(n_active, 1);
    const bool keep_specials = !p_.drop_specials || (params_ && params_->raw_tokens);
    for (size_t k = 0; k < u_.size(); ++k) {
        ravlin_session::ResultSet r;
        if (!u_[k].active) {
            r.status = u_[k].status;
            // Inactive utterances get an entry as well, so result k belongs to input k.
            s_.batch_results.push_back(std::move(r));
            continue;
        }
        const TranscriptText t = transcript_text(m_.tok, tokens_[k], {!keep_specials, nullptr});
        r.text = t.text;
        r.raw_text = t.raw_text;
        RecognitionResult::SegmentEntry seg;
        seg.text = t.text;
        r.segments.push_back(std::move(seg));
        r.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
        r.has_result = true;
        // A row with no recorded reason counts as having ended normally.
        const decode::StopReason why = k < reasons_.size() ? reasons_[k] : decode::StopReason::end;
        r.status = why == decode::StopReason::budget       ? RAVLIN_ERR_OUTPUT_TRUNCATED
                   : why == decode::StopReason::repetition ? RAVLIN_ERR_OUTPUT_REPETITION
                                                           : RAVLIN_OK;
        // One cut utterance marks the whole session as truncated, while the exact status stays
        // with its own result.
        if (r.status != RAVLIN_OK) s_.truncated = true;
        // The batch is measured as a whole and its time shared out evenly: 900 us over three
        // active utterances is reported as 300 us for each, whatever their lengths.
        r.mel_us = mel_us_ / n_active;
        r.encode_us = enc_us_ / n_active;
        r.decode_us = decode_us_ / n_active;
        s_.batch_results.push_back(std::move(r));
    }
}

ravlin_status BatchRun::go() {
    debug::init();
    bool serial = false;
    // The policy decides whether the prompt is built before or after the choice of path. Built
    // first, its error ends the call even when the batch would have gone serial. The hook can also
    // set serial to ask for single runs.
    if (p_.batch_prompt_first) RAVLIN_TRY(p_.batch_prompt(m_, s_, params_, prompt_, serial));
    const int32_t ctx = decoder_context(m_.geo.decoder.max_positions, s_.n_ctx_cap);
    // Decoding together needs more than one utterance, a GPU, flash attention in the decoder and
    // no dumps, as the tensor dumps are made by the single run's passes.
    const bool batched = n_ != 1 && is_gpu_kind(m_.plan.primary_kind) && s_.flash_attn_dec && !debug::enabled();
    if (!batched || serial) return run_batch_serial(s_, p_, samples_, counts_, n_, params_);
    if (!p_.batch_prompt_first) {
        RAVLIN_TRY(p_.batch_prompt(m_, s_, params_, prompt_, serial));
        if (serial) return run_batch_serial(s_, p_, samples_, counts_, n_, params_);
    }
    const int32_t P = static_cast<int32_t>(prompt_.size());
    // A context below the prompt leaves the loop no room: each utterance gets the single run's refusal.
    if (ctx < P) return run_batch_serial(s_, p_, samples_, counts_, n_, params_);
    RAVLIN_TRY(s_.runner.ensure(m_.plan.backends, s_.threads, fam_.tag));
    // Gives features() one entry per input to write to, all inactive at first.
    u_.assign(static_cast<size_t>(n_), Utterance{});
    features();
    if (ravlin_status st = encoders(); st != RAVLIN_OK) return st;
    // No utterance produced encoder output. Each still reports its own status, and the call itself
    // succeeds.
    if (t_max_ < 1) {
        for (const Utterance& u : u_) {
            ravlin_session::ResultSet r;
            r.status = u.status;
            s_.batch_results.push_back(std::move(r));
        }
        return RAVLIN_OK;
    }
    // The longest utterance sets the budget for all rows.
    const int32_t budget = max_new_tokens(encoder_frame_ms(m_.geo.encoder, m_.frontend), t_max_, ctx, P);
    // A negative budget is treated as no new tokens.
    max_new_ = std::max(0, budget);
    kv_cap_ = fixed_kv_len(P, max_new_, ctx);
    RAVLIN_TRY(cache());
    // Started after the cache is ready, so the decode time covers the cross pass and the loop but
    // no allocation.
    const auto t0 = Clock::now();
    RAVLIN_TRY(cross());
    RAVLIN_TRY(decode());
    decode_us_ = us_since(t0);
    results();
    if (env::flag("RAVLIN_PERF_DEBUG"))
        log_msg(RAVLIN_LOG_DEBUG,
                "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
                "decode=%.1fms (batched)",
                tag_.c_str(), n_, t_max_, kv_cap_, P, static_cast<double>(mel_us_) / 1000.0,
                static_cast<double>(enc_us_) / 1000.0, n_, static_cast<double>(decode_us_) / 1000.0);
    return RAVLIN_OK;
}

}  // namespace

void fill_positions(const EncoderBuild& g, int32_t d, std::vector<float>& table, std::vector<float>& inv_freq) {
    // A graph without a position input leaves both vectors as they were.
    if (!g.pos_in) return;
    conformer::relative_position_table(d, static_cast<int32_t>(g.pos_in->ne[1]), table, inv_freq);
}

int32_t initial_step_length(int32_t kv_cap) {
    // Halves from 64 until the length fits: a cap of 100 gives 64, 50 gives 32 and 3 gives 2. A
    // cap of 0 stops the halving at 1, and the last line then returns the cap itself.
    int32_t len = 64;
    while (len > kv_cap && len > 1) len /= 2;
    return len > kv_cap ? kv_cap : len;
}

// Shared by both kinds of run: encodes one utterance and copies the result to the host, where it
// survives the next graph. out and t_out are written on success only, but encode_us grows after a
// failed pass as well.
ravlin_status encode_one_to_host(Session& s, const Model& m, const std::vector<float>& features, int frames,
                                 std::vector<float>& out, int32_t& t_out, int64_t& encode_us) {
    if (frames <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    const Family& fam = *m.family;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, fam.tag));
    EncoderBuild g;
    std::vector<float> table, inv_freq;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.n_nodes = 16384;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_encoder_graph(ctx, fam, m.w, m.geo, frames, encoder_attn_type(s.kv_type), s.flash_attn_enc,
                                m.backend_name.c_str());
        // Returning null for an unusable build keeps the input lambda from touching missing
        // tensors.
        return g.usable() ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        // Reads as many bytes as the input tensor holds, so features must contain the full number
        // of mel bins for the given frames.
        graph::upload(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
        if (g.pos_in) {
            fill_positions(g, m.geo.encoder.d_model, table, inv_freq);
            graph::upload(g.pos_in, table.data(), 0, ggml_nbytes(g.pos_in));
        }
    };
    const auto t0 = Clock::now();
    ravlin_status st = s.runner.run(pass);
    encode_us += us_since(t0);
    if (st != RAVLIN_OK) return st;
    s.enc_out = g.output;
    // ne[0] is the feature width and ne[1] the frame count, so the host copy is laid out frame
    // after frame.
    const int64_t d = g.output->ne[0], t = g.output->ne[1];
    if (d <= 0 || t <= 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s run: encoder output has degenerate shape [%d, %d]", fam.tag,
                                static_cast<int>(d), static_cast<int>(t));
    out.resize(static_cast<size_t>(d * t));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    t_out = static_cast<int32_t>(t);
    dump_encoder(fam, g, static_cast<int>(m.w.enc.size()));
    return RAVLIN_OK;
}

ravlin_status run(Session& s, const RunPolicy& policy, const float* samples, int n, const ravlin_run_params* params) {
    // An empty backend list means that there is nothing to compute on, so it is refused along with
    // missing samples.
    if (!samples || n <= 0 || !s.model || s.model->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    SingleRun r(s, policy, params);
    return r.go(samples, n);
}

ravlin_status run_batch_serial(Session& s, const RunPolicy& policy, const float* const* samples,
                               const int* n_samples, int n, const ravlin_run_params* params) {
    // The qualified name picks the core's function; the plain one would find the function in this
    // namespace first.
    return ravlin::run_batch_serial(&s, samples, n_samples, n, [&](const float* x, int count) {
        return run(s, policy, x, count, params);
    });
}

ravlin_status run_batch(Session& s, const RunPolicy& policy, const float* const* samples, const int* n_samples,
                        int n, const ravlin_run_params* params) {
    // Also requires the front end, since BatchRun calls it from worker threads without a test of
    // its own.
    if (!samples || !n_samples || n <= 0 || !s.model || s.model->plan.backends.empty() || !model_of(s).mel)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    BatchRun b(s, policy, samples, n_samples, n, params);
    return b.go();
}

// The downcast is made only after the model's arch pointer has been compared with the expected
// one. A null session, a session without a model or one of another family gives null, which the
// slots below turn into an invalid argument status.
Session* session_of(ravlin_session* s, const Arch& arch) {
    return s && s->model && s->model->arch == &arch ? static_cast<Session*>(s) : nullptr;
}

namespace {
// The core passes a record of size 0 when the caller gave none.
const ravlin_run_params* record_of(const ravlin_run_params& p) { return p.struct_size ? &p : nullptr; }
}  // namespace

ravlin_status init_context_slot(ravlin_model* model, const Arch& arch, const ravlin_session_params& params,
                                ravlin_session** out) {
    if (!model || model->arch != &arch || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Owned here until the end, so a failure to make the scheduler frees the session and leaves
    // *out unwritten.
    std::unique_ptr<Session> s(new_session(*static_cast<Model*>(model), params));
    // The scheduler is made here with the session's thread count (again after a run released it).
    if (!model->plan.backends.empty()) RAVLIN_TRY(s->runner.ensure(model->plan.backends, s->threads, arch.name));
    *out = s.release();
    return RAVLIN_OK;
}

// The three run slots differ only in the function they call. Each resolves the session first and
// passes the parameters on as a pointer, null when the record has size 0.
ravlin_status run_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy, const float* samples,
                       int n, const ravlin_run_params& params) {
    Session* s = session_of(session, arch);
    return s ? run(*s, policy, samples, n, record_of(params)) : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status run_batch_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy,
                             const float* const* samples, const int* n_samples, int n,
                             const ravlin_run_params& params) {
    Session* s = session_of(session, arch);
    return s ? run_batch(*s, policy, samples, n_samples, n, record_of(params)) : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status run_batch_serial_slot(ravlin_session* session, const Arch& arch, const RunPolicy& policy,
                                    const float* const* samples, const int* n_samples, int n,
                                    const ravlin_run_params& params) {
    Session* s = session_of(session, arch);
    return s ? run_batch_serial(*s, policy, samples, n_samples, n, record_of(params)) : RAVLIN_ERR_INVALID_ARGUMENT;
}

}  // namespace ravlin::encdec
