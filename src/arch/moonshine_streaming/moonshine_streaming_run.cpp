// Moonshine Streaming offline runs: one utterance (padded, encoded in one pass
// or in windows, adapted, decoded token by token within its budget) and a
// batch decoded in lockstep with a self window growing by doubling; the host
// procedures the live stream shares; and their arithmetic (padding, budget,
// encoder windows, the batched self window).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/env.h"
#include "base/log.h"
#include "core/repetition_guard.h"
#include "core/run_batch.h"
#include "graph/graph_runner.h"
#include "runtime/backend.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::moonshine_streaming {
namespace {

// Encoder frames per window when the environment gives no usable number.
constexpr int32_t k_default_enc_window = 1024;
// A long, to match what strtol returns in the range check below.
constexpr long k_max_enc_window = 1048576;
// Upper bound on self-attention positions per batch row, however many the model allows, because
// the cache is allocated for each row at this length.
constexpr int32_t k_batch_self_cap = 2048;
constexpr int32_t k_first_self_window = 64;

// Adds up one side of the per-layer windows: side 0 takes the even entries (left), side 1 the odd
// ones (right). A width of w reaches w - 1 frames past the current one, and reaches add up from
// layer to layer. For {4, 2, 3, 1} the left side gives 3 + 2 = 5 and the right side 1 + 0 = 1.
// Widths below 1, which the reader accepts, count as no reach.
int32_t window_sum(const MoonshineStreamingHParams& hp, size_t side) {
    // Summed in 64 bits and clamped on return, so many wide layers cannot wrap to a negative
    // context.
    int64_t sum = 0;
    for (size_t i = side; i < hp.sliding_windows.size(); i += 2)
        sum += hp.sliding_windows[i] < 1 ? 0 : hp.sliding_windows[i] - 1;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

}  // namespace

int32_t left_context(const MoonshineStreamingHParams& hp) { return window_sum(hp, 0); }
int32_t lookahead(const MoonshineStreamingHParams& hp) { return window_sum(hp, 1); }
// Four blocks of frame_len samples make one encoder frame: with frame_len 80 that is 320 samples,
// or 20 ms at 16 kHz.
int32_t samples_per_frame(const MoonshineStreamingHParams& hp) { return 4 * hp.frame_len; }

// Copies the samples and fills the last block with silence, since the encoder takes whole blocks
// and refuses anything else. With frame_len 80, 81 samples become 160 and 160 stay 160. Null or
// empty input gives an empty vector, and a frame_len below 1 gives an unpadded copy.
std::vector<float> right_pad_pcm(const float* samples, int64_t n, int32_t frame_len) {
    if (!samples || n <= 0) return {};
    std::vector<float> out(samples, samples + n);
    if (frame_len >= 1 && n % frame_len != 0) out.resize(static_cast<size_t>((n / frame_len + 1) * frame_len), 0.0f);
    return out;
}

// Tokens allowed for t encoder frames: 13 per 32000 samples plus a fixed 24, never above a
// positive position count. With frame_len 80 and t = 64 there are 20480 samples, so 266240 / 32000
// = 8, plus 24 gives 32. Without a usable frame length the position count itself is returned.
int32_t decode_budget(const MoonshineStreamingHParams& hp, int32_t t) {
    const int32_t p = hp.max_position_embeddings;
    if (hp.frame_len < 1) return p;
    // Starting the product with a 64-bit 4 keeps the whole chain in 64 bits. The division comes
    // last so that short audio loses as little as possible to truncation.
    int64_t budget = int64_t{4} * hp.frame_len * t * 13 / 32000 + 24;
    // A result of zero or less takes a negative t, because of the added 24. It falls back to the
    // position count, as a missing frame length does.
    if (budget <= 0) budget = p;
    if (p > 0 && budget >= p) budget = p;
    return static_cast<int32_t>(budget);
}

// Picks the wording for the truncation message. A budget of 32 with 64 positions was the stop
// itself; a budget equal to the position count means the model's own limit was reached.
const char* budget_limit_name(int32_t max_positions, int32_t budget) {
    return max_positions < 1 || budget < max_positions ? "generation budget" : "position cap";
}

// Parses the window setting and never fails: missing text, no leading number, overflow, or a value
// outside 1 to 1048576 all give the default. "512" gives 512, while "0" and "abc" give 1024.
int32_t encoder_window_frames(const char* text) {
    if (!text) return k_default_enc_window;
    char* end = nullptr;
    // strtol sets errno on a range error but does not reset it on success, so a stale ERANGE would
    // make a good number look bad.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < 1 || v > k_max_enc_window) return k_default_enc_window;
    return static_cast<int32_t>(v);
}

int32_t encoder_window_frames_from_env() {
    return encoder_window_frames(env::str("RAVLIN_MOONSHINE_STREAMING_ENC_WINDOW"));
}

// Splits a long utterance into overlapping encoder windows whose kept rows cover [0, t) once,
// without gaps. An empty plan means a single pass should be used, or that the input is unusable.
// Take t = 100, window = 40, a left context of 10 and 1 frame of lookahead. The passes then encode
// frames [0, 41), [30, 81) and [70, 100), and keep rows 0-39, 40-79 and 80-99 of the result.
std::vector<EncoderWindow> plan_encoder_windows(const MoonshineStreamingHParams& hp, int64_t n_samples,
                                                int32_t window) {
    const int32_t t = encoder_t_enc(hp, n_samples);
    // Besides the attention reach, the left side needs extra frames for the convolutions. Without
    // them the first kept rows of a window would differ from those of a single pass.
    const int64_t left = int64_t{left_context(hp)} + k_conv_context;
    const int32_t ahead = lookahead(hp);
    // If one window with its context already spans the utterance, splitting would only repeat
    // work.
    if (t <= 0 || hp.frame_len <= 0 || window < 1 || left + window + ahead >= t) return {};
    const int64_t s_frame = samples_per_frame(hp);
    std::vector<EncoderWindow> plan;
    for (int64_t s = 0; s < t; s += window) {
        EncoderWindow w;
        w.first_frame = static_cast<int32_t>(s > left ? s - left : 0);
        // The end includes the lookahead, so that the last kept rows see the same future frames as
        // in a single pass. It may run past t and is clamped below.
        const int64_t b = ahead + (s + window < t ? s + window : t);
        w.end_frame = static_cast<int32_t>(b < t ? b : t);
        w.sample_begin = w.first_frame * s_frame;
        // A window that reaches the end takes the samples up to n_samples rather than a multiple
        // of four blocks, because the input is padded to one block only and its last frame may be
        // short.
        w.sample_end = b < t ? b * s_frame : n_samples;
        // Number of context rows to skip in the window's own output. Near the start fewer frames
        // precede s than the full context, so the skip is s itself: 0 for the first window, 10 for
        // the second in the example above.
        w.src_row = static_cast<int32_t>(s < left ? s : left);
        w.dst_row = static_cast<int32_t>(s);
        // The last window keeps just what is left, 20 rows in the example.
        w.n_rows = static_cast<int32_t>(window < t - s ? window : t - s);
        plan.push_back(w);
    }
    return plan;
}

int32_t batch_self_capacity(int32_t max_positions) {
    return max_positions < k_batch_self_cap ? max_positions : k_batch_self_cap;
}

// Halves 64 until it fits the capacity, so the start stays a power of two: a capacity of 40 gives
// 32. It stops at 1 even when the capacity is zero or negative.
int32_t initial_self_window(int32_t capacity) {
    int32_t w = k_first_self_window;
    while (w > 1 && w > capacity) w /= 2;
    return w;
}

// Doubles the window until the position, counted from 0, lies inside it: window 64 with position
// 64 gives 128, or 100 if that is the capacity. The caller has to keep the position below the
// capacity, since the clamp would otherwise return a window that does not hold it. The 64-bit
// counter lets the doubling pass INT32_MAX without wrapping.
int32_t grown_self_window(int32_t window, int32_t position, int32_t capacity) {
    int64_t w = window < 1 ? 1 : window;
    while (w <= position) w *= 2;
    return static_cast<int32_t>(w < capacity ? w : capacity);
}

// ---- host procedures ---------------------------------------------------------------

namespace {

using Clock = StageClock::Clock;
// The limit in seconds, for the message about input that is too long.
double max_audio_s(const MoonshineStreamingHParams& hp) {
    return static_cast<double>(moonshine_streaming_max_audio_ms(hp)) / 1000.0;
}

}  // namespace

// Encodes one contiguous stretch of samples in a single graph pass and copies the frames to host
// memory, one row of floats per frame, with the row count in t_out. The runner is handed three
// callbacks that build the graph, upload the inputs and read the result. They capture locals by
// reference, which holds because the pass is run before this function returns.
ravlin_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                    const float* samples, int64_t n, bool dump, std::vector<float>& out,
                                    int32_t& t_out) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // Whole blocks are required, so callers pad first. The upper limit is there because the graph
    // builder takes the sample count as a 32-bit integer.
    if (n < 1 || hp.frame_len < 1 || n % hp.frame_len != 0 || n > INT32_MAX) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%lld (frame_len=%d)",
                static_cast<long long>(n), hp.frame_len);
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    const auto t0 = Clock::now();
    EncoderBuild g;
    std::vector<float> mask;
    std::vector<ggml_fp16_t> mask16;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_encoder_graph(ctx, m.tensors, hp, static_cast<int32_t>(n), s.flash_encoder);
        // A null graph tells the runner that the build failed, so the upload below does not meet a
        // missing input or output tensor.
        return g.samples && g.output && g.graph ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(g.samples, samples, 0, static_cast<size_t>(n) * sizeof(float));
        const size_t t = static_cast<size_t>(g.t_enc);
        // Each mask is a square of encoder frames by encoder frames. One host buffer pair is
        // refilled for each mask in turn.
        mask.resize(t * t);
        mask16.resize(t * t);
        for (size_t i = 0; i < g.masks.size(); ++i) {
            // Mask i takes the i-th pair of widths, left then right. The reader's length check,
            // two entries per layer, is what keeps these indices in range.
            build_sliding_window_mask(g.t_enc, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask.data());
            ggml_fp32_to_fp16_row(mask.data(), mask16.data(), static_cast<int64_t>(mask.size()));  // 0 and -inf are exact
            graph::upload(g.masks[i], mask16.data(), 0, mask16.size() * sizeof(ggml_fp16_t));
        }
    };
    pass.read = [&] {
        out.resize(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    };
    s.runner.set_threads(s.threads);
    RAVLIN_TRY(s.runner.run(pass));
    if (dump) moonshine::dump_stages(g.dumped);
    t_out = g.t_enc;
    // Added, not assigned, so the windows of one utterance sum up. A failed pass returns earlier
    // and adds nothing.
    s.encode_us += us_since(t0);
    return RAVLIN_OK;
}

