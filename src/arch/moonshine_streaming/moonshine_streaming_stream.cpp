// The Moonshine Streaming live stream: frames become stable once their
// look-ahead has arrived; a window around them is encoded, adapted and
// projected to cross keys and values kept on the host; every few frames the
// transcript so far is decoded again and the prefix recent decodes agree on
// becomes stable. Also the stream's arithmetic (extension record, interval,
// stable prefix, frame ranges).
#include <algorithm>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::moonshine_streaming {
namespace {

// Tag checked both when a record is read and when a caller asks whether the kind is accepted, so
// the two answers agree.
constexpr uint32_t k_ext_kind = RAVLIN_EXT_TAG('M', 'S', 'S', 'T');
constexpr int32_t k_default_interval_ms = 240;
constexpr int32_t k_default_history = 3;

}  // namespace

// The default is stored before any check, so interval_ms is set on error returns too. A null
// record and a value of -1 keep 240 ms, 0 is passed on and later becomes an interval of one frame,
// and anything below -1 is rejected.
ravlin_status read_stream_ext(const void* ext, int32_t& interval_ms) {
    interval_ms = k_default_interval_ms;
    if (ravlin_status st = ravlin_ext_check(ext, k_ext_kind, sizeof(ravlin_moonshine_streaming_stream_ext));
        st != RAVLIN_OK)
        return st;
    if (!ext) return RAVLIN_OK;
    const int32_t v = static_cast<const ravlin_moonshine_streaming_stream_ext*>(ext)->partial_interval_ms;
    if (v < -1) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (v >= 0) interval_ms = v;
    return RAVLIN_OK;
}

// Converts the interval to encoder frames of 4 x frame_len samples, rounding up. With frame_len
// 80, 240 ms gives 3840000 / 320000 = 12 frames and 250 ms gives 12.5, so 13. An interval of 0
// comes out as 0 and is raised to 1.
int32_t partial_every(int32_t interval_ms, int32_t frame_len) {
    // A frame_len below 1 is treated as one sample per frame, which avoids a division by zero. The
    // quotient can then exceed 32 bits, which is why the result is clamped below.
    const int64_t q = frame_len < 1 ? 1000 : int64_t{4} * frame_len * 1000;
    const int64_t frames = (int64_t{interval_ms} * 16000 + q - 1) / q;
    return frames < 1 ? 1 : static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
}

bool accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_STREAM && kind == k_ext_kind;
}

// Counts the leading tokens on which the last n decodes agree. With n = 3 and decodes {5,7,9},
// {5,7,8}, {5,7,8,4} the result is 2. The caller owns the history, and it must be emptied between
// streams or old decodes would take part.
int32_t stable_token_prefix(std::deque<std::vector<int32_t>>& history, int32_t param,
                            const std::vector<int32_t>& ids) {
    // A param of 0 means the default of 3, and a negative one acts as 1. With 1 the newest decode
    // is stable in full and the history is not touched.
    const size_t n = param == 0 ? k_default_history : static_cast<size_t>(std::max(param, 1));
    if (n == 1) return static_cast<int32_t>(ids.size());
    history.push_back(ids);
    while (history.size() > n) history.pop_front();
    // Until n decodes have been collected nothing counts as stable.
    if (history.size() < n) return 0;
    const std::vector<int32_t>& oldest = history.front();
    size_t common = oldest.size();
    // The first pass compares the oldest decode with itself and changes nothing. After that common
    // can only shrink, so the index stays inside the oldest decode.
    for (const std::vector<int32_t>& other : history) {
        size_t k = 0;
        while (k < common && k < other.size() && other[k] == oldest[k]) ++k;
        common = k;
    }
    return static_cast<int32_t>(common);
}

// Multiplies before dividing, since 80 / 16000 would already be 0 in integers while 80 samples are
// 5000 us. The remainder is dropped: one sample gives 62.
int64_t samples_to_us(int64_t n) { return n * 1000000 / 16000; }

