// The multi-speaker run: the embedded diarizer over the whole recording, one
// decoding pass per active speaker (streaming chunk by chunk behind that
// speaker's own caches, or offline through the one-shot run), and the merge.
#include <algorithm>
#include <utility>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "arch/sortformer/sortformer_model.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Microseconds summed over the passes; run_multitalker adds the diarizer's share to `encoder` and
// stores the sums in the session. In streaming passes `encoder` covers the whole chunk loop, and
// `decoder` only the building of results from the finished tokens.
struct Times {
    int64_t features = 0, encoder = 0, decoder = 0;
};

// One speaker's stream: its caches, decoder state and tokens, swapped into
// the session for each of its chunks.
struct Inst {
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> raw_tokens;
    // Entry i is the recording's encoder frame behind frame i of this speaker's stream. The two
    // differ once a chunk has been skipped for the speaker.
    std::vector<int32_t> frame_map;
    std::vector<float> target_activity;
    std::vector<float> background_activity;
    // False until the speaker's first fed chunk, which is where the caches get allocated.
    bool started = false;
};

// Its own inverse, so calls come in pairs around a chunk. Between the two, `in` holds the
// session's own stream state, and the second call puts that state back untouched.
void swap_into(ParakeetSession& s, Inst& in) {
    std::swap(s.caches, in.caches);
    std::swap(s.decoder, in.decoder);
    std::swap(s.raw_tokens, in.raw_tokens);
}

// The caller's timestamp choice is kept out of the single passes and applied once to the merged
// result, through resolve_timestamp_kind in run_multitalker.
ravlin_run_params pass_params(const ravlin_run_params* params) {
    ravlin_run_params p = *params;
    p.timestamps = RAVLIN_TIMESTAMPS_AUTO;
    return p;
}