// Encodes a padded utterance of any length. Short input goes through in one pass; longer input
// runs window by window, and the rows that had their full context are stitched into one buffer
// laid out like the single pass result.
ravlin_status encode_pcm_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                 int64_t n, bool dump, std::vector<float>& out, int32_t& t_out) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const int32_t window = encoder_window_frames_from_env();
    const std::vector<EncoderWindow> plan = plan_encoder_windows(hp, n, window);
    if (plan.empty()) return encode_window_to_host(s, m, samples, n, dump, out, t_out);
    const int32_t t = encoder_t_enc(hp, n);
    if (dump && debug::enabled())
        log_msg(RAVLIN_LOG_DEBUG, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped",
                t, window);
    const size_t e = static_cast<size_t>(hp.enc_d_model);
    // Sized for the full utterance up front, as each window writes at its own absolute row.
    out.assign(static_cast<size_t>(t) * e, 0.0f);
    std::vector<float> part;
    for (const EncoderWindow& w : plan) {
        // Checked between windows, so a long encode can be cancelled without waiting for the rest.
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        // Guards the pointer arithmetic below: the range must be non-empty and end inside the
        // caller's samples.
        if (w.sample_end <= w.sample_begin || w.sample_end > n) return RAVLIN_ERR_INVALID_ARGUMENT;
        int32_t got = 0;
        RAVLIN_TRY(encode_window_to_host(s, m, samples + w.sample_begin, w.sample_end - w.sample_begin, false, part, got));
        // The copy trusts src_row and n_rows from the plan. With a different number of rows it
        // would read the wrong frames or run past the end of the part.
        if (got != w.end_frame - w.first_frame) {
            log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                    w.first_frame, w.end_frame, got, w.end_frame - w.first_frame);
            return RAVLIN_ERR_GGUF_LOAD;
        }
        // Drops the leading context rows and the trailing lookahead rows and keeps the middle. Row
        // numbers are multiplied by the row width e to become float offsets. For the second window
        // of the example above, rows 10-49 of the part land at rows 40-79.
        std::copy_n(part.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(w.src_row) * e),
                    static_cast<size_t>(w.n_rows) * e, out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(w.dst_row) * e));
    }
    t_out = t;
    return RAVLIN_OK;
}

