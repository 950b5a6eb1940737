// Batched Whisper decoding. Utterances of at most one window get their log-mel
// spectrograms in parallel and one encoder call each; then all rows are decoded
// together, one step graph call per position, in temperature tiers. Anything the
// batched path cannot finish exactly like the single run goes to whisper_run.
#include "arch/whisper/whisper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "arch/whisper/whisper_run.h"
#include "base/env.h"
#include "base/log.h"
#include "decode/step_loop.h"
#include "graph/graph_runner.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::whisper {
namespace {

// Decodes several utterances in one pass by giving each a fixed row in a shared KV cache and step
// graph. Batch::go drives it: prepare decides whether batching applies, classify_and_mel and
// encode_rows fill the rows, caches packs their encoder outputs, and tier and test_tier alternate
// per temperature until rows are accepted. Row flags carry a row's fate between the stages, and
// rows turned serial on the way are run singly at the end. The stages share the session's encoder
// output, KV cache and graph runner, so their order matters.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kNodes = 8192;

ravlin_session::ResultSet empty_result(int32_t status) {
    ravlin_session::ResultSet r;
    r.status = status;
    return r;
}

// One utterance through the single run: its captured result, or an empty
// result with the run's status.
ravlin_session::ResultSet run_single(WhisperSession& s, const float* samples, int n, const ravlin_run_params& params) {
    // Bad input returns before the session is touched, so its timings keep their old values.
    if (!samples || n <= 0) return empty_result(RAVLIN_ERR_INVALID_ARGUMENT);
    // Cleared so that times left by the preceding utterance cannot show up in this one's captured
    // result.
    s.mel_us = s.encode_us = s.decode_us = 0;
    const ravlin_status st = whisper_run(&s, samples, n, params);
    return st == RAVLIN_OK ? s.capture_result(RAVLIN_OK) : empty_result(st);
}

// One utterance's state, kept at its input index throughout. A row that leaves the batch still
// occupies its slot in the cache and the graph, so indices never shift. finish_row may set
// `serial` on a row that is still `batchable`; code picking open rows must therefore test both
// flags.
struct Row {
    bool invalid = false;    // no samples
    bool serial = false;     // to be run by whisper_run
    bool batchable = false;  // decoded in the tiers
    bool accepted = false;
    bool eot = false;        // finished by end of text in the current tier
    int64_t audio_ms = 0;
    std::vector<float> mel;  // frame-major
    std::vector<float> enc;  // n_enc x d
    int32_t n_enc = 0;
    std::vector<int32_t> input;
    std::string lang_code;
    std::vector<int32_t> tokens;
    double logprob_sum = 0.0;
    int sampled = 0;
    // Tokens of the latest tested attempt, used if no temperature yields an accepted one.
    std::vector<int32_t> candidate;
    float no_speech_prob = 0.0f;
    // Seeded once in prepare and not reseeded per tier, so later temperatures continue the same
    // random sequence.
    std::mt19937 rng;
    ravlin_session::ResultSet result;
};

// Lives for a single call and holds references to the caller's arrays and parameters, which must
// outlive it. The stages depend on each other's members: max_n_enc_ is final only after
// encode_rows, and build_step needs the cache and enc_mask_ that caches sets up.
class Batch {
public:
    Batch(WhisperSession& s, WhisperModel& m, const float* const* samples, const int* counts, int n,
          const ravlin_run_params& params, const WhisperBatchOptions& options)
        : s_(s), m_(m), hp_(m.hparams), samples_(samples), counts_(counts), B_(n), params_(params),
          rp_(params.struct_size == 0 ? nullptr : &params), options_(options), rows_(static_cast<size_t>(n)) {}

    ravlin_status go();

private:
    bool prepare();
    void classify_and_mel();
    ravlin_status encode_rows();
    ravlin_status caches();
    ravlin_status build_step(int32_t window);
    void read_logits();
    int32_t choose(size_t b, float temperature, bool first);
    ravlin_status tier(size_t index, float temperature);
    void test_tier();
    void finish_row(Row& r, const std::vector<int32_t>& tokens);
    ravlin_status run_serial_rows(bool poll);
    void perf_log() const;
    void report_stats() const;
    ravlin_status publish();