// The buffered time is the difference of the two rounded millisecond values, so input_ms always
// equals committed_ms plus buffered_ms in what the caller sees. A null update is allowed and
// skipped.
void write_stream_update(ravlin_stream_update* update, bool changed, int32_t revision, int64_t fed_us,
                         int64_t committed_us) {
    if (!update) return;
    update->text_changed = changed ? 1 : 0;
    update->revision = revision;
    update->input_ms = fed_us / 1000;
    update->committed_ms = committed_us / 1000;
    update->buffered_ms = update->input_ms - update->committed_ms;
}

// Counts whole frames only; a started frame is left out until its last sample arrives.
int64_t StreamFrames::frames_in(int64_t sample_end) const {
    return samples_per_frame > 0 && sample_end > 0 ? sample_end / samples_per_frame : 0;
}

// New frames end lookahead frames before the last whole one. With left_context 8, lookahead 2, 10
// stable frames and 20 received, the window is 2 to 20 and the new frames are 10 to 18, ends
// exclusive. The range is empty when nothing new has become stable.
FlushRange StreamFrames::feed_range(int32_t stable, int64_t sample_end) const {
    // Capping at max_frames only lowers g, so g + lookahead never asks for frames that have not
    // arrived.
    const int64_t g = std::min<int64_t>(max_frames, frames_in(sample_end) - lookahead);
    if (g <= stable) return {};
    return {std::max(0, stable - left_context), static_cast<int32_t>(g + lookahead), stable,
            static_cast<int32_t>(g)};
}

// At the end of the stream no further audio is coming, so frames no longer wait for their
// look-ahead. In the example of feed_range the new frames become 10 to 20.
FlushRange StreamFrames::finalize_range(int32_t stable, int64_t sample_end) const {
    const int64_t f = frames_in(sample_end);
    const int64_t m = std::min<int64_t>(max_frames, f);
    if (m <= stable) return {};
    const int32_t end = static_cast<int32_t>(m);
    // Look-ahead beyond the new frames exists only where max_frames cut them short; otherwise the
    // window stops at the last received frame.
    return {std::max(0, stable - left_context), static_cast<int32_t>(std::min<int64_t>(m + lookahead, f)), stable,
            end};
}

// Number of zero samples that completes the last frame: with 320 samples per frame, 1000 samples
// leave a rest of 40 and need 280. A whole number of frames needs none.
int64_t StreamFrames::finalize_padding(int64_t sample_end) const {
    if (samples_per_frame < 1 || sample_end <= 0) return 0;
    const int64_t rest = sample_end % samples_per_frame;
    return rest == 0 ? 0 : samples_per_frame - rest;
}

// The encoder input begins up to k_conv_context frames before the window, and fewer near the start
// of the stream, so the result is never negative. It is an absolute sample position, counted from
// the first sample of the stream.
int64_t StreamFrames::input_start(int32_t window_start) const {
    return int64_t{window_start - std::min(window_start, k_conv_context)} * samples_per_frame;
}

// Equals input_start of the window that the next range will use for this stable count. Trimming up
// to this point therefore never removes samples a later flush reads, and the two formulas have to
// change together.
int64_t StreamFrames::keep_from(int32_t stable) const {
    return int64_t{std::max(0, stable - left_context - k_conv_context)} * samples_per_frame;
}

int64_t StreamFrames::committed_us(int32_t stable) const {
    return samples_to_us(int64_t{stable} * samples_per_frame);
}

// The values are filled in by position, so their order has to follow the fields of StreamFrames.
StreamFrames stream_frames(const MoonshineStreamingHParams& hp) {
    return {left_context(hp), lookahead(hp), samples_per_frame(hp), hp.max_position_embeddings};
}

// ---- the stream -------------------------------------------------------------------

