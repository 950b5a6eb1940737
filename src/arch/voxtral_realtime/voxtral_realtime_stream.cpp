// Voxtral Realtime streaming: when a pass is due, the mel frames it computes
// and hands on, the slots of the encoder's KV ring, the stream slots and the
// processing pass (embedder chunk, encoder chunks through the ring, then the
// decoder through its own ring of at least the decoder's window).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "audio_llm/session.h"
#include "base/env.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"

namespace ravlin::voxtral_realtime {

// Used as a divisor when sample counts become milliseconds, so a missing or zero rate is raised to
// 1 instead of dividing by zero.
int32_t stream_sample_rate(const HParams& hp) { return hp.frontend.sample_rate < 2 ? 1 : hp.frontend.sample_rate; }

// `pending` counts samples added since the last pass. At 16000 Hz and 480 ms the threshold is 7680
// samples. The product is taken in 64 bits, and an interval of 0 makes a pass due on each call,
// even with nothing pending.
bool pass_due(int64_t pending, int32_t sample_rate, int32_t interval_ms) {
    return pending >= int64_t{sample_rate} * interval_ms / 1000;
}

StreamGeometry stream_geometry(const HParams& hp) {
    StreamGeometry g;
    g.samples_per_token = samples_per_token(hp);
    g.lead = k_left_pad_tokens * g.samples_per_token;
    g.hop = hp.frontend.hop_length;
    g.win_length = hp.frontend.win_length;
    g.ds = hp.projector.downsample_factor;
    return g;
}

// Positions count from the start of the padded stream: `lead` zeros come first, then the received
// audio. The window opens four frames before the first unconsumed one, or at frame 0 while fewer
// than four are consumed.
MelWindow pass_mel_window(const StreamGeometry& g, int32_t mel_consumed, int64_t received, bool final, int32_t delay) {
    MelWindow w;
    w.start_frame = std::max(mel_consumed, 4) - 4;
    w.begin = int64_t{w.start_frame} * g.hop;
    if (!final) {
        w.end = g.lead + received;
    } else {
        const int64_t s = g.samples_per_token;
        // The last pass rounds the audio up to whole tokens, then adds the delay and the trailing
        // pad. With 1280 samples per token, 3000 received samples become 3840. The extra range has
        // no samples behind it and stays zero in the caller's buffer.
        const int64_t audio = s > 0 ? (received + s - 1) / s * s : received;
        w.end = g.lead + audio + (int64_t{delay} + k_trailing_pad_tokens) * s;
    }
    return w;
}

// Returns a count from the start of the stream, not from the start of the window, so it compares
// directly with `mel_consumed`.
int32_t usable_frames(const StreamGeometry& g, const MelWindow& w, int32_t n_frames, bool final) {
    const int64_t total = int64_t{w.start_frame} + n_frames;
    if (final || g.hop < 1) return static_cast<int32_t>(total);
    // Before the end of the stream, only frames whose whole window lies within the received audio
    // count. With end 1000, window 400 and hop 160, q is 600 / 160 = 3, so 4 frames are complete;
    // a fifth would need samples up to 1040.
    const int64_t q = (w.end - g.win_length) / g.hop;  // truncating, as the frames are counted
    const int64_t complete = q < 0 ? 0 : q + 1;
    return static_cast<int32_t>(std::min(total, complete));
}

// Halves the frames, then groups them by `ds`, dropping an incomplete group. For 100 usable frames
// and a factor of 4: 98 >> 1 = 49, plus 1 is 50, and 50 / 4 gives 12 tokens.
int32_t final_token_cap(int32_t usable, int32_t ds) {
    if (ds < 1 || usable < 2) return 0;
    return (((usable - 2) >> 1) + 1) / ds;
}

// One audio token takes 2 * ds mel frames, and only whole tokens go on. With ds 4 and 37 new
// frames, 32 are taken; the other 5 stay unconsumed and are computed again in the next pass. This
// keeps `mel_consumed` a multiple of the unit.
int32_t embedder_frames(int32_t usable, int32_t mel_consumed, int32_t ds) {
    const int64_t unit = 2 * int64_t{ds};
    if (unit < 1) return 0;
    const int64_t n = int64_t{usable} - mel_consumed;
    return n <= 0 ? 0 : static_cast<int32_t>(n - n % unit);
}

// Counts the retained samples that lie before the window. They can go because `mel_consumed` does
// not fall during a stream, so no later window begins earlier. With begin 60000, lead 40960 and
// 10000 already dropped, 9040 more go; while the window still begins inside the lead the result is
// 0.
int64_t samples_to_drop(const StreamGeometry& g, const MelWindow& w, int64_t dropped, int64_t retained) {
    return std::clamp<int64_t>(w.begin - g.lead - dropped, 0, std::max<int64_t>(retained, 0));
}

// Plans the slots for `n` new frames. When `compact` is set, the bookkeeping here has already
// moved, so the caller must move the tensor rows to match before it runs a graph on the ring.
// Example with capacity 2048, window 750, 1900 slots filled and n = 512: the last 750 rows are
// kept, `base_` grows by 1150, writing starts at slot 750 and reading covers 1261 slots from slot
// 1.
RingChunk EncoderRing::begin_chunk(int32_t n) {
    RingChunk c;
    if (fill_ + n > capacity_) {
        c.compact = true;
        c.keep = std::min(window_, fill_);
        c.compact_end = fill_;
        // `base_` plus a slot number is the absolute frame held in that slot. Adding the number of
        // discarded rows keeps that true after the move.
        base_ += fill_ - c.keep;
        fill_ = c.keep;
    }
    c.write_slot = fill_;
    // The first new frame attends to itself and the window - 1 frames before it, so older slots
    // need not be read. Later frames of the chunk need less history, which the mask takes care of.
    c.read_start = std::max(0, fill_ - window_ + 1);
    c.read_len = fill_ + n - c.read_start;
    c.fits = c.write_slot + n <= capacity_;
    return c;
}

// Kept apart from `begin_chunk` so that the new slots count as filled only once the graph that
// writes them has succeeded.
void EncoderRing::end_chunk(int32_t n) { fill_ += n; }

}  // namespace ravlin::voxtral_realtime

