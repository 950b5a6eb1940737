// The batch run: every utterance encoded in turn, one batched prefill with
// keep-mask injection and the shared batched step loop; batches that cannot
// run batched go through `run` one utterance at a time.
#include <algorithm>

#include "arch/moss/moss.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "prompting/prompting.h"
#include "runtime/debug_dump.h"

namespace ravlin::moss {

// Decodes several utterances together. Before any encoding it checks whether the batch can share
// one prompt suffix and one unchunked prefill, and hands the whole batch to `run` as soon as a
// condition fails. Otherwise each usable utterance is encoded by itself and becomes a row with its
// prompt, its audio positions and a pointer to its embeddings, and one decode sized by the largest
// values among the rows produces the tokens. A row that fails keeps its own status while the
// others go on; an abort or a failed decode ends the call before results are pushed.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats) {
    MossSession* s = nullptr;
    const MossModel* m = nullptr;
    RAVLIN_TRY(audio_llm::batch_session(session, pcm, n_samples, n, s, m));
    const auto serial = [&] { return audio_llm::run_serially(*s, run, pcm, n_samples, n, params, stats); };
    // The batched graphs need flash attention; a dump needs one utterance's graphs.
    if (!s->dec_use_flash || n == 1 || debug::enabled()) return serial();

    const MossHParams& hp = m->hparams;
    const int32_t v = audio_llm::session_context(*s, hp.decoder);
    const int32_t n_prefix = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
    const int32_t n_suffix = static_cast<int32_t>(hp.prompt_suffix_tokens.size());
    std::vector<int32_t> suffix;
    size_t fitted = 0;
    // The suffix is fitted once, to the room a prompt with no audio would leave, because the rows
    // share it. `fitted` is then held against the smaller room of each utterance below.
    if (moss_prompt_suffix(m->tok, hp, &params, v - n_suffix - n_prefix - k_min_output_tokens, suffix, fitted) !=
        RAVLIN_OK)
        return serial();
    const int32_t n_S = static_cast<int32_t>(suffix.size());
    const int32_t chunk = causal_lm::prefill_chunk_size();
    std::vector<int32_t> prompt, positions;
    for (int i = 0; i < n; ++i) {
        if (!pcm[i] || n_samples[i] < 1) continue;
        build_prompt_tokens(hp, audio_token_length(n_samples[i], hp), prompt, positions, &suffix);
        const int32_t P = static_cast<int32_t>(prompt.size());
        // The hotword room `run` would give this utterance alone.
        const int32_t room = std::max(v - k_min_output_tokens - (P - n_S + n_suffix), 0);
        // P was built with the shared suffix, so swapping n_S for n_suffix gives the length with
        // the plain one: P = 120, n_S = 25 and n_suffix = 10 make 105. With less room than
        // `fitted`, `run` could choose other hotwords than the shared ones.
        if (static_cast<size_t>(room) < fitted) return serial();
        if (P > chunk) {
            log_msg(RAVLIN_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch serially "
                    "so prefill can chunk",
                    i, prompt.size(), chunk);
            return serial();
        }
    }
    debug::init();

    struct Utterance {
        uint8_t valid = 0;
        // What an utterance skipped for missing samples reports, as the loop below leaves it
        // untouched.
        int32_t status = RAVLIN_ERR_INVALID_ARGUMENT;
        std::vector<float> emb;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
    };
    // Sized once and not resized afterwards, since the rows hold pointers to the `emb` vectors in
    // it.
    std::vector<Utterance> u(static_cast<size_t>(n));
    std::vector<audio_llm::BatchRow> rows(u.size());
    int32_t max_T_audio = 0, max_T_prompt = 0;
    for (int i = 0; i < n; ++i) {
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        Utterance& x = u[static_cast<size_t>(i)];
        if (!pcm[i] || n_samples[i] < 1) continue;
        int32_t T_audio = 0;
        if (const ravlin_status st = encode_one(*s, *m, pcm[i], n_samples[i], false, x.emb, T_audio, x.mel_us,
                                                x.encode_us);
            st != RAVLIN_OK) {
            x.status = st;
            continue;
        }
        audio_llm::BatchRow& r = rows[static_cast<size_t>(i)];
        std::vector<int32_t> audio_positions;
        build_prompt_tokens(hp, T_audio, r.prompt, audio_positions, &suffix);
        const int32_t T_prompt = static_cast<int32_t>(r.prompt.size());
        // The check uses the token count the encoder returned; a row without room for
        // k_min_output_tokens drops out alone.
        if (T_prompt + k_min_output_tokens > v) {
            x.status = RAVLIN_ERR_AUDIO_TOO_LONG;
            r.prompt.clear();
            continue;
        }
        r.audio_positions.assign(audio_positions.begin(), audio_positions.end());
        r.frames = &x.emb;
        r.valid = true;
        x.valid = 1;
        max_T_audio = std::max(max_T_audio, T_audio);
        max_T_prompt = std::max(max_T_prompt, T_prompt);
    }
    const audio_llm::BatchResults results =
        audio_llm::batch_results(u, [&](ravlin_session::ResultSet& out, int i, std::vector<int32_t> tokens) {
            out = finalize_utterance(m->tok, hp, &params, std::move(tokens), n_samples[i]);
        });
    if (max_T_prompt == 0) return audio_llm::push_statuses(*s, results);
    audio_llm::BatchDecode decoded;
    // The two maxima may come from different rows; a single G and N serve the whole batch.
    const int32_t G = std::max(moss_generation_budget(max_T_audio, max_T_prompt, v), 0);
    const int32_t N = audio_llm::pow2_positions(int64_t{max_T_prompt} + G, v);
    RAVLIN_TRY(audio_llm::batch_decode(*s, decoder_of(*m), run_table(), m->plan.primary, rows, G, N, hp.eos_id,
                                       decoded));
    audio_llm::push_batch_results(*s, results.valid, results.statuses, decoded, {}, results.finalize);
    // Each result keeps its own front-end and encoder times and an equal
    // share of the batched prefill and step loop.
    const int64_t n_valid = std::max<int64_t>(std::count(results.valid.begin(), results.valid.end(), uint8_t{1}), 1);
    // The session may hold results of earlier calls, so this batch's entries are counted from the
    // end: 5 entries after a batch of 3 start at index 2.
    const size_t first = s->batch_results.size() - u.size();
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        ravlin_session::ResultSet& r = s->batch_results[first + i];
        r.mel_us = u[i].mel_us;
        r.encode_us = u[i].encode_us;
        // A prefill of 90 us and 210 us of steps over three valid rows give 100 us each.
        r.decode_us = (decoded.prefill_us + decoded.step_us) / n_valid;
    }
    if (stats) stats->batched += static_cast<int>(n_valid);
    return RAVLIN_OK;
}

ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params) {
    return run_batch_with(session, pcm, n_samples, n, params, nullptr);
}

}  // namespace ravlin::moss