// Computes the features once, then walks the chunks in order and feeds each one to the speakers it
// reaches. Results are built only after the last chunk; a speaker without tokens adds nothing to
// `out`.
ravlin_status run_streaming_passes(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                                   const ravlin_run_params* params, const float* P, int32_t T, int32_t n_spk,
                                   const std::vector<int32_t>& active, bool kernel, std::vector<SpeakerDecode>& out,
                                   Times& times) {
    const ParakeetHParams& hp = m.hparams;
    int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int n_mels = 0, F = 0;
    if (const int st = m.frontend->compute(samples, static_cast<uint64_t>(n), mel, n_mels, F, compute_threads(s.threads));
        st != 0)
        return static_cast<ravlin_status>(st);
    times.features += ggml_time_us() - t0;

    // Encoder frames per chunk: a right context of 1 gives chunks of 2.
    const int32_t C = hp.att_context_right + 1;
    std::vector<Inst> insts(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        insts[i].target_activity = target_activity(P, T, n_spk, active[i]);
        insts[i].background_activity = background_activity(P, T, n_spk, active, active[i]);
    }
    const bool compat = multitalker_ref_bg_compat();
    t0 = ggml_time_us();
    ravlin_status st = RAVLIN_OK;
    // Refilled for every speaker, because masking overwrites it in place.
    std::vector<float> window;
    for (const MultitalkerChunk& c : multitalker_chunks(hp, F)) {
        // Cache frames are only replayed context. For new frames [9, 25) behind a cache of 3,
        // n_new is 16 and n_frames 19, copied from mel frame 6 on.
        const int32_t n_new = static_cast<int32_t>(c.new_end - c.new_begin);
        const int32_t n_frames = c.cache_frames + n_new;
        for (size_t i = 0; i < active.size() && st == RAVLIN_OK; ++i) {
            const int32_t spk = active[i];
            // A skipped chunk leaves the speaker's caches, decoder and frame map as they were, so
            // the speaker's stream closes up over the silence. map_token_frames later undoes this
            // for the token times.
            if (!chunk_feeds_speaker(P, T, n_spk, spk, c.index, C)) continue;
            // The start cannot be negative: check_multitalker_geometry has refused a pre-encode
            // cache longer than the first chunk, and chunks without one begin at their own first
            // frame.
            copy_mel_frames(mel, n_mels, F, 0, c.new_begin - c.cache_frames, n_frames, window);
            if (!kernel)
                mask_chunk_window(window, n_mels, n_frames, c.cache_frames, c.index, C, hp.subsampling_factor, P, T,
                                  n_spk, spk);
            // Stays at count 0 in masked mode, which makes the call below pass null activity
            // pointers.
            ChunkActivity act;
            if (kernel)
                act = chunk_activity(insts[i].target_activity, insts[i].background_activity, P, T, n_spk, spk,
                                     c.index, C, compat);
            Inst& in = insts[i];
            // Has to come before the setup below, which works on the session's members and would
            // otherwise reset the caller's own stream.
            swap_into(s, in);
            // Setup waits for the first chunk that reaches this speaker, which may be well into
            // the recording. The speaker's own chunk_index then counts from 0, while c.index stays
            // the recording's.
            if (!in.started) {
                st = init_streaming_caches(s, m);
                if (st == RAVLIN_OK) {
                    // A new speaker's caches start from zeros like a new stream's.
                    zero_streaming_caches(s);
                    reset_streaming_decoder_state(s, m);
                    s.caches.att_right = hp.att_context_right;
                    s.caches.att_left = hp.att_context_left;
                    s.caches.chunk_index = 0;
                }
            }
            if (st == RAVLIN_OK) {
                // Read while the speaker's decoder is swapped in; the growth over the call is the
                // number of frames this chunk decoded.
                const int64_t before = s.decoder.frame_offset;
                const bool masks = act.count > 0;
                st = emit_streaming_chunk(s, m, window.data(), n_frames, c.drop_extra, n_new,
                                          masks ? act.target.data() : nullptr, masks ? act.background.data() : nullptr,
                                          act.count);
                if (st == RAVLIN_OK) extend_frame_map(in.frame_map, s.decoder.frame_offset - before, c.index, C);
            }
            // Runs after a failure too: the session gets its own state back, and the speaker's
            // caches return to `in`, where the cleanup below finds them.
            swap_into(s, in);
            in.started = true;
        }
        if (st != RAVLIN_OK) break;
    }
    times.encoder += ggml_time_us() - t0;
    // The speakers' graphs read their own caches: none may outlive them.
    s.drop_stream_graph();
    // The session holds its own caches again at this point, so only those of the speakers are
    // freed.
    if (st != RAVLIN_OK) {
        for (Inst& in : insts) free_streaming_caches(in.caches);
        return st;
    }

    t0 = ggml_time_us();
    const ravlin_run_params pp = pass_params(params);
    // The result is built from s.raw_tokens, so the tokens of the session's own stream are set
    // aside here and put back after the loop.
    std::vector<TdtToken> own = std::move(s.raw_tokens);
    for (size_t i = 0; i < insts.size(); ++i) {
        Inst& in = insts[i];
        if (st == RAVLIN_OK && !in.raw_tokens.empty()) {
            // Must precede the build, which would otherwise take its times from the shortened
            // stream. With chunks of 3, and chunk 1 skipped after 2 decoded frames, the map is {0,
            // 1, 6, 7, 8} and a token at frame 3 moves to 7.
            map_token_frames(in.raw_tokens, in.frame_map);
            s.clear_result();
            s.raw_tokens = std::move(in.raw_tokens);
            build_result_from_raw_tokens(s, s.raw_tokens, m.tok, hp, &pp, m.caps.timestamp_granularity);
            out.push_back(take_speaker_decode(s, active[i]));
        }
        free_streaming_caches(in.caches);
    }
    s.raw_tokens = std::move(own);
    times.decoder += ggml_time_us() - t0;
    return st;
}

// Runs the whole recording through the one-shot path once per speaker, features included, so the
// time grows with the number of active speakers.
ravlin_status run_offline_passes(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                                 const ravlin_run_params* params, const float* P, int32_t T, int32_t n_spk,
                                 const std::vector<int32_t>& active, bool kernel, int32_t frame_ms_int,
                                 std::vector<SpeakerDecode>& out, Times& times) {
    const int32_t C = m.hparams.att_context_right + 1;
    const ravlin_run_params pp = pass_params(params);
    for (int32_t spk : active) {
        const MultitalkerPass pass = offline_pass(P, T, n_spk, active, spk, kernel, C);
        // Only speaker-kernel mode fills the keep list. In masked mode it is empty for every
        // speaker and says nothing about whether to run.
        if (kernel && pass.keep_frames.empty()) continue;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "mt.spk%d", spk);
        debug::push_name_prefix(prefix);
        const ravlin_status st = run_one_shot_inner(s, m, samples, n, &pp, &pass);
        // Popped before the status is looked at, so that an early return leaves no prefix behind.
        debug::pop_name_prefix();
        if (st != RAVLIN_OK) return st;
        times.features += s.mel_us;
        times.encoder += s.encode_us;
        times.decoder += s.decode_us;
        // A kept-frame pass counts time over the kept frames only. With frames {4, 5, 6, 7} kept
        // at 80 ms, a token at 0 to 80 moves to 320 to 400. Masked passes see every frame and need
        // no mapping.
        if (kernel) remap_kept_times(s, pass.keep_frames, frame_ms_int);
        out.push_back(take_speaker_decode(s, spk));
    }
    return RAVLIN_OK;
}

}  // namespace

