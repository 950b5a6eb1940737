// MedASR run work on the host: encoder frames, greedy CTC and the transcript.
#include "arch/medasr/medasr.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/compute.h"
#include "runtime/stage_clock.h"
#include "decode/ctc_greedy.h"
#include "decode/ctc_result.h"

namespace ravlin::medasr {

int32_t encoder_frames(const MedAsrHParams& hp, int32_t n_mel_frames) {
    const int32_t k = hp.sub_kernel, s = hp.sub_stride;
    if (s < 1) return 0;
    const int32_t t1 = n_mel_frames < k ? 0 : (n_mel_frames - k) / s + 1;
    return t1 < k ? 0 : (t1 - k) / s + 1;
}

void decode_ctc_greedy(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                       std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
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

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames) {
    fill_frame_tokens(result, tokenizer, ids, frames, k_ms_per_frame);
}

}  // namespace ravlin::medasr

// ---- The run slot ------------------------------------------------------------

namespace ravlin::medasr {

ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params&) {
    if (!session || !samples || n_samples <= 0 || !session->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& s = static_cast<MedAsrSession&>(*session);
    const auto& m = static_cast<const MedAsrModel&>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "medasr encoder"));
    s.runner.clock.reset();
    const int threads = compute_threads(s.threads);
    const MedAsrHParams& hp = m.hp;

    const auto t_mel = StageClock::Clock::now();
    std::vector<float> rows;
    int mels = 0, T = 0;
    if (int st = m.mel->compute(samples, static_cast<uint64_t>(n_samples), rows, mels, T, threads); st != 0)
        return static_cast<ravlin_status>(st);
    s.mel.resize(static_cast<size_t>(mels) * static_cast<size_t>(T));
    for (int r = 0; r < mels; ++r)
        for (int t = 0; t < T; ++t) s.mel[size_t(t) * mels + r] = rows[size_t(r) * T + t];
    s.mel_us = us_since(t_mel);
    if (T < 1) return RAVLIN_ERR_GGUF_LOAD;

    const int T_enc = encoder_frames(hp, T);
    if (T_enc > hp.max_pos_emb)
        log_msg(RAVLIN_LOG_WARN,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See ravlin_capabilities.max_audio_ms.",
                T_enc * medasr_ms_per_encoder_frame(hp) / 1000.0, T_enc, hp.max_pos_emb);
    if (T_enc < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                hp.vocab_size, 0);

    EncoderBuild b;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "medasr encoder";
    pass.build = [&](ggml_context* ctx) {
        b = build_encoder_graph(ctx, m.w, hp, T, m.backend_name.c_str(), 1, false, m.flash);
        return b.ok() ? b.graph : nullptr;
    };
    pass.inputs = [&] {
        ggml_backend_tensor_set(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
        std::vector<int32_t> pos(static_cast<size_t>(T_enc));
        for (int i = 0; i < T_enc; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(b.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const size_t h = static_cast<size_t>(hp.hidden);
        for (size_t l = 0; l < b.bn_scale.size(); ++l) {
            ggml_backend_tensor_set(b.bn_scale[l], m.bn.scale.data() + l * h, 0, h * sizeof(float));
            ggml_backend_tensor_set(b.bn_shift[l], m.bn.shift.data() + l * h, 0, h * sizeof(float));
        }
    };
    pass.read = [&] {
        s.logits.resize(static_cast<size_t>(ggml_nelements(b.logits)));
        ggml_backend_tensor_get(b.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    };
    const auto t_enc = StageClock::Clock::now();
    RAVLIN_TRY(s.runner.run(pass));
    s.encode_us = us_since(t_enc);
    if (b.logits->ne[0] != hp.vocab_size || b.logits->ne[1] < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                static_cast<int>(b.logits->ne[0]), static_cast<int>(b.logits->ne[1]));

    const auto t_dec = StageClock::Clock::now();
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(s.logits.data(), hp.vocab_size, static_cast<int32_t>(b.logits->ne[1]), hp.blank_id, ids, frames);
    s.decode_us = us_since(t_dec);
    s.clear_result();
    fill_transcript(s, m.tok, ids, frames);
    return RAVLIN_OK;
}

}  // namespace ravlin::medasr
