// Granite Speech 5 CTC run: host front end, one encoder pass, greedy CTC and
// the result.
#include <algorithm>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/run_batch.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite5_ctc {

// Turns PCM into a transcript: log-mel rows, one encoder pass, greedy CTC, then tokens, text and
// at most one segment. run takes one clip; run_batch pads several to a common length for a single
// pass, and falls back to run for each clip when the front end or that pass fails. Both use
// run_encoder and then decode_and_populate, which share the session's features and logits.
// Features must be in place before the encoder starts, and the logits last only until the next
// pass overwrites them.
std::string squeeze_blanks(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    bool pending = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Whitespace only sets a flag, and the space is written when a further character
            // follows. Leading and trailing blanks thus vanish and inner runs shrink to one space:
            // "  a \n b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

// The result is the session itself and is reused from run to run, so every list and text is
// cleared before anything is added.
void build_result(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<CtcToken>& tokens,
                  int64_t duration_ms) {
    result.tokens.clear();
    result.words.clear();
    result.segments.clear();
    result.text.clear();
    result.raw_text.clear();
    result.tokens.reserve(tokens.size());
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const CtcToken& t : tokens) {
        RecognitionResult::TokenEntry e;
        e.id = t.id;
        e.text = tokenizer.decode(&t.id, 1);
        e.p = t.p;
        result.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // Set before the early return: a clip without tokens is a valid result with empty text and no
    // segment.
    result.has_result = true;
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    if (tokens.empty()) return;
    // The text is decoded from all ids together, which need not equal the token texts joined one
    // after another.
    result.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
    result.text = squeeze_blanks(result.raw_text);
    RecognitionResult::SegmentEntry seg;
    seg.text = result.text;
    seg.t1_ms = std::max<int64_t>(duration_ms, 0);
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(result.tokens.size());
    result.segments.push_back(std::move(seg));
}

}  // namespace ravlin::granite5_ctc