namespace ravlin::voxtral_realtime {

// Moves the last `keep` of the first `end` rows to the front of each layer, in both K and V. With
// keep 750 and end 1900, rows 1150 to 1899 become rows 0 to 749. Missing tensors or an impossible
// range leave the cache untouched.
void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t end) {
    (void)m;
    causal_lm::KvCache& c = s.enc_ring;
    if (!c.k || !c.v || keep <= 0 || end < keep || end > c.n_ctx) return;
    // The rows pass through host memory because source and target overlap whenever `end` is less
    // than twice `keep`.
    std::vector<uint8_t> rows;
    for (ggml_tensor* t : {c.k, c.v}) {
        const size_t row = static_cast<size_t>(c.width) * ggml_element_size(t);
        rows.resize(static_cast<size_t>(keep) * row);
        for (int l = 0; l < c.n_layers; ++l) {
            // Layers lie one after another in a single tensor, each taking `n_ctx` rows, so the
            // offset uses the full ring length and not the filled part.
            const size_t layer = static_cast<size_t>(l) * static_cast<size_t>(c.n_ctx) * row;
            ggml_backend_tensor_get(t, rows.data(), layer + static_cast<size_t>(end - keep) * row, rows.size());
            ggml_backend_tensor_set(t, rows.data(), layer, rows.size());
        }
    }
}

}  // namespace ravlin::voxtral_realtime