    WhisperSession& s_;
    WhisperModel& m_;
    const WhisperHParams& hp_;
    const float* const* samples_;
    const int* counts_;
    const int B_;
    const ravlin_run_params& params_;
    // Null when struct_size is 0, which the planning code receives as no parameters given; params_
    // still goes unchanged to the single runs.
    const ravlin_run_params* rp_;
    WhisperBatchOptions options_;
    std::vector<Row> rows_;

    WhisperVocab v_;
    WhisperPlan plan_;
    WhisperTokenRules rules_;
    int window_frames_ = 3000;
    int window_samples_ = 480000;
    std::vector<int32_t> prompt_part_;
    int32_t L_ = 0;
    int32_t max_n_enc_ = 0;
    int32_t max_n_kv_ = 0;
    int32_t window_ = 0;
    int n_batched_ = 0;
    int n_tiers_run_ = 0;
    int n_steps_ = 0;
    int n_tokens_ = 0;

    // Replaced whenever the window grows, so the step hooks read it through the member and must
    // not keep copies of its tensors.
    StepGraph sg_;
    std::vector<ggml_fp16_t> enc_mask_;   // row b's position k at b * max_n_enc + k
    // Holds a single row of V during language detection in encode_rows, and takes the full size in
    // caches.
    std::vector<float> logits_;  // B x V
    std::vector<float> row_logits_;

