// The batch run: log-mels side by side, one encoder graph per utterance,
// then the skeleton's batched prefill (text-mask injection) and the shared
// step loop; batches that cannot be batched go through `run`.
#include <algorithm>
#include <chrono>

#include "arch/canary_qwen/canary_qwen.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::canary_qwen {

namespace {

constexpr int k_site_encoder_batch = 1334;

// One clip's state through the batch. A slot starts out refused, with an invalid-argument status,
// so a step that gives up on a clip can just move on; only a clip that passes the length check is
// marked valid.
struct Utterance {
    uint8_t valid = 0;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_frames = 0;
    std::vector<float> frames;
    int32_t T_audio = 0;
};

}  // namespace

// Clips fail one by one: each keeps its own status while the rest go on to the shared decode. Only
// an abort or an unusable session ends the call before statuses are pushed.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    CanaryQwenSession* s = nullptr;
    const CanaryQwenModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m));
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || n == 1 || debug::init())
        return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats);
    const CanaryQwenHParams& hp = m->hparams;
    const int32_t L = audio_llm::session_context(*s, hp.decoder);

    using Clock = std::chrono::steady_clock;
    // Sized once and not resized afterwards, because each batch row keeps a pointer to the
    // `frames` vector inside its slot.
    std::vector<Utterance> u(static_cast<size_t>(n));
    // The callback writes to slot `i` alone. A nonzero result from the mel front end leaves
    // `n_frames` at 0, which the encoder loop takes as "skip this clip".
    const int64_t mel_us = audio_llm::front_ends(*s, pcm, n_samples, n, [&](int i) {
        Utterance& x = u[static_cast<size_t>(i)];
        int mels = 0, frames = 0;
        if (m->mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), x.mel, mels, frames, 1, 0) == 0)
            x.n_frames = m->mel->drop_nemo_padding_frame(x.mel, frames, static_cast<uint64_t>(n_samples[i]));
    });

    s->runner.clock.reset();
    int64_t encode_us = 0;
    std::vector<audio_llm::BatchRow> rows(u.size());
    int32_t K = 0, max_T_audio = 0;
    for (int i = 0; i < n; ++i) {
        // Abort is polled once per clip, before its encoder graph is run; the results gathered so
        // far are then dropped without being pushed.
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        Utterance& x = u[static_cast<size_t>(i)];
        if (x.n_frames <= 0) continue;
        const auto t_enc = Clock::now();
        // A failing encoder leaves this utterance at status 1, silently.
        if (encode_utterance(*s, *m, x.mel, x.n_frames, k_site_encoder_batch, true, x.T_audio) != RAVLIN_OK) continue;
        encode_us += us_since(t_enc);
        // Copied, because `enc_out` belongs to the session and is shared by every turn of this
        // loop, while the decoder reads all clips' frames together later.
        x.frames = s->enc_out;
        audio_llm::BatchRow& r = rows[static_cast<size_t>(i)];
        r.prompt = build_prompt(*m, x.T_audio);
        const int32_t T_prompt = static_cast<int32_t>(r.prompt.size());
        // The sum is made in 64 bits, and an exact fit is accepted. With a context of 4096 and a
        // reserve of 256, a prompt of 3840 tokens passes and one of 3841 is refused.
        if (int64_t{T_prompt} + k_output_reserve > L) {
            log_msg(RAVLIN_LOG_ERROR,
                    "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave "
                    "no room for output within the %d-token context (need %d). Shorten the audio (see "
                    "ravlin_capabilities.max_audio_ms) or split it.",
                    i, x.T_audio, T_prompt - x.T_audio, L, T_prompt + k_output_reserve);
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            r.prompt.clear();
            continue;
        }
        // Audio frames take the prompt positions straight after the fixed prefix: a prefix of 3
        // ids and 2 frames give positions 3 and 4.
        const int64_t prefix = static_cast<int64_t>(m->prefix_ids.size());
        for (int32_t j = 0; j < x.T_audio; ++j) r.audio_positions.push_back(prefix + j);
        r.frames = &x.frames;
        r.valid = true;
        x.valid = 1;
        x.status = RAVLIN_OK;
        // Both maxima cover accepted clips only, so one that is too long cannot shrink the room
        // left for the others.
        K = std::max(K, T_prompt);
        max_T_audio = std::max(max_T_audio, x.T_audio);
    }

    const audio_llm::BatchResults results =
        audio_llm::batch_results(u, [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
            out.clear_entries();
            // One closing end token is dropped so that it does not reach the decoded text.
            if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
            std::string text = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
            std::string raw = text;
            audio_llm::write_one_segment(out, std::move(text), std::move(raw),
                                         audio_llm::duration_ms(n_samples[i], hp.frontend.sample_rate));
        });
    // `K` is still 0 when no clip was accepted; there is nothing to decode, and only the statuses
    // are reported.
    if (K == 0) return audio_llm::push_statuses(*s, results);
    // The batch shares one budget, taken from the longest audio and the longest prompt. The length
    // check above guarantees that `L - K` is at least the output reserve.
    const int32_t budget = audio_llm::audio_generation_budget(m->ms_per_context_token, std::max(max_T_audio, 1),
                                                              k_output_reserve, L - K);
    const int32_t N = audio_llm::pow2_positions(int64_t{K} + budget, L);
    audio_llm::BatchDecode decoded;
    return audio_llm::decode_and_push(*s, decoder_of(*m), run_table(), m->plan.primary, rows, budget, N, hp.eos_id,
                                      results, {mel_us, encode_us}, stats, decoded);
}

ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::canary_qwen