// Runs the adapter over count encoder frames that sit at absolute positions p0 onward. Offline
// runs pass a whole utterance with p0 = 0; the offset lets a caller adapt a later stretch with the
// positions it would have had in one piece. The input must hold count rows of enc_d_model floats.
ravlin_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const float* frames, int32_t count, int32_t p0, bool dump, std::vector<float>& out) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (count < 1 || p0 < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Added in 64 bits so that a large offset cannot wrap and slip under the limit. With a table
    // of 64 entries, p0 = 60 and count = 4 still fit, while count = 5 is refused.
    if (int64_t{p0} + count > adapter_max_frames(hp)) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", p0,
                p0 + count, adapter_max_frames(hp));
        return RAVLIN_ERR_AUDIO_TOO_LONG;
    }
    const auto t0 = Clock::now();
    AdapterGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "adapter";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_adapter_graph(ctx, m.tensors, hp, count);
        return g.output ? g.graph : nullptr;
    };
    pass.inputs = [&] {
        graph::upload(g.frames, frames, 0, static_cast<size_t>(count) * hp.enc_d_model * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(count));
        // Fills p0, p0 + 1, ... as indices into the position table. This is why the range was
        // checked against the table size first.
        std::iota(pos.begin(), pos.end(), p0);
        graph::upload(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    };
    pass.read = [&] {
        out.resize(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    };
    RAVLIN_TRY(s.runner.run(pass));
    if (dump) moonshine::dump_stages(g.dumped);
    // For single runs the adapter's time counts as decoding, whereas the batch path includes it in
    // its encode time.
    s.decode_us += us_since(t0);
    return RAVLIN_OK;
}

// Makes the session's cache fit one utterance of t encoder frames, reusing the allocation when the
// cross length and element type still match. Either way the cross part has to be filled before
// decoding can start.
ravlin_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t) {
    const MoonshineStreamingHParams& hp = m.hparams;
    MoonshineStreamingKvCache& kv = s.kv;
    const ggml_type type = moonshine::kv_element_type(s.kv_type);
    // A one-row cache of this cross length is kept (a batch's several rows are not).
    if (kv.buffer && kv.n_rows == 1 && kv.n_enc == t && kv.k->type == type) {
        // Rewinding the counters is enough to reuse the self part. Clearing cross_ready keeps the
        // decoder from attending to the previous utterance's frames if the next fill fails.
        kv.n_filled = kv.n_pos = 0;
        kv.cross_ready = false;
        return RAVLIN_OK;
    }
    // A model without a position count gets a cache of 512 positions.
    const int32_t n_ctx = hp.max_position_embeddings < 1 ? 512 : hp.max_position_embeddings;
    if (!moonshine::kv_cache_init(kv, m.plan.primary, n_ctx, t, hp.dec_d_model, hp.dec_n_layers, type, k_kv_tag)) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    return RAVLIN_OK;
}