namespace ravlin::voxtral_realtime {

namespace {

constexpr int k_chunk_frames = 512;  // encoder frames per chunk graph
constexpr int k_step_site = 1746;
constexpr const char* k_ctx_failed = "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.";

// The session and its model, when the model has loaded its backends.
ravlin_status session_of(ravlin_session* session, Session*& s, const Model*& m) {
    s = dynamic_cast<Session*>(session);
    m = s ? dynamic_cast<const Model*>(s->model) : nullptr;
    // A null session, or one of another type, also ends here, since `dynamic_cast` then yields
    // null.
    if (!s || !m || m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    return RAVLIN_OK;
}

// Total samples fed since the stream began. Trimming the front of `pcm` moves samples from one
// term to the other and leaves the sum alone, so it can serve as a stream position.
int64_t received_of(const Session& s) { return s.pcm_dropped + static_cast<int64_t>(s.pcm.size()); }

// Each graph build starts with a new context. Callers read the outputs they need into vectors
// first and do not use tensors of an earlier build afterwards.
ggml_context* fresh_context(Session& s, int mib) {
    ggml_context* ctx = s.runner.replace_context(size_t(mib) << 20);
    if (!ctx) log_msg(RAVLIN_LOG_ERROR, "%s", k_ctx_failed);
    return ctx;
}

// Skips an input tensor that is null and copies no more bytes than the smaller side holds, so
// neither the tensor nor the vector is overrun.
template <class T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
    if (t) graph::upload(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

// The tensor must hold 32-bit floats, as the byte count is the element count times
// `sizeof(float)`.
std::vector<float> read_all(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Equal maxima resolve to the lowest token id, because `max_element` returns the first of them.
int32_t first_max(const std::vector<float>& logits) {
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Resets the per-stream state on the host only. The K/V tensors of `enc_ring` and `kv`, the delay
// and the published text are left to the callers. A `final_token_cap` of -1 means that no final
// pass has set a limit.
void clear_stream(Session& s) {
    s.pcm.clear();
    s.processed_mark = 0;
    s.ring = EncoderRing(0);
    s.enc_frames = s.mel_consumed = 0;
    s.pcm_dropped = 0;
    s.embeds_row0 = s.audio_tokens = 0;
    s.dec_pos = s.last_token = 0;
    s.conv0_cache.clear();
    s.conv1_cache.clear();
    s.stream_embeds.clear();
    s.generated.clear();
    s.prefilled = s.eos_seen = false;
    s.final_token_cap = -1;
    s.prefill_logits.clear();
    s.gen8_logits.clear();
    s.stream_mel_us = s.conv_us = s.enc_us = s.enc_compute_us = s.dec_us = 0;
}

// The embedder over `n_new` frames of the pass's mel from frame `first`, then
// the encoder over its output chunk by chunk; appends the audio embeddings.
ravlin_status encode_new_frames(Session& s, const Model& m, int32_t first, int32_t n_frames, int32_t n_new) {
    const HParams& hp = m.hparams;
    const int32_t M = hp.encoder.num_mel_bins, D = hp.encoder.d_model, Hd = hp.decoder.hidden_size;
    const int32_t ds = hp.projector.downsample_factor;
    const int64_t t0 = ggml_time_us();
    std::vector<float> chunk;
    voxtral::append_window_frames(s.mel, M, n_frames, first, n_new, chunk);
    ggml_context* ctx = fresh_context(s, 64);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const EmbedderChunkBuild e = build_embedder_chunk_graph(ctx, m.weights, hp, n_new);
    if (!e.graph || !e.out) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(stream_run_graph(
        s, m, e.graph,
        [&] {
            upload(e.mel, chunk);
            upload(e.conv0_cache, s.conv0_cache);
            upload(e.conv1_cache, s.conv1_cache);
        },
        nullptr));
    const std::vector<float> frames = read_all(e.out);
    // The next pass convolves across the chunk border, so the last two mel frames are kept as its
    // left context. `n_new` is a positive multiple of 2 * ds, hence the chunk has at least two
    // frames.
    s.conv0_cache.assign(chunk.end() - 2 * static_cast<ptrdiff_t>(M), chunk.end());
    s.conv1_cache = read_all(e.conv1_next);
    // Moves on together with both convolution caches, after the embedder has succeeded; the caches
    // must describe the frames just before `mel_consumed`.
    s.mel_consumed += n_new;
    s.conv_us += ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    // A graph takes a multiple of `ds` frames, so that no audio token is split between two graphs.
    // A factor of 3 gives 510 frames, a factor of 4 gives 512.
    const int32_t total = e.n_out, per_graph = std::max(ds, k_chunk_frames - k_chunk_frames % ds);
    for (int32_t done = 0; done < total;) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        const int32_t n = std::min(per_graph, total - done);
        // Order matters here: plan the slots, move the old rows, then build the graph with slot
        // numbers that are valid after the move.
        const RingChunk c = s.ring.begin_chunk(n);
        if (c.compact) compact_enc_ring(s, m, c.keep, c.compact_end);
        ggml_context* cctx = fresh_context(s, 256);
        if (!cctx) return RAVLIN_ERR_OUT_OF_MEMORY;
        const EncoderChunkBuild b = build_encoder_chunk_graph(cctx, m.weights, hp, s.enc_ring, n, c.write_slot,
                                                              c.read_start, c.read_len, s.enc_use_flash);
        if (!b.graph || !b.proj_out) return RAVLIN_ERR_GGUF_LOAD;
        const std::vector<float> in(frames.begin() + static_cast<ptrdiff_t>(done) * D,
                                    frames.begin() + static_cast<ptrdiff_t>(done + n) * D);
        int64_t compute_us = 0;
        RAVLIN_TRY(stream_run_graph(
            s, m, b.graph,
            [&] {
                upload(b.embed_in, in);
                upload(b.positions, position_range(s.enc_frames, n));
                // The mask works with absolute frame numbers, so `base()` has to be read after
                // `begin_chunk`. With 1900 frames encoded, base 1150 and read_start 1, the first
                // visible slot holds frame 1151, which is 1900 - 750 + 1.
                upload(b.mask, encoder_mask(n, s.enc_frames, c.read_len, int64_t{s.ring.base()} + c.read_start,
                                            hp.encoder.sliding_window));
            },
            &compute_us));
        s.enc_compute_us += compute_us;
        const std::vector<float> rows = read_all(b.proj_out);
        s.stream_embeds.insert(s.stream_embeds.end(), rows.begin(),
                               rows.begin() + static_cast<ptrdiff_t>(b.n_audio) * Hd);
        // Slots, frame count and token count advance together once the rows are stored, so the
        // next chunk's positions continue where its slots do.
        s.ring.end_chunk(n);
        s.enc_frames += n;
        s.audio_tokens += b.n_audio;
        done += n;
    }
    s.enc_us += ggml_time_us() - t1;
    return RAVLIN_OK;
}

// Row `token` of the held audio embeddings.
std::vector<float> embedding_row(const Session& s, int32_t token, int32_t hidden) {
    // Rows the decoder has used are erased from the front, so `token` must not be below
    // `embeds_row0`. With row 0 standing for token 40, token 42 is found two rows in.
    const auto at = s.stream_embeds.begin() + static_cast<ptrdiff_t>(token - s.embeds_row0) * hidden;
    return std::vector<float>(at, at + hidden);
}

// The decoder prompt over the first prompt_len audio tokens, once per stream.
ravlin_status prefill(Session& s, const Model& m, bool dumping) {
    const HParams& hp = m.hparams;
    const int32_t Hd = hp.decoder.hidden_size;
    const std::vector<int32_t> ids = prompt_ids(m.specials, s.delay_tokens);
    const int32_t T = static_cast<int32_t>(ids.size());
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    s.kv.clear();
    ggml_context* ctx = fresh_context(s, 64);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const PrefillBuild b = build_prefill_graph(ctx, m.weights, hp, s.kv, s.ada_scales, T, s.dec_use_flash, false);
    if (!b.graph || !b.logits) return RAVLIN_ERR_GGUF_LOAD;
    // Reading from the front is correct because rows are erased only after `prefilled` is set, so
    // row 0 is still token 0. The caller makes sure enough audio tokens exist before calling.
    const std::vector<float> audio(s.stream_embeds.begin(), s.stream_embeds.begin() + static_cast<ptrdiff_t>(T) * Hd);
    RAVLIN_TRY(stream_run_graph(
        s, m, b.graph,
        [&] {
            upload(b.ids, ids);
            upload(b.audio, audio);
            upload(b.positions, position_range(0, T));
            // The window equals the prompt length, so it hides no prompt token from a later one.
            upload(b.mask, encoder_mask(T, 0, T, 0, T));
        },
        nullptr));
    const std::vector<float> out = read_all(b.logits);
    if (dumping) s.prefill_logits = out;
    // The prompt's logits already give the first generated token. The first step then feeds it
    // together with audio row T, which is why `dec_pos` starts at T.
    s.last_token = first_max(out);
    s.generated.push_back(s.last_token);
    s.dec_pos = T;
    s.prefilled = true;
    return RAVLIN_OK;
}

// One step per audio token up to the pass's limit, through the decoder ring.
ravlin_status steps(Session& s, const Model& m, bool final, bool dumping) {
    const HParams& hp = m.hparams;
    const int32_t Hd = hp.decoder.hidden_size, n_ctx = s.kv.n_ctx, window = hp.decoder.sliding_window;
    const int32_t cap = hp.decoder.max_position_embeddings;
    ggml_context* ctx = fresh_context(s, 64);
    if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // The graph is built and allocated once and run again for each token. Only its inputs change,
    // so it spans the whole ring and the mask selects the slots in use.
    const StepBuild b = build_step_graph(ctx, m.weights, hp, s.kv, s.ada_scales, n_ctx, s.dec_use_flash);
    if (!b.graph || !b.argmax) return RAVLIN_ERR_GGUF_LOAD;
    if (audio_llm::ensure_scheduler(s, k_tag) != RAVLIN_OK) return RAVLIN_ERR_BACKEND;
    if (!audio_llm::alloc_graph(s, b.graph, k_tag, k_step_site)) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    // Normally all encoded audio tokens may be decoded. The final pass may also be held to the
    // token count derived from its mel frames, and `dec_limit` adds the model's position limit.
    const int32_t limit =
        final && s.final_token_cap >= 0 ? std::min(s.final_token_cap, s.audio_tokens) : s.audio_tokens;
    const int32_t dec_limit = std::min(cap, limit);
    const ggml_fp16_t seen = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx));
    while (s.dec_pos < dec_limit && !s.eos_seen) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        std::fill(mask.begin(), mask.end(), hidden);
        // Position p lives in slot p % n_ctx, and the last `window` positions are visible, the
        // current one included. With n_ctx and window both 8192, position 8200 overwrites slot 8,
        // whose old position 8 has just left the window (9 to 8200). This needs n_ctx >= window,
        // which `stream_begin` ensures.
        for (int32_t p = std::max(0, s.dec_pos - window + 1); p <= s.dec_pos; ++p)
            mask[static_cast<size_t>(p % n_ctx)] = seen;
        upload(b.ids, std::vector<int32_t>{s.last_token});
        upload(b.audio, embedding_row(s, s.dec_pos, Hd));
        upload(b.positions, std::vector<int32_t>{s.dec_pos});
        upload(b.kv_idx, std::vector<int64_t>{s.dec_pos % n_ctx});
        upload(b.mask, mask);
        if (audio_llm::compute_graph(s, b.graph) != GGML_STATUS_SUCCESS) return RAVLIN_ERR_BACKEND;
        // Prefill produced `generated[0]`, so the step at prompt length + 7 is the one that yields
        // `generated[8]`.
        if (dumping && b.logits && s.dec_pos == static_cast<int32_t>(prompt_ids(m.specials, s.delay_tokens).size()) + 7)
            s.gen8_logits = read_all(b.logits);
        int32_t next = 0;
        ggml_backend_tensor_get(b.argmax, &next, 0, sizeof next);
        s.last_token = next;
        ++s.dec_pos;
        // The end token is not added to `generated`, so it does not reach the text. `eos_seen`
        // also keeps later passes from running any more steps.
        if (next == m.specials.eos_id)
            s.eos_seen = true;
        else
            s.generated.push_back(next);
    }
    // Warns once, and only if audio tokens remain beyond the position limit; a stream that ends
    // exactly at the limit is complete.
    if (cap < limit && !s.eos_seen && s.dec_pos >= cap && !s.truncated) {
        s.truncated = true;
        log_msg(RAVLIN_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                "may be incomplete.",
                cap);
    }
    return RAVLIN_OK;
}

// A zero total, as when nothing was timed, gives 0 percent and avoids a division by zero.
double share(int64_t part, int64_t sum) { return sum > 0 ? 100.0 * double(part) / double(sum) : 0.0; }

void final_logs(const Session& s, const Model& m, bool dumping) {
    const int32_t sr = stream_sample_rate(m.hparams);
    if (env::flag("RAVLIN_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const int64_t sum = s.stream_mel_us + s.conv_us + s.enc_us + s.dec_us;
        log_msg(RAVLIN_LOG_DEBUG,
                "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                s.stream_mel_us / 1e3, share(s.stream_mel_us, sum), s.conv_us / 1e3, share(s.conv_us, sum), s.enc_us / 1e3,
                share(s.enc_us, sum), s.enc_compute_us / 1e3, (s.enc_us - s.enc_compute_us) / 1e3, s.dec_us / 1e3,
                share(s.dec_us, sum), sum / 1e3);
        log_msg(RAVLIN_LOG_DEBUG,
                "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                s.pcm.size(), double(s.pcm.size()) / sr,
                s.stream_embeds.size() / static_cast<size_t>(std::max(m.hparams.decoder.hidden_size, 1)),
                s.audio_tokens);
    }
    if (!dumping) return;
    const int64_t hidden = m.hparams.decoder.hidden_size;
    // While dumping, `stream_process` does not erase used rows, so this covers the embeddings of
    // the whole stream.
    const int64_t rows = hidden > 0 ? static_cast<int64_t>(s.stream_embeds.size()) / hidden : 0;
    if (rows > 0) {
        const int64_t shape[2] = {hidden, rows};
        debug::dump_host_f32("proj.out", s.stream_embeds.data(), hidden * rows, shape, 2, "proj");
    }
    for (const auto& [name, v] :
         {std::pair{"stream.logits_raw", &s.prefill_logits}, std::pair{"stream.logits_raw.gen8", &s.gen8_logits}})
        if (!v->empty()) {
            const int64_t shape[1] = {static_cast<int64_t>(v->size())};
            debug::dump_host_f32(name, v->data(), shape[0], shape, 1, "stream");
        }
}

}  // namespace

// Replaces the earlier result and does not append to it: the text so far becomes one segment from
// 0 to `end_ms`.
void publish_stream_text(Session& s, const std::string& text, int64_t end_ms) {
    s.text = text;
    s.returned_timestamps = 0;
    s.has_result = true;
    s.segments.clear();
    RecognitionResult::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    s.segments.push_back(seg);
    s.stream.has_text = 1;
}

ravlin_status stream_process(Session& s, const Model& m, bool final, bool* changed) {
    if (changed) *changed = false;
    const bool dumping = debug::enabled();
    // Copied before anything is published, so that the end of the pass can tell whether the text
    // differs.
    const std::string before = s.text;
    if (!m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!final && s.pcm.empty()) return RAVLIN_OK;
    const HParams& hp = m.hparams;
    const StreamGeometry g = stream_geometry(hp);
    const int64_t received = received_of(s);

    // Mel frames from four before the first unconsumed one.
    const MelWindow w = pass_mel_window(g, s.mel_consumed, received, final, s.delay_tokens);
    if (w.empty()) return RAVLIN_OK;
    // Starting from zeros supplies the silent lead and the padding after the audio; only the
    // overlap with retained samples is copied in.
    std::vector<float> buf(static_cast<size_t>(w.end - w.begin), 0.0f);
    // Sample i of `pcm` sits at stream position lead + pcm_dropped + i. With lead 40960 and 1000
    // dropped, position 42000 reads index 40.
    const int64_t from = std::max(w.begin, g.lead + s.pcm_dropped), to = std::min(w.end, g.lead + received);
    for (int64_t x = from; x < to; ++x)
        buf[static_cast<size_t>(x - w.begin)] = s.pcm[static_cast<size_t>(x - g.lead - s.pcm_dropped)];
    // Must follow the copy above, whose indices rely on the old `pcm_dropped`. The erase and the
    // counter change together, so `received` stays valid.
    if (const int64_t drop = samples_to_drop(g, w, s.pcm_dropped, static_cast<int64_t>(s.pcm.size())); drop > 0) {
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(drop));
        s.pcm_dropped += drop;
    }
    const int64_t t_mel = ggml_time_us();
    int bins = 0, n_frames = 0;
    if (const int st = m.mel->compute(buf.data(), buf.size(), s.mel, bins, n_frames, s.threads, 0); st != 0)
        return log_error_status(static_cast<ravlin_status>(st), "voxtral_realtime stream: MelFrontend::compute failed (%s)",
                                ravlin_status_string(st));
    if (bins != hp.encoder.num_mel_bins)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "voxtral_realtime stream: mel bins %d != %d", bins,
                                hp.encoder.num_mel_bins);
    s.stream_mel_us += ggml_time_us() - t_mel;
    // An absolute frame count. Returning on a small value leaves `mel_consumed` and the text as
    // they were, so a later pass covers the same frames again.
    const int32_t usable = usable_frames(g, w, n_frames, final);
    if (usable < 5) return RAVLIN_OK;
    if (final) s.final_token_cap = voxtral_realtime::final_token_cap(usable, g.ds);

