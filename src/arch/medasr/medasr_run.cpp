// MedASR run work on the host: encoder frames, greedy CTC and the transcript.
#include "arch/medasr/medasr.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "core/run_batch.h"
#include "decode/ctc_greedy.h"
#include "decode/ctc_result.h"
#include "ggml-backend.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::medasr {

// Applies the length rule of an unpadded convolution twice, (n - k) / s + 1 rounded down, with 0
// for an input shorter than the kernel. With k = 3 and s = 2, 100 mel frames become 49 and then
// 24. The number of convolutions is fixed at two here, matching the only shape that the header
// check accepts.
int32_t encoder_frames(const MedAsrHParams& hp, int32_t n_mel_frames) {
    const int32_t k = hp.sub_kernel, s = hp.sub_stride;
    // A stride of 0 would divide by zero below; callers take the 0 returned as a clip without
    // encoder frames.
    if (s < 1) return 0;
    const int32_t t1 = n_mel_frames < k ? 0 : (n_mel_frames - k) / s + 1;
    return t1 < k ? 0 : (t1 - k) / s + 1;
}

// The logits are read frame by frame, vocab_size values each. ids and frames run in parallel, and
// frames holds the encoder frame where each token's run starts. Both are cleared first, so the
// caller may pass used vectors.
void decode_ctc_greedy(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                       std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    // These ids still compete for the best class of a frame and are dropped only from the output.
    // One of them therefore ends a run: best classes 5, 3, 5 give the token 5 twice.
    static const int32_t k_never_emitted[] = {1, 2, 3};
    ids.clear();
    frames.clear();
    CtcGreedyParams params;
    params.blank_id = blank_id;
    params.suppressed = k_never_emitted;
    std::vector<CtcToken> tokens;
    ctc_greedy_decode(logits, n_frames, vocab_size, params, tokens);
    for (const CtcToken& t : tokens) {
        ids.push_back(t.id);
        frames.push_back(t.frame);
    }
}

// Times come from a constant frame length and not from the hop: frame 25 starts at 1000 ms and
// ends at 1040 ms.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames) {
    fill_frame_tokens(result, tokenizer, ids, frames, k_ms_per_frame);
}

}  // namespace ravlin::medasr

// ---- The run slot ------------------------------------------------------------

