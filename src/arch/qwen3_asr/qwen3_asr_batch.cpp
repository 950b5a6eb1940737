// The batch run: log-mels side by side, one convolution pass and one encoder
// graph for every utterance, then the skeleton's batched prefill and step
// loop; the whole batch goes through `run` when it cannot be batched.
#include <algorithm>
#include <chrono>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/env.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::qwen3_asr {

namespace {

// Context positions withheld from audio in addition to the language prefix. The same amount is
// subtracted when the system text is encoded, when audio length is checked and when room for the
// system text is measured, so the three limits agree.
constexpr int32_t k_reserved = k_reserved_tokens;

// Per-utterance state of a batch.
struct Utterance {
    // Set by the front end when the log-mel succeeds and cleared again by either length check, so
    // after the prompt loop it marks exactly the utterances that get decoded.
    uint8_t valid = 0;
    // Starts as a failure, so an utterance whose front end fails or which yields no chunk needs no
    // further assignment. Only the two length checks replace it, with the too-long status.
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_frames = 0;
    EncoderTiming timing;
    // The encoder output of this utterance. The decode rows point at this vector, so it has to
    // stay in place until decoding ends.
    std::vector<float> frames;
};

double ms(int64_t us) { return static_cast<double>(us) / 1e3; }

}  // namespace