// Greedy decoding of one utterance from a cache whose cross part is already filled. It stores the
// transcript in the session and records why decoding stopped in the truncated and repetition
// flags. A cut-off output still returns OK here, so the caller has to look at the flags. With
// quiet set, the messages drop to debug level.
ravlin_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t,
                                   bool dump, bool quiet) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (!s.kv.cross_ready) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, k_tag));
    const auto t0 = Clock::now();
    // Cleared before decoding, so the flags describe this call and not an earlier one on the same
    // session.
    s.truncated = s.repetition = false;
    const ravlin_log_level level = quiet ? RAVLIN_LOG_DEBUG : RAVLIN_LOG_WARN;
    const int32_t budget = decode_budget(hp, t);
    moonshine::GreedyOptions o;
    o.tag = "moonshine_streaming run";
    o.start_token = hp.decoder_start_token_id;
    o.end_token = hp.eos_token_id;
    o.limit = budget;
    o.t_enc = t;
    o.step_graph = false;
    o.first_on_host = dump;  // without dumps the first token is the device argmax too
    o.dumps = dump;
    o.flash = s.flash_decoder;
    o.level = level;
    moonshine::GreedyResult r = moonshine::greedy_decode(s, decoder_parts(m.tensors, hp), s.kv, o);
    if (r.status != RAVLIN_OK) return r.status;
    if (r.reason == decode::StopReason::repetition) {
        // A repetition stop sets both flags, which is why callers test repetition before
        // truncated.
        s.truncated = s.repetition = true;
    } else if (r.reason == decode::StopReason::budget) {
        s.truncated = true;
        log_msg(level,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                "end-of-stream; the transcript may be incomplete. See ravlin_capabilities.max_audio_ms.",
                r.generated, budget_limit_name(hp.max_position_embeddings, budget), budget);
        // Output cut off by the budget may end in a loop that had not yet tripped the repetition
        // stop. The tokens are trimmed in place here, before the transcript is built from them.
        trim_repetition_at_budget_stop(r.tokens, "moonshine_streaming run", level);
    }
    s.decode_us += us_since(t0);
    moonshine::fill_transcript(s, m.tok, r.tokens, true);
    return RAVLIN_OK;
}