    // Whole audio tokens through the embedder and the encoder.
    if (const int32_t n_new = embedder_frames(usable, s.mel_consumed, g.ds); n_new > 0) {
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        // The offset skips the frames recomputed ahead of the new ones: 4 once at least four
        // frames are consumed, 0 in the first pass.
        RAVLIN_TRY(encode_new_frames(s, m, s.mel_consumed - w.start_frame, n_frames, n_new));
    }

    // The decoder, lagging the audio by the delay.
    const int64_t t_dec = ggml_time_us();
    const int32_t prompt_len = 1 + k_left_pad_tokens + s.delay_tokens;
    // The prompt needs one audio row per position, so decoding waits until that many tokens are
    // encoded. Short passes before then still publish, with no generated tokens.
    if (!s.prefilled && s.audio_tokens >= prompt_len) RAVLIN_TRY(prefill(s, m, dumping));
    if (s.prefilled && !s.eos_seen && s.dec_pos < s.audio_tokens) RAVLIN_TRY(steps(s, m, final, dumping));
    s.dec_us += ggml_time_us() - t_dec;
    if (!dumping && s.prefilled && s.dec_pos > s.embeds_row0) {
        // Rows below `dec_pos` have been fed to the decoder; row `dec_pos` stays, since the next
        // step reads it. With dec_pos 50 and embeds_row0 40, ten rows go and row 0 then stands for
        // token 50.
        const int32_t used = std::min(s.dec_pos, s.audio_tokens) - s.embeds_row0;
        s.stream_embeds.erase(s.stream_embeds.begin(),
                              s.stream_embeds.begin() + static_cast<ptrdiff_t>(used) * hp.decoder.hidden_size);
        s.embeds_row0 += used;
    }
    if (final) final_logs(s, m, dumping);