namespace {

using Clock = StageClock::Clock;

double max_audio_s(const MoonshineStreamingHParams& hp) {
    return static_cast<double>(moonshine_streaming_max_audio_ms(hp)) / 1000.0;
}

// Keys and values of n adapted frames appended to the host arrays of every layer.
ravlin_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                      const std::vector<float>& adapted, int32_t n) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // Checked before the graph is built, so an aborted call appends nothing and the host arrays
    // still match stable_frames.
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (n <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.cross_k_host.size() != layers || s.cross_v_host.size() != layers) {
        log_msg(RAVLIN_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                s.cross_k_host.size(), s.cross_v_host.size(), hp.dec_n_layers);
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    const auto t0 = Clock::now();
    // Lives outside the callbacks because build fills it, while inputs and read use its tensors
    // later during the run.
    CrossKVProjectionBuild g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv_proj";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_cross_kv_projection_graph(ctx, m.tensors, hp, n);
        return g.graph;
    };
    pass.inputs = [&] { graph::upload(g.input, adapted.data(), 0, adapted.size() * sizeof(float)); };
    pass.read = [&] {
        const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
        for (size_t l = 0; l < layers; ++l) {
            for (auto [t, host] : {std::pair{g.keys[l], &s.cross_k_host[l]}, std::pair{g.values[l], &s.cross_v_host[l]}}) {
                // The new rows go behind those already stored, so each array stays in frame order.
                // Flushes must therefore arrive in order and without overlap, which the first_new
                // and new_end bounds provide.
                const size_t at = host->size();
                host->resize(at + count);
                ggml_backend_tensor_get(t, host->data() + at, 0, count * sizeof(float));
            }
        }
    };
    RAVLIN_TRY(s.runner.run(pass));
    // The projection is counted as decode time, as is the copy into the cache in decode_partial.
    s.decode_us += us_since(t0);
    return RAVLIN_OK;
}

// Encodes the window around new stable frames, adapts and projects the new ones.
ravlin_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const FlushRange& r) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const int32_t ws = r.window_start, we = r.window_end, b = r.first_new, c = r.new_end;
    // The order has to be window_start <= first_new < new_end <= window_end. The offsets and
    // counts below are differences of these and would turn negative otherwise.
    if (!(b < c && ws >= 0 && b >= ws && we >= c)) return RAVLIN_ERR_INVALID_ARGUMENT;
    // First frame the encoder will output, counted in the stream. It is the same position as
    // input_start, in frames instead of samples.
    const int32_t f = ws - std::min(ws, k_conv_context);
    const int64_t start = s.frames.input_start(ws);
    // The slice must not begin before the oldest sample still held, or the pointer into the buffer
    // below would lie in front of it.
    if (start < s.pcm_origin) {
        log_msg(RAVLIN_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(start), static_cast<long long>(s.pcm_origin));
        return RAVLIN_ERR_GGUF_LOAD;
    }
    const int64_t end = int64_t{we} * s.frames.samples_per_frame;
    const int64_t len = end - start;
    if (end > s.pcm_origin + static_cast<int64_t>(s.pcm_buffer.size()) || len <= 0 || len % hp.frame_len != 0)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> enc;
    int32_t t = 0;
    RAVLIN_TRY(encode_window_to_host(s, m, s.pcm_buffer.data() + (start - s.pcm_origin), len, false, enc, t));
    // The rows are picked by counting from f, so a different number of output frames would shift
    // each one against its position in the stream.
    if (t != we - f) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t, we - f);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    std::vector<float> adapted;
    const size_t e = static_cast<size_t>(hp.enc_d_model);
    // Skips the context rows before the first new frame and leaves out the look-ahead rows after
    // the last. With f = 0, b = 10 and c = 18, rows 10 to 17 are adapted. The adapter also
    // receives b, the position in the stream, because the slice alone does not tell it.
    RAVLIN_TRY(apply_adapter_window(s, m, enc.data() + static_cast<size_t>(b - f) * e, c - b, b, false, adapted));
    if (adapted.size() != static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(c - b)) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(project_cross_kv_window(s, m, adapted, c - b));
    // Advanced only after the keys and values have been stored, so a failed flush leaves the count
    // as it was. decode_partial relies on the host arrays holding exactly this many frames.
    s.stable_frames = c;
    return RAVLIN_OK;
}