// ---- run ------------------------------------------------------------------------------

namespace {

// Cross keys and values of the adapted frames of one utterance into the cache.
ravlin_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                         const std::vector<float>& adapted, int32_t t) {
    const auto t0 = Clock::now();
    moonshine::CrossKvGraph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_cross_kv_graph(ctx, m.tensors, m.hparams, s.kv, t);
        return g.graph;
    };
    pass.inputs = [&] { graph::upload(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float)); };
    RAVLIN_TRY(s.runner.run(pass));
    // Set after the pass has succeeded. A failed pass leaves it false, and decode_from_kv_cache
    // then refuses to run.
    s.kv.cross_ready = true;
    s.decode_us += us_since(t0);
    return RAVLIN_OK;
}

// Padded, encoded and adapted frames of one utterance; T in `t`.
ravlin_status adapted_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                             int n, bool dump, std::vector<float>& adapted, int32_t& t) {
    // Must stay alive until the encoder has run, since just its data pointer is passed on.
    const std::vector<float> padded = right_pad_pcm(samples, n, m.hparams.frame_len);
    std::vector<float> enc;
    RAVLIN_TRY(encode_pcm_to_host(s, m, padded.data(), static_cast<int64_t>(padded.size()), dump, enc, t));
    if (t < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The whole utterance goes through as one window starting at position 0.
    return apply_adapter_window(s, m, enc.data(), t, 0, dump, adapted);
}

// The single-utterance path: check the length, encode and adapt, fit the cache to the frame count,
// fill the cross part, decode. The order is fixed, because the cache size depends on t and
// decoding depends on the filled cross part.
ravlin_status run_one(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples, int n) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // The frame count is taken from the padded length, so this check sees the same number of
    // frames the encoder will produce.
    const int64_t padded = static_cast<int64_t>(right_pad_pcm(samples, n, hp.frame_len).size());
    const int32_t frames = encoder_t_enc(hp, padded);
    // Refused before any encoding, so input that is too long costs no graph pass.
    if (hp.max_position_embeddings < frames) {
        log_msg(RAVLIN_LOG_ERROR,
                "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f s). "
                "Shorten the audio or stream it. See ravlin_capabilities.max_audio_ms.",
                frames, hp.max_position_embeddings, max_audio_s(hp));
        return RAVLIN_ERR_AUDIO_TOO_LONG;
    }
    const bool dump = debug::enabled();
    std::vector<float> adapted;
    int32_t t = 0;
    RAVLIN_TRY(adapted_frames(s, m, samples, n, dump, adapted, t));
    RAVLIN_TRY(ensure_kv_cache_for_T(s, m, t));
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    RAVLIN_TRY(fill_cross(s, m, adapted, t));
    RAVLIN_TRY(decode_from_kv_cache(s, m, t, dump, false));
    // The transcript is already stored at this point, so a caller can still read partial text
    // beside a repetition or truncation status. Repetition is tested first because it sets
    // truncated as well.
    return s.repetition ? RAVLIN_ERR_OUTPUT_REPETITION : s.truncated ? RAVLIN_ERR_OUTPUT_TRUNCATED : RAVLIN_OK;
}

}  // namespace