    int64_t mel_us_ = 0;
    int64_t enc_us_ = 0;
    int64_t decode_us_ = 0;
    RunClock::time_point decode_t0_;
};

// The single run's plan; false when the batch goes serial.
bool Batch::prepare() {
    debug::init();
    const bool backend_ok = is_gpu_kind(m_.plan.primary_kind);
    const int kind = rp_ ? rp_->timestamps : RAVLIN_TIMESTAMPS_NONE;
    // False is a choice of path and not an error: go() then sends every utterance through the
    // single run.
    if (B_ == 1 || !backend_ok || !s_.flash_dec || debug::enabled() || kind == RAVLIN_TIMESTAMPS_WORD) return false;
    if (rp_ && rp_->prefix && *rp_->prefix) return false;  // a prefix is per utterance
    v_ = whisper_vocab(m_);
    // Refusals are the single run's to report.
    if (whisper_plan(m_, v_, rp_, s_.threads, false, plan_) != RAVLIN_OK) return false;
    const ravlin_whisper_run_ext& ext = plan_.ext;
    if (ext.prompt_condition == RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) return false;
    prompt_part_.clear();
    if (!plan_.prompt.empty()) {
        prompt_part_.push_back(v_.prev);
        prompt_part_.insert(prompt_part_.end(), plan_.prompt.begin(), plan_.prompt.end());
    }
    // Must match the input assembled in encode_rows. Five prompt tokens give a prompt part of 6; a
    // multilingual model without timestamps then has 6 + 1 + 2 + 1 = 10 tokens.
    L_ = static_cast<int32_t>(prompt_part_.size()) + 1 + (v_.multilingual ? 2 : 0) + (plan_.timestamps ? 0 : 1);
    // The single run refuses a decoder input that fills the text context; every
    // position of the batched steps must also lie inside the KV window.
    if (L_ >= v_.n_text_ctx) return false;
    max_n_kv_ = whisper_step_cap(L_, v_.n_text_ctx);

    window_samples_ = hp_.fe.n_samples > 0 ? hp_.fe.n_samples : 480000;
    window_frames_ = hp_.fe.nb_max_frames > 0 ? hp_.fe.nb_max_frames : 3000;
    rules_ = WhisperTokenRules{&hp_, v_, plan_.timestamps, plan_.max_initial};
    // Every row samples as the single run of its utterance would: one seed for all.
    for (Row& r : rows_) r.rng.seed(plan_.seed);
    return true;
}

void Batch::classify_and_mel() {
    for (int i = 0; i < B_; ++i) {
        Row& r = rows_[static_cast<size_t>(i)];
        // A clip of exactly the window length still batches: with 480000 samples per window,
        // 480000 is batchable and 480001 goes serial.
        if (!samples_[i] || counts_[i] <= 0)
            r.invalid = true;
        else if (counts_[i] > window_samples_)
            r.serial = true;
        else
            r.batchable = true;
        if (!r.invalid) r.audio_ms = whisper_audio_ms(m_, counts_[i]);
    }
    const auto t0 = RunClock::now();
    const int threads = plan_.threads;
    const int bins_wanted = hp_.num_mel_bins;
    // Each call writes only its own row, so no locking is needed. A failed row also returns true;
    // its cleared `batchable` flag carries the failure.
    parallel_for_all(B_, threads, [&](int i) {
        Row& r = rows_[static_cast<size_t>(i)];
        if (!r.batchable) return true;
        // Short clips are zero-padded to the full window: 16000 samples are followed by 464000
        // zeros when the window is 480000.
        std::vector<float> audio(static_cast<size_t>(window_samples_), 0.0f);
        std::copy_n(samples_[i], counts_[i], audio.begin());
        std::vector<float> mel;
        int bins = 0, frames = 0;
        // A row must give exactly one window of frames to share the batch's encoder length.
        if (m_.mel->compute(audio.data(), audio.size(), mel, bins, frames, 1, 0) != 0 || bins != bins_wanted ||
            frames != window_frames_) {
            r.batchable = false;
            return true;
        }
        r.mel.resize(static_cast<size_t>(bins) * frames);
        // Transposes from bin-major to frame-major. With 80 bins and 3000 frames, bin 2 of frame 5
        // moves from 2 * 3000 + 5 = 6005 to 5 * 80 + 2 = 402.
        for (int k = 0; k < bins; ++k)
            for (int f = 0; f < frames; ++f)
                r.mel[static_cast<size_t>(f) * bins + k] = mel[static_cast<size_t>(k) * frames + f];
        return true;
    });
    mel_us_ = us_since(t0);
    // Rows whose front-end step failed fall back to the single run, which then delivers their
    // result or error status.
    for (Row& r : rows_)
        if (!r.invalid && !r.serial && !r.batchable) r.serial = true;
}

// Encodes the rows one after another through the session's single encoder output. Each output is
// copied to the host, and any language detection done, before the next row's call replaces it. A
// failed encoder or an undetermined language only demotes the row, whereas an abort or a failing
// detection call ends the batch.
ravlin_status Batch::encode_rows() {
    logits_.assign(static_cast<size_t>(v_.V), 0.0f);
    for (Row& r : rows_) {
        if (!r.batchable) continue;
        if (s_.should_abort()) return RAVLIN_ERR_ABORTED;
        const auto t0 = RunClock::now();
        int32_t n_enc = 0;
        if (run_whisper_encoder_on_window(s_, m_, r.mel.data(), window_frames_, false, n_enc) != RAVLIN_OK ||
            n_enc < 1) {
            r.batchable = false;
            r.serial = true;
            continue;
        }
        enc_us_ += us_since(t0);
        // Swapping with an empty vector releases the memory; clear() would keep the capacity for
        // the rest of the batch.
        std::vector<float>().swap(r.mel);
        r.n_enc = n_enc;
        r.enc.resize(static_cast<size_t>(n_enc) * hp_.dec_d_model);
        ggml_backend_tensor_get(s_.enc_out.tensor, r.enc.data(), 0, r.enc.size() * sizeof(float));
        // Taken before the language check, so a row demoted below may still widen the batch. That
        // is harmless to the others, since the cross mask closes positions beyond each row's own
        // length.
        max_n_enc_ = std::max(max_n_enc_, n_enc);

        int lang = plan_.lang_id;
        if (lang < 0 && v_.multilingual && !m_.lang_token_ids.empty()) {
            int code = -1;
            if (ravlin_status st = whisper_detect_language(s_, m_, v_, n_enc, logits_, lang, code); st != RAVLIN_OK)
                return st;
            // Recorded only when detection ran; with a requested language the result's
            // detected_language stays empty.
            if (code >= 0) r.lang_code = m_.lang_codes[static_cast<size_t>(code)];
        }
        if (v_.multilingual && lang < 0) {
            r.batchable = false;
            r.serial = true;
            continue;
        }
        // Same parts in the same order for each row, so all inputs have length L_ and active rows
        // reach the start token at the same position.
        r.input = prompt_part_;
        r.input.push_back(hp_.decoder_start_token_id);
        if (v_.multilingual) {
            r.input.push_back(lang);
            r.input.push_back(plan_.task_id);
        }
        if (!plan_.timestamps) r.input.push_back(v_.N);
    }
    // Counted after all demotions of this stage. Rows that finish_row later turns serial stay in
    // the count.
    for (const Row& r : rows_) n_batched_ += r.batchable ? 1 : 0;
    return RAVLIN_OK;
}

ravlin_status Batch::caches() {
    WhisperKvCache& kv = s_.kv;
    const int type = whisper_kv_type(s_, m_);
    // A cache left from an earlier run is reused only if rows, both lengths and the type all
    // match; otherwise it is freed here and allocated anew below.
    if (kv.buffer && (kv.n_rows != B_ || kv.n_enc != max_n_enc_ || kv.n_ctx != max_n_kv_ || !kv.k || kv.k->type != type))
        kv.free();
    if (kv.buffer) {
        kv.clear();
    } else if (!kv_cache_init_batched(kv, m_.plan.primary, max_n_kv_, max_n_enc_, hp_.dec_d_model, hp_.dec_n_layers,
                                      B_, type)) {
        log_msg(RAVLIN_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }

    decode_t0_ = RunClock::now();
    DecoderGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "batched cross_kv";
    // Fills `g` by reference, because the inputs callback below needs the encoder_out handle of
    // the graph built here.
    pass.build = [&](ggml_context* ctx) {
        g = build_cross_kv_graph_batched(ctx, m_.tensors, hp_, kv, max_n_enc_, B_);
        return g.encoder_out ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        const size_t d = static_cast<size_t>(hp_.dec_d_model), per_row = static_cast<size_t>(max_n_enc_) * d;
        // Row b starts at b * max_n_enc * d: with 1500 positions of width 512, row 2 starts at
        // float 1536000. Tails of shorter rows and slots outside the batch stay zero.
        std::vector<float> packed(per_row * static_cast<size_t>(B_), 0.0f);
        for (size_t b = 0; b < rows_.size(); ++b) {
            Row& r = rows_[b];
            if (!r.batchable) continue;
            std::copy(r.enc.begin(), r.enc.end(), packed.begin() + static_cast<long>(b * per_row));
            std::vector<float>().swap(r.enc);
        }
        graph::upload(g.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    };
    if (ravlin_status st = s_.runner.run(pass); st != RAVLIN_OK) return st;
    // Set only once the cross pass has succeeded, so a failed pass does not mark the cache as
    // filled.
    kv.cross_ready = true;

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    enc_mask_.assign(static_cast<size_t>(max_n_enc_) * static_cast<size_t>(B_), ggml_fp32_to_fp16(kNegInf));
    for (size_t b = 0; b < rows_.size(); ++b) {
        // A slot outside the batch still runs through the graph. One open position keeps its
        // softmax from seeing nothing but -inf, which would yield NaN.
        const int32_t open = rows_[b].batchable ? std::min(max_n_enc_, rows_[b].n_enc) : 1;
        std::fill_n(enc_mask_.begin() + static_cast<long>(b * static_cast<size_t>(max_n_enc_)), open, zero);
    }
    logits_.assign(static_cast<size_t>(B_) * static_cast<size_t>(v_.V), 0.0f);
    return build_step(graph::kv_window(64, 0, max_n_kv_));
}

// Builds and allocates the step graph for one window length, at the start and again on each
// growth. Keys and values live in the session's cache and not in the graph, so positions already
// decoded survive a rebuild. The cross mask belongs to the graph and has to be uploaded again each
// time.
ravlin_status Batch::build_step(int32_t window) {
    ggml_context* ctx = s_.runner.begin(2 * kNodes);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    sg_ = build_step_graph_batched(ctx, m_.tensors, hp_, s_.kv, window, max_n_enc_, B_, s_.flash_dec);
    if (!sg_.graph || !sg_.logits || !sg_.token_ids || !sg_.pos_ids || !sg_.kv_idx || !sg_.self_mask ||
        !sg_.cross_mask)
        return RAVLIN_ERR_GGUF_LOAD;
    // Uploaded once per graph: kept out of the allocator's reuse as an output.
    ggml_set_output(sg_.cross_mask);
    if (ravlin_status st = s_.runner.alloc(sg_.graph, "batched step"); st != RAVLIN_OK) return st;
    graph::upload(sg_.cross_mask, enc_mask_.data(), 0, enc_mask_.size() * sizeof(ggml_fp16_t));
    // Updated only after success, so it names the window of a graph that is ready to run.
    window_ = window;
    return RAVLIN_OK;
}

void Batch::read_logits() {
    ggml_backend_tensor_get(sg_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
}

// Samples one row's next token from its slice of the logits: with V = 51865, row 2 covers 103730
// up to but excluding 155595. The token rules look at r.tokens, so the caller must append the
// returned id before the row's next call.
int32_t Batch::choose(size_t b, float temperature, bool first) {
    Row& r = rows_[b];
    const size_t V = static_cast<size_t>(v_.V);
    row_logits_.assign(logits_.begin() + static_cast<long>(b * V), logits_.begin() + static_cast<long>((b + 1) * V));
    float lp = 0.0f;
    const int id = rules_.choose(row_logits_, r.tokens, temperature, first, r.rng, &s_.sample_scratch, lp, nullptr,
                                 Stage::step);
    // The end token counts here as well although it never enters r.tokens: three text tokens and
    // the end give sampled = 4.
    r.logprob_sum += lp;
    ++r.sampled;
    ++n_tokens_;
    return id;
}

// One temperature tier: every row still open feeds its decoder input, then
// decodes up to the token limit, all rows in one step graph call per position.
ravlin_status Batch::tier(size_t index, float temperature) {
    std::vector<decode::StepRow> rows(rows_.size());
    std::vector<std::vector<int32_t>> tokens(rows_.size());
    bool any = false;
    for (size_t b = 0; b < rows_.size(); ++b) {
        Row& r = rows_[b];
        // Each attempt starts from nothing, except that the random state and the no-speech
        // probability carry over from earlier tiers.
        r.tokens.clear();
        r.logprob_sum = 0.0;
        r.sampled = 0;
        r.eot = false;
        // Accepted and demoted rows turn inactive but keep their index, so rows[b], rows_[b] and
        // graph row b remain the same utterance.
        rows[b].active = r.batchable && !r.accepted && !r.serial;
        if (rows[b].active) rows[b].feed = r.input;
        any = any || rows[b].active;
    }
    // Once no row is open the remaining temperatures cost nothing and are not counted as tiers
    // run.
    if (!any) return RAVLIN_OK;
    ++n_tiers_run_;

    // Also the position of the start token: a prompt part of 6 fills positions 0 to 5 and the
    // start token sits at 6.
    const int32_t n_prev = static_cast<int32_t>(prompt_part_.size());
    decode::StepLoopHooks hooks;
    hooks.grow = [&](const decode::StepFeed& f) { return build_step(f.window); };
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        std::vector<int64_t> kv(f.slots);
        graph::upload(sg_.token_ids, f.tokens.data(), 0, f.tokens.size() * sizeof(int32_t));
        graph::upload(sg_.pos_ids, f.positions.data(), 0, f.positions.size() * sizeof(int32_t));
        graph::upload(sg_.kv_idx, kv.data(), 0, kv.size() * sizeof(int64_t));
        graph::upload(sg_.self_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        return s_.runner.compute(sg_.graph, "batched step");
    };
    hooks.observe = [&](const decode::StepFeed& f, bool choosing) -> ravlin_status {
        // The first tier reads the no-speech probability at the start-of-transcript position.
        const bool no_speech_row = index == 0 && f.positions[0] == n_prev && v_.N - 1 >= 0 && v_.N - 1 < v_.V;
        // Reading back B x V floats is costly, so steps that neither choose a token nor give the
        // no-speech value skip it.
        if (choosing || no_speech_row) read_logits();
        if (no_speech_row) {
            const size_t V = static_cast<size_t>(v_.V);
            for (size_t b = 0; b < rows_.size(); ++b)
                if (rows[b].active) rows_[b].no_speech_prob = whisper_no_speech_prob(&logits_[b * V], V, v_.N - 1);
        }
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t b, bool first) {
        const int32_t id = choose(b, temperature, first);
        // The end token is returned to the loop but kept out of the row's text tokens.
        if (id != v_.E) rows_[b].tokens.push_back(id);
        return id;
    };
    decode::StepLoopOptions o;
    o.tag = "whisper run_batch";
    o.session = &s_;
    o.end_token = v_.E;
    o.budget = k_whisper_max_tokens;
    o.cap = max_n_kv_;
    o.window = window_;
    const decode::StepLoopResult res = decode::run_step_loop(o, hooks, rows, tokens);
    n_steps_ += res.steps;
    if (res.status != RAVLIN_OK) return res.status;
    // False for a row stopped by the token budget or the cache cap; the attempt test receives this
    // difference.
    for (size_t b = 0; b < rows_.size(); ++b)
        if (rows[b].active) rows_[b].eot = res.reasons[b] == decode::StopReason::end;
    return RAVLIN_OK;
}

// Judges each open row after a tier. No speech is looked at first and finishes the row with no
// tokens, even if the attempt also counts as good. A row that meets neither test stays open for
// the next temperature.
void Batch::test_tier() {
    for (Row& r : rows_) {
        if (!r.batchable || r.accepted || r.serial) continue;
        const WhisperAttemptTest t =
            whisper_attempt_test(r.tokens, r.eot, r.logprob_sum, r.sampled, r.no_speech_prob, v_, plan_.ext);
        r.candidate = r.tokens;
        if (t.no_speech)
            finish_row(r, {});
        else if (t.good)
            finish_row(r, r.tokens);
    }
}

// Turns an attempt's tokens into the row's result, or demotes the row and leaves the result to
// whisper_run, which decodes the utterance from the start.
void Batch::finish_row(Row& r, const std::vector<int32_t>& tokens) {
    WhisperSegmentResult sr = whisper_retrieve_segment(tokens, m_.tok, 0, window_frames_, plan_.timestamps, v_.T, v_.V);
    // With 3000 frames, an advance of 1500 means more audio remains to decode and the row goes
    // serial; 0 or 3000 lets it finish here.
    if (sr.seek_advance > 0 && sr.seek_advance < window_frames_) {
        // The decoding wants to go on inside the window: the single run does that.
        r.serial = true;
        return;
    }
    std::vector<int32_t> raw, text;
    whisper_take_window(sr, v_, r.audio_ms, r.result, raw, text);
    whisper_publish(r.result, m_.tok, v_, text, raw, plan_.timestamps);
    r.result.detected_language = r.lang_code;
    r.result.status = RAVLIN_OK;
    // Shared work is reported as an equal share: 80 ms of mel time over 8 batched rows gives 10 ms
    // each.
    const int64_t parts = std::max(n_batched_, 1);
    r.result.mel_us = mel_us_ / parts;
    r.result.encode_us = enc_us_ / parts;
    r.accepted = true;
}

// Runs the demoted rows one by one on the shared session. An abort between rows is noticed only
// when `poll` is set; without it the function always returns OK.
ravlin_status Batch::run_serial_rows(bool poll) {
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        if (r.invalid || !r.serial) continue;
        if (poll && s_.should_abort()) return RAVLIN_ERR_ABORTED;
        r.result = run_single(s_, samples_[i], counts_[i], params_);
    }
    return RAVLIN_OK;
}

void Batch::perf_log() const {
    if (!env::flag("RAVLIN_PERF_DEBUG")) return;
    int serial = 0;
    for (const Row& r : rows_) serial += r.serial ? 1 : 0;
    log_msg(RAVLIN_LOG_DEBUG,
            "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
            "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
            B_, n_batched_, serial, static_cast<int>(plan_.temperatures.size()), plan_.timestamps ? 1 : 0, max_n_enc_, window_,
            max_n_kv_, L_, static_cast<double>(mel_us_) / 1e3, static_cast<double>(enc_us_) / 1e3, n_batched_,
            static_cast<double>(decode_us_) / 1e3);
}

void Batch::report_stats() const {
    WhisperBatchStats* st = options_.stats;
    if (!st) return;
    *st = WhisperBatchStats{};
    st->batched = n_batched_;
    for (const Row& r : rows_) st->serial += r.serial ? 1 : 0;
    st->tiers = n_tiers_run_;
    st->steps = n_steps_;
    st->tokens = n_tokens_;
    st->kv_window = window_;
    st->decode_us = decode_us_;
}

ravlin_status Batch::publish() {
    report_stats();
    // Keeps input order and gives one entry per utterance. The results are moved out, so the rows
    // must not be read for them afterwards.
    for (Row& r : rows_) s_.batch_results.push_back(r.invalid ? empty_result(RAVLIN_ERR_INVALID_ARGUMENT)
                                                              : std::move(r.result));
    return RAVLIN_OK;
}

// Results are appended only in publish at the very end, so an error or abort in a batched stage
// adds nothing to batch_results. The serial path behaves differently and appends as it goes.
ravlin_status Batch::go() {
    if (!prepare()) {
        // Needed for the statistics only: the serial function reads the caller's arrays and not
        // rows_.
        for (Row& r : rows_) r.serial = true;
        report_stats();
        return whisper_run_batch_serial(s_, samples_, counts_, B_, params_);
    }
    classify_and_mel();
    if (ravlin_status st = encode_rows(); st != RAVLIN_OK) return st;
    // Without a batched row there may be no encoder length to size a cache with, so the decoding
    // stages are skipped.
    if (n_batched_ == 0) {
        run_serial_rows(false);
        return publish();
    }
    if (ravlin_status st = caches(); st != RAVLIN_OK) return st;
    for (size_t i = 0; i < plan_.temperatures.size(); ++i) {
        if (ravlin_status st = tier(i, plan_.temperatures[i]); st != RAVLIN_OK) return st;
        test_tier();
    }
    // Rows that passed at no temperature take their last attempt. finish_row can still turn them
    // serial, which is why this precedes the serial runs.
    for (Row& r : rows_)
        if (r.batchable && !r.accepted && !r.serial) finish_row(r, r.candidate);
    // Stopped before the serial runs, whose decode times belong to their own results.
    decode_us_ = us_since(decode_t0_);
    const int64_t parts = std::max(n_batched_, 1);
    for (Row& r : rows_)
        if (r.accepted) r.result.decode_us = decode_us_ / parts;
    // Comes after all batched decoding because whisper_run works on the same session.
    if (ravlin_status st = run_serial_rows(true); st != RAVLIN_OK) return st;
    perf_log();
    return publish();
}

}  // namespace

// Appends each result at once: an abort noticed before the third utterance returns with two
// results already in place. A failed utterance becomes an empty result with its status and does
// not stop the rest.
ravlin_status whisper_run_batch_serial(WhisperSession& s, const float* const* samples, const int* n_samples, int n,
                                       const ravlin_run_params& params) {
    for (int i = 0; i < n; ++i) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        s.batch_results.push_back(run_single(s, samples[i], n_samples[i], params));
    }
    return RAVLIN_OK;
}

ravlin_status whisper_run_batch_with(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                     const ravlin_run_params& params, const WhisperBatchOptions& options) {
    if (n < 1 || !samples || !n_samples || !session) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto* s = dynamic_cast<WhisperSession*>(session);
    // The arch comparison is what permits the unchecked static_cast of the model below.
    if (!s || !s->model || s->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto* m = static_cast<WhisperModel*>(s->model);
    if (m->plan.backends.empty() || !m->mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    // With struct_size 0 the parameters count as not given, so `ext` is not read from them.
    const void* ext = params.struct_size == 0 ? nullptr : params.ext;
    if (ravlin_status st = ravlin_ext_check(ext, RAVLIN_EXT_TAG('W', 'H', 'R', 'N'), sizeof(ravlin_whisper_run_ext));
        st != RAVLIN_OK)
        return st;
    Batch batch(*s, *m, samples, n_samples, n, params, options);
    return batch.go();
}

ravlin_status whisper_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                const ravlin_run_params& params) {
    return whisper_run_batch_with(session, samples, n_samples, n, params, WhisperBatchOptions{});
}

}  // namespace ravlin::whisper