    // All tokens so far are turned into text again, so the result replaces the previous text as a
    // whole.
    const std::string text = detok_generated(m.tok, s.generated);
    publish_stream_text(s, text, received * 1000 / stream_sample_rate(hp));
    if (changed) *changed = final || text != before;
    return RAVLIN_OK;
}

// Checks the stream options against the model without storing anything, so a running stream is not
// disturbed.
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params&, const ravlin_stream_params& stream) {
    Session* s = nullptr;
    const Model* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    return resolve_stream_ext(&stream, m->hparams, nullptr, nullptr);
}

ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params&, const ravlin_stream_params& stream) {
    Session* s = nullptr;
    const Model* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    const HParams& hp = m->hparams;
    int32_t delay = 0, interval = 0;
    // Options are resolved before the state is cleared, so rejected ones leave the session as it
    // was.
    RAVLIN_TRY(resolve_stream_ext(&stream, hp, &delay, &interval));
    clear_stream(*s);
    s->delay_tokens = delay;
    s->interval_ms = interval;
    s->ring = EncoderRing(hp.encoder.sliding_window);
    // Zeros stand in for the frames before the stream: two mel frames for the first convolution
    // and one frame of `d_model` values for the second.
    s->conv0_cache.assign(static_cast<size_t>(2 * hp.encoder.num_mel_bins), 0.0f);
    s->conv1_cache.assign(static_cast<size_t>(hp.encoder.d_model), 0.0f);

    // The old ring is released first, so two encoder rings are not held at once.
    s->enc_ring.free();
    if (!init_encoder_ring(s->enc_ring, m->plan.primary, hp, k_encoder_ring_positions)) {
        log_msg(RAVLIN_LOG_ERROR,
                "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    s->enc_ring.clear();
    // The decoder cache is the stream's ring: it must hold the decoder's window.
    if (s->kv.n_ctx < hp.decoder.sliding_window) {
        s->kv.free();
        if (!causal_lm::kv_init(s->kv, m->plan.primary, hp.decoder.sliding_window, hp.decoder.n_kv_heads,
                                hp.decoder.head_dim, hp.decoder.n_layers, audio_llm::kv_cache_type(*s))) {
            log_msg(RAVLIN_LOG_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
    }
    s->kv.clear();
    // The scales depend on the delay, so they are computed anew for each stream; prefill and the
    // steps both use them.
    RAVLIN_TRY(compute_ada_scales(*s, *m, delay));
    debug::init();
    return RAVLIN_OK;
}

ravlin_status stream_feed(ravlin_session* session, const float* pcm, int n, ravlin_stream_update* update) {
    Session* s = nullptr;
    const Model* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    // Samples are stored even when no pass is due. A null pointer or a count of zero adds nothing,
    // but the check for a due pass still runs.
    if (pcm && n > 0) s->pcm.insert(s->pcm.end(), pcm, pcm + n);
    const int32_t sr = stream_sample_rate(m->hparams);
    const int64_t input_us = received_of(*s) * 1000000 / sr;
    bool changed = false;
    if (pass_due(static_cast<int64_t>(s->pcm.size()) - s->processed_mark, sr, s->interval_ms)) {
        RAVLIN_TRY(stream_process(*s, *m, false, &changed));
        // The pass may have trimmed `pcm`, so the mark is the size left afterwards. With 20000
        // samples retained, feeding 1600 more makes 1600 pending.
        s->processed_mark = static_cast<int64_t>(s->pcm.size());
    }
    if (update) {
        update->text_changed = changed ? 1 : 0;
        update->revision = s->stream.revision;
        update->input_ms = input_us / 1000;
        update->committed_ms = 0;
        update->buffered_ms = 0;
    }
    return RAVLIN_OK;
}

ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update) {
    Session* s = nullptr;
    const Model* m = nullptr;
    RAVLIN_TRY(session_of(session, s, m));
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    bool ignored = false;
    // Runs whatever the interval says and even if no samples are retained, since the padding still
    // has to push the delayed tokens out.
    RAVLIN_TRY(stream_process(*s, *m, true, &ignored));
    if (update) {
        const int64_t ms = received_of(*s) * 1000 / stream_sample_rate(m->hparams);
        update->text_changed = 1;
        update->revision = s->stream.revision;
        update->input_ms = update->committed_ms = ms;
        update->buffered_ms = 0;
    }
    return RAVLIN_OK;
}

// Releases the encoder ring but keeps the decoder cache, which the next `stream_begin` can use
// again if it is long enough. Does nothing for a null session or one of another type.
void stream_reset(ravlin_session* session) {
    auto* s = dynamic_cast<Session*>(session);
    if (!s) return;
    clear_stream(*s);
    s->delay_tokens = -1;
    s->enc_ring.free();
}

}  // namespace ravlin::voxtral_realtime