void cap_input(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    const MoonshineStreamingHParams& hp = m.hparams;
    s.input_capped = true;
    s.truncated = true;
    log_msg(RAVLIN_LOG_WARN,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See ravlin_capabilities.max_audio_ms.",
            hp.max_position_embeddings, max_audio_s(hp));
    // The origin moves past the dropped samples before the buffer is emptied, so origin plus size
    // still gives the end of the audio taken in. Swapping with an empty vector also releases the
    // memory, which clear would keep.
    s.pcm_origin += static_cast<int64_t>(s.pcm_buffer.size());
    std::vector<float>().swap(s.pcm_buffer);
}

// The input_capped test makes the warning appear once per stream. During feeding, a full stable
// count means the look-ahead after the last allowed frame has arrived too.
void mark_stream_input_capped_if_full(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    if (s.input_capped || s.stable_frames < m.hparams.max_position_embeddings) return;
    cap_input(s, m);
}

void trim_pcm_buffer(MoonshineStreamingSession& s) {
    const int64_t k = s.frames.keep_from(s.stable_frames);
    // Trims only if at least one sample remains afterwards. After cap_input the buffer is empty,
    // so this does nothing. As an example, origin 0, 6400 samples and k = 3200 leave 3200 samples
    // with origin 3200.
    if (s.pcm_origin < k && k - s.pcm_origin < static_cast<int64_t>(s.pcm_buffer.size())) {
        s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + (k - s.pcm_origin));
        s.pcm_origin = k;
    }
}

// Copies every stable frame's keys and values into the cache and decodes the
// whole transcript again.
ravlin_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump, bool quiet) {
    const MoonshineStreamingHParams& hp = m.hparams;
    const int32_t t = s.stable_frames;
    if (t <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    s.clear_entries();
    // The cache is fitted to the frame count of this decode, which grows from one partial decode
    // to the next.
    RAVLIN_TRY(ensure_kv_cache_for_T(s, m, t));
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.cross_k_host.size() != layers || s.cross_v_host.size() != layers) return RAVLIN_ERR_INVALID_ARGUMENT;
    const size_t want = static_cast<size_t>(t) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        // Both arrays must hold exactly t frames: fewer would make the upload read past their end,
        // and more would mean that stable_frames lags behind the stored data.
        if (s.cross_k_host[l].size() != want || s.cross_v_host[l].size() != want) {
            log_msg(RAVLIN_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.cross_k_host[l].size(), s.cross_v_host[l].size(), want);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    const auto t0 = Clock::now();
    CrossKVCommitBuild g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::cross;
    pass.what = "cross_kv_commit";
    pass.n_nodes = 4096;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_cross_kv_commit_graph(ctx, hp, s.kv, t);
        return g.graph;
    };
    // The upload starts at frame 0 each time, not just at the new frames, so the cache does not
    // depend on what an earlier decode left in it.
    pass.inputs = [&] {
        for (size_t l = 0; l < layers; ++l) {
            graph::upload(g.keys[l], s.cross_k_host[l].data(), 0, want * sizeof(float));
            graph::upload(g.values[l], s.cross_v_host[l].data(), 0, want * sizeof(float));
        }
    };
    RAVLIN_TRY(s.runner.run(pass));
    // Set once the copy has succeeded and before the decode that reads the cache.
    s.kv.cross_ready = true;
    s.decode_us += us_since(t0);
    RAVLIN_TRY(decode_from_kv_cache(s, m, t, dump, quiet));
    // Applied after the decode, so a stream that hit the frame limit is reported as truncated even
    // if this decode reached its end token.
    if (s.input_capped) s.truncated = true;
    // Updated last, so a failed decode does not count as covering these frames. stream_finalize
    // uses it to decide whether another decode is needed.
    s.decoded_frames = t;
    s.stream.has_text = 1;
    return RAVLIN_OK;
}

