// GigaAM run work on the host: the language slot, the window plan of long
// audio, stitching window outputs and the transcript.
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "arch/gigaam/gigaam.h"
#include <functional>

#include "base/env.h"
#include "base/log.h"
#include "core/run_batch.h"
#include "decode/ctc_result.h"
#include "ggml-backend.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::gigaam {

// Slot 0 stands for no particular language: the model has no codes, or the caller gives null,
// empty or "auto". A listed code gets its index plus one, so kk in {ru, en, kk} gives 3. The match
// is exact, and a failure leaves slot at 0.
ravlin_status language_slot(const GigaamHParams& hp, const ravlin_run_params* params, int32_t& slot) {
    slot = 0;
    if (hp.language_codes.empty() || !params || !params->language || !*params->language ||
        std::strcmp(params->language, "auto") == 0)
        return RAVLIN_OK;
    const auto it = std::find(hp.language_codes.begin(), hp.language_codes.end(), params->language);
    if (it == hp.language_codes.end()) return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    slot = static_cast<int32_t>(it - hp.language_codes.begin()) + 1;
    return RAVLIN_OK;
}

// Rounds up, so a partial last group counts as a frame: at 4 mel frames each, 2500 give 2499 / 4 +
// 1 = 625 and 2501 give 626. Without the guard, 0 mel frames would give 1, as -1 / 4 truncates to
// 0.
int32_t encoder_frames(int32_t n_mel_frames) {
    return n_mel_frames < 1 ? 0 : (n_mel_frames - 1) / k_mel_per_frame + 1;
}

// Returns the c + 1 bounds of adjoining cores, or nothing when one pass is enough. The clamp on L
// keeps the divisor below at 1 or more.
std::vector<int32_t> plan_windows(int32_t n, int32_t L) {
    if (n <= k_single_pass_frames) return {};
    const uint64_t l = static_cast<uint64_t>(std::clamp(L, 1, k_max_stage_factor));
    const uint64_t frames = static_cast<uint64_t>(n);
    // This is n / (k_max_stage_factor + 1 - l) rounded up, so no core exceeds that divisor. A
    // larger l shortens the cores and makes room for the up to l - 1 frames that encoder_windows
    // adds by aligning a start.
    const uint64_t c = (frames - l + k_max_stage_factor) / (k_max_stage_factor + 1 - l);
    std::vector<int32_t> bounds(c + 1);
    // Core sizes differ by at most one frame and the last bound is exactly n: 3 cores of 1051
    // frames give 0, 350, 700, 1051. The product is formed in 64 bits, as k * n can pass the
    // int32_t range.
    for (uint64_t k = 0; k <= c; ++k) bounds[k] = static_cast<int32_t>(k * frames / c);
    return bounds;
}

std::vector<EncoderWindow> encoder_windows(int32_t n_mel_frames, int32_t L) {
    const int32_t n = encoder_frames(n_mel_frames);
    const int32_t l = std::clamp(L, 1, k_max_stage_factor);
    const std::vector<int32_t> bounds = plan_windows(n, l);
    std::vector<EncoderWindow> windows;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        EncoderWindow w;
        w.core_begin = bounds[k];
        w.core_end = bounds[k + 1];
        // Rounding the start down to a multiple of l keeps groups of l frames where the whole
        // audio has them. A core start of 313 with 50 frames of context gives 263 for l = 1 and
        // 260 for l = 4.
        w.begin = std::max(w.core_begin - k_window_context, 0) / l * l;
        w.end = std::min(w.core_end + k_window_context, n);
        w.mel_begin = k_mel_per_frame * w.begin;
        // A window that reaches the last frame takes the mel frames that remain, since that frame
        // may rest on fewer than k_mel_per_frame. With 2501 mel frames and begin 263 this is 2501
        // - 1052 = 1449, where 4 * 363 = 1452 would run 3 past the end.
        w.mel_frames = w.core_end + k_window_context > n - 1 ? n_mel_frames - w.mel_begin : k_mel_per_frame * w.frames();
        windows.push_back(w);
    }
    return windows;
}