// Diarizes the whole recording first, because each pass needs the finished probabilities, then
// decodes every active speaker and merges. The passes use the session's result as scratch space,
// so it is cleared before the merge fills it.
ravlin_status run_multitalker(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                              const ravlin_run_params* params) {
    if (!m.diarizer || !m.diarizer_weights || !m.diar_frontend || !m.frontend || !params)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    const bool kernel = multitalker_kernel_mode();
    const sortformer::SortformerHParams& dh = m.diarizer->hparams;
    const double frame_ms = sortformer::frame_ms(dh);
    // Later steps rely on this: the frame length is cut to whole milliseconds for the offline
    // passes, and the chunk windows reach back by the cache length.
    RAVLIN_TRY(check_multitalker_geometry(m.hparams, frame_ms));

    std::vector<float> dmel;
    int bins = 0, n_mel = 0;
    // The diarizer has a front end of its own; these features are not reused for the recognizer.
    if (const int st = m.diar_frontend->compute(samples, static_cast<uint64_t>(n), dmel, bins, n_mel,
                                                compute_threads(s.threads));
        st != 0)
        return static_cast<ravlin_status>(st);
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "parakeet multitalker"));

    const sortformer::SortformerStreamParams p =
        multitalker_diar_params(m.hparams, sortformer::resolve_stream_params(dh, 0));
    const int64_t t0 = ggml_time_us();
    debug::push_name_prefix("mt.diar");
    const sortformer::DiarizerParts parts{dh, m.diarizer->encoder, m.diarizer_weights->encoder,
                                          m.diarizer_weights->head, m.plan.backends, m.backend_name};
    const std::unique_ptr<sortformer::ChunkGraphs> graphs = sortformer::make_chunk_graphs(parts, s);
    const ravlin_status diar_st =
        sortformer::run_diar_streaming_core(s.diar_scratch, dh, graphs.get(), p, dmel.data(), bins, n_mel, &s);
    // The status is held back until the prefix is popped, since the next line may return.
    debug::pop_name_prefix();
    RAVLIN_TRY(diar_st);
    const int64_t diar_us = ggml_time_us() - t0;

    // A reference into the session's scratch state, read until the merge is done: nothing in
    // between may run the diarizer on this session again.
    const std::vector<float>& P = s.diar_scratch.state.out_preds;
    const int32_t n_spk = dh.max_speakers;
    const int32_t rows = static_cast<int32_t>(P.size() / static_cast<size_t>(std::max(n_spk, 1)));
    // Capped at the rows present, which keeps every later read of P inside the vector. 801 mel
    // frames at a factor of 8 give 101 rows if the diarizer produced that many.
    const int32_t T = multitalker_frames(n_mel, dh.subsampling_factor, rows);
    if (debug::enabled()) {
        const int64_t shape[2] = {T, n_spk};
        debug::dump_host_f32("mt.diar.probs", P.data(), static_cast<int64_t>(T) * n_spk, shape, 2, "diarize");
    }
    const std::vector<int32_t> active = active_speakers(P.data(), T, n_spk);
    // Silence is a success with an empty result, not an error. The diarizer's time still counts as
    // encoding.
    if (active.empty()) {
        no_active_speaker_result(s);
        s.mel_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        return RAVLIN_OK;
    }

    std::vector<SpeakerDecode> decodes;
    Times times;
    if (multitalker_offline_passes()) {
        RAVLIN_TRY(run_offline_passes(s, m, samples, n, params, P.data(), T, n_spk, active, kernel,
                                      static_cast<int32_t>(frame_ms), decodes, times));
    } else {
        RAVLIN_TRY(run_streaming_passes(s, m, samples, n, params, P.data(), T, n_spk, active, kernel, decodes, times));
    }
    s.clear_result();
    RAVLIN_TRY(merge_speaker_decodes(s, decodes, P.data(), T, n_spk, frame_ms,
                                     resolve_timestamp_kind(params, m.caps.timestamp_granularity)));
    s.mel_us = times.features;
    s.encode_us = diar_us + times.encoder;
    s.decode_us = times.decoder;
    return RAVLIN_OK;
}

}  // namespace ravlin::parakeet