ravlin_status moonshine_streaming_run(ravlin_session* session, const float* samples, int n_samples,
                                      const ravlin_run_params&) {
    if (n_samples <= 0 || !samples || !session) return RAVLIN_ERR_INVALID_ARGUMENT;
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    RAVLIN_TRY(moonshine::begin_run(*s, k_tag));
    // The status of run_one goes through end_run on success and failure alike, so a run that has
    // begun is also ended.
    return moonshine::end_run(*s, run_one(*s, *m, samples, n_samples));
}

// ---- batch ----------------------------------------------------------------------------

namespace {

// State of one utterance in a batch. The default status is the one reported for null, empty or
// failed input, so a skipped row needs no further handling. The adapted frames stay here because
// the decoder is given pointers to them.
struct BatchRow {
    bool active = false;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    int32_t t = 0;
    std::vector<float> adapted;
};

// Encodes and adapts the utterances one after another, then decodes the active ones together, one
// step at a time. One result is appended per utterance in input order, including the skipped ones.
// An abort, an allocation failure or a failed decode returns before any result is appended.
ravlin_status run_batched(MoonshineStreamingSession& s, MoonshineStreamingModel& m, const float* const* samples,
                          const int* lengths, int n) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const auto t_start = Clock::now();
    std::vector<BatchRow> rows(static_cast<size_t>(n));
    int32_t t_max = 0;
    for (int b = 0; b < n; ++b) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        BatchRow& r = rows[static_cast<size_t>(b)];
        if (!samples[b] || lengths[b] <= 0) continue;
        const int64_t padded = static_cast<int64_t>(right_pad_pcm(samples[b], lengths[b], hp.frame_len).size());
        const int32_t frames = encoder_t_enc(hp, padded);
        // Excludes just this utterance and records the reason in its row, unlike the single run,
        // where the same condition ends the call.
        if (hp.max_position_embeddings < frames) {
            log_msg(RAVLIN_LOG_ERROR,
                    "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
                    "%d-frame limit. See ravlin_capabilities.max_audio_ms.",
                    b, frames, hp.max_position_embeddings);
            r.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // An utterance that cannot be encoded or adapted stays inactive; the others go on.
        if (adapted_frames(s, m, samples[b], lengths[b], false, r.adapted, r.t) != RAVLIN_OK || r.t < 1) continue;
        r.active = true;
        // The cross cache is shared, so it is sized for the longest active utterance.
        t_max = std::max(t_max, r.t);
    }
    const int64_t enc_us = us_since(t_start);
    // Nothing can be decoded, so the recorded statuses are handed out without touching the cache.
    // The call itself succeeds; the errors are per utterance.
    if (t_max < 1) {
        for (const BatchRow& r : rows) {
            ravlin_session::ResultSet rs;
            rs.status = r.status;
            s.batch_results.push_back(std::move(rs));
        }
        return RAVLIN_OK;
    }