// Failures fall into three classes here: one bad utterance gets its own status and the others
// continue, a batch that does not suit the shared graphs is handed to `serial`, and an error of a
// shared stage ends the call.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    QwenAsrSession* s = nullptr;
    const QwenAsrModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m));
    // Captures by reference and takes the original arguments, so it can still be called after the
    // encoder pass; it then starts again from the PCM.
    const auto serial = [&] { return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats); };
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || n == 1 || debug::init()) return serial();

    const QwenAsrHParams& hp = m->hparams;
    std::vector<int32_t> language;
    const bool forced = params.language && *params.language;
    // The language prefix is common to the batch, so an unknown language rejects the call before
    // any audio is processed.
    if (forced && encode_language_prefix(m->tok, params.language, language) != RAVLIN_OK)
        return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    const int32_t v = audio_llm::session_context(*s, hp.decoder);
    const int32_t p = static_cast<int32_t>(language.size());
    std::vector<int32_t> system;
    // The system text is encoded once against the room left with no audio at all. Whether it also
    // fits beside each utterance's audio is checked in the prompt loop.
    if (encode_system_context(m->tok, &params, std::max(v - p - k_reserved, 0), system) != RAVLIN_OK) return serial();
    const int32_t max_audio_tokens = v - p - k_reserved;

    // Log-mels side by side, one front-end thread each.
    using Clock = std::chrono::steady_clock;
    // Sized once, before the workers start: each writes only its own element, and later pointers
    // to `frames` rely on the vector not being reallocated.
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_us = audio_llm::front_ends(*s, pcm, n_samples, n, [&](int i) {
        Utterance& x = u[static_cast<size_t>(i)];
        int mels = 0, frames = 0;
        if (m->mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), x.mel, mels, frames, 1, 0) == 0) {
            x.n_frames = frames;
            x.valid = 1;
        }
    });
    bool any = false;
    // Chunk geometry and the audio limit are settled before the encoder runs, so an overlong
    // utterance costs no encoder time and leaves the others untouched.
    for (int i = 0; i < n; ++i) {
        Utterance& x = u[static_cast<size_t>(i)];
        if (!x.valid) continue;
        x.timing = compute_encoder_timing(x.n_frames, hp);
        if (x.timing.n_chunks < 1) {
            x.valid = 0;
        } else if (x.timing.total_tokens > max_audio_tokens) {
            log_msg(RAVLIN_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens, at most %d fit the "
                    "context with the prompt and output. See ravlin_capabilities.max_audio_ms.",
                    i, x.timing.total_tokens, max_audio_tokens);
            x.valid = 0;
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
        }
        any = any || x.valid;
    }

    // One convolution pass and one encoder graph.
    s->runner.clock.reset();
    const auto t_enc = Clock::now();
    if (any) {
        if (moss::reset_compute_ctx(s, 16) != RAVLIN_OK) return RAVLIN_ERR_OUT_OF_MEMORY;
        RAVLIN_TRY(audio_llm::ensure_scheduler(*s, "qwen3_asr run"));
        // One entry per utterance, including the rejected ones, which keep a default entry. That
        // way index i means the same utterance in `rows`, `frames` and `u`.
        std::vector<BatchMel> rows(u.size());
        for (size_t i = 0; i < u.size(); ++i)
            if (u[i].valid) rows[i] = {u[i].mel.data(), u[i].n_frames, u[i].timing};
        std::vector<std::vector<float>> frames;
        RAVLIN_TRY(encode_batched(*s, *m, rows, frames));
        for (size_t i = 0; i < u.size(); ++i) u[i].frames = std::move(frames[i]);
    }
    const int64_t encode_us = us_since(t_enc);

    // Prompts around the shared system content.
    std::vector<audio_llm::BatchRow> rows(u.size());
    int32_t max_T_enc = 0, max_T_prompt = 0;
    for (int i = 0; i < n; ++i) {
        Utterance& x = u[static_cast<size_t>(i)];
        audio_llm::BatchRow& r = rows[static_cast<size_t>(i)];
        if (!x.valid) continue;
        const int32_t T_enc = x.timing.total_tokens;
        // The system text was cut to the room without audio, so it may be too long beside this
        // utterance. With 1000 positions left after the reserve and the prefix, 900 audio tokens
        // leave 100; a system text of 150 then sends the whole batch to `serial`.
        if (std::max(v - k_reserved - p - T_enc, 0) < static_cast<int32_t>(system.size())) return serial();
        build_prompt_tokens(hp, m->chat, T_enc, system, forced ? &language : nullptr, r.prompt, r.audio_positions);
        const int32_t T_prompt = static_cast<int32_t>(r.prompt.size());
        // Checks the finished prompt, template tokens included, and demands room for the minimum
        // output. This also guarantees that `v - max_T_prompt` below is at least
        // `k_min_output_tokens`.
        if (T_prompt + k_min_output_tokens > v) {
            log_msg(RAVLIN_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed the "
                    "%d-token context. See ravlin_capabilities.max_audio_ms.",
                    i, T_enc, T_prompt - T_enc, v);
            x.valid = 0;
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            continue;
        }
        r.valid = true;
        r.frames = &x.frames;
        max_T_enc = std::max(max_T_enc, T_enc);
        max_T_prompt = std::max(max_T_prompt, T_prompt);
    }
    const audio_llm::BatchResults results =
        audio_llm::batch_results(u, [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
            finalize_utterance(out, m->tok, hp, std::move(tokens), forced, n_samples[i]);
        });
    // Still zero only when no utterance got through both checks. There is nothing to decode then,
    // and only the statuses are pushed.
    if (max_T_prompt == 0) return audio_llm::push_statuses(*s, results);

    // One batched prefill and the shared step loop.
    const int32_t G = audio_llm::audio_generation_budget(m->ms_per_context_token, max_T_enc, k_min_output_tokens,
                                                         v - max_T_prompt);
    // Sized for the longest prompt plus the generation budget, since all rows share one position
    // count. The sum is formed in 64 bits to avoid overflow.
    const int32_t N = audio_llm::pow2_positions(int64_t{max_T_prompt} + G, v);
    audio_llm::BatchDecode decoded;
    RAVLIN_TRY(audio_llm::decode_and_push(*s, decoder_of(*m), run_table(), m->plan.primary, rows, G, N, hp.eos_id,
                                          results, {mel_us, encode_us}, stats, decoded));
    const int n_valid = static_cast<int>(std::count(results.valid.begin(), results.valid.end(), uint8_t{1}));
    if (env::flag("RAVLIN_PERF_DEBUG")) {
        const StageClock& c = s->runner.clock;
        log_msg(RAVLIN_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n"
                "  enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n"
                "  prefill_pass=%.1fms (1 batched graph: build/sched/compute/readback)\n"
                "  step_loop=%.1fms (%.2fms/step)",
                n, n_valid, N, decoded.steps, n_valid, ms(mel_us + encode_us), ms(mel_us),
                c.at(Stage::encoder, Phase::compute).ms(), ms(decoded.prefill_us), ms(decoded.step_us),
                decoded.steps > 0 ? ms(decoded.step_us) / decoded.steps : 0.0);
    }
    return RAVLIN_OK;
}

// The same run for callers that want no statistics.
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::qwen3_asr
