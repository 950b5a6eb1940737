// The batch run: front ends side by side, the encoder and adaptor once per
// utterance, then one batched prefill with every utterance's frames at its
// placeholders and the shared batched step loop; batches that cannot run
// batched go through `run`.
#include <algorithm>
#include <chrono>

#include "arch/funasr_nano/funasr_nano.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::funasr_nano {

namespace {

// What the batch keeps for one clip beside its BatchRow. The status starts as an invalid argument,
// so a clip that drops out of the loop early, with no frames or with a failing encoder, splice or
// prompt, keeps that answer; only the output room check sets another one.
struct Utterance {
    uint8_t valid = 0;
    int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> feats;
    int32_t T = 0;
    // The clip's BatchRow points at this vector, so it has to stay in place and unchanged until
    // the decode is over.
    std::vector<float> audio;  // the spliced adaptor frames
};

}  // namespace

ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    FunAsrNanoSession* s = nullptr;
    const FunAsrNanoModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m,
                                        [](const FunAsrNanoModel& x) { return x.frontend != nullptr; }));
    // Several points below fall back to this, some after clips have been encoded; that work is
    // then dropped and every clip starts again as a single run.
    const auto serial = [&] { return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats); };
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || n == 1 || debug::init()) return serial();

    const FunAsrNanoHParams& hp = m->hparams;
    const int32_t C = usable_context(s->n_ctx_cap, hp.max_position_embeddings);
    const int32_t reserved = k_prompt_reserve + k_output_reserve;
    const bool use_itn = resolve_use_itn(*m, &params);
    prompting::FittedPrompt hot;
    // The hotwords are fitted once for the whole batch, to the context less the two reserves and
    // before any clip's audio is counted. The loop checks the list again against each clip's own
    // share.
    if (fit_hotwords(m->tok, &params, C - reserved, "funasr_nano run_batch", hot) != RAVLIN_OK) return serial();
    const int32_t n_hot = static_cast<int32_t>(hot.term_tokens.size());

    std::vector<Utterance> u(static_cast<size_t>(n));
    // The vector already has its full size and each call writes only its own element, so the calls
    // can run side by side without a lock.
    const int64_t fe_us = audio_llm::front_ends(*s, pcm, n_samples, n, [&](int i) {
        Utterance& x = u[static_cast<size_t>(i)];
        // A negative count from the front end becomes 0, which the loop below skips like a clip
        // without frames.
        x.T = std::max(m->frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), x.feats), 0);
    });

    // The encoder time read after the loop must cover this batch alone.
    s->runner.clock.reset();
    std::vector<audio_llm::BatchRow> rows(u.size());
    int32_t P_max = 0, A_max = 0;
    for (int i = 0; i < n; ++i) {
        // An abort leaves before any result is pushed, so even clips that were already encoded get
        // no row.
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        Utterance& x = u[static_cast<size_t>(i)];
        if (x.T < 1) continue;
        s->feats.swap(x.feats);
        // A failing encoder or adaptor fails this utterance only.
        const ravlin_status st = encode_utterance(*s, *m, x.T, false);
        // The swap lends the features to the session without a copy. It is undone before the
        // status is looked at, so a failed encode gives both buffers back too.
        s->feats.swap(x.feats);
        if (st != RAVLIN_OK) continue;
        const int32_t n_audio = compute_fake_token_len(x.T, hp.use_low_frame_rate);
        if (splice_audio_frames(s->adaptor_out, x.T, hp.llm_dim, n_audio, x.audio) != RAVLIN_OK) continue;
        // With C = n_hot + 305 and a reserve of 304 the list fits the shared budget of n_hot + 1,
        // but a clip with 3 placeholders leaves only n_hot - 2. One such clip sends the whole
        // batch to single runs.
        if (n_hot > std::max(C - reserved - n_audio, 0)) return serial();
        audio_llm::BatchRow& r = rows[static_cast<size_t>(i)];
        int32_t offset = 0;
        if (build_funasr_nano_prompt(m->tok, m->chat, hot.terms_text, params.language, use_itn, n_audio, r.prompt,
                                     offset) != RAVLIN_OK) {
            // The builder may have filled part of the prompt before it failed; a fresh row is
            // empty and not valid.
            r = audio_llm::BatchRow{};
            continue;
        }
        const int32_t P = static_cast<int32_t>(r.prompt.size());
        if (check_output_room(n_audio, P, C, i) != RAVLIN_OK) {
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            r = audio_llm::BatchRow{};
            continue;
        }
        // The placeholders are consecutive: offset 5 with 3 frames gives positions 5, 6 and 7.
        for (int32_t k = 0; k < n_audio; ++k) r.audio_positions.push_back(int64_t{offset} + k);
        r.valid = true;
        r.frames = &x.audio;
        x.valid = 1;
        // The two maxima may come from different rows. Together they size one budget and one cache
        // length that cover every valid row.
        P_max = std::max(P_max, P);
        A_max = std::max(A_max, n_audio);
    }

    const audio_llm::BatchResults results =
        audio_llm::batch_results(u, [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
            write_result(out, *m, std::move(tokens), n_samples[i]);
        });
    // Without a valid row there is nothing to prefill, so only the statuses are pushed.
    if (std::none_of(rows.begin(), rows.end(), [](const audio_llm::BatchRow& r) { return r.valid; }))
        return audio_llm::push_statuses(*s, results);
    const int32_t B = generation_budget(m->ms_per_context_token, A_max, P_max, C);
    audio_llm::BatchTotals totals;
    totals.mel_us = fe_us;
    totals.encode_us = s->runner.clock.at(Stage::encoder, Phase::compute).us;  // every encoder and adaptor compute
    audio_llm::BatchDecode decoded;
    return audio_llm::decode_and_push(*s, decoder_of(*m), run_table(), m->plan.primary, rows, B,
                                      kv_length(P_max, B, C), hp.eos_id, results, totals, stats, decoded);
}

ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::funasr_nano