    const int32_t cap = batch_self_capacity(hp.max_position_embeddings);
    const int32_t d = hp.dec_d_model;
    MoonshineStreamingKvCache& kv = s.kv;
    const ggml_type type = moonshine::kv_element_type(s.kv_type);
    // Rows, cross length, context length and element type must all match for the cache to be kept,
    // as the tensor shapes depend on them. A batch with a different longest utterance therefore
    // allocates again.
    if (kv.buffer && kv.n_rows == n && kv.n_enc == t_max && kv.n_ctx == cap && kv.k->type == type) {
        kv.clear();
    } else if (!moonshine::kv_cache_init_batched(kv, m.plan.primary, cap, t_max, d, hp.dec_n_layers, n, type,
                                                 k_kv_tag)) {
        log_msg(RAVLIN_LOG_ERROR,
                "moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    const auto t_dec = Clock::now();
    // These point into rows, which must not be resized until decoding has finished. Inactive rows
    // keep a null pointer and zero frames, so row numbers still match the caller's utterance
    // numbers.
    std::vector<const std::vector<float>*> frames(rows.size(), nullptr);
    std::vector<int32_t> t_enc(rows.size(), 0);
    for (size_t b = 0; b < rows.size(); ++b)
        if (rows[b].active) frames[b] = &rows[b].adapted, t_enc[b] = rows[b].t;
    moonshine::BatchedDecode o;
    o.tag = "moonshine_streaming run_batch";
    o.start_token = hp.decoder_start_token_id;
    o.end_token = hp.eos_token_id;
    o.budget = cap;
    o.cap = cap;
    o.window = 0;  // from 64, doubled as the positions need it
    // Each row stops at the generation budget of its own frames, as its single run does.
    for (const BatchRow& r : rows) o.budgets.push_back(r.active ? decode_budget(hp, r.t) : 0);
    std::vector<std::vector<int32_t>> tokens(rows.size());
    const decode::StepLoopResult res =
        moonshine::batched_decode(s, decoder_parts(m.tensors, hp), kv, frames, t_enc, o, tokens);
    // A failure of the shared loop belongs to no single row, so it is returned for the whole
    // batch.
    if (res.status != RAVLIN_OK) return res.status;
    const int64_t dec_us = us_since(t_dec);

    int n_active = 0, n_unfinished = 0;
    for (size_t b = 0; b < rows.size(); ++b) {
        if (!rows[b].active) continue;
        ++n_active;
        // One row that did not reach its end token marks the whole session as truncated, whatever
        // the reason. The count below covers budget stops alone, because the message speaks of
        // reaching a limit.
        if (res.reasons[b] != decode::StopReason::end) s.truncated = true;
        if (res.reasons[b] == decode::StopReason::budget) ++n_unfinished;
    }
    if (n_unfinished > 0)
        log_msg(RAVLIN_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "ravlin_capabilities.max_audio_ms.",
                n_unfinished, n, cap);
    // The timings were taken for the batch as a whole and are split evenly: 900 us over 3 active
    // rows reports 300 us each. Skipped rows get no share, and the lower bound of 1 rules out a
    // division by zero.
    const int64_t shares = std::max(n_active, 1);
    for (size_t b = 0; b < rows.size(); ++b) {
        ravlin_session::ResultSet rs;
        rs.status = rows[b].status;
        if (rows[b].active) {
            moonshine::fill_transcript(rs, m.tok, tokens[b], false);
            // Replaces the row's default status with the one for its stop reason, so each
            // utterance reports its own truncation or repetition.
            rs.status = moonshine::stop_status(res.reasons[b]);
            rs.encode_us = enc_us / shares;
            rs.decode_us = dec_us / shares;
        }
        s.batch_results.push_back(std::move(rs));
    }
    if (env::flag("RAVLIN_PERF_DEBUG"))
        log_msg(RAVLIN_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, t_max, res.window, cap, static_cast<double>(enc_us) / 1e3, n, static_cast<double>(dec_us) / 1e3);
    return RAVLIN_OK;
}

}  // namespace

// Chooses between decoding in lockstep and running the utterances one by one. Both ways leave the
// results on the session.
ravlin_status moonshine_streaming_run_batch(ravlin_session* session, const float* const* samples, const int* lengths,
                                            int n, const ravlin_run_params& params) {
    if (n < 1 || !samples || !lengths || !session) return RAVLIN_ERR_INVALID_ARGUMENT;
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    // Comes before debug::enabled() is asked, because the answer decides the path taken.
    debug::init();
    // The serial path serves CPU-like backends, a batch of one, and dumping, since run_batched
    // passes no dump request on to the encoder or adapter.
    if (is_cpu_like_kind(m->plan.primary_kind) || n == 1 || debug::enabled())
        return run_batch_serial(s, samples, lengths, n,
                                [&](const float* x, int count) { return moonshine_streaming_run(s, x, count, params); });
    // run_batched uses the runner directly, so it has to be ready first. On the serial path that
    // is left to the single runs.
    RAVLIN_TRY(s->runner.ensure(m->plan.backends, s->threads, k_tag));
    return run_batched(*s, *m, samples, lengths, n);
}

}  // namespace ravlin::moonshine_streaming