// Copies the core rows and drops the context at both ends. A window with begin 263 and core 313 to
// 626 skips 50 rows of its output and writes from row 313 of merged, which must already be sized
// for the whole audio.
void stitch_window(std::vector<float>& merged, int32_t d, const EncoderWindow& window, const float* window_out) {
    const size_t row = static_cast<size_t>(d);
    std::memcpy(merged.data() + static_cast<size_t>(window.core_begin) * row,
                window_out + static_cast<size_t>(window.core_begin - window.begin) * row,
                static_cast<size_t>(window.core_end - window.core_begin) * row * sizeof(float));
}

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames) {
    fill_frame_tokens(result, tokenizer, ids, frames, k_ms_per_frame);
}

}  // namespace ravlin::gigaam

// ---- The run slot ------------------------------------------------------------

namespace ravlin::gigaam {

// A call while the thread runs returns at once, because assigning to a joinable std::thread
// terminates the process.
void HostKeepWarm::start() {
    if (thread_.joinable()) return;
    // Reset before the thread exists: after an earlier stop the flag is still true and the new
    // loop would end immediately.
    done_.store(false);
    try {
        thread_ = std::thread([this] {
            while (!done_.load(std::memory_order_relaxed)) {
            }
        });
    } catch (const std::system_error&) {
        // Left out: the compute does not depend on it.
    }
}

// The flag goes first, or the join would wait forever. With no thread, as after a failed start or
// a second stop, the join is skipped.
void HostKeepWarm::stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
}

// On CPU-like kinds the spinning thread would compete with the compute for the same cores.
bool keep_warm_wanted(BackendKind kind) {
    return !is_cpu_like_kind(kind) && !env::flag("RAVLIN_GIGAAM_NO_KEEP_WARM");
}

}  // namespace ravlin::gigaam