namespace ravlin::medasr {

namespace {

// Frame-major features of one utterance: 0, the front end's status, or 4 for no frame.
ravlin_status frame_major_mel(const MelFrontend& mel, const float* samples, int n, int threads, std::vector<float>& out,
                              int& T) {
    // The front end delivers all frames of one band after another, while the network input wants
    // all bands of one frame together.
    std::vector<float> rows;
    int mels = 0;
    T = 0;
    if (int st = mel.compute(samples, static_cast<uint64_t>(n), rows, mels, T, threads); st != 0)
        return static_cast<ravlin_status>(st);
    if (T < 1) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr run: %d samples give no mel frame", n);
    out.resize(static_cast<size_t>(mels) * static_cast<size_t>(T));
    // With 128 bands and 3 frames, band 5 of frame 2 moves from 5 x 3 + 2 = 17 to 2 x 128 + 5 =
    // 261.
    for (int r = 0; r < mels; ++r)
        for (int t = 0; t < T; ++t) out[size_t(t) * mels + r] = rows[size_t(r) * T + t];
    return RAVLIN_OK;
}

// With dumps on, the output norm of each utterance: "dec.enc_out", or
// "dec.enc_out.b<i>" in a batch (padded frames included).
void dump_enc_out(MedAsrSession& s, const EncoderBuild& b, bool batch) {
    // ggml lists the fastest-running dimension first, so these are channels, frames and
    // utterances; ne[2] is 1 for a single run.
    const int64_t h = b.out_norm->ne[0], T_enc = b.out_norm->ne[1], B = b.out_norm->ne[2];
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(b.out_norm)));
    ggml_backend_tensor_get(b.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    // The dump shape is given slowest dimension first, the reverse of ggml's order.
    const int64_t shape[2] = {T_enc, h};
    for (int64_t i = 0; i < B; ++i) {
        const std::string name = batch ? "dec.enc_out.b" + std::to_string(i) : "dec.enc_out";
        debug::dump_host_f32(name.c_str(), s.enc_out.data() + i * T_enc * h, T_enc * h, shape, 2, "decoder.enc_out");
    }
}

// One pass of the network over B utterances padded to T frames (frame-major,
// utterance after utterance in `mel`); `valid` holds each one's encoder frames
// when the batch is ragged. The raw logits go to s.logits. With dumps on, a
// single run writes its stages, a batch only each utterance's encoder output.
ravlin_status encode(MedAsrSession& s, const MedAsrModel& m, const std::vector<float>& mel, int T, int B,
                     const std::vector<int>& valid, bool ragged, bool batch, EncoderBuild& b) {
    const bool dumps = debug::enabled();
    const MedAsrHParams& hp = m.hp;
    const int T_enc = encoder_frames(hp, T);
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "medasr encoder";
    // The graph is written to the caller's b, which the two callbacks below and the shape checks
    // after encode depend on. A failed build is passed to the runner as a null graph.
    pass.build = [&](ggml_context* ctx) {
        b = build_encoder_graph(ctx, m.w, hp, T, m.backend_name.c_str(), B, ragged, m.flash);
        return b.ok() ? b.graph : nullptr;
    };
    pass.inputs = [&] {
        // As many bytes are copied as the tensor has, so mel must hold the padded frames of all B
        // utterances.
        ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
        std::vector<int32_t> pos(static_cast<size_t>(T_enc));
        // One row of positions serves the whole batch: padding sits at the end, so real frames
        // have the same positions as in a single run.
        for (int i = 0; i < T_enc; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const size_t h = static_cast<size_t>(hp.hidden);
        // The folded values of all layers lie in one array, layer l starting at l x hidden.
        for (size_t l = 0; l < b.bn_scale.size(); ++l) {
            ggml_backend_tensor_set(b.bn_scale[l], m.bn.scale.data() + l * h, 0, h * sizeof(float));
            ggml_backend_tensor_set(b.bn_shift[l], m.bn.shift.data() + l * h, 0, h * sizeof(float));
        }
        // A mask that the graph did not create is null and skipped. Otherwise each utterance has a
        // row of T_enc values: with T_enc = 17 and 6 valid frames, entries 0 to 5 are on and 6 to
        // 16 off.
        const auto set_mask = [&](ggml_tensor* t, float on, float off) {
            if (!t) return;
            std::vector<float> v(static_cast<size_t>(T_enc) * B);
            for (int i = 0; i < B; ++i)
                for (int j = 0; j < T_enc; ++j) v[size_t(i) * T_enc + j] = j < valid[size_t(i)] ? on : off;
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        };
        // The attention values are meant for adding to scores: 0 changes nothing, and -1e30 leaves
        // a padded frame no weight after softmax while staying finite. The convolution values are
        // factors, so 0 wipes padded frames out.
        set_mask(b.attn_pad_mask, 0.0f, -1e30f);
        set_mask(b.conv_pad_mask, 1.0f, 0.0f);
        if (dumps && !batch) debug::dump_input("mel.in", b.mel_in, mel.data(), "encoder.mel");
    };
    pass.read = [&] {
        if (dumps) {
            if (!batch)
                for (const auto& [t, stage] : b.dumps) debug::dump_tensor(ggml_get_name(t), t, stage);
            dump_enc_out(s, b, batch);
        }
        // The logits are copied to the host here because decoding happens after the pass has
        // ended.
        s.logits.resize(static_cast<size_t>(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    };
    return s.runner.run(pass);
}

// Decodes only the first n_frames rows, so a batch slice may carry padded frames behind them. The
// old result is cleared before the new tokens are filled in; otherwise they could mix with those
// of the last run.
void transcribe(MedAsrSession& s, const MedAsrModel& m, const float* logits, int n_frames) {
    const auto t_dec = StageClock::Clock::now();
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(logits, m.hp.vocab_size, n_frames, m.hp.blank_id, ids, frames);
    s.decode_us = us_since(t_dec);
    s.clear_result();
    fill_transcript(s, m.tok, ids, frames);
}

// Only warns, and the run goes on. A negative index chooses the wording for a single clip, any
// other names the utterance.
void warn_long(const MedAsrHParams& hp, int T_enc, int index) {
    if (T_enc <= hp.max_pos_emb) return;
    // Dividing by 1000.0 keeps the fraction: 5050 frames of 40 ms are 202.0 s.
    const double seconds = T_enc * medasr_ms_per_encoder_frame(hp) / 1000.0;
    if (index < 0)
        log_msg(RAVLIN_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See ravlin_capabilities.max_audio_ms.",
                seconds, T_enc, hp.max_pos_emb);
    else
        log_msg(RAVLIN_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "ravlin_capabilities.max_audio_ms.",
                index, seconds, T_enc, hp.max_pos_emb);
}

}  // namespace

// The null checks come before the casts, which dereference both pointers. After that the stages
// run in order, features, encoder, decoding, and a failure in one returns before the next starts.
ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params&) {
    if (!session || !samples || n_samples <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<MedAsrSession&>(*session);
    const auto& m = static_cast<const MedAsrModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "medasr encoder"));
    s.runner.clock.reset();
    const MedAsrHParams& hp = m.hp;
    debug::init();

    const auto t_mel = StageClock::Clock::now();
    int T = 0;
    RAVLIN_TRY(frame_major_mel(*m.mel, samples, n_samples, compute_threads(s.threads), s.mel, T));
    s.mel_us = us_since(t_mel);
    // The frame count is worked out ahead of the graph, so a clip that is too short never reaches
    // the network. 880 samples give 4 mel frames, then 1, then none.
    const int T_enc = encoder_frames(hp, T);
    warn_long(hp, T_enc, -1);
    if (T_enc < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                hp.vocab_size, 0);
    EncoderBuild b;
    const auto t_enc = StageClock::Clock::now();
    RAVLIN_TRY(encode(s, m, s.mel, T, 1, {T_enc}, false, false, b));
    s.encode_us = us_since(t_enc);
    // Decoding walks the logits in rows of vocab_size, so a different row length would be read at
    // wrong offsets.
    if (b.logits->ne[0] != hp.vocab_size || b.logits->ne[1] < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                static_cast<int>(b.logits->ne[0]), static_cast<int>(b.logits->ne[1]));
    transcribe(s, m, s.logits.data(), static_cast<int>(b.logits->ne[1]));
    return RAVLIN_OK;
}

// Computes the features of all clips in parallel, pads them to the longest, runs the encoder once
// over the whole batch and then decodes each clip from its own slice of the logits.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params) {
    if (!session || !samples || !n_samples || n_utt <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<MedAsrSession&>(*session);
    const auto& m = static_cast<const MedAsrModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    const MedAsrHParams& hp = m.hp;
    debug::init();

    std::vector<std::vector<float>> mels(static_cast<size_t>(n_utt));
    std::vector<int> T(static_cast<size_t>(n_utt), 0);
    const auto t_mel = StageClock::Clock::now();
    // Each clip gets one thread, as the loop itself already spreads over the cores. Worker i
    // writes only to its own entries of mels and T, so no lock is needed.
    const bool ok = parallel_for_all(n_utt, compute_threads(s.threads), [&](int i) {
        return samples[i] && n_samples[i] > 0 &&
               frame_major_mel(*m.mel, samples[i], n_samples[i], 1, mels[size_t(i)], T[size_t(i)]) == RAVLIN_OK;
    });
    const int64_t mel_us = us_since(t_mel);
    // One clip without usable features sends the whole batch through run, clip by clip; the
    // features computed so far are not reused.
    if (!ok)
        return run_batch_serial(session, samples, n_samples, n_utt,
                                [&](const float* pcm, int n) { return run(session, pcm, n, params); });

    // n_utt is at least 1 by the check above, so there is a largest element to dereference.
    const int T_max = *std::max_element(T.begin(), T.end());
    const bool ragged = std::any_of(T.begin(), T.end(), [&](int t) { return t != T_max; });
    const int T_enc = encoder_frames(hp, T_max);
    // The batch is refused only if its longest clip gives no encoder frame. A shorter clip may
    // have 0 valid frames and then ends with an empty transcript.
    if (T_enc < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr run_batch: %d mel frames give no encoder frame", T_max);
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "medasr encoder"));
    s.runner.clock.reset();
    const size_t M = static_cast<size_t>(hp.num_mels), stride = static_cast<size_t>(T_max) * M;
    // Zeroing the whole buffer supplies the padding and removes what an earlier run left. With 73
    // and 29 frames of 128 bands the stride is 9344; the second clip starts there and fills 3712
    // values, and the rest of its slot stays 0.
    s.mel.assign(stride * static_cast<size_t>(n_utt), 0.0f);
    std::vector<int> valid(static_cast<size_t>(n_utt));
    for (int i = 0; i < n_utt; ++i) {
        std::copy(mels[size_t(i)].begin(), mels[size_t(i)].end(), s.mel.begin() + static_cast<ptrdiff_t>(stride * i));
        valid[size_t(i)] = encoder_frames(hp, T[size_t(i)]);
        warn_long(hp, valid[size_t(i)], i);
    }
    EncoderBuild b;
    const auto t_enc = StageClock::Clock::now();
    if (ravlin_status st = encode(s, m, s.mel, T_max, n_utt, valid, ragged, true, b); st != RAVLIN_OK) {
        if (st == RAVLIN_ERR_BACKEND) log_msg(RAVLIN_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return st;
    }
    const int64_t encode_us = us_since(t_enc);
    if (b.logits->ne[0] != hp.vocab_size || b.logits->ne[1] < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr run_batch: ctc_logits shape mismatch (vocab=%d T_enc=%lld)",
                                hp.vocab_size, static_cast<long long>(b.logits->ne[1]));
    // A copy, so the slices do not depend on the session's buffer while results are being written
    // to that same session.
    const std::vector<float> logits = s.logits;
    // Slices are spaced by the padded length. With clips of 17, 6 and 12 encoder frames and 12
    // classes, each slice has 204 values, and the second clip decodes just the first 72 of its
    // own.
    return decode_batch_slices(session, n_utt, logits.data(), static_cast<int64_t>(T_enc) * hp.vocab_size, encode_us,
                               mel_us, [&](int i, const float* slice) -> ravlin_status {
                                   transcribe(s, m, slice, std::max(valid[size_t(i)], 0));
                                   return RAVLIN_OK;
                               });
}

}  // namespace ravlin::medasr
