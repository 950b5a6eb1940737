// The batch run: front ends side by side, the encoder and projector once per
// utterance, then one batched prefill and the shared batched step loop over
// one shared prompt; batches that cannot run batched go through `run`.
#include <algorithm>
#include <chrono>

#include "arch/granite/granite.h"
#include "arch/granite/granite_prompt.h"
#include "base/env.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::granite {

namespace {

// Decoder positions held back from the affixes, first when they are fitted and again when each
// utterance's audio length is known.
constexpr int32_t k_reserve = 320;
// Floor of the output budget, applied before the cap by the room left in the context.
constexpr int32_t k_min_output = 256;

// Per-utterance state of one batch. The initial status already stands for a failure, so an
// utterance whose front end or encoder fails needs no further assignment; valid turns to 1 only
// once its prompt row is complete.
struct Utterance {
    uint8_t valid = 0;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t T_enc = 0;
    std::vector<float> frames;  // the projector output
    int32_t n_audio = 0;
};

double ms(int64_t us) { return static_cast<double>(us) / 1e3; }

}  // namespace

ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    GraniteSession* s = nullptr;
    const GraniteModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m));
    // Runs the whole batch again from the PCM, so encoder work done before a late fallback is
    // dropped.
    const auto serial = [&] { return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats); };
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || n == 1 || debug::init()) return serial();

    const GraniteHParams& hp = m->hparams;
    const int32_t C = granite_context_limit(hp, s->n_ctx_cap);
    std::vector<int32_t> prefix, suffix;
    int32_t n_fitted = 0;
    // The affixes are built once, before any audio length is known; the loop below tests n_fitted
    // against each utterance's real room.
    if (build_granite_affixes(*m, &params, C - k_reserve, prefix, suffix, &n_fitted) != RAVLIN_OK)
        return RAVLIN_ERR_INVALID_ARGUMENT;

    using Clock = std::chrono::steady_clock;
    std::vector<Utterance> u(static_cast<size_t>(n));
    // Each call writes only its own element of u and uses one thread. A failure becomes T_enc = 0,
    // which the encode loop skips.
    const int64_t mel_us = audio_llm::front_ends(*s, pcm, n_samples, n, [&](int i) {
        Utterance& x = u[static_cast<size_t>(i)];
        if (compute_mel_encoder_input(*m->mel, pcm[i], n_samples[i], 1, x.features, x.T_enc) != RAVLIN_OK) x.T_enc = 0;
    });

    s->runner.clock.reset();
    int64_t encode_us = 0;
    std::vector<audio_llm::BatchRow> rows(u.size());
    int32_t S = 0, V = 0;
    for (int i = 0; i < n; ++i) {
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        Utterance& x = u[static_cast<size_t>(i)];
        if (x.T_enc < 1) continue;
        // encode_features reads its rows from the session, so they are lent by swap instead of
        // copied; the second swap hands them back on success and failure alike.
        s->features.swap(x.features);
        const auto t_enc = Clock::now();
        // A failing encoder or projector (a scheduler that cannot be made
        // included) fails this utterance only.
        const ravlin_status st = encode_features(*s, *m, x.T_enc, x.n_audio, "granite encode_one");
        encode_us += us_since(t_enc);
        s->features.swap(x.features);
        if (st != RAVLIN_OK) {
            x.n_audio = 0;
            continue;
        }
        // The next utterance encodes into the same s->enc_out, hence the copy. The row keeps a
        // pointer to x.frames, which stays valid because u is never resized.
        x.frames = s->enc_out;
        // With C = 4096 and 300 audio positions, 3476 remain; a larger n_fitted means the shared
        // affixes do not suit this utterance, and the whole batch goes serial.
        if (std::max(C - k_reserve - x.n_audio, 0) < n_fitted) return serial();
        audio_llm::BatchRow& r = rows[static_cast<size_t>(i)];
        r.prompt = prefix;
        // Token 0 only fills the place of each audio frame, and its index is recorded. A prefix of
        // 10 tokens and 3 frames give positions 10, 11 and 12, with the suffix starting at 13.
        for (int32_t k = 0; k < x.n_audio; ++k) {
            r.audio_positions.push_back(static_cast<int64_t>(r.prompt.size()));
            r.prompt.push_back(0);
        }
        r.prompt.insert(r.prompt.end(), suffix.begin(), suffix.end());
        const int32_t len = static_cast<int32_t>(r.prompt.size());
        // The second argument counts text tokens only. Without room the row is cleared and the
        // other utterances carry on.
        if (check_output_room(x.n_audio, len - x.n_audio, C, i) != RAVLIN_OK) {
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            r = audio_llm::BatchRow{};
            continue;
        }
        r.valid = true;
        r.frames = &x.frames;
        x.valid = 1;
        S = std::max(S, len);
        V = std::max(V, x.n_audio);
    }

    const audio_llm::BatchResults results =
        audio_llm::batch_results(u, [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
            if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
            const std::string text = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
            finalize_granite_result(*m, &params, text,
                                    audio_llm::duration_ms(n_samples[i], hp.frontend.sample_rate), out);
        });
    // No row became valid, so there is nothing to decode and only the statuses are pushed.
    if (S == 0) return audio_llm::push_statuses(*s, results);

    // One budget serves all rows, sized by the most audio and the longest prompt. With C = 4096, S
    // = 3900 and a prediction of 200, the floor gives 256 and the cap 196.
    const int32_t B = std::max(std::min(std::max(granite_predicted_tokens(*m, &params, std::max(V, 1)), k_min_output),
                                        C - S),
                               0);
    const int32_t N = batch_kv_capacity(C, int64_t{S} + B);
    audio_llm::BatchDecode decoded;
    RAVLIN_TRY(audio_llm::decode_and_push(*s, decoder_of(*m), run_table(), m->plan.primary, rows, B, N, hp.eos_id,
                                          results, {mel_us, encode_us}, stats, decoded));
    if (env::flag("RAVLIN_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto& t : decoded.tokens) longest = std::max(longest, t.size());
        log_msg(RAVLIN_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, N, static_cast<int>(longest), S, std::max(V, 1), ms(mel_us), ms(encode_us), n,
                ms(decoded.prefill_us), ms(decoded.step_us),
                decoded.steps > 0 ? ms(decoded.step_us) / decoded.steps : 0.0);
    }
    return RAVLIN_OK;
}

ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::granite