namespace ravlin::gigaam {
namespace {

// One encoder pass over T_mel mel frames (mel-major) into `out` (frame-major).
ravlin_status encode_mel_slice(GigaamSession& s, const GigaamModel& m, const float* mel, int T_mel, int32_t slot,
                               bool dump, std::vector<float>& out, int& T_enc, int& d) {
    dump = dump && debug::enabled();
    HostKeepWarm keep_warm;  // spins through the compute on GPU-type backends
    // Shared by the three callbacks: build fills it, inputs and read use its tensors. They capture
    // locals by reference, so the pass must not outlive this call.
    EncoderBuild b;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "gigaam encoder";
    pass.build = [&](ggml_context* ctx) {
        b = build_encoder_graph(ctx, m.w, m.hp, T_mel, m.backend_name.c_str(), 1, false);
        return b.ok() ? b.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(b.mel_in, mel, 0, ggml_nbytes(b.mel_in));
        if (b.positions) {
            std::vector<int32_t> pos(static_cast<size_t>(b.positions->ne[0]));
            for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
            graph::upload(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        }
        fill_zapformer_inputs(b, m.hp, slot);
        if (dump) debug::dump_input("enc.mel.in", b.mel_in, mel, "encoder.mel");
    };
    pass.read = [&] {
        keep_warm.stop();
        if (dump)
            for (const auto& [t, stage] : b.dumps) debug::dump_tensor(ggml_get_name(t), t, stage);
        // ne[0] varies fastest in ggml, so the d values of a frame lie together and frame j starts
        // at out[j * d], as stitch_window expects.
        d = static_cast<int>(b.encoded->ne[0]);
        T_enc = static_cast<int>(b.encoded->ne[1]);
        out.resize(static_cast<size_t>(ggml_nelements(b.encoded)));
        ggml_backend_tensor_get(b.encoded, out.data(), 0, out.size() * sizeof(float));
    };
    if (keep_warm_wanted(m.plan.primary_kind)) keep_warm.start();
    const ravlin_status st = s.runner.run(pass);
    // Covers passes that end without calling read; after a normal pass this second stop does
    // nothing.
    keep_warm.stop();
    if (st == RAVLIN_ERR_BACKEND) log_msg(RAVLIN_LOG_ERROR, "gigaam: graph_compute failed");
    return st;
}

// The mel frames [begin, begin + n) of every row of `mel` (T_mel frames a row).
void slice_rows(const std::vector<float>& mel, int rows, int T_mel, int begin, int n, std::vector<float>& out) {
    // A row holds one mel bin over time, so a span of frames needs one copy per row. With T_mel =
    // 2501, begin = 1052 and n = 1449, row 1 is read from index 3553 and written at 1449. The
    // caller keeps begin + n within T_mel.
    out.resize(static_cast<size_t>(rows) * static_cast<size_t>(n));
    for (int r = 0; r < rows; ++r)
        std::memcpy(out.data() + static_cast<size_t>(r) * n, mel.data() + static_cast<size_t>(r) * T_mel + begin,
                    static_cast<size_t>(n) * sizeof(float));
}

// Decodes T_enc frames of the encoder output and fills the transcript; a
// failing decoder leaves the result as it was.
ravlin_status decode_and_populate(GigaamSession& s, const GigaamModel& m, const float* enc, int T_enc, int threads,
                                  int index = -1) {
    if (debug::enabled() && T_enc > 0) {
        const int64_t shape[2] = {T_enc, m.hp.d_model};
        const std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
        debug::dump_host_f32(name.c_str(), enc, shape[0] * shape[1], shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    // Both decoders work on the host copies of the head weights and give the encoder frame of each
    // token, from which fill_transcript derives the times.
    if (m.hp.head_kind == k_head_ctc)
        RAVLIN_TRY(decode_ctc_greedy(m.host, m.hp, enc, T_enc, ids, frames, threads));
    else
        RAVLIN_TRY(decode_rnnt_greedy(m.host, m.hp, enc, T_enc, m.hp.max_symbols, ids, frames, threads));
    s.clear_result();
    fill_transcript(s, m.tok, ids, frames);
    return RAVLIN_OK;
}

}  // namespace

// Goes from samples to mel, encodes in one pass or window by window, and decodes the joined frames
// once. Nothing here clears the old transcript before the decoder has succeeded.
ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params) {
    if (!session || !samples || n_samples <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<GigaamSession&>(*session);
    const auto& m = static_cast<const GigaamModel&>(*session->model);
    if (m.plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    int32_t slot = 0;
    RAVLIN_TRY(language_slot(m.hp, &params, slot));
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "gigaam encoder"));
    s.runner.clock.reset();
    const int threads = compute_threads(s.threads);

    debug::init();
    const auto t_mel = StageClock::Clock::now();
    int T_mel = 0;
    RAVLIN_TRY(m.mel.compute(samples, n_samples, s.mel, T_mel, threads));
    s.mel_us = us_since(t_mel);
    if (T_mel <= 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "gigaam run: %d samples give no mel frame", n_samples);
    if (debug::enabled()) {
        const int64_t shape[2] = {m.hp.num_mels, T_mel};
        debug::dump_host_f32("frontend.mel.out", s.mel.data(), shape[0] * shape[1], shape, 2, "frontend.mel");
    }

    const auto t_enc = StageClock::Clock::now();
    const int M = m.hp.num_mels;
    int T_enc = 0, d = 0;
    // Window starts must suit the strongest downsampling of the zapformer stages; other encoders
    // need no alignment.
    const int L = m.hp.encoder_type == k_encoder_zapformer ? m.hp.max_stage_downsampling : 1;
    const std::vector<EncoderWindow> windows = encoder_windows(T_mel, L);
    if (windows.empty()) {
        RAVLIN_TRY(encode_mel_slice(s, m, s.mel.data(), T_mel, slot, true, s.enc_out, T_enc, d));
        if (debug::enabled() && m.hp.head_kind == k_head_rnnt) {
            const int64_t shape[2] = {T_enc, d};
            debug::dump_host_f32("rnnt.encoded", s.enc_out.data(), shape[0] * shape[1], shape, 2,
                                 "decoder.rnnt.encoded");
        }
    } else {
        const int n = encoder_frames(T_mel);
        std::vector<float> merged, window_out;
        for (size_t k = 0; k < windows.size(); ++k) {
            const EncoderWindow& w = windows[k];
            if (s.should_abort()) return RAVLIN_ERR_ABORTED;
            slice_rows(s.mel, M, T_mel, w.mel_begin, w.mel_frames, s.window_mel);
            int got = 0;
            RAVLIN_TRY(encode_mel_slice(s, m, s.window_mel.data(), w.mel_frames, slot, false, window_out, got, d));
            // stitch_window relies on the planned frame count and would read past window_out if
            // fewer rows came back.
            if (got != w.frames())
                return log_error_status(RAVLIN_ERR_GGUF_LOAD, "gigaam: window %d produced %d frames, expected %d",
                                        static_cast<int>(k), got, w.frames());
            // d is known only after the first window, so the buffer for all n frames is made here,
            // once.
            if (merged.empty()) merged.assign(static_cast<size_t>(n) * static_cast<size_t>(d), 0.0f);
            stitch_window(merged, d, w, window_out.data());
        }
        s.enc_out = std::move(merged);
        T_enc = n;
    }
    s.encode_us = us_since(t_enc);

    const auto t_dec = StageClock::Clock::now();
    RAVLIN_TRY(decode_and_populate(s, m, s.enc_out.data(), T_enc, threads));
    s.decode_us = us_since(t_dec);
    return RAVLIN_OK;
}

// Pads all utterances to the longest and encodes them in one graph, then decodes each by itself.
// Batches that this graph does not cover go through run one by one, which also reports the errors
// of a single utterance.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params) {
    if (!session || !samples || !n_samples || n_utt <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<GigaamSession&>(*session);
    const auto& m = static_cast<const GigaamModel&>(*session->model);
    if (m.plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto per_utterance = [&] {
        return run_batch_serial(session, samples, n_samples, n_utt,
                                [&](const float* pcm, int n) { return run(session, pcm, n, params); });
    };
    int32_t slot = 0;
    // The slot is only checked, not used: a bad language falls back so that run returns the error.
    if (m.hp.encoder_type == k_encoder_zapformer || language_slot(m.hp, &params, slot) != RAVLIN_OK)
        return per_utterance();

    // Front ends in parallel; any failure sends the batch through single runs.
    const int threads = compute_threads(s.threads);
    // Threads are split between and within utterances: 8 threads and 3 utterances give 3 workers
    // with 8 / 3 = 2 threads each.
    const int workers = std::max(1, std::min(threads, n_utt));
    std::vector<std::vector<float>> mels(static_cast<size_t>(n_utt));
    std::vector<int> T(static_cast<size_t>(n_utt), 0);
    const auto t_mel = StageClock::Clock::now();
    // Each call writes only mels[i] and T[i], so the vectors need no lock.
    const bool ok = parallel_for_all(n_utt, workers, [&](int i) {
        if (!samples[i] || n_samples[i] <= 0) return false;
        const ravlin_status st =
            m.mel.compute(samples[i], n_samples[i], mels[size_t(i)], T[size_t(i)], std::max(1, threads / workers));
        return st == RAVLIN_OK && T[size_t(i)] > 0;
    });
    const int64_t mel_us = us_since(t_mel);
    if (!ok) return per_utterance();
    const int T_max = *std::max_element(T.begin(), T.end());
    // The same limit as in plan_windows, in mel frames; longer audio needs windows, which this
    // graph does not have.
    if (T_max > k_mel_per_frame * k_single_pass_frames) return per_utterance();
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "gigaam encoder"));
    s.runner.clock.reset();

    // B blocks of M rows of T_max frames, zero-padded.
    const int M = m.hp.num_mels;
    // Equal lengths leave no padding, so the graph is then built without masks.
    const bool masks = std::any_of(T.begin(), T.end(), [&](int t) { return t != T_max; });
    s.mel.assign(static_cast<size_t>(n_utt) * M * T_max, 0.0f);
    for (int i = 0; i < n_utt; ++i)
        for (int r = 0; r < M; ++r)
            std::memcpy(s.mel.data() + (static_cast<size_t>(i) * M + r) * T_max,
                        mels[size_t(i)].data() + static_cast<size_t>(r) * T[size_t(i)],
                        static_cast<size_t>(T[size_t(i)]) * sizeof(float));

    EncoderBuild b;
    int T_enc = 0, d = 0;
    std::vector<int> valid(static_cast<size_t>(n_utt), 0);
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "gigaam batch encoder";
    pass.build = [&](ggml_context* ctx) {
        b = build_encoder_graph(ctx, m.w, m.hp, T_max, m.backend_name.c_str(), n_utt, masks);
        return b.ok() ? b.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
        T_enc = static_cast<int>(b.encoded->ne[1]);
        d = static_cast<int>(b.encoded->ne[0]);
        std::vector<int32_t> pos(static_cast<size_t>(T_enc));
        for (int i = 0; i < T_enc; ++i) pos[size_t(i)] = i;
        graph::upload(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        // Per utterance: the first `n` of `width` values are `on`, the rest `off`.
        const auto set_mask = [&](ggml_tensor* t, const std::function<int(int)>& n, float on, float off) {
            // A graph without this mask has a null tensor, so the calls below need no check of
            // their own.
            if (!t) return;
            const int width = static_cast<int>(t->ne[0]);
            std::vector<float> v(static_cast<size_t>(width) * n_utt);
            for (int i = 0; i < n_utt; ++i)
                for (int j = 0; j < width; ++j) v[size_t(i) * width + j] = j < std::min(n(i), width) ? on : off;
            graph::upload(t, v.data(), 0, v.size() * sizeof(float));
        };
        // Rounds up as encoder_frames does: 101 mel frames give 51 for div 2 and 26 for div 4. div
        // is captured by value because the returned lambda outlives the outer call.
        const auto frames_at = [&](int div) { return [&, div](int i) { return (T[size_t(i)] - 1) / div + 1; }; };
        set_mask(b.mask_s1, frames_at(2), 1.0f, 0.0f);
        set_mask(b.mask_s2, frames_at(4), 1.0f, 0.0f);
        // Unlike the other masks this one holds 0 for real frames and a huge negative value for
        // padding, as fits a term added to attention scores before a softmax.
        set_mask(b.attn_pad_mask, frames_at(4), 0.0f, -1e30f);
        set_mask(b.conv_pad_mask, frames_at(4), 1.0f, 0.0f);
        for (int i = 0; i < n_utt; ++i) valid[size_t(i)] = masks ? std::min(frames_at(4)(i), T_enc) : T_enc;
    };
    pass.read = [&] {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(b.encoded)));
        ggml_backend_tensor_get(b.encoded, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    };
    const auto t_enc = StageClock::Clock::now();
    if (ravlin_status st = s.runner.run(pass); st != RAVLIN_OK) {
        if (st == RAVLIN_ERR_BACKEND) log_msg(RAVLIN_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return st;
    }
    const int64_t encode_us = us_since(t_enc);
    // The slices point into this copy, so they do not depend on s.enc_out while results are filled
    // in.
    const std::vector<float> enc = s.enc_out;
    // Slices lie T_enc * d floats apart, padding included; valid[i] stops the decoder at the last
    // real frame.
    return decode_batch_slices(session, n_utt, enc.data(), static_cast<int64_t>(T_enc) * d, encode_us, mel_us,
                               [&](int i, const float* slice) -> ravlin_status {
                                   const auto t_dec = StageClock::Clock::now();
                                   RAVLIN_TRY(decode_and_populate(s, m, slice, valid[size_t(i)], threads, i));
                                   s.decode_us = us_since(t_dec);
                                   return RAVLIN_OK;
                               });
}

}  // namespace ravlin::gigaam