std::vector<int32_t> token_ids_from_rows(const std::vector<RecognitionResult::TokenEntry>& tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) ids.push_back(t.id);
    return ids;
}

void clear_stream(MoonshineStreamingSession& s) {
    std::vector<float>().swap(s.pcm_buffer);
    s.pcm_origin = 0;
    // Empties the per-layer arrays but keeps one for each layer, because the projection checks
    // their number.
    for (auto& k : s.cross_k_host) k.clear();
    for (auto& v : s.cross_v_host) v.clear();
    s.input_capped = false;
    s.stable_frames = s.decoded_frames = 0;
    s.decode_history.clear();
}

}  // namespace

// Runs the same check as stream_begin and discards the interval, so a bad record can be refused
// without changing the session.
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params&, const ravlin_stream_params& sp) {
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    int32_t interval = 0;
    return read_stream_ext(sp.ext, interval);
}

ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params&, const ravlin_stream_params& sp) {
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    int32_t interval = 0;
    // Read before anything in the session is changed, so a rejected record leaves its state alone.
    RAVLIN_TRY(read_stream_ext(sp.ext, interval));
    debug::init();
    const MoonshineStreamingHParams& hp = m->hparams;
    // The arrays are sized here from the model, since clear_stream empties them without creating
    // any.
    s->cross_k_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
    s->cross_v_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
    clear_stream(*s);
    s->frames = stream_frames(hp);
    s->partial_every = partial_every(interval, hp.frame_len);
    s->kv.n_filled = s->kv.n_pos = 0;
    // Keys and values left by an earlier run on this session must not pass for those of the new
    // stream.
    s->kv.cross_ready = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    s->fed_us = s->committed_us = 0;
    return s->runner.ensure(m->plan.backends, s->threads, k_tag);
}