namespace ravlin::granite5_ctc {
namespace {

// One encoder pass over the session's features (B utterances of T rows); the
// logits land in the session's buffer.
ravlin_status run_encoder(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t T,
                          const std::vector<int32_t>& lengths, EncoderBuild& b) {
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "granite5_ctc encoder"));
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "granite5_ctc encoder";
    pass.n_nodes = 16384;
    // Tells a graph that could not be built from a pass that failed later: the first is reported
    // as RAVLIN_ERR_GGUF_LOAD, the second keeps the runner's own status.
    bool built = false;
    pass.build = [&](ggml_context* ctx) {
        b = build_encoder_graph(ctx, m.w, m.hp, T, lengths);
        built = b.ok();
        return built ? b.graph : nullptr;
    };
    pass.inputs = [&] { set_encoder_inputs(b, m.hp, s.features.data()); };
    pass.read = [&] {
        // The buffer takes its size from the tensor, so it covers the padded frames of all
        // utterances. Copying happens inside the pass, while the graph's tensors can still be
        // read.
        s.logits.resize(static_cast<size_t>(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
        if (debug::enabled())
            for (ggml_tensor* t : b.named) debug::dump_tensor(ggml_get_name(t), t, "encoder");
    };
    const ravlin_status st = s.runner.run(pass);
    if (st != RAVLIN_OK && !built) return RAVLIN_ERR_GGUF_LOAD;
    return st;
}

// logits points at the first of T rows of output_dim scores, which may be a slice of a batch.
// index only names the debug dump: -1 means a single run, and 2 adds the suffix ".b2".
void decode_and_populate(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits, int32_t T,
                         int64_t duration_ms, int index) {
    const int32_t V = m.hp.output_dim;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, V};
        const std::string name = index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(index);
        debug::dump_host_f32(name.c_str(), logits, int64_t{T} * V, shape, 2, "decoder.ctc_logits");
    }
    const auto t0 = StageClock::Clock::now();
    std::vector<CtcToken> tokens;
    CtcGreedyParams p;
    p.blank_id = m.hp.blank_id;
    p.with_probability = true;
    ctc_greedy_decode(logits, T, V, p, tokens);
    build_result(s, m.tok, tokens, duration_ms);
    s.decode_us = us_since(t0);
}

}  // namespace

ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params&) {
    if (!session || !samples || n <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<Granite5CtcSession&>(*session);
    const auto& m = static_cast<const Granite5CtcModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Asked before any work, so an aborted run leaves the clock and the feature buffer as they
    // were.
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    s.runner.clock.reset();  // the stage times of this run only
    const Granite5CtcHParams& hp = m.hp;
    const auto t_mel = StageClock::Clock::now();
    int32_t T = 0;
    if (ravlin_status st = compute_encoder_input(*m.mel, hp, samples, n, compute_threads(s.threads), s.features, T);
        st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to "
                "produce an encoder frame.",
                n, static_cast<double>(n) / (hp.sample_rate < 1 ? 1 : hp.sample_rate));
        return st;
    }
    s.mel_us = us_since(t_mel);
    EncoderBuild b;
    const auto t_enc = StageClock::Clock::now();
    RAVLIN_TRY(run_encoder(s, m, T, {}, b));
    s.encode_us = us_since(t_enc);
    // Widening n before the multiplication matters for long clips: 3000000 samples times 1000
    // exceeds 32 bits, yet gives 187500 ms at 16000 per second.
    const int64_t duration_ms = hp.sample_rate < 1 ? 0 : int64_t{n} * 1000 / hp.sample_rate;
    // Decoding covers b.T_out frames, not T, because subsampling blocks shorten the sequence.
    decode_and_populate(s, m, s.logits.data(), b.T_out, duration_ms, -1);
    return RAVLIN_OK;
}

ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params) {
    if (!session || !samples || !n_samples || n_utt <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<Granite5CtcSession&>(*session);
    const auto& m = static_cast<const Granite5CtcModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    debug::init();
    s.runner.clock.reset();  // the stage times of this run only
    const Granite5CtcHParams& hp = m.hp;
    const int nt = default_n_threads(s.threads);
    // Splits the threads between clips and the work inside each clip: 8 threads for 3 clips give 3
    // workers of 2 threads, and 2 threads for 5 clips give 2 workers of 1.
    const int workers = std::max(1, std::min(nt, n_utt)), per = std::max(nt / workers, 1);
    std::vector<std::vector<float>> rows(static_cast<size_t>(n_utt));
    std::vector<int32_t> T(static_cast<size_t>(n_utt), 0);
    const auto t_mel = StageClock::Clock::now();
    // Each task writes only its own entries of rows and T, so no lock is needed. A null or empty
    // clip, a front-end failure or zero rows makes the whole step report false.
    const bool ok = parallel_for_all(n_utt, workers, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        return samples[i] && n_samples[i] > 0 &&
               compute_encoder_input(*m.mel, hp, samples[i], n_samples[i], per, rows[k], T[k]) == RAVLIN_OK &&
               T[k] > 0;
    });
    const int64_t mel_us = us_since(t_mel);
    // Starts over from the PCM through run, so a bad clip fails alone and the others still get
    // results. Each run resets the clock again.
    const auto serial = [&] {
        return run_batch_serial(session, samples, n_samples, n_utt,
                                [&](const float* pcm, int n) { return run(session, pcm, n, params); });
    };
    if (!ok) return serial();
    const int32_t T_max = *std::max_element(T.begin(), T.end());
    const size_t width = static_cast<size_t>(hp.input_dim), stride = static_cast<size_t>(T_max) * width;
    // Clips are laid T_max rows apart and the gaps stay zero. With 5 and 3 rows, the second starts
    // at row 5 and ends in two zero rows.
    s.features.assign(stride * static_cast<size_t>(n_utt), 0.0f);
    for (size_t i = 0; i < rows.size(); ++i)
        std::copy(rows[i].begin(), rows[i].end(), s.features.begin() + static_cast<ptrdiff_t>(i * stride));
    EncoderBuild b;
    const auto t_enc = StageClock::Clock::now();
    // The real row counts go in beside T_max, so the graph can mask the padding. If the pass
    // fails, batch results are emptied before the serial runs fill them.
    if (run_encoder(s, m, T_max, T, b) != RAVLIN_OK) {
        s.batch_results.clear();
        return serial();
    }
    const int64_t encode_us = us_since(t_enc);
    const int64_t V = hp.output_dim;
    return decode_batch_slices(session, n_utt, s.logits.data(), int64_t{b.T_out} * V, encode_us, mel_us,
                               [&](int i, const float* slice) {
                                   const size_t k = static_cast<size_t>(i);
                                   // Slices are b.T_out frames apart, but only the utterance's own
                                   // frames are decoded; padding frames could otherwise add
                                   // tokens.
                                   const int32_t frames = std::min(b.T_out, b.out_lengths[k]);
                                   const int64_t ms = hp.sample_rate < 1 ? 0 : int64_t{n_samples[i]} * 1000 / hp.sample_rate;
                                   decode_and_populate(s, m, slice, frames, ms, i);
                                   return RAVLIN_OK;
                               });
}

}  // namespace ravlin::granite5_ctc