ravlin_status stream_feed(ravlin_session* session, const float* samples, int n, ravlin_stream_update* update) {
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    s->fed_us += samples_to_us(n);
    if (s->input_capped) {
        // Past the frame limit audio is counted, never encoded.
        s->committed_us = s->fed_us;
        write_stream_update(update, false, s->stream.revision, s->fed_us, s->fed_us);
        return RAVLIN_OK;
    }
    s->pcm_buffer.insert(s->pcm_buffer.end(), samples, samples + n);
    // Positions are absolute, so the trimmed part is added back through pcm_origin.
    const FlushRange r = s->frames.feed_range(s->stable_frames, s->pcm_origin + static_cast<int64_t>(s->pcm_buffer.size()));
    bool changed = false;
    if (!r.empty()) {
        RAVLIN_TRY(flush_stable_frames(*s, *m, r));
        // The order matters: the flush needs the samples, capping looks at the count the flush has
        // just raised, and trimming uses that count to find what can go.
        mark_stream_input_capped_if_full(*s, *m);
        s->committed_us = s->frames.committed_us(s->stable_frames);
        trim_pcm_buffer(*s);
        // Decodes once enough new frames have gathered since the last decode. At the default
        // interval with frame_len 80 that is 12 frames of 20 ms.
        if (s->stable_frames - s->decoded_frames >= std::max(s->partial_every, 1)) {
            const std::string before = s->text;
            // Quiet, because the same limit could be met at each partial decode; stream_finalize
            // gives the warning if this transcript turns out to be the last.
            RAVLIN_TRY(decode_partial(*s, *m, false, true));
            const int32_t stable =
                stable_token_prefix(s->decode_history, s->stream.stable_prefix, token_ids_from_rows(s->tokens));
            // The agreed prefix can get shorter when a new decode differs early, but a count
            // already reported as committed never goes back.
            s->stream.committed_tokens = std::max(s->stream.committed_tokens, stable);
            if (s->text != before) {
                ++s->stream.revision;
                changed = true;
            }
        }
    }
    write_stream_update(update, changed, s->stream.revision, s->fed_us, s->committed_us);
    return RAVLIN_OK;
}

ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update) {
    MoonshineStreamingSession* s = nullptr;
    MoonshineStreamingModel* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    const MoonshineStreamingHParams& hp = m->hparams;
    // Fills in the update on failure as well, so the caller still gets the times and revision
    // reached so far.
    auto failed = [&](ravlin_status st) {
        write_stream_update(update, s->has_result, s->stream.revision, s->fed_us, s->committed_us);
        return st;
    };
    // False when no audio was taken in. A capped stream has an empty buffer but a moved origin, so
    // it still gets its final decode.
    if (!s->pcm_buffer.empty() || s->pcm_origin != 0) {
        // The tail padded to a whole encoder frame: every fed sample is encoded, as offline.
        int64_t end = s->pcm_origin + static_cast<int64_t>(s->pcm_buffer.size());
        s->pcm_buffer.resize(s->pcm_buffer.size() + static_cast<size_t>(s->frames.finalize_padding(end)), 0.0f);
        // Computed again because the padding has moved the end, and the last frame only counts
        // once it is whole.
        end = s->pcm_origin + static_cast<int64_t>(s->pcm_buffer.size());
        if (!s->input_capped) {
            const FlushRange r = s->frames.finalize_range(s->stable_frames, end);
            if (!r.empty())
                if (ravlin_status st = flush_stable_frames(*s, *m, r); st != RAVLIN_OK) return failed(st);
            // Exactly max_position_embeddings frames are not an overrun here; one frame more is.
            // This comes after the flush because capping throws the samples away.
            if (hp.max_position_embeddings < s->frames.frames_in(end) && s->stable_frames >= hp.max_position_embeddings)
                cap_input(*s, *m);
        }
        if (s->stable_frames > 0) {
            if (s->decoded_frames >= s->stable_frames && s->has_result) {
                // The last partial decode covered every frame: it is the final one.
                if (s->truncated && (s->repetition || !s->input_capped))
                    log_msg(RAVLIN_LOG_WARN,
                            "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                            "incomplete.",
                            s->repetition ? "stopped when the output began repeating" : "reached the generation budget");
            } else if (ravlin_status st = decode_partial(*s, *m, debug::enabled(), false); st != RAVLIN_OK) {
                return failed(st);
            }
            // The end of the stream commits everything: fed audio, tokens, words and segments,
            // regardless of how far the recent decodes agreed.
            s->committed_us = s->fed_us;
            s->stream.committed_tokens = static_cast<int32_t>(s->tokens.size());
            s->stream.committed_words = static_cast<int32_t>(s->words.size());
            s->stream.committed_segments = static_cast<int32_t>(s->segments.size());
            s->decode_history.clear();
            // Raised even when the text is the same as in the last partial, since the committed
            // counts have changed.
            ++s->stream.revision;
            write_stream_update(update, s->has_result, s->stream.revision, s->fed_us, s->committed_us);
            return RAVLIN_OK;
        }
    }
    // Reached when there is no stable frame to decode, such as in a stream that was never fed. It
    // still succeeds and raises the revision.
    s->committed_us = s->fed_us;
    ++s->stream.revision;
    write_stream_update(update, false, s->stream.revision, s->fed_us, s->fed_us);
    return RAVLIN_OK;
}

// A null session or one of another type is ignored, as there is no status to return. Only the
// stream's buffers and counters are cleared; the rows of the last transcript are not touched here.
void stream_reset(ravlin_session* session) {
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (!s) return;
    clear_stream(*s);
}

}  // namespace ravlin::moonshine_streaming
